// Fixed-width bit streams, least significant bit first: `compute_num_bits` (the width rule of
// every writer of such streams), `BitPacker` (the writer) and `read_bits` (one value read back
// from anywhere in a stream, zeros past its end). A BitPacker belongs to one thread; the free
// functions are pure.
#pragma once

#include <cstdint>
#include <span>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel::bitpacker {

// The number of significant bits of `n` (0 for 0); a result above 56 becomes 64, so every
// stored width is 0 to 56 or 64.
constexpr std::uint8_t compute_num_bits(std::uint64_t n) {
  const int bits = n == 0 ? 0 : 64 - __builtin_clzll(n);
  return static_cast<std::uint8_t>(bits > 56 ? 64 : bits);
}

// The widest value `read_bits` takes: one that, shifted by up to 7 bits, fits in 8 bytes.
inline constexpr std::uint8_t kMaxReadBits = 56;

// The `num_bits` (at most 56) bits of `data` that start at bit `bit_addr`: the 8 bytes at
// bit_addr / 8 read little-endian, bytes past the end (or an address past it) counting as
// zeros, shifted right by bit_addr % 8 and masked. Never reads outside `data`.
std::uint64_t read_bits(std::span<const std::uint8_t> data, std::uint64_t bit_addr,
                        std::uint8_t num_bits);

// Writes values of given widths one after another into a 64-bit word that goes out as 8
// little-endian bytes each time it fills; `close` writes the bits still held as
// ceil(bits / 8) bytes. So n values of width w take exactly ceil(n * w / 8) bytes.
class BitPacker {
 public:
  // `value` must fit in `num_bits` bits (at most 64); the writer's errors are returned.
  [[nodiscard]] io::Result<void> write(std::uint64_t value, std::uint8_t num_bits, Write& output);
  // Writes the held bits (nothing when none) and starts afresh.
  [[nodiscard]] io::Result<void> close(Write& output);

 private:
  std::uint64_t mini_buffer_ = 0;
  std::uint32_t mini_buffer_written_ = 0;  // bits held, 0 to 63
};

}  // namespace quarnel::bitpacker
