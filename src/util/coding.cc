// Compact binary coding: varints, bounded readers and writers, UTF-8 checks.
// Stateless functions; safe from any thread.
#include "src/util/coding.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "src/util/debug_text.h"
#include "src/util/error.h"

namespace vorbix::util {

// Encodes integers, floats and byte runs by appending to a byte vector, and decodes them from a
// span plus a position the caller owns. Fixed-width values go through append_le and load_le,
// varints through append_varint and load_varint; the public functions mostly pick the type and
// limits. Readers check bounds before touching memory and advance the position only on success, so
// a caller can report or retry from the same place. check_count guards counts found in the data,
// and is_valid_utf8 checks text without using a position.
static_assert(std::endian::native == std::endian::little,
              "the byte readers copy little-endian values as they are");

std::string CodingError::debug() const {
  return "CodingError(" + debug_quoted(message_) + ")";
}

// `have` is the length of the whole slice, not what is left after `pos`: needing 4 bytes at
// position 2 of 5 reports "have 5", though only 3 remain.
CodingError data_too_short(std::size_t need, std::size_t pos, std::size_t have) {
  return CodingError(
      fmt::format("Data too short: need {} bytes at position {}, have {}", need, pos, have));
}

namespace {

template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
  uint8_t buf[sizeof(T)];
  std::memcpy(buf, &value, sizeof(T));
  out.insert(out.end(), buf, buf + sizeof(T));
}

template <typename T>
CodingResult<T> load_le(std::span<const uint8_t> bytes, std::size_t& pos) {
  // The order of the two tests matters. With pos 9 in a 5-byte slice, the unsigned subtraction
  // alone would wrap to a huge number and let the read through.
  if (pos > bytes.size() || bytes.size() - pos < sizeof(T)) [[unlikely]] {
    return std::unexpected(data_too_short(sizeof(T), pos, bytes.size()));
  }
  T value;
  // A copy rather than a pointer cast, because `pos` may fall on any address, aligned for T or
  // not.
  std::memcpy(&value, bytes.data() + pos, sizeof(T));
  pos += sizeof(T);
  return value;
}

// Reads an unsigned LEB128 of at most kMaxBytes bytes whose last allowed byte
// is at most kLastMax.
template <typename T, std::size_t kMaxBytes, uint8_t kLastMax>
CodingResult<T> load_varint(std::span<const uint8_t> bytes, std::size_t& pos, const char* type,
                            const char* ordinal) {
  T value = 0;
  for (std::size_t i = 0; i < kMaxBytes; ++i) {
    // `pos` itself stays untouched until the final byte is found, which is what keeps it unchanged
    // on every failure path.
    const std::size_t at = pos + i;
    if (at >= bytes.size()) [[unlikely]] {
      return std::unexpected(data_too_short(i + 1, pos, bytes.size()));
    }
    const uint8_t byte = bytes[at];
    // The last allowed byte has few bits to give: a u32 has 28 bits after four bytes, so the fifth
    // may add 4; a u64 has 63 after nine, so the tenth may add 1. The same test rejects a
    // continuation bit there, since 0x80 is above both limits.
    if (i + 1 == kMaxBytes && byte > kLastMax) [[unlikely]] {
      return std::unexpected(CodingError(fmt::format(
          "Varint too large for {} at position {}: {} byte is 0x{:02x}, at most 0x{:02x}", type,
          pos, ordinal, byte, kLastMax)));
    }
    // Low groups come first: 0xAC 0x02 gives 0x2C (44), then 2 << 7 (256), together 300. The cast
    // to T must precede the shift, or the higher groups would be shifted as int and lost.
    value |= static_cast<T>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      pos = at + 1;
      return value;
    }
  }
  // The last byte is at most 0x0F or 0x01, so it never carries the high bit.
  VX_INVARIANT(false, "varint loop ended without a last byte");
}

template <typename T>
void append_varint(std::vector<uint8_t>& out, T value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, with the top one set to say more follows. For 300 this
    // pushes 0xAC and leaves 2, which is pushed alone as 0x02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

void write_u8(std::vector<uint8_t>& out, uint8_t value) { out.push_back(value); }
void write_u16(std::vector<uint8_t>& out, uint16_t value) { append_le(out, value); }
void write_u32(std::vector<uint8_t>& out, uint32_t value) { append_le(out, value); }
void write_i32(std::vector<uint8_t>& out, int32_t value) { append_le(out, value); }
void write_u64(std::vector<uint8_t>& out, uint64_t value) { append_le(out, value); }
void write_f32(std::vector<uint8_t>& out, float value) { append_le(out, value); }

void write_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_varint_u32(std::vector<uint8_t>& out, uint32_t value) { append_varint(out, value); }
void write_varint_u64(std::vector<uint8_t>& out, uint64_t value) { append_varint(out, value); }

// Repeats the loop of append_varint without writing, so the two must change together. Zero still
// counts as one byte.
std::size_t varint_length(uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

CodingResult<uint8_t> read_u8(std::span<const uint8_t> bytes, std::size_t& pos) {
  return load_le<uint8_t>(bytes, pos);
}
CodingResult<uint16_t> read_u16(std::span<const uint8_t> bytes, std::size_t& pos) {
  return load_le<uint16_t>(bytes, pos);
}
CodingResult<uint32_t> read_u32(std::span<const uint8_t> bytes, std::size_t& pos) {
  return load_le<uint32_t>(bytes, pos);
}
CodingResult<int32_t> read_i32(std::span<const uint8_t> bytes, std::size_t& pos) {
  return load_le<int32_t>(bytes, pos);
}
CodingResult<uint64_t> read_u64(std::span<const uint8_t> bytes, std::size_t& pos) {
  return load_le<uint64_t>(bytes, pos);
}
CodingResult<float> read_f32(std::span<const uint8_t> bytes, std::size_t& pos) {
  return load_le<float>(bytes, pos);
}

CodingResult<std::span<const uint8_t>> read_bytes(std::span<const uint8_t> bytes, std::size_t& pos,
                                                  std::size_t n) {
  // Compares `n` with the bytes left instead of testing pos + n, which could wrap for a huge `n`
  // taken from the data.
  if (pos > bytes.size() || bytes.size() - pos < n) [[unlikely]] {
    return std::unexpected(data_too_short(n, pos, bytes.size()));
  }
  auto view = bytes.subspan(pos, n);
  pos += n;
  return view;
}

CodingResult<uint32_t> read_varint_u32(std::span<const uint8_t> bytes, std::size_t& pos) {
  return load_varint<uint32_t, kMaxVarintU32Bytes, 0x0F>(bytes, pos, "u32", "fifth");
}

CodingResult<uint64_t> read_varint_u64(std::span<const uint8_t> bytes, std::size_t& pos) {
  return load_varint<uint64_t, kMaxVarintU64Bytes, 0x01>(bytes, pos, "u64", "tenth");
}

// The quotient rounds down to the number of whole elements that fit: with 11 bytes left and 4 per
// element it is 2, so a count of 3 is refused. A zero count passes even with nothing left.
CodingResult<void> check_count(uint64_t count, std::size_t min_element_size,
                               std::size_t remaining) {
  VX_INVARIANT(min_element_size > 0, "check_count needs a positive element size");
  // Division, not multiplication: count * size may not fit in 64 bits.
  if (count > remaining / min_element_size) [[unlikely]] {
    return std::unexpected(CodingError(
        fmt::format("Count {} exceeds the remaining data: {} bytes left, at least {} per element",
                    count, remaining, min_element_size)));
  }
  return {};
}

CodingResult<void> ByteReader::skip(std::size_t n) {
  // The util:: prefix is needed because the member read_bytes hides the free function of that
  // name. The returned view is dropped; only the move of pos_ is wanted.
  auto skipped = util::read_bytes(bytes_, pos_, n);
  if (!skipped) return std::unexpected(std::move(skipped).error());
  return {};
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Only the second byte has a range that depends on the lead byte. Narrowing it is enough to
    // exclude the forms named below, so later bytes need just the plain continuation test.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Reached by stray continuation bytes (0x80 to 0xBF), by 0xC0 and 0xC1, which could only
      // begin overlong forms, and by 0xF5 and above.
      return false;
    }
    // Must come before the reads at i + 1 and beyond, so that a sequence cut off at the end of the
    // text is not read past it.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vorbix::util
