// The integer keys of the build's heaps order candidates exactly as the
// candidate comparators do, and give back a distance that compares the same.
#include "src/vector/hnsw/candidate.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace vorbix::hnsw {
namespace {

// Equality as the order sees it: two NaNs match, which == would deny.
bool same_under_order(float a, float b) { return !distance_less(a, b) && !distance_less(b, a); }

TEST(CandidateKeyTest, OrdersAsTheComparators) {
  const float inf = std::numeric_limits<float>::infinity();
  const float denorm = std::numeric_limits<float>::denorm_min();
  // NaNs of both signs and several payloads must share one key, as must both zeros.
  std::vector<float> values = {-inf, -3.0e38f, -1.0f,  -denorm, -0.0f, 0.0f,
                               denorm, 1.0e-30f, 1.0f,  2.5f,    3.0e38f, inf,
                               std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN(),
                               std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFC00123u)};
  const uint32_t seed = 31;
  std::mt19937 rng(seed);
  // Raw bit patterns can also give NaNs and denormals; the fixed seed repeats them.
  for (int i = 0; i < 200; ++i) values.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  for (float a : values) {
    // The round trip drops the sign of zero and NaN payloads, so bits are not compared.
    const float back = key_distance(distance_key(a));
    EXPECT_TRUE(same_under_order(a, back)) << "seed " << seed << " value bits "
                                           << std::bit_cast<uint32_t>(a);
    for (float b : values) {
      // Each pair is met in both orders, so ties must give equal keys. For example, -1 keys as
      // 0x407FFFFF, below 1 at 0xBF800000.
      ASSERT_EQ(distance_key(a) < distance_key(b), distance_less(a, b))
          << std::bit_cast<uint32_t>(a) << " vs " << std::bit_cast<uint32_t>(b);
      // The id decides only when distances tie; otherwise the upper 32 bits must outweigh it.
      for (const auto& [ia, ib] : {std::pair{3u, 7u}, std::pair{7u, 3u}, std::pair{5u, 5u}}) {
        ASSERT_EQ(candidate_key(a, ia) < candidate_key(b, ib), candidate_less({a, ia}, {b, ib}));
      }
    }
  }
  // -0 keys as 0x80000000, just like +0, and the id comes back from the low half.
  const Candidate c = candidate_of(candidate_key(-0.0f, 4242));
  EXPECT_EQ(c.node_id, 4242u);
  EXPECT_EQ(c.distance, 0.0f);
}

}  // namespace
}  // namespace vorbix::hnsw
