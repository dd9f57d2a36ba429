// The BP128 kernels and the block encoder and decoder. The SSE2 kernels are one unrolled
// routine per width (a template instantiated 33 times, selected through a table), with every
// shift a constant; the scalar kernels walk the lanes value by value.
#include "quarnel/bitpacker/bp128.h"

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/util/error.h"

// Forces the per-value templates into each per-width routine, so that the accumulator can stay in
// a register across all 32 steps instead of passing through calls.
#define QUARNEL_BP128_INLINE inline __attribute__((always_inline))

namespace quarnel::bitpacker {

namespace {

// Zero is handled apart because __builtin_clz(0) is undefined. The result is 0 to 32; for 5 it is
// 32 - 29 = 3.
constexpr std::uint8_t num_bits_of(std::uint32_t v) {
  return v == 0 ? 0 : static_cast<std::uint8_t>(32 - __builtin_clz(v));
}

// ---- scalar kernels -------------------------------------------------------------------------

std::uint32_t load_le32(const std::uint8_t* p) {
  // Putting the word together byte by byte gives the little-endian layout on any host and needs no
  // alignment of p.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Builds the four lane streams in `words` first, then writes them interleaved. At w = 13, value 2
// of a lane starts at bit 26: its low 6 bits end word 0 and its upper 7 bits begin word 1.
void pack_scalar(std::uint8_t w, const std::uint32_t* in, std::uint8_t* out) {
  if (w == 0) return;
  std::uint32_t words[4][32] = {};
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    for (std::uint32_t j = 0; j < 32; ++j) {
      const std::uint32_t v = in[4 * j + lane];
      const std::uint32_t bit = j * w;
      const std::uint32_t k = bit / 32;
      const std::uint32_t s = bit % 32;
      // The value is not masked, so one with more than w bits would spill into its neighbour in
      // the lane.
      words[lane][k] |= v << s;
      // With w at most 32 this holds only for s > 0, so the shift by 32 - s stays below 32. The
      // last value of a lane ends exactly at bit 32 * w, so k + 1 never leaves the w words in use.
      if (s + w > 32) words[lane][k + 1] |= v >> (32 - s);
    }
  }
  for (std::uint32_t k = 0; k < w; ++k) {
    for (std::uint32_t lane = 0; lane < 4; ++lane) store_le32(out + 16 * k + 4 * lane, words[lane][k]);
  }
}

void unpack_scalar(std::uint8_t w, const std::uint8_t* in, std::uint32_t* out) {
  // A block of width 0 has no bytes at all, so `in` must not be read; the loop below would load
  // from it.
  if (w == 0) {
    std::fill(out, out + kBlockLen, 0u);
    return;
  }
  // Width 32 is a separate case because 1u << 32 is undefined.
  const std::uint32_t mask = w == 32 ? ~0u : (1u << w) - 1;
  for (std::uint32_t i = 0; i < kBlockLen; ++i) {
    const std::uint32_t lane = i % 4;
    const std::uint32_t bit = (i / 4) * w;
    const std::uint32_t k = bit / 32;
    const std::uint32_t s = bit % 32;
    std::uint32_t v = load_le32(in + 16 * k + 4 * lane) >> s;
    // The next word is loaded only for a value that crosses into it. Loading it regardless would
    // read past the block at the end of each lane.
    if (s + w > 32) v |= load_le32(in + 16 * (k + 1) + 4 * lane) << (32 - s);
    out[i] = v & mask;
  }
}

#if defined(__SSE2__)

// ---- SSE2 kernels ---------------------------------------------------------------------------

// The values a block packs, four at a time (the register of input values 4j..4j+3), computed
// from the input as they are packed: as they are, minus 1, or as strict deltas.
struct AsIs {
  const std::uint32_t* in;
  template <int J>
  QUARNEL_BP128_INLINE __m128i next() const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * J));
  }
};

// A value of 0 wraps to 0xFFFFFFFF and makes the whole block 32 bits wide; adding 1 on decoding
// wraps it back to 0.
struct MinusOne {
  const std::uint32_t* in;
  template <int J>
  QUARNEL_BP128_INLINE __m128i next() const {
    return _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * J)),
                         _mm_set1_epi32(1));
  }
};

// next() keeps no state between calls, so the same source type can serve both the width pass and
// the packing pass.
struct StrictDelta {
  const std::uint32_t* in;
  std::uint32_t previous;
  template <int J>
  QUARNEL_BP128_INLINE __m128i next() const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * J));
    // The values before each lane's: one unaligned load back, or `previous` then the first
    // three for the first register. No value depends on an earlier register's result.
    __m128i before;
    if constexpr (J == 0) {
      // Moving v up one lane leaves lane 0 zero, and `previous` takes that place. With previous 7
      // and v = {10, 12, 15, 16}, before is {7, 10, 12, 15} and the stored gaps are {2, 1, 2, 0}.
      before = _mm_or_si128(_mm_slli_si128(v, 4), _mm_cvtsi32_si128(static_cast<int>(previous)));
    } else {
      // J is at least 1 here, so the load one value back starts at in[3] or later. For J == 0 it
      // would read before the array.
      before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * J - 1));
    }
    return _mm_sub_epi32(_mm_sub_epi32(v, before), _mm_set1_epi32(1));
  }
};

// Value j of every lane goes to bit j * W of the lane streams: into the accumulator at its
// shift, which is stored once a word is full.
template <int W, int J, typename Source>
QUARNEL_BP128_INLINE void pack_value(Source& source, __m128i* out, __m128i& acc) {
  constexpr int kBit = J * W;
  constexpr int kWord = kBit / 32;
  constexpr int kShift = kBit % 32;
  const __m128i v = source.template next<J>();
  if constexpr (kShift == 0) {
    // A shift of 0 starts a new word. Assigning instead of OR-ing drops what is left of the word
    // just stored, which is why no reset is needed after a value that ends exactly at bit 32.
    acc = v;
  } else {
    acc = _mm_or_si128(acc, _mm_slli_epi32(v, kShift));
  }
  // Thirty-two values of W bits fill exactly W words, so the last value always completes one and
  // nothing is left to flush after the loop.
  if constexpr (kShift + W >= 32) {
    _mm_storeu_si128(out + kWord, acc);
    // The upper bits that did not fit open the next word. At W = 12, value 2 has shift 24: 8 bits
    // go into the stored word and v >> 8 carries the other 4.
    if constexpr (kShift + W > 32) acc = _mm_srli_epi32(v, 32 - kShift);
  }
}

// The comma fold runs J from 0 to 31 in order, which the accumulator depends on. With W = 0
// nothing is written.
template <int W, typename Source, int... J>
QUARNEL_BP128_INLINE void pack_sse_impl(Source& source, std::uint8_t* out,
                                        std::integer_sequence<int, J...>) {
  if constexpr (W > 0) {
    __m128i acc = _mm_setzero_si128();
    auto* dst = reinterpret_cast<__m128i*>(out);
    (pack_value<W, J>(source, dst, acc), ...);
  }
}

template <int W>
void pack_sse(const std::uint32_t* in, std::uint8_t* out) {
  AsIs source{in};
  pack_sse_impl<W>(source, out, std::make_integer_sequence<int, 32>());
}

template <int W>
void pack_minus_one_sse(const std::uint32_t* in, std::uint8_t* out) {
  MinusOne source{in};
  pack_sse_impl<W>(source, out, std::make_integer_sequence<int, 32>());
}

template <int W>
void pack_strict_delta_sse(const std::uint32_t* in, std::uint32_t previous, std::uint8_t* out) {
  StrictDelta source{in, previous};
  pack_sse_impl<W>(source, out, std::make_integer_sequence<int, 32>());
}

// The OR of every value the source gives: its bits are the block's width. Two accumulators
// halve the chain of ORs.
template <typename Source, int... J>
QUARNEL_BP128_INLINE std::uint32_t or_of_block(const Source& source,
                                               std::integer_sequence<int, J...>) {
  __m128i ors[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  ((ors[J % 2] = _mm_or_si128(ors[J % 2], source.template next<J>())), ...);
  __m128i all = _mm_or_si128(ors[0], ors[1]);
  // Folds the four lanes into one: the upper two onto the lower two, then lane 1 onto lane 0,
  // which ends up with the bits of all 128 values.
  all = _mm_or_si128(all, _mm_srli_si128(all, 8));
  all = _mm_or_si128(all, _mm_srli_si128(all, 4));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(all));
}

template <typename Source>
std::uint32_t or_of_block(const Source& source) {
  return or_of_block(source, std::make_integer_sequence<int, 32>());
}

// The register of values 4j..4j+3 read back from bit j * W of the lane streams.
template <int W, int J, typename Sink>
QUARNEL_BP128_INLINE void unpack_value(const __m128i* in, __m128i& cur, Sink& sink) {
  __m128i v;
  // Width 0 loads nothing, as the block has no bytes, but the sink is still called: a delta sink
  // must write its running value into every slot.
  if constexpr (W == 0) {
    v = _mm_setzero_si128();
  } else {
    constexpr int kBit = J * W;
    constexpr int kWord = kBit / 32;
    constexpr int kShift = kBit % 32;
    // `cur` lives on between calls and holds the word where the next value's low bits lie. It is
    // reloaded only at shift 0 or when a value crosses over, so each of the W words is loaded
    // once.
    if constexpr (kShift == 0) {
      cur = _mm_loadu_si128(in + kWord);
      v = cur;
    } else {
      v = _mm_srli_epi32(cur, kShift);
    }
    if constexpr (kShift + W > 32) {
      cur = _mm_loadu_si128(in + kWord + 1);
      v = _mm_or_si128(v, _mm_slli_epi32(cur, 32 - kShift));
    }
    // A value that ends at bit 32 has nothing above it after the right shift, so it needs no mask.
    // This also keeps W = 32 away from the undefined 1u << 32.
    if constexpr (kShift + W != 32) {
      v = _mm_and_si128(v, _mm_set1_epi32(static_cast<int>((1u << W) - 1)));
    }
  }
  sink.template put<J>(v);
}

// The values must be unpacked in rising order of J, because both `cur` and the running sum of a
// delta sink carry over from one step to the next.
template <int W, typename Sink, int... J>
QUARNEL_BP128_INLINE void unpack_sse_impl(const std::uint8_t* in, Sink& sink,
                                          std::integer_sequence<int, J...>) {
  __m128i cur = _mm_setzero_si128();
  const auto* src = reinterpret_cast<const __m128i*>(in);
  (unpack_value<W, J>(src, cur, sink), ...);
}

struct StoreSink {
  __m128i* out;
  template <int J>
  QUARNEL_BP128_INLINE void put(__m128i v) {
    _mm_storeu_si128(out + J, v);
  }
};

struct PlusOneSink {
  __m128i* out;
  __m128i one = _mm_set1_epi32(1);
  template <int J>
  QUARNEL_BP128_INLINE void put(__m128i v) {
    _mm_storeu_si128(out + J, _mm_add_epi32(v, one));
  }
};

// Prefix sums over four consecutive values at a time, carried by the previous register's last
// lane; with kStrict every gap counts one more.
template <bool kStrict>
struct DeltaSink {
  __m128i* out;
  // The last value decoded so far, repeated in all four lanes; it starts as the caller's
  // `previous`.
  __m128i prev;
  __m128i one = _mm_set1_epi32(1);
  template <int J>
  QUARNEL_BP128_INLINE void put(__m128i v) {
    if constexpr (kStrict) v = _mm_add_epi32(v, one);
    // Two shifted additions give the sums within a register. Strict gaps {2, 1, 2, 0} become {3,
    // 2, 3, 1}, then {3, 5, 5, 4}, then {3, 5, 8, 9}; adding a prev of 7 yields {10, 12, 15, 16}.
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, prev);
    _mm_storeu_si128(out + J, v);
    // 0xFF selects lane 3 for every lane, so the next register continues from the highest sum.
    prev = _mm_shuffle_epi32(v, 0xFF);
  }
};

template <int W>
void unpack_sse(const std::uint8_t* in, std::uint32_t* out) {
  StoreSink sink{reinterpret_cast<__m128i*>(out)};
  unpack_sse_impl<W>(in, sink, std::make_integer_sequence<int, 32>());
}

template <int W>
void unpack_plus_one_sse(const std::uint8_t* in, std::uint32_t* out) {
  PlusOneSink sink{reinterpret_cast<__m128i*>(out)};
  unpack_sse_impl<W>(in, sink, std::make_integer_sequence<int, 32>());
}

template <int W, bool kStrict>
void unpack_delta_sse(const std::uint8_t* in, std::uint32_t previous, std::uint32_t* out) {
  DeltaSink<kStrict> sink{reinterpret_cast<__m128i*>(out),
                          _mm_set1_epi32(static_cast<int>(previous))};
  unpack_sse_impl<W>(in, sink, std::make_integer_sequence<int, 32>());
}

using PackFn = void (*)(const std::uint32_t*, std::uint8_t*);
using PackDeltaFn = void (*)(const std::uint32_t*, std::uint32_t, std::uint8_t*);
using UnpackFn = void (*)(const std::uint8_t*, std::uint32_t*);
using DeltaFn = void (*)(const std::uint8_t*, std::uint32_t, std::uint32_t*);

// Builds one row of function pointers per operation, with the routine for width W at index W.
template <int... W>
constexpr auto make_tables(std::integer_sequence<int, W...>) {
  struct Tables {
    PackFn pack[33];
    PackFn pack_minus_one[33];
    PackDeltaFn pack_strict[33];
    UnpackFn unpack[33];
    UnpackFn plus_one[33];
    DeltaFn delta[33];
    DeltaFn strict[33];
  };
  // The order here must follow the members of Tables. Several rows share a type, such as delta and
  // strict, so swapping them would compile and decode wrongly.
  return Tables{{&pack_sse<W>...},
                {&pack_minus_one_sse<W>...},
                {&pack_strict_delta_sse<W>...},
                {&unpack_sse<W>...},
                {&unpack_plus_one_sse<W>...},
                {&unpack_delta_sse<W, false>...},
                {&unpack_delta_sse<W, true>...}};
}

// Filled at compile time, so the kernels can be used during static initialization as well.
constexpr auto kSse = make_tables(std::make_integer_sequence<int, 33>());

#endif  // __SSE2__

// Has to run before a kernel is chosen: the tables end at index 32, and the scalar packer has room
// for 32 words per lane.
void check_width(std::uint8_t num_bits) {
  VX_INVARIANT(num_bits <= 32, "a BP128 block holds values of at most 32 bits");
}

// Without SSE2 in the build, a request for kSse2 falls back to the scalar kernels, which produce
// the same bytes and values.
bool use_sse(Bp128Isa isa) {
#if defined(__SSE2__)
  return isa == Bp128Isa::kSse2;
#else
  (void)isa;
  return false;
#endif
}

// One engine VInt from data[pos...], low 32 bits kept; false when the bytes end first.
bool read_vint(std::span<const std::uint8_t> data, std::size_t& pos, std::uint32_t& value) {
  // Groups of 7 bits come lowest first, and the high bit marks the last byte, not a continuation.
  // The bytes 0x2C 0x82 give 44 + (2 << 7) = 300.
  std::uint32_t result = 0;
  unsigned shift = 0;
  while (pos < data.size()) {
    const std::uint8_t byte = data[pos++];
    // Shifting a 32-bit value by 32 or more is undefined, so later groups are consumed but
    // ignored; at shift 28 only the low 4 bits of the group survive.
    if (shift < 32) result |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) != 0) {
      value = result;
      return true;
    }
  }
  // The value is left untouched, but pos has already moved past the bytes of the incomplete
  // number.
  return false;
}

}  // namespace

// OR-ing is enough to find the width, because the highest bit set in the OR is the highest bit of
// the largest value: 5 | 8 is 13, which needs 4 bits just as 8 does.
std::uint8_t block_num_bits(std::span<const std::uint32_t, kBlockLen> values) {
  std::uint32_t acc = 0;
  for (const std::uint32_t v : values) acc |= v;
  return num_bits_of(acc);
}

namespace bp128 {

void pack(Bp128Isa isa, std::uint8_t num_bits, const std::uint32_t* in, std::uint8_t* out) {
  check_width(num_bits);
#if defined(__SSE2__)
  if (use_sse(isa)) return kSse.pack[num_bits](in, out);
#endif
  (void)isa;
  pack_scalar(num_bits, in, out);
}

void unpack(Bp128Isa isa, std::uint8_t num_bits, const std::uint8_t* in, std::uint32_t* out) {
  check_width(num_bits);
#if defined(__SSE2__)
  if (use_sse(isa)) return kSse.unpack[num_bits](in, out);
#endif
  unpack_scalar(num_bits, in, out);
}

void unpack_plus_one(Bp128Isa isa, std::uint8_t num_bits, const std::uint8_t* in,
                     std::uint32_t* out) {
  check_width(num_bits);
#if defined(__SSE2__)
  if (use_sse(isa)) return kSse.plus_one[num_bits](in, out);
#endif
  unpack_scalar(num_bits, in, out);
  for (std::size_t i = 0; i < kBlockLen; ++i) out[i] += 1;
}

void unpack_delta(Bp128Isa isa, std::uint8_t num_bits, const std::uint8_t* in,
                  std::uint32_t previous, std::uint32_t* out) {
  check_width(num_bits);
#if defined(__SSE2__)
  if (use_sse(isa)) return kSse.delta[num_bits](in, previous, out);
#endif
  unpack_scalar(num_bits, in, out);
  // The gap in out[i] is read before the sum replaces it, so the array serves as both input and
  // output.
  for (std::size_t i = 0; i < kBlockLen; ++i) out[i] = previous += out[i];
}

void unpack_strict_delta(Bp128Isa isa, std::uint8_t num_bits, const std::uint8_t* in,
                         std::uint32_t previous, std::uint32_t* out) {
  check_width(num_bits);
#if defined(__SSE2__)
  if (use_sse(isa)) return kSse.strict[num_bits](in, previous, out);
#endif
  unpack_scalar(num_bits, in, out);
  // With previous 0xFFFFFFFF and a first gap of 5, the sum wraps to 5, which is how a block
  // without a predecessor starts.
  for (std::size_t i = 0; i < kBlockLen; ++i) out[i] = previous += out[i] + 1;
}

}  // namespace bp128

// Expects scratch_ to hold the transformed values already and the argument to be their OR. The
// returned span points into output_, so it is overwritten by the next block and ends with the
// encoder.
EncodedBlock BlockEncoder::pack_scratch(std::uint32_t or_of_values) {
  const std::uint8_t num_bits = num_bits_of(or_of_values);
  bp128::pack(isa_, num_bits, scratch_, output_);
  return EncodedBlock{num_bits, std::span<const std::uint8_t>(output_, packed_block_len(num_bits))};
}

EncodedBlock BlockEncoder::compress_block_strictly_sorted(
    std::span<const std::uint32_t, kBlockLen> values, std::uint32_t previous) {
#if defined(__SSE2__)
  if (use_sse(isa_)) {
    // Two passes over the values: their width, then the deltas packed as they are computed.
    const std::uint8_t num_bits = num_bits_of(or_of_block(StrictDelta{values.data(), previous}));
    kSse.pack_strict[num_bits](values.data(), previous, output_);
    return EncodedBlock{num_bits, std::span<const std::uint8_t>(output_, packed_block_len(num_bits))};
  }
#endif
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    // The subtraction wraps. Two equal neighbours give 0xFFFFFFFF, which widens the block to 32
    // bits, yet the wrapping sums of the decoder still restore the values; broken order costs
    // space, not data.
    scratch_[i] = values[i] - previous - 1;
    previous = values[i];
    acc |= scratch_[i];
  }
  return pack_scratch(acc);
}

EncodedBlock BlockEncoder::compress_block_minus_one(
    std::span<const std::uint32_t, kBlockLen> values) {
#if defined(__SSE2__)
  if (use_sse(isa_)) {
    // As in the sorted case, the SSE2 path computes the values twice, once for the width and once
    // while packing, and leaves scratch_ unused.
    const std::uint8_t num_bits = num_bits_of(or_of_block(MinusOne{values.data()}));
    kSse.pack_minus_one[num_bits](values.data(), output_);
    return EncodedBlock{num_bits, std::span<const std::uint8_t>(output_, packed_block_len(num_bits))};
  }
#endif
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    scratch_[i] = values[i] - 1;
    acc |= scratch_[i];
  }
  return pack_scratch(acc);
}

// The values need no change, so they are packed straight from the caller's span without a copy in
// scratch_.
EncodedBlock BlockEncoder::compress_block_unsorted(
    std::span<const std::uint32_t, kBlockLen> values) {
  std::uint32_t acc = 0;
  for (const std::uint32_t v : values) acc |= v;
  const std::uint8_t num_bits = num_bits_of(acc);
  bp128::pack(isa_, num_bits, values.data(), output_);
  return EncodedBlock{num_bits, std::span<const std::uint8_t>(output_, packed_block_len(num_bits))};
}

// output_ has no initializer, and full_output() exposes all 128 slots, so they are filled before
// anyone can read them.
BlockDecoder::BlockDecoder(Bp128Isa isa) : isa_(isa) { fill(0); }

// The output length stays 0: output_array() is empty, while output(i) and full_output() already
// show the value.
BlockDecoder BlockDecoder::with_val(std::uint32_t value, Bp128Isa isa) {
  BlockDecoder decoder(isa);
  decoder.fill(value);
  return decoder;
}

void BlockDecoder::fill(std::uint32_t value) { std::fill(output_, output_ + kBlockLen, value); }

std::size_t BlockDecoder::uncompress_block_strictly_sorted(std::span<const std::uint8_t> data,
                                                           std::uint32_t previous,
                                                           std::uint8_t num_bits) {
  const std::size_t len = packed_block_len(num_bits);
  // The kernels take a bare pointer and cannot see where the bytes end, so the length is checked
  // first. At width 5 a block needs 80 bytes, which is also what the caller must skip to reach the
  // data that follows.
  VX_INVARIANT(data.size() >= len, "a packed block runs past its bytes");
  bp128::unpack_strict_delta(isa_, num_bits, data.data(), previous, output_);
  output_len_ = kBlockLen;
  return len;
}

// Here a gap of 0 means a repeated value. Blocks from compress_block_strictly_sorted need the
// strict variant, since each of their gaps is stored one smaller.
std::size_t BlockDecoder::uncompress_block_sorted(std::span<const std::uint8_t> data,
                                                  std::uint32_t previous, std::uint8_t num_bits) {
  const std::size_t len = packed_block_len(num_bits);
  VX_INVARIANT(data.size() >= len, "a packed block runs past its bytes");
  bp128::unpack_delta(isa_, num_bits, data.data(), previous, output_);
  output_len_ = kBlockLen;
  return len;
}

std::size_t BlockDecoder::uncompress_block_unsorted(std::span<const std::uint8_t> data,
                                                    std::uint8_t num_bits, bool plus_one) {
  const std::size_t len = packed_block_len(num_bits);
  VX_INVARIANT(data.size() >= len, "a packed block runs past its bytes");
  // Must match the encoder: true for blocks from compress_block_minus_one, false for those from
  // compress_block_unsorted.
  if (plus_one) {
    bp128::unpack_plus_one(isa_, num_bits, data.data(), output_);
  } else {
    bp128::unpack(isa_, num_bits, data.data(), output_);
  }
  output_len_ = kBlockLen;
  return len;
}

std::size_t BlockDecoder::uncompress_vint_sorted(std::span<const std::uint8_t> data,
                                                 std::uint32_t offset, std::size_t num_els,
                                                 std::uint32_t padding) {
  // Keeps the writes inside the 128 slots; a larger count is cut, and output_len becomes 128.
  num_els = std::min(num_els, kBlockLen);
  std::size_t pos = 0;
  std::size_t i = 0;
  std::uint32_t gap = 0;
  // The count is tested before read_vint, so no byte after the last wanted value is consumed. From
  // offset 10, gaps 3, 0, 4 give 13, 13, 17.
  for (; i < num_els && read_vint(data, pos, gap); ++i) output_[i] = offset += gap;
  // Filling starts at i, not at num_els, so slots whose bytes were missing get the padding instead
  // of values from an earlier block.
  std::fill(output_ + i, output_ + kBlockLen, padding);
  // The length is the requested one even when the data ended early; output_array() then includes
  // padding.
  output_len_ = num_els;
  return pos;
}

std::size_t BlockDecoder::uncompress_vint_unsorted(std::span<const std::uint8_t> data,
                                                   std::size_t num_els, std::uint32_t padding) {
  num_els = std::min(num_els, kBlockLen);
  std::size_t pos = 0;
  std::size_t i = 0;
  std::uint32_t value = 0;
  // Each number stands for itself, with no running sum, so one value does not affect those after
  // it.
  for (; i < num_els && read_vint(data, pos, value); ++i) output_[i] = value;
  std::fill(output_ + i, output_ + kBlockLen, padding);
  output_len_ = num_els;
  return pos;
}

void BlockDecoder::uncompress_vint_unsorted_until_end(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  std::size_t i = 0;
  std::uint32_t value = 0;
  for (; i < kBlockLen && read_vint(data, pos, value); ++i) output_[i] = value;
  std::fill(output_ + i, output_ + kBlockLen, 0u);
  // Counts only complete numbers: an unfinished one at the end of the data is dropped, and its
  // slot holds 0.
  output_len_ = i;
}

}  // namespace quarnel::bitpacker
