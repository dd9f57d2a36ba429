// BitUnpacker and the range filter. The ISA choice is one process-wide byte (255 undecided,
// 0 AVX2, 1 portable); racing first calls all store the same answer.
#include "quarnel/bitpacker/bit_unpacker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "src/util/cpu.h"
#include "src/util/error.h"

namespace quarnel::bitpacker {

namespace {

// Reads fixed-width values singly or in batches and finds the indices whose values lie in a range.
// A range search over widths up to 32 first unpacks the values into the output vector, then a
// filter overwrites them there with the matching indices, so no second buffer is needed. Wider
// values are fetched and compared one at a time. Batches run through groups of 32 that start on a
// byte boundary, with single reads before and after them.
bool valid_width(std::uint8_t num_bits) { return num_bits <= 7 * 8 || num_bits == 64; }

// Width 64 is handled apart because shifting a 64-bit one by 64 is undefined.
std::uint64_t mask_of(std::uint8_t num_bits) {
  return num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

// 32 values of `num_bits` bits from a byte-aligned start; the area holds 4 * num_bits bytes
// from there, and 8 bytes from each value's byte.
void unpack_32(std::uint32_t num_bits, const std::uint8_t* start, std::uint32_t* out) {
  // Widths reaching this point are 1 to 32, so a value shifted by up to 7 bits spans at most 39
  // bits of the loaded word.
  const std::uint64_t mask = (std::uint64_t{1} << num_bits) - 1;
  for (std::uint32_t i = 0; i < 32; ++i) {
    const std::uint32_t bit = i * num_bits;
    std::uint64_t word;
    std::memcpy(&word, start + (bit >> 3), 8);
    out[i] = static_cast<std::uint32_t>((word >> (bit & 7)) & mask);
  }
}

std::atomic<std::uint8_t> g_filter_isa{255};

}  // namespace

// The initializers run before the check in the body, so a bad width gets mask 0 here instead of
// reaching a shift that may be undefined.
BitUnpacker::BitUnpacker(std::uint8_t num_bits)
    : num_bits_(num_bits), mask_(valid_width(num_bits) ? mask_of(num_bits) : 0) {
  VX_INVARIANT(valid_width(num_bits), kBadBitUnpackerWidthText);
}

// The width is tested before construction, so the constructor's invariant cannot fail on this path
// and the caller gets an error value.
io::Result<BitUnpacker> BitUnpacker::checked(std::uint8_t num_bits) {
  if (!valid_width(num_bits)) {
    return std::unexpected(io::Error::invalid_data(
        "bit width " + std::to_string(num_bits) + " is not a stored width (0 to 56 or 64)"));
  }
  return BitUnpacker(num_bits);
}

std::uint64_t BitUnpacker::get_slow_path(std::uint64_t addr, std::uint32_t shift,
                                         std::span<const std::uint8_t> data) const {
  // The address test must come before the subtraction below, which would wrap for an address past
  // the end. Since get comes here only when fewer than 8 bytes are left, the copy fits the buffer.
  if (num_bits_ == 0 || addr >= data.size()) return 0;
  std::uint8_t bytes[8] = {};
  std::memcpy(bytes, data.data() + addr, data.size() - addr);
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  return (word >> shift) & mask_;
}

void BitUnpacker::get_batch_u32s(std::uint32_t start, std::span<const std::uint8_t> data,
                                 std::span<std::uint32_t> output) const {
  VX_INVARIANT(num_bits_ <= 32, "get_batch_u32s reads widths of at most 32 bits");
  if (num_bits_ == 0) {
    std::fill(output.begin(), output.end(), 0u);
    return;
  }
  const std::size_t n = output.size();
  // Values to read singly until the index is a multiple of 8, where any width starts on a byte
  // boundary. From start 5 that is 3 values; from start 16 it is 8, which keeps the alignment.
  const std::size_t head = 8 - (start % 8);
  if (n < head + 32) {
    for (std::size_t i = 0; i < n; ++i) {
      output[i] = static_cast<std::uint32_t>(get(static_cast<std::uint32_t>(start + i), data));
    }
    return;
  }
  std::size_t i = 0;
  for (; i < head; ++i) output[i] = static_cast<std::uint32_t>(get(static_cast<std::uint32_t>(start + i), data));
  const auto bits = static_cast<std::uint32_t>(num_bits_);
  // Each group takes 4 * bits whole bytes, so the next one is byte-aligned too. At width 10 a
  // group fills 40 bytes, but its last value starts in byte 38 and loads up to byte 45, so the
  // check asks for 46. Groups that fail it are left to the single reads below, which handle the
  // end of the data.
  for (; i + 32 <= n; i += 32) {
    const std::uint64_t first = static_cast<std::uint64_t>(start) + i;  // a multiple of 8
    const std::uint64_t byte = first * bits / 8;
    // The group's last value loads 8 bytes from its own byte.
    if (byte + (31 * bits) / 8 + 8 > data.size()) break;
    unpack_32(bits, data.data() + byte, output.data() + i);
  }
  for (; i < n; ++i) output[i] = static_cast<std::uint32_t>(get(static_cast<std::uint32_t>(start + i), data));
}

void BitUnpacker::get_ids_for_value_range(std::uint64_t value_lo, std::uint64_t value_hi,
                                          std::uint32_t index_start, std::uint32_t index_end,
                                          std::span<const std::uint8_t> data,
                                          std::vector<std::uint32_t>& output) const {
  output.clear();
  if (index_end <= index_start) return;
  if (num_bits_ > 32) {
    for (std::uint32_t idx = index_start; idx < index_end; ++idx) {
      const std::uint64_t v = get(idx, data);
      if (value_lo <= v && v <= value_hi) output.push_back(idx);
    }
    return;
  }
  // Values of at most 32 bits cannot reach such a lower bound, and narrowing it would produce
  // false matches.
  if (value_lo > 0xFFFFFFFFull) return;
  // The upper bound is clamped, not cut: 2^32 + 5 becomes 0xFFFFFFFF, where a plain cast would
  // leave 5.
  const auto hi32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(value_hi, 0xFFFFFFFFull));
  // The multiplication is done in 64 bits. An end index of 10 at width 3 needs 30 bits, hence 4
  // bytes.
  const std::uint64_t needed_bytes = (static_cast<std::uint64_t>(index_end) * num_bits_ + 7) / 8;
  VX_INVARIANT(needed_bytes <= data.size(), kIndexOutOfBoundsText);
  output.resize(index_end - index_start);
  get_batch_u32s(index_start, data, output);
  const std::size_t kept =
      filter_vec_in_place(static_cast<std::uint32_t>(value_lo), hi32, index_start, output);
  output.resize(kept);
}

// Writes every candidate index but advances k only on a match, so a rejected one is overwritten by
// the next and no branch depends on the data. With range 2 to 5, offset 10 and values 7, 3, 5, the
// slots end as 11, 12 and the result is 2. As k never exceeds i, each value is read before its
// slot is reused.
std::size_t filter_vec_in_place_portable(std::uint32_t lo, std::uint32_t hi, std::uint32_t offset,
                                         std::span<std::uint32_t> values) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t v = values[i];
    values[k] = offset + static_cast<std::uint32_t>(i);
    k += (lo <= v && v <= hi) ? 1 : 0;
  }
  return k;
}

#if defined(__x86_64__)

namespace {

// For every 8-bit mask: the numbers of its set lanes in increasing order, then zeros.
constexpr std::array<std::array<std::uint32_t, 8>, 256> kPermutations = [] {
  // Mask 0b00010110 gives 1, 2, 4 and then five zeros; the zeros only fill lanes that the filter
  // does not count.
  std::array<std::array<std::uint32_t, 8>, 256> table{};
  for (std::uint32_t m = 0; m < 256; ++m) {
    std::uint32_t k = 0;
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      if ((m >> lane) & 1) table[m][k++] = lane;
    }
  }
  return table;
}();

}  // namespace

__attribute__((target("avx2"))) std::size_t filter_vec_in_place_avx2(
    std::uint32_t lo, std::uint32_t hi, std::uint32_t offset, std::span<std::uint32_t> values) {
  // Signed compares order unsigned numbers once the top bit of both sides is flipped.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo_v = _mm256_set1_epi32(static_cast<int>(lo ^ 0x80000000u));
  const __m256i hi_v = _mm256_set1_epi32(static_cast<int>(hi ^ 0x80000000u));
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(offset)),
                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i eight = _mm256_set1_epi32(8);
  const std::size_t n = values.size();
  std::size_t k = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values.data() + i)), flip);
    // Outside the range: v < lo or v > hi.
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(lo_v, v), _mm256_cmpgt_epi32(v, hi_v));
    // A compare sets all bits of a matching lane, so movemask collects one bit per lane outside
    // the range. Inverting gives the lanes to keep, and the 0xFF clears the upper bits so that the
    // mask can index the 256 entries.
    const auto mask = static_cast<std::uint32_t>(
        ~_mm256_movemask_ps(_mm256_castsi256_ps(outside)) & 0xFF);
    const __m256i perm =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPermutations[mask].data()));
    // k never passes i, the start of the group just read.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values.data() + k),
                        _mm256_permutevar8x32_epi32(ids, perm));
    // All 8 lanes were stored, but only the kept ones count; the next store starts over the rest.
    k += static_cast<std::size_t>(std::popcount(mask));
    // The indices advance by 8 whatever was kept, since they follow the position read, not the one
    // written.
    ids = _mm256_add_epi32(ids, eight);
  }
  // The last 0 to 7 values continue with the same i and k, so order and numbering carry on
  // unbroken.
  for (; i < n; ++i) {
    const std::uint32_t v = values[i];
    values[k] = offset + static_cast<std::uint32_t>(i);
    k += (lo <= v && v <= hi) ? 1 : 0;
  }
  return k;
}

bool filter_has_avx2() { return vorbix::util::cpu_features().avx2; }

#else

std::size_t filter_vec_in_place_avx2(std::uint32_t lo, std::uint32_t hi, std::uint32_t offset,
                                     std::span<std::uint32_t> values) {
  return filter_vec_in_place_portable(lo, hi, offset, values);
}

bool filter_has_avx2() { return false; }

#endif

std::size_t filter_vec_in_place(std::uint32_t lo, std::uint32_t hi, std::uint32_t offset,
                                std::span<std::uint32_t> values) {
  // Relaxed order is enough because the byte guards no other data: a thread that still sees 255
  // just repeats the detection.
  std::uint8_t isa = g_filter_isa.load(std::memory_order_relaxed);
  if (isa == 255) {
    isa = filter_has_avx2() ? 0 : 1;
    g_filter_isa.store(isa, std::memory_order_relaxed);
  }
  return isa == 0 ? filter_vec_in_place_avx2(lo, hi, offset, values)
                  : filter_vec_in_place_portable(lo, hi, offset, values);
}

}  // namespace quarnel::bitpacker
