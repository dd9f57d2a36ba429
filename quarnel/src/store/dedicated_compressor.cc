// The compressor thread's body, its start and the harvest of its result.
#include "quarnel/src/store/dedicated_compressor.h"

#include <system_error>

#include "quarnel/common/thread_registry.h"

namespace quarnel {

namespace {

// Moves block compression and file writing onto one worker thread. Callers' messages pass through
// a bounded channel, run applies them in order to the compressor it owns, and the result comes
// back through a shared outcome slot. That slot is read only after the join, so it needs no lock.
// A failure in the thread therefore reaches the caller at a later send or at close, not at the
// call that queued the failing block. Whichever of these harvests first empties the handle, and a
// later harvest reports a thread already joined.
constexpr const char* kThreadAlreadyJoined = "Thread already joined.";
constexpr const char* kThreadPanicked = "Compressing thread panicked.";
constexpr const char* kUnidentifiedError = "Unidentified error.";

io::Result<void> handle(BlockCompressorImpl& impl, BlockCompressorMessage& message) {
  if (auto* block = std::get_if<CompressBlockAndWrite>(&message)) {
    return impl.compress_block_and_write(block->block_data, block->num_docs_in_block);
  }
  // The variant has two alternatives, so this must be a StackStore. A third one added without a
  // branch here would throw, and the caller would see a panicked thread.
  auto& stack = std::get<StackStore>(message);
  return impl.stack(std::move(stack.reader), stack.checkpoints);
}

// Receives until the channel closes, then finishes the file; the first error ends it, which
// drops the receiver (failing later sends) and the unfinished file.
io::Result<void> run(vorbix::util::Receiver<BlockCompressorMessage> rx, BlockCompressorImpl impl) {
  while (std::optional<BlockCompressorMessage> message = rx.recv()) {
    VX_RETURN_IF_ERROR(handle(impl, *message));
  }
  // Reached only when recv yields no message. An error in the loop returns earlier, so close is
  // not called on a file with a failed block.
  return std::move(impl).close();
}

}  // namespace

io::Result<void> harvest_thread_result(std::optional<CompressorThread>& handle) {
  if (!handle) return std::unexpected(io::Error::other(kThreadAlreadyJoined));
  CompressorThread thread = std::move(*handle);
  // Emptied before the join, so the same thread cannot be joined twice.
  handle.reset();
  thread.thread.join();
  if (!thread.outcome->result) return std::unexpected(io::Error::other(kThreadPanicked));
  return std::move(*thread.outcome->result);
}

io::Result<DedicatedThreadBlockCompressorImpl> DedicatedThreadBlockCompressorImpl::create(
    BlockCompressorImpl block_compressor) {
  auto [tx, rx] = vorbix::util::make_channel<BlockCompressorMessage>(kCompressorChannelCapacity);
  auto outcome = std::make_shared<CompressorThread::Outcome>();
  // The thread takes ownership only once it has started; until then these stay here.
  auto state = std::make_unique<std::pair<vorbix::util::Receiver<BlockCompressorMessage>,
                                          BlockCompressorImpl>>(std::move(rx),
                                                                std::move(block_compressor));
  std::thread thread;
  try {
    thread = std::thread([state = state.get(), outcome,
                          listing = EngineThreadListing(kCompressorThreadName)]() mutable noexcept {
      // Adopts the raw pointer the lambda captured. If the thread fails to start, this line never
      // runs and the creator's unique_ptr still frees the pair.
      std::unique_ptr<std::pair<vorbix::util::Receiver<BlockCompressorMessage>, BlockCompressorImpl>>
          owned(state);
      try {
        const EngineThreadName name(std::move(listing));
        io::Result<void> result = run(std::move(owned->first), std::move(owned->second));
        owned.reset();
        outcome->result = std::move(result);
      } catch (...) {
        // Left empty: the harvest reports a panicked thread.
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(io::Error::from_errno(error.code().value()));
  }
  (void)state.release();
  return DedicatedThreadBlockCompressorImpl(CompressorThread{std::move(thread), std::move(outcome)},
                                            std::move(tx));
}

DedicatedThreadBlockCompressorImpl::~DedicatedThreadBlockCompressorImpl() {
  tx_.reset();
  // The channel must be closed first, or the thread would keep waiting in recv and this join would
  // not return. A moved-from or harvested object has no handle and skips it.
  if (join_handle_ && join_handle_->thread.joinable()) join_handle_->thread.join();
}

io::Result<void> DedicatedThreadBlockCompressorImpl::compress_block_and_write(
    std::span<const std::uint8_t> block, std::uint32_t num_docs_in_block) {
  // The span is only a view and the message may wait in the queue, so the bytes are copied for the
  // caller to reuse its buffer.
  return send(CompressBlockAndWrite{std::vector<std::uint8_t>(block.begin(), block.end()),
                                    num_docs_in_block});
}

io::Result<void> DedicatedThreadBlockCompressorImpl::stack_reader(
    StoreReader reader, std::vector<Checkpoint> checkpoints) {
  return send(StackStore{std::move(reader), std::move(checkpoints)});
}

io::Result<void> DedicatedThreadBlockCompressorImpl::send(BlockCompressorMessage message) {
  if (tx_.send(std::move(message))) return {};
  auto result = harvest_thread_result(join_handle_);
  if (!result) return result;
  // The send failed although the thread ended with success, so there is no error of its own to
  // pass on.
  return std::unexpected(io::Error::other(kUnidentifiedError));
}

io::Result<void> DedicatedThreadBlockCompressorImpl::close() {
  tx_.reset();
  return harvest_thread_result(join_handle_);
}

}  // namespace quarnel
