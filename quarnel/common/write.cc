// Write defaults. Writers are used by one thread at a time.
#include "quarnel/common/write.h"

namespace quarnel {

io::Result<std::size_t> Write::write_vectored(
    std::span<const std::span<const std::uint8_t>> buffers) {
  for (const auto& buffer : buffers) {
    if (!buffer.empty()) return write(buffer);
  }
  // With nothing to send, the writer is still called once, so its own result or error reaches the
  // caller.
  return write({});
}

io::Result<void> Write::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = write(bytes);
    if (!written) return std::unexpected(std::move(written).error());
    // Without this check a writer that accepts nothing would keep the loop running forever, as
    // `bytes` would never shrink.
    if (*written == 0) {
      return std::unexpected(io::Error(io::ErrorKind::kOther, io::kFailedToWriteWholeBuffer));
    }
    bytes = bytes.subspan(*written);
  }
  return {};
}

}  // namespace quarnel
