// VInt and VIntU128. Pure; thread-safe.
#include "quarnel/common/vint.h"

#include "quarnel/common/write.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// Writes groups of 7 bits, lowest first, and sets the high bit on the last byte only: 300 becomes
// 0x2C, 0x82. `out` needs room for one byte per started 7 bits of T, up to 10 for 64 bits and 19
// for 128.
template <typename T>
std::size_t encode(T value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 128) {
    out[n++] = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
  }
  // Runs even when the loop did not, so 0 takes one byte, 0x80.
  out[n++] = static_cast<std::uint8_t>(value | 0x80);
  return n;
}

// Decodes from the front; groups whose shift reaches the width of T are dropped, since a
// shift by the width or more is undefined behaviour.
template <typename T>
io::Result<T> decode(std::span<const std::uint8_t>& input) {
  constexpr unsigned kBits = sizeof(T) * 8;
  T result = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::uint8_t byte = input[i];
    // Once shift reaches the width it stops growing, so a long run of groups cannot overflow it.
    // For 128 bits the last group kept is at shift 126.
    if (shift < kBits) {
      result |= static_cast<T>(byte & 0x7f) << shift;
      shift += 7;
    }
    if ((byte & 0x80) != 0) {
      // The span moves only once an end byte is found, so a failed decode leaves the caller's
      // input where it was.
      input = input.subspan(i + 1);
      return result;
    }
  }
  return std::unexpected(io::Error::invalid_data(io::kVIntEndOfBuffer));
}

}  // namespace

std::size_t VInt::serialize_into(std::uint64_t value, std::uint8_t (&buffer)[kMaxBytes]) {
  return encode(value, buffer);
}

void VInt::serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 128) {
    out.push_back(static_cast<std::uint8_t>(value & 0x7f));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value | 0x80));
}

io::Result<void> VInt::serialize(std::uint64_t value, Write& writer) {
  std::uint8_t buffer[kMaxBytes];
  const std::size_t n = encode(value, buffer);
  return writer.write_all(std::span<const std::uint8_t>(buffer, n));
}

io::Result<std::uint64_t> VInt::deserialize_slow(std::span<const std::uint8_t>& input) {
  // The first ten groups all fit below bit 64 (the tenth keeps only its lowest bit), so they
  // need no shift check; any later ones are skipped up to the end byte.
  const std::uint8_t* bytes = input.data();
  const std::size_t size = input.size();
  const std::size_t fitting = size < kMaxBytes ? size : kMaxBytes;
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < fitting; ++i) {
    // The cast comes before the shift because the byte would otherwise be an int, too narrow for
    // shifts up to 63.
    result |= static_cast<std::uint64_t>(bytes[i] & 0x7f) << (7 * i);
    if ((bytes[i] & 0x80) != 0) {
      input = input.subspan(i + 1);
      return result;
    }
  }
  for (std::size_t i = fitting; i < size; ++i) {
    if ((bytes[i] & 0x80) != 0) {
      input = input.subspan(i + 1);
      return result;
    }
  }
  return std::unexpected(io::Error::invalid_data(io::kVIntEndOfBuffer));
}

io::Result<std::uint64_t> VInt::deserialize(OwnedBytes& input) {
  std::span<const std::uint8_t> view = input.as_slice();
  auto value = deserialize(view);
  // The view shrinks by the bytes read, so the difference is the length taken: 10 bytes before and
  // 7 after advance the input by 3. On failure it stays put.
  if (value) input.advance(input.len() - view.size());
  return value;
}

std::size_t VIntU128::serialize_into(u128 value, std::uint8_t (&buffer)[kMaxBytes]) {
  return encode(value, buffer);
}

io::Result<void> VIntU128::serialize(u128 value, Write& writer) {
  std::uint8_t buffer[kMaxBytes];
  const std::size_t n = encode(value, buffer);
  return writer.write_all(std::span<const std::uint8_t>(buffer, n));
}

io::Result<u128> VIntU128::deserialize(std::span<const std::uint8_t>& input) {
  return decode<u128>(input);
}

// A 32-bit value takes at most 5 bytes, so the 8-byte buffer always has room.
std::size_t serialize_vint_u32(std::uint32_t value, std::uint8_t (&buffer)[8]) {
  return encode(value, buffer);
}

std::pair<std::uint32_t, std::size_t> read_u32_vint_no_advance(
    std::span<const std::uint8_t> data) {
  // Five groups carry 35 bits; the fifth, at shift 28, keeps its low 4 bits and the rest fall off
  // the top.
  const std::size_t limit = data.size() < 5 ? data.size() : 5;
  std::uint32_t result = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t byte = data[i];
    result |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) != 0) return {result, i + 1};
  }
  // Reached when the data is empty or has no end byte within its first five bytes. It breaks an
  // invariant where the other readers return an error.
  VX_INVARIANT(false, "Corrupted data. Invalid VInt 32");
  return {0, 0};
}

std::uint32_t read_u32_vint(std::span<const std::uint8_t>& data) {
  const auto [value, taken] = read_u32_vint_no_advance(data);
  data = data.subspan(taken);
  return value;
}

}  // namespace quarnel
