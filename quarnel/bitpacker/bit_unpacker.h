// BitUnpacker: random and batch access to the values of a fixed-width bit stream (value i in
// bits i*b .. i*b+b-1, least significant bit first), and the search for the indices whose
// values fall into a range, with an AVX2 filter chosen once per process. Widths are 0 to 56
// and 64, so that every value is one unaligned 8-byte load. An unpacker is an immutable value;
// the data it reads is passed to every call. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"

namespace quarnel::bitpacker {

inline constexpr const char* kBadBitUnpackerWidthText =
    "assertion failed: num_bits <= 7 * 8 || num_bits == 64";
inline constexpr const char* kIndexOutOfBoundsText = "Requested index is out of bounds.";

class BitUnpacker {
 public:
  // A width of 57 to 63 (or above 64) throws InvariantViolation with kBadBitUnpackerWidthText.
  explicit BitUnpacker(std::uint8_t num_bits);
  // For widths read from a file: such a width is invalid data instead.
  [[nodiscard]] static io::Result<BitUnpacker> checked(std::uint8_t num_bits);

  std::uint8_t bit_width() const { return static_cast<std::uint8_t>(num_bits_); }

  // The value at `idx`: one 8-byte little-endian load, or, for the last values of the area,
  // the bytes left copied into a zeroed word. Bytes past the area read as zeros.
  std::uint64_t get(std::uint32_t idx, std::span<const std::uint8_t> data) const {
    const std::uint64_t addr_in_bits = static_cast<std::uint64_t>(idx) * num_bits_;
    const std::uint64_t addr = addr_in_bits >> 3;
    const std::uint32_t shift = static_cast<std::uint32_t>(addr_in_bits & 7);
    if (addr + 8 <= data.size()) [[likely]] {
      std::uint64_t word;
      __builtin_memcpy(&word, data.data() + addr, 8);
      return (word >> shift) & mask_;
    }
    return get_slow_path(addr, shift, data);
  }

  // output[i] = get(start + i) as u32, for widths up to 32.
  void get_batch_u32s(std::uint32_t start, std::span<const std::uint8_t> data,
                      std::span<std::uint32_t> output) const;

  // Replaces `output` with the indices of [index_start, index_end), in increasing order, whose
  // values lie in [value_lo, value_hi]. For widths up to 32 the area must hold every bit of the
  // index range (InvariantViolation kIndexOutOfBoundsText otherwise).
  void get_ids_for_value_range(std::uint64_t value_lo, std::uint64_t value_hi,
                               std::uint32_t index_start, std::uint32_t index_end,
                               std::span<const std::uint8_t> data,
                               std::vector<std::uint32_t>& output) const;

 private:
  std::uint64_t get_slow_path(std::uint64_t addr, std::uint32_t shift,
                              std::span<const std::uint8_t> data) const;

  std::uint64_t num_bits_;
  std::uint64_t mask_;
};

// Keeps, in place and in order, offset + i for every i whose values[i] lies in [lo, hi];
// returns how many. The AVX2 path is used when the processor has AVX2 (decided once).
std::size_t filter_vec_in_place(std::uint32_t lo, std::uint32_t hi, std::uint32_t offset,
                                std::span<std::uint32_t> values);
// The two paths, for tests and benchmarks; the AVX2 one must only run where AVX2 exists.
std::size_t filter_vec_in_place_portable(std::uint32_t lo, std::uint32_t hi, std::uint32_t offset,
                                         std::span<std::uint32_t> values);
std::size_t filter_vec_in_place_avx2(std::uint32_t lo, std::uint32_t hi, std::uint32_t offset,
                                     std::span<std::uint32_t> values);
bool filter_has_avx2();

}  // namespace quarnel::bitpacker
