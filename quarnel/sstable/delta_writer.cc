// DeltaWriter: key entry headers and block output.
#include "quarnel/sstable/delta_writer.h"

#include "quarnel/sstable/vint.h"
#include "src/util/error.h"

namespace quarnel::sstable {

// Builds a block in memory and writes it out as one framed unit through a small buffer. Key
// entries and values collect separately until flush_block(), because the length in front covers
// both and values go before keys. The byte count includes what is still buffered, so block ranges
// are right before the destination has the bytes; a last flush() must push out the rest.
io::Result<std::size_t> BufferedCountingWriter::write(std::span<const std::uint8_t> bytes) {
  VX_RETURN_IF_ERROR(write_all(bytes));
  return bytes.size();
}

io::Result<void> BufferedCountingWriter::write_all(std::span<const std::uint8_t> bytes) {
  // Older bytes must leave first, or a large write going straight to the destination would
  // overtake them. With 8000 bytes held, a write of 300 empties the buffer and is then buffered
  // itself.
  if (buffer_.size() + bytes.size() > kCapacity) VX_RETURN_IF_ERROR(flush_buffer());
  if (bytes.size() >= kCapacity) {
    VX_RETURN_IF_ERROR(destination_.write_all(bytes));
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  written_ += bytes.size();
  return {};
}

io::Result<void> BufferedCountingWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  VX_RETURN_IF_ERROR(destination_.write_all(buffer_));
  buffer_.clear();
  return {};
}

io::Result<void> BufferedCountingWriter::flush() {
  VX_RETURN_IF_ERROR(flush_buffer());
  return destination_.flush();
}

DeltaWriter::DeltaWriter(Write& destination, ValueKind kind)
    : write_(destination), value_writer_(kind) {
  block_.reserve(2 * kBlockLen);
}

void DeltaWriter::write_suffix(std::size_t keep_len, std::span<const std::uint8_t> suffix) {
  // Keeping 2 bytes and adding 1 gives 2 | 1 << 4 = 0x12. Keeping 1 and adding none would give
  // 0x01, the long-header mark, so callers must not pass that pair.
  if (keep_len < 16 && suffix.size() < 16) {
    block_.push_back(static_cast<std::uint8_t>(keep_len | suffix.size() << 4));
  } else {
    block_.push_back(0x01);
    vint::serialize_into_vec(keep_len, block_);
    vint::serialize_into_vec(suffix.size(), block_);
  }
  block_.insert(block_.end(), suffix.begin(), suffix.end());
}

io::Result<std::optional<TableRange>> DeltaWriter::flush_block() {
  if (block_.empty()) return std::optional<TableRange>();
  const std::uint64_t start = write_.written_bytes();
  stateless_buffer_.clear();
  value_writer_.serialize_block(stateless_buffer_);
  value_writer_.clear();
  // The extra 1 is the compression byte, which the length counts.
  const std::uint64_t len = stateless_buffer_.size() + block_.size() + 1;
  if (len > UINT32_MAX) {
    return std::unexpected(io::Error(io::ErrorKind::kInvalidInput,
                                     "an sstable block would pass 4 GiB: a key is too long"));
  }
  const std::uint8_t header[5] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len >> 16),
                                  static_cast<std::uint8_t>(len >> 24), 0};
  VX_RETURN_IF_ERROR(write_.write_all(std::span<const std::uint8_t>(header, 5)));
  VX_RETURN_IF_ERROR(write_.write_all(stateless_buffer_));
  VX_RETURN_IF_ERROR(write_.write_all(block_));
  block_.clear();
  stateless_buffer_.clear();
  return TableRange{start, write_.written_bytes()};
}

}  // namespace quarnel::sstable
