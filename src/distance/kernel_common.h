// Pieces of the chunked kernel algorithm that every tier shares: the short
// loop, the lane sum and the fused remainder. Internal to src/distance.
// Pure functions; thread-safe.
//
// The algorithm, identical on every tier so that results agree bit for bit:
//  - n < 4: r = -0.0, then r = r + a*b (or r + (a-b)*(a-b)), multiply and add
//    rounded separately.
//  - otherwise the lane width N is 16, 8 or 4, the widest not above n. Four
//    accumulators of N lanes start at +0; whole chunks of N floats go
//    round-robin to accumulators 0..3 (acc = fma(a, b, acc) per lane, or
//    fma(d, d, acc) with d = a - b); the fewer than four chunks left after the
//    last whole group all go to accumulator 0. The accumulators combine lane by
//    lane as ((acc0 + acc1) + acc2) + acc3, the N lanes are summed in order
//    0..N-1, and the n mod N remaining elements are added with fma in order.
// Only the instructions differ between tiers, never this order.
#pragma once

#include <cmath>
#include <cstddef>

namespace vorbix::distance::detail {

inline constexpr std::size_t kShortLength = 4;

inline float short_dot(const float* a, const float* b, std::size_t n) {
  float r = -0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    const float p = a[j] * b[j];
    r = r + p;
  }
  return r;
}

inline float short_l2(const float* a, const float* b, std::size_t n) {
  float r = -0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    const float d = a[j] - b[j];
    const float p = d * d;
    r = r + p;
  }
  return r;
}

// The lane width for a length of at least kShortLength.
constexpr std::size_t lane_width(std::size_t n) { return n >= 16 ? 16 : (n >= 8 ? 8 : 4); }

// Lanes summed strictly in order, never as a tree.
template <std::size_t N>
inline float sum_lanes(const float* lanes) {
  float r = lanes[0];
  for (std::size_t l = 1; l < N; ++l) r = r + lanes[l];
  return r;
}

// The remainder, fused. std::fma is correctly rounded everywhere: a hardware
// instruction where the tier has one, glibc's fmaf otherwise.
inline float dot_tail(const float* a, const float* b, std::size_t begin, std::size_t n, float r) {
  for (std::size_t j = begin; j < n; ++j) r = std::fma(a[j], b[j], r);
  return r;
}

inline float l2_tail(const float* a, const float* b, std::size_t begin, std::size_t n, float r) {
  for (std::size_t j = begin; j < n; ++j) {
    const float d = a[j] - b[j];
    r = std::fma(d, d, r);
  }
  return r;
}

}  // namespace vorbix::distance::detail
