// Grouped distances: an AVX-512 version for groups of four vectors of at
// least 16 floats, the per-pair kernels for everything else. Pure; thread-safe.
//
// The kernels' order, which the grouped version repeats per vector: for
// n >= 16, four 16-lane accumulators from +0; chunk c of 16 floats goes to
// accumulator c mod 4 while whole groups of four chunks remain, the fewer
// than four chunks left after them to accumulator 0; the accumulators combine
// as ((acc0 + acc1) + acc2) + acc3, the 16 lanes are summed in order, and the
// n mod 16 remaining elements are added with a fused multiply-add in order.
#include "src/vector/hnsw/grouped_distance.h"

#include <immintrin.h>

#include <cmath>

#include "src/distance/ops.h"
#include "src/util/cpu.h"

#define VX_TARGET_AVX512 __attribute__((target("avx512f,avx2,avx,fma,f16c,sse4.1,ssse3,sse3")))

namespace vorbix::hnsw {
namespace {

constexpr std::size_t kLanes = 16;

bool has_avx512() {
  static const bool yes = [] {
    const util::CpuFeatures& f = util::cpu_features();
    return f.avx512f && f.avx2 && f.avx && f.fma && f.f16c && f.sse41 && f.ssse3 && f.sse3;
  }();
  return yes;
}

template <bool kL2>
VX_TARGET_AVX512 inline __m512 step(__m512 q, const float* v, __m512 acc) {
  const __m512 x = _mm512_loadu_ps(v);
  if constexpr (kL2) {
    const __m512 d = _mm512_sub_ps(q, x);
    return _mm512_fmadd_ps(d, d, acc);
  } else {
    return _mm512_fmadd_ps(q, x, acc);
  }
}

template <bool kL2>
VX_TARGET_AVX512 void group4(const float* q, const float* const* v, std::size_t n, float* out) {
  __m512 acc[kDistanceGroup][4];
  for (auto& a : acc) {
    for (auto& lane : a) lane = _mm512_setzero_ps();
  }
  const std::size_t chunks = n / kLanes;
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = (c + k) * kLanes;
      const __m512 qa = _mm512_loadu_ps(q + at);
      for (std::size_t g = 0; g < kDistanceGroup; ++g) acc[g][k] = step<kL2>(qa, v[g] + at, acc[g][k]);
    }
  }
  for (; c < chunks; ++c) {
    const std::size_t at = c * kLanes;
    const __m512 qa = _mm512_loadu_ps(q + at);
    for (std::size_t g = 0; g < kDistanceGroup; ++g) acc[g][0] = step<kL2>(qa, v[g] + at, acc[g][0]);
  }
  for (std::size_t g = 0; g < kDistanceGroup; ++g) {
    const __m512 s =
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc[g][0], acc[g][1]), acc[g][2]), acc[g][3]);
    alignas(64) float lanes[kLanes];
    _mm512_store_ps(lanes, s);
    float r = lanes[0];
    for (std::size_t l = 1; l < kLanes; ++l) r = r + lanes[l];
    for (std::size_t j = chunks * kLanes; j < n; ++j) {
      if constexpr (kL2) {
        const float d = q[j] - v[g][j];
        r = std::fma(d, d, r);
      } else {
        r = std::fma(q[j], v[g][j], r);
      }
    }
    out[g] = r;
  }
}

}  // namespace

void l2_squared_group(const float* query, const float* const* vectors, std::size_t count,
                      std::size_t n, float* out) {
  if (count == kDistanceGroup && n >= kLanes && has_avx512()) {
    group4<true>(query, vectors, n, out);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = distance::l2_distance_squared(query, vectors[i], n);
}

void dot_product_group(const float* query, const float* const* vectors, std::size_t count,
                       std::size_t n, float* out) {
  if (count == kDistanceGroup && n >= kLanes && has_avx512()) {
    group4<false>(query, vectors, n, out);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = distance::dot_product(query, vectors[i], n);
}

}  // namespace vorbix::hnsw
