// Weighted reciprocal rank fusion: exact f32 contributions, weights, the rank constant, order
// and the subscores.
#include "src/text/rank_fusion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vorbix::text {
namespace {

using List = std::vector<Candidate>;

// FusedHit's defaulted equality compares floats exactly, so the expected values repeat the code's
// operations in the same order: the reciprocal first, then the weight. "both" has rank 1 in each
// list, while "vec" and "txt" have rank 2 in one list, so they tie under equal weights and the
// vector id comes first.
TEST(RankFusionTest, ScoresAreExactF32Terms) {
  const List vectors = {{"both", 0.1f}, {"vec", 0.2f}};
  const List texts = {{"both", 9.0f}, {"txt", 5.0f}};
  const float first = 1.0f / 61.0f;
  const float second = 1.0f / 62.0f;
  struct Case {
    std::optional<float> alpha;
    std::optional<uint64_t> rrf_k;
    std::vector<FusedHit> expected;
  };
  // In the clamped cases the list of weight 0 still supplies its id, which comes last with a score
  // of 0.
  const Case cases[] = {
      // The defaults: first in both lists is 1/61, first of one list 0.5/61.
      {std::nullopt, std::nullopt,
       {{"both", first * 0.5f + first * 0.5f}, {"vec", second * 0.5f}, {"txt", second * 0.5f}}},
      // Out-of-range weights are clamped: 1.7 counts as 1, -0.3 as 0.
      {1.7f, std::nullopt, {{"both", first}, {"vec", second}, {"txt", 0.0f}}},
      {-0.3f, std::nullopt, {{"both", first}, {"txt", second}, {"vec", 0.0f}}},
      // rrf_k 1: the first of each list contributes its weight over 2.
      {0.5f, 1, {{"both", 0.5f * 0.5f + 0.5f * 0.5f}, {"vec", (1.0f / 3.0f) * 0.5f},
                 {"txt", (1.0f / 3.0f) * 0.5f}}},
  };
  for (const Case& c : cases) {
    const auto fused = weighted_reciprocal_rank_fusion(vectors, texts, 10, c.alpha, c.rrf_k);
    EXPECT_EQ(fused, c.expected);
  }
  // Halving a float of this size and adding the halves back is exact, so the sum is 1/61 itself.
  EXPECT_EQ(weighted_reciprocal_rank_fusion(vectors, texts, 10, std::nullopt, std::nullopt)[0].score,
            1.0f / 61.0f);
}

TEST(RankFusionTest, RepeatsAddUpAndTheCutKeepsTheBest) {
  const List vectors = {{"a", 0.0f}, {"b", 0.1f}, {"a", 0.2f}, {"c", 0.3f}};
  // With a constant of 0 the ranks are 1 to 4: "a" gathers 1/1 + 1/3, "b" gets 1/2, and "c" with
  // 1/4 falls to the cut at 2.
  const auto fused = weighted_reciprocal_rank_fusion(vectors, {}, 2, 1.0f, 0);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0], (FusedHit{"a", 1.0f / 1.0f + 1.0f / 3.0f}));
  EXPECT_EQ(fused[1], (FusedHit{"b", 1.0f / 2.0f}));
}

// Both additions saturate: the constant plus 1 stays at the maximum, and so does adding the index
// 1 for "b". Both hits therefore share one tiny positive score. A wrap would make the first rank 0
// and its score infinite.
TEST(RankFusionTest, HugeRankConstantSaturatesInsteadOfWrapping) {
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const List vectors = {{"a", 0.0f}, {"b", 0.1f}};
  const auto fused = weighted_reciprocal_rank_fusion(vectors, {}, 5, 1.0f, huge);
  ASSERT_EQ(fused.size(), 2u);
  for (const FusedHit& hit : fused) {
    EXPECT_GT(hit.score, 0.0f);
    EXPECT_EQ(hit.score, 1.0f / static_cast<float>(huge));
  }
}

// Each id is first in its own list, so both score 0.5/61 and only insertion order separates them.
TEST(RankFusionTest, EqualScoresKeepFirstSeenOrder) {
  const List vectors = {{"v", 0.0f}};
  const List texts = {{"t", 1.0f}};
  const auto fused = weighted_reciprocal_rank_fusion(vectors, texts, 10, std::nullopt, std::nullopt);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].id, "v");
  EXPECT_EQ(fused[1].id, "t");
}

TEST(RankFusionTest, SubscoresArePresentOnlyForTheirListAndTheLastOccurrenceWins) {
  // "both" collects vector ranks 61 and 63 and text ranks 62 and 63, which puts it first. Its
  // later values, 0.75 and 2.0, differ from the earlier 0.25 and 3.0, so keeping the first or the
  // smallest distance would fail here.
  const List vectors = {{"both", 0.25f}, {"vec", 0.5f}, {"both", 0.75f}};
  const List texts = {{"txt", 7.0f}, {"both", 3.0f}, {"both", 2.0f}};
  const auto results =
      weighted_reciprocal_rank_fusion_with_subscores(vectors, texts, 10, std::nullopt, std::nullopt);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].id, "both");
  EXPECT_EQ(results[0].semantic_score, 0.75f);
  EXPECT_EQ(results[0].keyword_score, 2.0f);
  // Looks the other two up by id, so these checks don't depend on their positions.
  for (const HybridResult& r : results) {
    if (r.id == "vec") {
      EXPECT_EQ(r.semantic_score, 0.5f);
      EXPECT_FALSE(r.keyword_score.has_value());
    }
    if (r.id == "txt") {
      EXPECT_EQ(r.keyword_score, 7.0f);
      EXPECT_FALSE(r.semantic_score.has_value());
    }
  }
  // The same order and scores as the plain form.
  const auto plain = weighted_reciprocal_rank_fusion(vectors, texts, 10, std::nullopt, std::nullopt);
  // Stops the test on a size mismatch, since the loop indexes both vectors by the same i.
  ASSERT_EQ(plain.size(), results.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].id, results[i].id);
    EXPECT_EQ(plain[i].score, results[i].score);
  }
}

}  // namespace
}  // namespace vorbix::text
