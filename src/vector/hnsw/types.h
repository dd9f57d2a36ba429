// The distance marker types of the graph code: L2, Cosine and NegDot select a
// distance at compile time, so search and construction are instantiated once
// per metric and the distance inlines into the loop. Stateless; thread-safe.
#pragma once

#include <concepts>
#include <span>
#include <utility>

#include "src/distance/ops.h"
#include "src/types/metric.h"

namespace vorbix::hnsw {

// The interface the graph code is written against: a distance between two
// equal-length vectors, and one that may use the query's precomputed norm.
template <typename D>
concept Distance = requires(std::span<const float> a, std::span<const float> b, float a_norm) {
  { D::distance(a, b) } -> std::same_as<float>;
  { D::distance_precomputed(a, b, a_norm) } -> std::same_as<float>;
  { D::kMetric } -> std::convertible_to<Metric>;
};

// Squared Euclidean distance.
struct L2 {
  static constexpr Metric kMetric = Metric::L2;
  static float distance(std::span<const float> a, std::span<const float> b) {
    return ::vorbix::distance::l2_distance_squared(a, b);
  }
  static float distance_precomputed(std::span<const float> a, std::span<const float> b,
                                    float /*a_norm*/) {
    return distance(a, b);
  }
};

// One minus the cosine similarity; the graph code always supplies the query
// norm, the plain form computes both norms.
struct Cosine {
  static constexpr Metric kMetric = Metric::Cosine;
  static float distance(std::span<const float> a, std::span<const float> b) {
    return ::vorbix::distance::cosine_distance(a, b);
  }
  static float distance_precomputed(std::span<const float> a, std::span<const float> b,
                                    float a_norm) {
    return ::vorbix::distance::cosine_distance_precomputed(a, b, a_norm);
  }
};

// The negated dot product (sign bit flipped), for the inner-product metric.
struct NegDot {
  static constexpr Metric kMetric = Metric::InnerProduct;
  static float distance(std::span<const float> a, std::span<const float> b) {
    return -::vorbix::distance::dot_product(a, b);
  }
  static float distance_precomputed(std::span<const float> a, std::span<const float> b,
                                    float /*a_norm*/) {
    return distance(a, b);
  }
};

static_assert(Distance<L2> && Distance<Cosine> && Distance<NegDot>);

// Calls f with the marker of `metric`: L2{}, Cosine{} or NegDot{}. The one
// run-time branch per operation, outside any distance loop.
template <typename F>
decltype(auto) with_distance(Metric metric, F&& f) {
  switch (metric) {
    case Metric::Cosine:
      return std::forward<F>(f)(Cosine{});
    case Metric::InnerProduct:
      return std::forward<F>(f)(NegDot{});
    case Metric::L2:
      break;
  }
  return std::forward<F>(f)(L2{});
}

}  // namespace vorbix::hnsw
