// The float32 distance kernels and the distances built on them. Each kernel
// runs the widest instruction-set tier the processor offers, chosen on its
// first call; every tier returns bit-identical results. Pure functions, safe
// to call from any number of threads.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>

namespace vorbix::distance {

// Raw kernels over n floats from each pointer. Empty inputs give -0.0.
float dot_product(const float* a, const float* b, std::size_t n);
// Exactly dot_product(v, v, n).
float norm_squared(const float* v, std::size_t n);
float l2_distance_squared(const float* a, const float* b, std::size_t n);

// Span forms. The two inputs must have equal lengths (checked in debug
// builds); a release build reads only as far as the shorter one.
inline float dot_product(std::span<const float> a, std::span<const float> b) {
  assert(a.size() == b.size());
  return dot_product(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}
inline float norm_squared(std::span<const float> v) { return norm_squared(v.data(), v.size()); }
inline float l2_distance_squared(std::span<const float> a, std::span<const float> b) {
  assert(a.size() == b.size());
  return l2_distance_squared(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}

// The Euclidean distance: the square root of l2_distance_squared.
float l2_distance(std::span<const float> a, std::span<const float> b);

// One minus the cosine similarity, 1 - a.b / (sqrt(a.a) * sqrt(b.b)); a quiet
// NaN when either norm is zero (no epsilon).
float cosine_distance(std::span<const float> a, std::span<const float> b);

// As cosine_distance with the Euclidean norm of `a` supplied by the caller:
// 1 - a.b / (sqrt(b.b) * norm_a); NaN when norm_a or b's norm is zero.
float cosine_distance_precomputed(std::span<const float> a, std::span<const float> b, float norm_a);

}  // namespace vorbix::distance
