// BlockCompressorImpl: the part of a document store writer that owns the file. It compresses
// finished blocks, appends them with their checkpoints, appends whole stores when stacking,
// and at close writes the skip index and the footer and terminates the file. Owned by one
// thread: the writer's, or its dedicated compressor thread.
// Byte layout: doc/quarnel-store-file.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/common/counting_writer.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/store/compressor.h"
#include "quarnel/src/store/index/skip_index_builder.h"
#include "quarnel/src/store/store_reader.h"

namespace quarnel {

class BlockCompressorImpl {
 public:
  BlockCompressorImpl(Compressor compressor, std::unique_ptr<TerminatingWrite> writer,
                      BlockLimits limits = {})
      : compressor_(compressor), limits_(limits), writer_(std::move(writer)) {}

  // Compresses and appends one block of `num_docs_in_block` (at least 1) documents.
  [[nodiscard]] io::Result<void> compress_block_and_write(std::span<const std::uint8_t> block,
                                                          std::uint32_t num_docs_in_block);
  [[nodiscard]] io::Result<void> register_checkpoint(const Checkpoint& checkpoint);
  // Appends the source's data area unchanged and registers its block checkpoints, which the
  // caller has checked (checked_block_checkpoints), shifted by the documents and bytes so far.
  // Nothing is written when reading the source fails. The reader is released.
  [[nodiscard]] io::Result<void> stack(StoreReader reader, const std::vector<Checkpoint>& checkpoints);
  // Writes the skip index and the footer and terminates the file.
  [[nodiscard]] io::Result<void> close() &&;

 private:
  // Every call after a failed one returns that failure: the file is no longer consistent.
  io::Result<void> record(io::Result<void> result);

  Compressor compressor_;
  BlockLimits limits_;
  std::uint32_t first_doc_in_block_ = 0;
  SkipIndexBuilder offset_index_writer_;
  std::vector<std::uint8_t> intermediary_buffer_;
  CountingWriter<std::unique_ptr<TerminatingWrite>> writer_;
  std::optional<io::Error> failure_;
};

}  // namespace quarnel
