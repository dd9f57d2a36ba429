// BlockCompressor: a document store writer's compressor, on the writer's own thread or on a
// dedicated compressor thread; every call goes to the chosen one. Owned by the writer's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/store/block_compressor_impl.h"
#include "quarnel/src/store/dedicated_compressor.h"

namespace quarnel {

class BlockCompressor {
 public:
  // Fails only when the dedicated thread cannot be started.
  [[nodiscard]] static io::Result<BlockCompressor> create(Compressor compressor,
                                                          std::unique_ptr<TerminatingWrite> writer,
                                                          bool dedicated_thread,
                                                          BlockLimits limits = {});

  [[nodiscard]] io::Result<void> compress_block_and_write(std::span<const std::uint8_t> block,
                                                          std::uint32_t num_docs_in_block);
  // The checkpoints must be the source's checked ones.
  [[nodiscard]] io::Result<void> stack_reader(StoreReader reader, std::vector<Checkpoint> checkpoints);
  [[nodiscard]] io::Result<void> close() &&;

 private:
  using Variants = std::variant<BlockCompressorImpl, DedicatedThreadBlockCompressorImpl>;
  explicit BlockCompressor(Variants variants) : variants_(std::move(variants)) {}

  Variants variants_;
};

}  // namespace quarnel
