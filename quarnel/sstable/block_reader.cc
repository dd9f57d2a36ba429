// BlockReader: the block framing of sorted-string tables.
#include "quarnel/sstable/block_reader.h"

#include "quarnel/sstable/vint.h"

namespace quarnel::sstable {

// Hands out the content of length-prefixed blocks in order, dropping each block from the front of
// the shared bytes as it is loaded. A successful read_block() leaves a fresh view with the read
// position at 0, which varint reads then move forward.
io::Result<bool> BlockReader::read_block() {
  offset_ = 0;
  buffer_ = {};
  if (reader_.is_empty()) return false;
  if (reader_.len() < 4) {
    return std::unexpected(io::Error(io::ErrorKind::kUnexpectedEof, "failed to read block_len"));
  }
  const std::uint8_t* p = reader_.data();
  const std::uint32_t len = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 |
                            static_cast<std::uint32_t>(p[3]) << 24;
  if (len <= 1) {
    reader_.advance(4);
    return false;
  }
  // The length check above leaves at least 4 bytes, so this subtraction cannot wrap.
  if (reader_.len() - 4 < len) {
    return std::unexpected(io::Error(io::ErrorKind::kUnexpectedEof, "failed to read block content"));
  }
  if (p[4] == 1) {
    return std::unexpected(
        io::Error(io::ErrorKind::kUnsupported, "zstd-compression feature is not enabled"));
  }
  buffer_ = reader_.as_slice().subspan(5, len - 1);
  reader_.advance(4 + std::size_t{len});
  return true;
}

io::Result<std::uint64_t> BlockReader::deserialize_u64() {
  std::span<const std::uint8_t> rest = remaining();
  VX_ASSIGN_OR_RETURN(const std::uint64_t value, vint::deserialize_read(rest));
  // The bytes left in rest give the new position; a failed read leaves offset_ where it was.
  offset_ = buffer_.size() - rest.size();
  return value;
}

}  // namespace quarnel::sstable
