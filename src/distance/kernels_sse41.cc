// The SSE4.1 tier: 16-lane chunks as four xmm registers per accumulator, 8-lane
// chunks as two, 4-lane chunks as one. SSE4.1 has no fused multiply-add, so
// each lane fuses through std::fma (glibc uses the hardware instruction where
// it exists and a correctly rounded emulation elsewhere); a multiply followed
// by an add would round twice and break agreement with the other tiers.
// Runs only on processors with the tier's features. Pure; thread-safe.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "src/distance/kernel_common.h"
#include "src/distance/tiers.h"

#define VX_TARGET __attribute__((target("sse4.1,ssse3,sse3")))

namespace vorbix::distance::tier_sse41 {
namespace {

// acc + x * y per lane, rounded once.
VX_TARGET inline __m128 fma_lanes(__m128 x, __m128 y, __m128 acc) {
  alignas(16) float xs[4], ys[4], as[4];
  _mm_store_ps(xs, x);
  _mm_store_ps(ys, y);
  _mm_store_ps(as, acc);
  for (int l = 0; l < 4; ++l) as[l] = std::fma(xs[l], ys[l], as[l]);
  return _mm_load_ps(as);
}

template <bool kL2>
VX_TARGET inline __m128 step4(const float* a, const float* b, __m128 acc) {
  const __m128 va = _mm_loadu_ps(a);
  const __m128 vb = _mm_loadu_ps(b);
  if constexpr (kL2) {
    const __m128 d = _mm_sub_ps(va, vb);
    return fma_lanes(d, d, acc);
  } else {
    return fma_lanes(va, vb, acc);
  }
}

// An accumulator of W = 4 * kRegs lanes held in kRegs xmm registers.
template <int kRegs>
struct Acc {
  __m128 r[kRegs];
};

template <bool kL2, int kRegs>
VX_TARGET inline void step(const float* a, const float* b, Acc<kRegs>& acc) {
  for (int i = 0; i < kRegs; ++i) acc.r[i] = step4<kL2>(a + 4 * i, b + 4 * i, acc.r[i]);
}

template <bool kL2, int kRegs>
VX_TARGET float chunked(const float* a, const float* b, std::size_t n) {
  constexpr std::size_t kWidth = 4 * kRegs;
  Acc<kRegs> acc[4];
  for (auto& x : acc) {
    for (auto& reg : x.r) reg = _mm_setzero_ps();
  }
  const std::size_t chunks = n / kWidth;
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      step<kL2, kRegs>(a + (c + k) * kWidth, b + (c + k) * kWidth, acc[k]);
    }
  }
  for (; c < chunks; ++c) step<kL2, kRegs>(a + c * kWidth, b + c * kWidth, acc[0]);

  alignas(16) float lanes[kWidth];
  for (int i = 0; i < kRegs; ++i) {
    const __m128 s =
        _mm_add_ps(_mm_add_ps(_mm_add_ps(acc[0].r[i], acc[1].r[i]), acc[2].r[i]), acc[3].r[i]);
    _mm_store_ps(lanes + 4 * i, s);
  }
  const float r = detail::sum_lanes<kWidth>(lanes);
  return kL2 ? detail::l2_tail(a, b, chunks * kWidth, n, r)
             : detail::dot_tail(a, b, chunks * kWidth, n, r);
}

template <bool kL2>
VX_TARGET float kernel(const float* a, const float* b, std::size_t n) {
  if (n < detail::kShortLength) {
    return kL2 ? detail::short_l2(a, b, n) : detail::short_dot(a, b, n);
  }
  if (n >= 16) return chunked<kL2, 4>(a, b, n);
  if (n >= 8) return chunked<kL2, 2>(a, b, n);
  return chunked<kL2, 1>(a, b, n);
}

}  // namespace

// No target attribute on the entry points (see the AVX2 tier).
float dot_product(const float* a, const float* b, std::size_t n) { return kernel<false>(a, b, n); }
float norm_squared(const float* v, std::size_t n) { return kernel<false>(v, v, n); }
float l2_distance_squared(const float* a, const float* b, std::size_t n) {
  return kernel<true>(a, b, n);
}

}  // namespace vorbix::distance::tier_sse41
