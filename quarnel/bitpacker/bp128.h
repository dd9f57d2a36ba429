// The SIMD-BP128 block codec: 128 unsigned 32-bit values packed with one bit width w into
// 16 * w bytes in four lanes (value i is value i / 4 of lane i % 4; each lane is a bit stream
// of 32 values; word k of lanes 0..3 sits at bytes 16k..16k+15, little-endian), the layout of
// the postings and positions blocks (doc/bp128-block.md). BlockEncoder and BlockDecoder fuse
// the delta, minus-one and prefix-sum steps of the postings into the packing loops. The SSE2
// kernels (the baseline of x86-64) and the scalar ones give identical results. An encoder or
// decoder belongs to one thread; the kernels are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarnel::bitpacker {

inline constexpr std::size_t kBlockLen = 128;
// The widest block: 32 bits per value.
inline constexpr std::size_t kMaxPackedBlockLen = 16 * 32;

enum class Bp128Isa : std::uint8_t { kScalar, kSse2 };

// The fastest kernels this build can run: SSE2 on x86-64 (no run-time check needed).
constexpr Bp128Isa best_bp128_isa() {
#if defined(__SSE2__)
  return Bp128Isa::kSse2;
#else
  return Bp128Isa::kScalar;
#endif
}

constexpr std::size_t packed_block_len(std::uint8_t num_bits) { return 16 * std::size_t{num_bits}; }

// The significant bits of the largest of the values (0 when all are 0).
std::uint8_t block_num_bits(std::span<const std::uint32_t, kBlockLen> values);

// The kernels. `in` and `out` hold whole blocks: 128 values, or 16 * num_bits bytes
// (num_bits <= 32); values handed to `pack` fit in num_bits bits.
namespace bp128 {
void pack(Bp128Isa isa, std::uint8_t num_bits, const std::uint32_t* in, std::uint8_t* out);
void unpack(Bp128Isa isa, std::uint8_t num_bits, const std::uint8_t* in, std::uint32_t* out);
// out[i] = previous + (gap_0 + 1) + ... + (gap_i + 1), in wrapping 32-bit arithmetic; a
// previous of 0xFFFFFFFF makes the first value its own gap.
void unpack_strict_delta(Bp128Isa isa, std::uint8_t num_bits, const std::uint8_t* in,
                         std::uint32_t previous, std::uint32_t* out);
// out[i] = previous + gap_0 + ... + gap_i.
void unpack_delta(Bp128Isa isa, std::uint8_t num_bits, const std::uint8_t* in,
                  std::uint32_t previous, std::uint32_t* out);
// out[i] = value_i + 1.
void unpack_plus_one(Bp128Isa isa, std::uint8_t num_bits, const std::uint8_t* in,
                     std::uint32_t* out);
}  // namespace bp128

// One packed block: its width and bytes (valid until the encoder's next call).
struct EncodedBlock {
  std::uint8_t num_bits = 0;
  std::span<const std::uint8_t> bytes;
};

class BlockEncoder {
 public:
  explicit BlockEncoder(Bp128Isa isa = best_bp128_isa()) : isa_(isa) {}

  // Strictly increasing values after `previous` (0xFFFFFFFF: none, so the first value is
  // stored as itself), stored as value - previous value - 1.
  EncodedBlock compress_block_strictly_sorted(std::span<const std::uint32_t, kBlockLen> values,
                                              std::uint32_t previous);
  // Values of at least 1, stored minus 1 (term frequencies).
  EncodedBlock compress_block_minus_one(std::span<const std::uint32_t, kBlockLen> values);
  // Values as they are (position gaps).
  EncodedBlock compress_block_unsorted(std::span<const std::uint32_t, kBlockLen> values);

 private:
  EncodedBlock pack_scratch(std::uint32_t or_of_values);

  Bp128Isa isa_;
  alignas(16) std::uint32_t scratch_[kBlockLen];
  alignas(16) std::uint8_t output_[kMaxPackedBlockLen];
};

class BlockDecoder {
 public:
  // 128 zeros, no meaningful value.
  explicit BlockDecoder(Bp128Isa isa = best_bp128_isa());
  // All 128 outputs are `value`; output_len 0.
  static BlockDecoder with_val(std::uint32_t value, Bp128Isa isa = best_bp128_isa());

  // Each unpacks one block from the front of `data`, which must hold 16 * num_bits bytes,
  // sets output_len to 128 and returns the bytes read.
  std::size_t uncompress_block_strictly_sorted(std::span<const std::uint8_t> data,
                                               std::uint32_t previous, std::uint8_t num_bits);
  std::size_t uncompress_block_sorted(std::span<const std::uint8_t> data, std::uint32_t previous,
                                      std::uint8_t num_bits);
  std::size_t uncompress_block_unsorted(std::span<const std::uint8_t> data,
                                        std::uint8_t num_bits, bool plus_one);

  // Reads up to `num_els` engine VInts from the front of `data` (never past it) as gaps from
  // `offset`, the first from offset itself; slots from num_els on hold `padding`, slots of
  // values the bytes did not hold too. output_len = num_els. Returns the bytes read.
  std::size_t uncompress_vint_sorted(std::span<const std::uint8_t> data, std::uint32_t offset,
                                     std::size_t num_els, std::uint32_t padding);
  // The same for values stored as they are.
  std::size_t uncompress_vint_unsorted(std::span<const std::uint8_t> data, std::size_t num_els,
                                       std::uint32_t padding);
  // Reads VInts until `data` ends or 128 are read; output_len = the number read; later slots
  // hold 0.
  void uncompress_vint_unsorted_until_end(std::span<const std::uint8_t> data);

  void fill(std::uint32_t value);
  void set_output_len(std::size_t len) { output_len_ = len; }

  std::size_t output_len() const { return output_len_; }
  std::uint32_t output(std::size_t i) const { return output_[i]; }
  // The first output_len values.
  std::span<const std::uint32_t> output_array() const { return {output_, output_len_}; }
  // All 128 slots, meaningful or not.
  const std::uint32_t* full_output() const { return output_; }

 private:
  Bp128Isa isa_;
  std::size_t output_len_ = 0;
  alignas(16) std::uint32_t output_[kBlockLen];
};

}  // namespace quarnel::bitpacker
