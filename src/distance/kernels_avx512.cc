// The AVX-512 tier: 16-lane chunks in one zmm register per accumulator, 8- and
// 4-lane chunks in ymm/xmm registers, all fused in hardware. Runs only on
// processors with the tier's features. Pure; thread-safe.
#include <immintrin.h>

#include <cstddef>

#include "src/distance/kernel_common.h"
#include "src/distance/tiers.h"

// Computes dot products, squared norms and squared distances through one kernel template, where
// kL2 picks the operation at compile time. The kernel sends a length to the short loop or to the
// widest chunk size that fits; the chunked functions feed whole chunks to the step functions,
// merge the accumulators, store the lanes to an array, sum them and hand the rest to finish. No
// state is kept between calls. The macro enables the instruction sets per function, so every
// function here that uses intrinsics needs it.
#define VX_TARGET __attribute__((target("avx512f,avx2,avx,fma,f16c,sse4.1,ssse3,sse3")))

namespace vorbix::distance::tier_avx512 {
namespace {

// Reads exactly 16 floats from each pointer, so the caller must have a whole chunk left. The loads
// are unaligned, so the inputs need no particular alignment.
template <bool kL2>
VX_TARGET inline __m512 step16(const float* a, const float* b, __m512 acc) {
  const __m512 va = _mm512_loadu_ps(a);
  const __m512 vb = _mm512_loadu_ps(b);
  if constexpr (kL2) {
    // The difference is rounded once, then squared and added with a single rounding; a separate
    // multiply and add could change the last bits.
    const __m512 d = _mm512_sub_ps(va, vb);
    return _mm512_fmadd_ps(d, d, acc);
  } else {
    return _mm512_fmadd_ps(va, vb, acc);
  }
}

// Uses ymm registers with AVX and FMA only, since 256-bit AVX-512 forms would need a feature the
// target list doesn't name.
template <bool kL2>
VX_TARGET inline __m256 step8(const float* a, const float* b, __m256 acc) {
  const __m256 va = _mm256_loadu_ps(a);
  const __m256 vb = _mm256_loadu_ps(b);
  if constexpr (kL2) {
    const __m256 d = _mm256_sub_ps(va, vb);
    return _mm256_fmadd_ps(d, d, acc);
  } else {
    return _mm256_fmadd_ps(va, vb, acc);
  }
}

template <bool kL2>
VX_TARGET inline __m128 step4(const float* a, const float* b, __m128 acc) {
  const __m128 va = _mm_loadu_ps(a);
  const __m128 vb = _mm_loadu_ps(b);
  if constexpr (kL2) {
    const __m128 d = _mm_sub_ps(va, vb);
    return _mm_fmadd_ps(d, d, acc);
  } else {
    return _mm_fmadd_ps(va, vb, acc);
  }
}

// Continues from the lane sum r at index begin; when the length is a multiple of the lane width,
// begin equals n and r comes back unchanged.
template <bool kL2>
VX_TARGET inline float finish(const float* a, const float* b, std::size_t begin, std::size_t n,
                              float r) {
  return kL2 ? detail::l2_tail(a, b, begin, n, r) : detail::dot_tail(a, b, begin, n, r);
}

// For n = 100 there are 6 chunks: the first four fill acc0 to acc3 with floats 0 to 63, the other
// two go to acc0, and floats 96 to 99 are left to finish.
template <bool kL2>
VX_TARGET float chunked16(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  const std::size_t chunks = n / 16;
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    const float* pa = a + c * 16;
    const float* pb = b + c * 16;
    acc0 = step16<kL2>(pa, pb, acc0);
    acc1 = step16<kL2>(pa + 16, pb + 16, acc1);
    acc2 = step16<kL2>(pa + 32, pb + 32, acc2);
    acc3 = step16<kL2>(pa + 48, pb + 48, acc3);
  }
  // Spreading these chunks over the other accumulators would change the rounding, and with it the
  // agreement between tiers.
  for (; c < chunks; ++c) acc0 = step16<kL2>(a + c * 16, b + c * 16, acc0);
  const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), acc2), acc3);
  // _mm512_store_ps requires a 64-byte aligned address and may fault without it.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, s);
  // The lanes are added one by one from memory because a register-wise reduction would add them as
  // a tree and round differently.
  return finish<kL2>(a, b, chunks * 16, n, detail::sum_lanes<16>(lanes));
}

// The kernel calls this with 8 to 15 elements, so there is one chunk and the loop over groups of
// four doesn't run. For n = 13, floats 0 to 7 go to acc0 and 8 to 12 to finish.
template <bool kL2>
VX_TARGET float chunked8(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  const std::size_t chunks = n / 8;
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    const float* pa = a + c * 8;
    const float* pb = b + c * 8;
    acc0 = step8<kL2>(pa, pb, acc0);
    acc1 = step8<kL2>(pa + 8, pb + 8, acc1);
    acc2 = step8<kL2>(pa + 16, pb + 16, acc2);
    acc3 = step8<kL2>(pa + 24, pb + 24, acc3);
  }
  for (; c < chunks; ++c) acc0 = step8<kL2>(a + c * 8, b + c * 8, acc0);
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc0, acc1), acc2), acc3);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  return finish<kL2>(a, b, chunks * 8, n, detail::sum_lanes<8>(lanes));
}

// Reached with 4 to 7 elements, again a single chunk, with at most three elements left for finish.
template <bool kL2>
VX_TARGET float chunked4(const float* a, const float* b, std::size_t n) {
  __m128 acc0 = _mm_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  const std::size_t chunks = n / 4;
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    const float* pa = a + c * 4;
    const float* pb = b + c * 4;
    acc0 = step4<kL2>(pa, pb, acc0);
    acc1 = step4<kL2>(pa + 4, pb + 4, acc1);
    acc2 = step4<kL2>(pa + 8, pb + 8, acc2);
    acc3 = step4<kL2>(pa + 12, pb + 12, acc3);
  }
  for (; c < chunks; ++c) acc0 = step4<kL2>(a + c * 4, b + c * 4, acc0);
  const __m128 s = _mm_add_ps(_mm_add_ps(_mm_add_ps(acc0, acc1), acc2), acc3);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, s);
  return finish<kL2>(a, b, chunks * 4, n, detail::sum_lanes<4>(lanes));
}

// The widths are tested from widest to narrowest, so n = 16 takes one 16-lane chunk rather than
// two of 8. A length of 0 reads neither pointer and returns -0.0.
template <bool kL2>
VX_TARGET float kernel(const float* a, const float* b, std::size_t n) {
  if (n < detail::kShortLength) {
    return kL2 ? detail::short_l2(a, b, n) : detail::short_dot(a, b, n);
  }
  if (n >= 16) return chunked16<kL2>(a, b, n);
  if (n >= 8) return chunked8<kL2>(a, b, n);
  return chunked4<kL2>(a, b, n);
}

}  // namespace

// The entry points carry no target attribute of their own: a declaration and a
// definition that differ in it would make the compiler treat them as separate
// versions of the function. They only forward to the tier's code.
float dot_product(const float* a, const float* b, std::size_t n) { return kernel<false>(a, b, n); }
// Passing v twice makes the result bit-identical to dot_product(v, v, n).
float norm_squared(const float* v, std::size_t n) { return kernel<false>(v, v, n); }
float l2_distance_squared(const float* a, const float* b, std::size_t n) {
  return kernel<true>(a, b, n);
}

}  // namespace vorbix::distance::tier_avx512
