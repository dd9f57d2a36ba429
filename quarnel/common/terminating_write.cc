// BufferedWriter. Used by one thread at a time.
#include "quarnel/common/terminating_write.h"

#include "src/util/error.h"

namespace quarnel {

BufferedWriter::BufferedWriter(std::unique_ptr<TerminatingWrite> inner)
    : inner_(std::move(inner)) {
  buffer_.reserve(kCapacity);
}

BufferedWriter::~BufferedWriter() {
  // terminate_ref and into_inner both leave inner_ null, and flush_buffer would then fail the
  // invariant in inner().
  if (inner_ == nullptr || buffer_.empty()) return;
  try {
    (void)flush_buffer();
  } catch (...) {
    // A destructor must not throw; the bytes are lost like any unterminated write.
  }
}

TerminatingWrite& BufferedWriter::inner() {
  VX_INVARIANT(inner_ != nullptr, "buffered writer used after terminate");
  return *inner_;
}

io::Result<void> BufferedWriter::flush_buffer() {
  std::size_t done = 0;
  io::Result<void> result;
  while (done < buffer_.size()) {
    auto written = inner().write(std::span<const std::uint8_t>(buffer_).subspan(done));
    if (!written) {
      result = std::unexpected(std::move(written).error());
      break;
    }
    // A writer that accepts nothing would keep this loop running forever, so zero progress becomes
    // an error.
    if (*written == 0) {
      result = std::unexpected(io::Error(io::ErrorKind::kOther, io::kFailedToWriteWholeBuffer));
      break;
    }
    done += *written;
  }
  // Also runs after a failure, so accepted bytes are never sent twice: with 10 buffered and 4
  // accepted before the error, the last 6 stay.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return result;
}

io::Result<std::size_t> BufferedWriter::write(std::span<const std::uint8_t> bytes) {
  TerminatingWrite& target = inner();
  // With 8000 bytes buffered, 192 more fit exactly, while 193 write the buffer out first. That
  // also keeps older bytes ahead of a large write sent directly.
  if (buffer_.size() + bytes.size() > kCapacity) VX_RETURN_IF_ERROR(flush_buffer());
  if (bytes.size() >= kCapacity) return target.write(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

io::Result<void> BufferedWriter::flush() {
  VX_RETURN_IF_ERROR(flush_buffer());
  return inner().flush();
}

io::Result<void> BufferedWriter::terminate_ref(AntiCallToken token) {
  // Called only for its check: with an empty buffer, flush_buffer never calls inner(), and a
  // second terminate would dereference null below.
  inner();
  std::unique_ptr<TerminatingWrite> released;
  io::Result<void> result = flush_buffer();
  if (result) result = inner_->flush();
  if (result) result = inner_->terminate_ref(token);
  buffer_.clear();
  released = std::move(inner_);
  return result;
}

std::unique_ptr<TerminatingWrite> BufferedWriter::into_inner() {
  VX_INVARIANT(buffer_.empty(), "buffered writer taken apart with bytes in its buffer");
  return std::move(inner_);
}

}  // namespace quarnel
