// The engine's variable-length unsigned integer: 7-bit groups, least significant first, the
// high bit 0x80 set on the LAST byte only (unlike LEB128, which marks the other bytes).
// 1 to 10 bytes for a u64, 1 to 19 for a u128. Pure functions; thread-safe.
// Byte layout: doc/text-engine-files.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"

namespace quarnel {

class Write;

using u128 = unsigned __int128;

struct VInt {
  std::uint64_t val = 0;

  static constexpr std::size_t kMaxBytes = 10;

  // Writes the encoding into `buffer` and returns the bytes used (1 to 10).
  static std::size_t serialize_into(std::uint64_t value, std::uint8_t (&buffer)[kMaxBytes]);
  // Appends the encoding.
  static void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out);
  // The encoded length without writing (1 to 10).
  static constexpr std::size_t len(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 128) {
      value >>= 7;
      ++n;
    }
    return n;
  }
  [[nodiscard]] static io::Result<void> serialize(std::uint64_t value, Write& writer);

  // Reads one value from the front of `input` and advances past it. Any number of bytes is
  // accepted; groups above bit 63 are dropped. Input that ends before a byte with the high
  // bit set fails with "Reach end of buffer while reading VInt" (invalid data), `input`
  // unchanged.
  [[nodiscard]] static io::Result<std::uint64_t> deserialize(std::span<const std::uint8_t>& input) {
    // One byte is the common case in postings and tables.
    if (!input.empty() && (input[0] & 0x80) != 0) [[likely]] {
      const std::uint64_t value = input[0] & 0x7f;
      input = input.subspan(1);
      return value;
    }
    return deserialize_slow(input);
  }
  [[nodiscard]] static io::Result<std::uint64_t> deserialize(OwnedBytes& input);

 private:
  static io::Result<std::uint64_t> deserialize_slow(std::span<const std::uint8_t>& input);
};

struct VIntU128 {
  u128 val = 0;

  static constexpr std::size_t kMaxBytes = 19;

  static std::size_t serialize_into(u128 value, std::uint8_t (&buffer)[kMaxBytes]);
  // One write_all of the whole encoding.
  [[nodiscard]] static io::Result<void> serialize(u128 value, Write& writer);
  // As VInt::deserialize; groups above bit 127 are dropped.
  [[nodiscard]] static io::Result<u128> deserialize(std::span<const std::uint8_t>& input);
};

// A 32-bit value into a small buffer; returns the byte count (1 to 5).
std::size_t serialize_vint_u32(std::uint32_t value, std::uint8_t (&buffer)[8]);

// Reads a 32-bit VInt the engine wrote itself from the front of `data` and advances past it.
// No byte with the high bit within the first 5 bytes (or the view ends first) throws
// InvariantViolation "Corrupted data. Invalid VInt 32". Never reads past the view.
std::uint32_t read_u32_vint(std::span<const std::uint8_t>& data);
// The same without advancing: the value and the number of bytes it takes.
std::pair<std::uint32_t, std::size_t> read_u32_vint_no_advance(std::span<const std::uint8_t> data);

}  // namespace quarnel
