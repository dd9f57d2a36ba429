// The sstable varint over the foundation's LEB128 codec.
#include "quarnel/sstable/vint.h"

#include "src/util/coding.h"

namespace quarnel::sstable::vint {

std::size_t serialize(std::uint64_t value, std::uint8_t* buffer) {
  std::size_t n = 0;
  while (value >= 0x80) {
    buffer[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  buffer[n++] = static_cast<std::uint8_t>(value);
  return n;
}

void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out) {
  vorbix::util::write_varint_u64(out, value);
}

io::Result<std::uint64_t> deserialize_read(std::span<const std::uint8_t>& data) {
  // One byte is the common case of key headers and range deltas.
  if (!data.empty() && data[0] < 0x80) [[likely]] {
    const std::uint64_t value = data[0];
    data = data.subspan(1);
    return value;
  }
  std::size_t pos = 0;
  auto value = vorbix::util::read_varint_u64(data, pos);
  if (!value) return std::unexpected(io::Error::invalid_data("sstable varint: " + value.error().message()));
  data = data.subspan(pos);
  return *value;
}

}  // namespace quarnel::sstable::vint
