// DedicatedThreadBlockCompressorImpl: a document store writer's compressor running on its own
// thread, "docstore-compressor-thread", which owns the BlockCompressorImpl (the file) and is fed
// through a channel of 3 messages. When every sender is gone it finishes the file itself; its
// first error ends it. The writer side is used by one thread; the two share only the channel
// and the thread's outcome, read after the join.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/src/store/block_compressor_impl.h"
#include "quarnel/src/store/store_reader.h"
#include "src/util/channel.h"

namespace quarnel {

inline constexpr const char* kCompressorThreadName = "docstore-compressor-thread";
// How many messages may wait for the compressor thread.
inline constexpr std::size_t kCompressorChannelCapacity = 3;

struct CompressBlockAndWrite {
  std::vector<std::uint8_t> block_data;
  std::uint32_t num_docs_in_block = 0;
};

// A source store to append whole, with its checked checkpoints.
struct StackStore {
  StoreReader reader;
  std::vector<Checkpoint> checkpoints;
};

using BlockCompressorMessage = std::variant<CompressBlockAndWrite, StackStore>;

// The compressor thread and where it leaves its result.
struct CompressorThread {
  struct Outcome {
    // Set by the thread before it ends; empty when its body ended by an exception.
    std::optional<io::Result<void>> result;
  };
  std::thread thread;
  std::shared_ptr<Outcome> outcome;
};

// Waits for the thread and takes its result. No handle: "Thread already joined."; a body that
// ended by an exception: "Compressing thread panicked." (both kind other). The handle is taken.
[[nodiscard]] io::Result<void> harvest_thread_result(std::optional<CompressorThread>& handle);

class DedicatedThreadBlockCompressorImpl {
 public:
  // Starts the thread; the platform's error when it cannot be started.
  [[nodiscard]] static io::Result<DedicatedThreadBlockCompressorImpl> create(
      BlockCompressorImpl block_compressor);

  DedicatedThreadBlockCompressorImpl(DedicatedThreadBlockCompressorImpl&& other) noexcept
      : join_handle_(std::exchange(other.join_handle_, std::nullopt)), tx_(std::move(other.tx_)) {}
  DedicatedThreadBlockCompressorImpl& operator=(DedicatedThreadBlockCompressorImpl&&) = delete;
  // Closes the channel and joins the thread, which finishes the file with what it received.
  ~DedicatedThreadBlockCompressorImpl();

  // Sends a copy of the block.
  [[nodiscard]] io::Result<void> compress_block_and_write(std::span<const std::uint8_t> block,
                                                          std::uint32_t num_docs_in_block);
  [[nodiscard]] io::Result<void> stack_reader(StoreReader reader, std::vector<Checkpoint> checkpoints);
  // Queues the message, waiting while 3 are queued. When the thread has ended: its error, or
  // "Unidentified error." (kind other).
  [[nodiscard]] io::Result<void> send(BlockCompressorMessage message);
  // Closes the channel, so that the thread finishes the file, and returns its result.
  [[nodiscard]] io::Result<void> close();

 private:
  DedicatedThreadBlockCompressorImpl(CompressorThread thread,
                                     vorbix::util::Sender<BlockCompressorMessage> tx)
      : join_handle_(std::move(thread)), tx_(std::move(tx)) {}

  std::optional<CompressorThread> join_handle_;
  vorbix::util::Sender<BlockCompressorMessage> tx_;
};

}  // namespace quarnel
