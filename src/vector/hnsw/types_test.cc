// The distance markers agree with the metric's comparison distances, and the
// metric selects the right marker.
#include "src/vector/hnsw/types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

namespace vorbix::hnsw {
namespace {

TEST(DistanceMarkersTest, MatchTheMetricsAndDispatch) {
  const std::vector<float> q = {0.5f, -1.25f, 3.0f, 2.0f, 0.125f},
                           v = {1.5f, 0.25f, -2.0f, 4.0f, 1.0f};
  const float q_norm = std::sqrt(::vorbix::distance::dot_product(q, q));
  auto check = [&](auto marker) {
    using D = decltype(marker);
    const Metric m = D::kMetric;
    EXPECT_EQ(D::distance_precomputed(q, v, q_norm),
              m.distance_for_comparison_precomputed(q, v, q_norm))
        << m.name();
    EXPECT_EQ(D::distance(q, v), m.distance_for_comparison(q, v)) << m.name();
  };
  check(L2{});
  check(Cosine{});
  check(NegDot{});

  // NegDot flips the sign bit, also of a zero.
  const std::vector<float> zeros(4, 0.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(NegDot::distance(zeros, zeros)),
            std::bit_cast<uint32_t>(-0.0f));

  for (Metric m : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    EXPECT_EQ(with_distance(m, [](auto d) { return decltype(d)::kMetric; }), m);
  }
}

}  // namespace
}  // namespace vorbix::hnsw
