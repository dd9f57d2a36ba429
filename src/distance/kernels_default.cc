// The default tier: the chunked algorithm in plain scalar code with std::fma,
// for processors without SSE4.1. Pure; thread-safe.
#include <cmath>
#include <cstddef>

#include "src/distance/kernel_common.h"
#include "src/distance/tiers.h"

namespace vorbix::distance::tier_default {
namespace {

using detail::kShortLength;

// Sums n / N full chunks into four accumulators of N lanes, folds them to one float and lets the
// tail functions add the elements from chunks * N on. With n = 70 and N = 16 there are 4 chunks,
// one per accumulator, and the tail covers indices 64 to 69.
template <std::size_t N, bool kL2>
float chunked(const float* a, const float* b, std::size_t n) {
  float acc[4][N] = {};
  const std::size_t chunks = n / N;
  auto step = [&](float* lanes, std::size_t chunk) {
    const float* pa = a + chunk * N;
    const float* pb = b + chunk * N;
    for (std::size_t l = 0; l < N; ++l) {
      if constexpr (kL2) {
        const float d = pa[l] - pb[l];
        lanes[l] = std::fma(d, d, lanes[l]);
      } else {
        lanes[l] = std::fma(pa[l], pb[l], lanes[l]);
      }
    }
  };
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    for (std::size_t k = 0; k < 4; ++k) step(acc[k], c + k);
  }
  // Chunks left over from the groups of four all go to accumulator 0: of 6 chunks, 4 and 5 land
  // there. Spreading them would change the rounding.
  for (; c < chunks; ++c) step(acc[0], c);

  float lanes[N];
  // Float addition is not associative, so this left-to-right order must match the other tiers.
  for (std::size_t l = 0; l < N; ++l) lanes[l] = ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
  const float r = detail::sum_lanes<N>(lanes);
  return kL2 ? detail::l2_tail(a, b, chunks * N, n, r) : detail::dot_tail(a, b, chunks * N, n, r);
}

// The width depends on n alone, so a length takes the same path on every call: n = 20 runs one
// 16-lane chunk and leaves 4 elements to the tail.
template <bool kL2>
float kernel(const float* a, const float* b, std::size_t n) {
  if (n < kShortLength) return kL2 ? detail::short_l2(a, b, n) : detail::short_dot(a, b, n);
  if (n >= 16) return chunked<16, kL2>(a, b, n);
  if (n >= 8) return chunked<8, kL2>(a, b, n);
  return chunked<4, kL2>(a, b, n);
}

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) { return kernel<false>(a, b, n); }
float norm_squared(const float* v, std::size_t n) { return kernel<false>(v, v, n); }
float l2_distance_squared(const float* a, const float* b, std::size_t n) {
  return kernel<true>(a, b, n);
}

}  // namespace vorbix::distance::tier_default
