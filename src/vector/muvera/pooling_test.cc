// Tests of token pooling (cluster counts, untouched inputs, cluster means)
// and MaxSim, including its pool-parallel batch form.
#include "src/vector/muvera/pooling.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/distance/ops.h"

namespace vorbix {
namespace {

// Counts follow ceil(n / factor): five tokens give 3 for factor 2 and 1 for factor 200. The
// identical-token case asks for ceil(4 / 2) = 2 clusters but expects 1, because a cluster that
// ends up empty yields no token.
TEST(PoolTokensTest, ClusterCounts) {
  struct Case {
    const char* name;
    TokenList tokens;
    uint8_t factor;
    std::size_t want;
  };
  const TokenList five = {{0, 0}, {10, 0}, {0, 10}, {10, 10}, {5, 5}};
  const Case cases[] = {
      {"5 tokens, factor 2: 3 clusters", five, 2, 3},
      {"factor 0 leaves tokens", five, 0, 5},
      {"factor 1 never pools", five, 1, 5},
      {"one token", {{1, 2}}, 3, 1},
      {"no tokens", {}, 2, 0},
      {"identical tokens collapse", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 2, 1},
      {"factor above the count: one cluster", five, 200, 1},
  };
  for (const Case& c : cases) {
    auto pooled = pool_tokens(token_views(c.tokens), c.factor);
    EXPECT_EQ(pooled.size(), c.want) << c.name;
    // An expected count equal to the input size marks the pass-through cases, where values and
    // order must survive exactly and not merely the count.
    if (c.want == c.tokens.size()) {
      EXPECT_EQ(pooled, c.tokens) << c.name;
    }
  }
}

// Factor 3 on six tokens gives ceil(6 / 3) = 2 clusters. The coordinates of the far group sum to
// 31 on each axis, those of the near group to 1.
TEST(PoolTokensTest, PooledTokensAreClusterMeans) {
  // Two tight groups far apart: seeding takes one token from each (largest
  // norm first, then the farthest), and Lloyd settles on the two groups.
  const TokenList tokens = {{10, 10}, {0, 1}, {11, 10}, {1, 0}, {10, 11}, {0, 0}};
  auto pooled = pool_tokens(token_views(tokens), 3);
  ASSERT_EQ(pooled.size(), 2u);
  // The comparison is exact, so the form of the arithmetic matters: 31 * float(1/3) rounds one
  // float step above 31 / 3. Only a mean computed as sum times reciprocal matches.
  const float third = 1.0f / 3.0f;
  const std::vector<float> high = {31.0f * third, 31.0f * third};
  const std::vector<float> low = {1.0f * third, 1.0f * third};
  // Cluster order follows the centroids: the largest-norm token seeds cluster 0.
  EXPECT_EQ(pooled[0], high);
  EXPECT_EQ(pooled[1], low);
}

// Equality is exact, so seeding and tie-breaking must be deterministic. Empty clusters may lower
// the count below ceil(40 / 4) = 10, hence a range instead of a fixed size.
TEST(PoolTokensTest, ResultDependsOnlyOnTheInput) {
  TokenList tokens;
  for (int t = 0; t < 40; ++t) {
    std::vector<float> v(16);
    for (int d = 0; d < 16; ++d) v[d] = std::sin(float(t * 16 + d)) * float(1 + t % 3);
    tokens.push_back(v);
  }
  auto a = pool_tokens(token_views(tokens), 4);
  auto b = pool_tokens(token_views(tokens), 4);
  EXPECT_EQ(a, b);
  EXPECT_LE(a.size(), 10u);
  EXPECT_GE(a.size(), 1u);
  for (const auto& t : a) EXPECT_EQ(t.size(), 16u);
}

TEST(MaxSimTest, Scores) {
  const TokenList query = {{1, 0}, {0, 2}};
  const TokenList one = {{3, 4}};
  const TokenList two = {{3, 4}, {-1, 5}};
  const auto q = token_views(query);
  EXPECT_EQ(maxsim(q, {}), 0.0f);
  EXPECT_EQ(maxsim(q, token_views(one)), 3.0f + 8.0f);
  // Query token (1, 0) scores 3 and -1 and keeps 3; (0, 2) scores 8 and 10 and keeps 10. Each
  // query token picks its best document token independently.
  EXPECT_EQ(maxsim(q, token_views(two)), 3.0f + 10.0f);
  EXPECT_EQ(maxsim({}, token_views(two)), 0.0f);
  // A NaN product never displaces a number, whichever token comes first.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TokenList with_nan_first = {{nan, 0}, {3, 4}};
  const TokenList with_nan_last = {{3, 4}, {nan, 0}};
  const TokenList first_only = {{1, 0}};
  EXPECT_EQ(maxsim(token_views(first_only), token_views(with_nan_first)), 3.0f);
  EXPECT_EQ(maxsim(token_views(first_only), token_views(with_nan_last)), 3.0f);
}

TEST(MaxSimTest, BatchMatchesSequentialInDocumentOrder) {
  TokenList query;
  for (int t = 0; t < 4; ++t) query.push_back({float(t), 1.0f, -float(t)});
  std::vector<TokenList> docs;
  for (int d = 0; d < 300; ++d) {
    TokenList doc;
    // Lengths cycle through 0 to 6, so every seventh document is empty and must still occupy its
    // slot with a score of 0.
    for (int t = 0; t < d % 7; ++t) doc.push_back({std::cos(float(d + t)), float(t), 0.5f});
    docs.push_back(doc);
  }
  std::vector<std::vector<TokenView>> views;
  for (const auto& d : docs) views.push_back(token_views(d));
  const auto q = token_views(query);
  auto scores = maxsim_batch_par(q, views);
  ASSERT_EQ(scores.size(), docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    // Exact float equality requires the batch form to add and compare in the same order as the
    // sequential one.
    EXPECT_EQ(scores[d], maxsim(q, views[d])) << d;
  }
  EXPECT_TRUE(maxsim_batch_par(q, {}).empty());
}

}  // namespace
}  // namespace vorbix
