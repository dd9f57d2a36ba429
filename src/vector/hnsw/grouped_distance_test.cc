// Grouped distances agree bit for bit with the per-pair kernels, for every
// length class (short, 4-, 8- and 16-lane, leftover chunks, remainders) and
// every group size.
#include "src/vector/hnsw/grouped_distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "src/distance/ops.h"

namespace vorbix::hnsw {
namespace {

TEST(GroupedDistance, BitIdenticalToThePerPairKernels) {
  std::mt19937 rng(17);
  // Mixed magnitudes make the order of additions visible in the last bits.
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> scale(-3.0f, 3.0f);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (size_t n : {127, 128, 129, 255, 384, 1000, 1536}) lengths.push_back(n);
  for (const size_t n : lengths) {
    std::vector<float> data((kDistanceGroup + 1) * n);
    for (float& x : data) x = g(rng) * std::exp2(scale(rng));
    const float* q = data.data();
    const float* v[kDistanceGroup];
    for (size_t i = 0; i < kDistanceGroup; ++i) v[i] = data.data() + (i + 1) * n;
    for (size_t count = 1; count <= kDistanceGroup; ++count) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " count " << count);
      float l2[kDistanceGroup], dot[kDistanceGroup];
      l2_squared_group(q, v, count, n, l2);
      dot_product_group(q, v, count, n, dot);
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(l2[i]),
                  std::bit_cast<uint32_t>(distance::l2_distance_squared(q, v[i], n)));
        EXPECT_EQ(std::bit_cast<uint32_t>(dot[i]),
                  std::bit_cast<uint32_t>(distance::dot_product(q, v[i], n)));
      }
    }
  }
}

}  // namespace
}  // namespace vorbix::hnsw
