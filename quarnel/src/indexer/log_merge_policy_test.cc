// Log merge policy: level boundaries, candidate thresholds, the deletes ratio and the debug text.
#include "quarnel/src/indexer/log_merge_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarnel {
namespace {

LogMergePolicy with_min_segments(std::size_t n) {
  LogMergePolicy::Settings settings;
  settings.min_num_segments = n;
  return LogMergePolicy(settings);
}

class LogMergePolicyTest : public ::testing::Test {
 protected:
  SegmentMeta meta(std::uint32_t max_doc, std::uint32_t deleted = 0) {
    SegmentMeta m = inventory_.new_segment_meta(SegmentId::generate_random(), max_doc);
    return deleted == 0 ? m : m.with_delete_meta(deleted, 1);
  }
  std::vector<SegmentMeta> metas(std::vector<std::uint32_t> live_counts) {
    std::vector<SegmentMeta> out;
    for (std::uint32_t n : live_counts) out.push_back(meta(n));
    return out;
  }
  static std::vector<SegmentId> ids(const std::vector<SegmentMeta>& ms) {
    std::vector<SegmentId> out;
    for (const SegmentMeta& m : ms) out.push_back(m.id());
    return out;
  }

  SegmentMetaInventory inventory_;
};

TEST_F(LogMergePolicyTest, ALevelIsProposedWholeOnceItHoldsEightSegments) {
  const LogMergePolicy policy;
  struct Case {
    std::size_t segments;
    std::size_t expected_ids;  // 0: no candidate
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{7, 0}, Case{8, 8}, Case{20, 20}}) {
    SCOPED_TRACE(c.segments);
    const std::vector<SegmentMeta> in = metas(std::vector<std::uint32_t>(c.segments, 1'000));
    const std::vector<MergeCandidate> out = policy.compute_merge_candidates(in);
    if (c.expected_ids == 0) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    // Equal sizes keep the input order.
    EXPECT_EQ(out[0].segment_ids, ids(in));
  }
}

TEST_F(LogMergePolicyTest, LevelsSpanThreeQuartersOfABinaryOrderOfMagnitude) {
  // With one segment enough for a candidate, every level becomes one candidate.
  const LogMergePolicy policy = with_min_segments(1);
  struct Case {
    std::uint32_t second;
    std::size_t levels;
  };
  for (const Case& c :
       {Case{60'000, 1}, Case{59'461, 1}, Case{59'460, 2}, Case{59'000, 2}, Case{100'000, 1}}) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(policy.compute_merge_candidates(metas({100'000, c.second})).size(), c.levels);
  }
  // Everything below the minimum layer size shares one level.
  EXPECT_EQ(policy.compute_merge_candidates(metas({9'999, 10, 0, 5'000})).size(), 1u);
}

TEST_F(LogMergePolicyTest, CandidatesComeLargestLevelFirstInMaxDocOrder) {
  const LogMergePolicy policy = with_min_segments(2);
  const std::vector<SegmentMeta> in = metas({1'000, 100'000, 2'000, 90'000, 30'000});
  const std::vector<MergeCandidate> out = policy.compute_merge_candidates(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].segment_ids, (std::vector{in[1].id(), in[3].id()}));
  // 30,000 sits alone in the middle level and is not proposed.
  EXPECT_EQ(out[1].segment_ids, (std::vector{in[2].id(), in[0].id()}));
}

TEST_F(LogMergePolicyTest, DeletesAndTheSizeCapDecideWhoIsConsidered) {
  // Sorted by max_doc, but levelled by live count: a segment with many deletes may be larger
  // than the key and stays in the current level.
  const LogMergePolicy policy = with_min_segments(2);
  const std::vector<SegmentMeta> shrunk = {meta(200'000, 190'000), meta(100'000)};
  ASSERT_EQ(policy.compute_merge_candidates(shrunk).size(), 1u);

  LogMergePolicy::Settings half;
  half.del_docs_ratio_before_merge = 0.5f;
  const LogMergePolicy by_ratio(half);
  const SegmentMeta mostly_deleted = meta(1'000, 600);
  const std::vector<MergeCandidate> one = by_ratio.compute_merge_candidates({mostly_deleted});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].segment_ids, std::vector{mostly_deleted.id()});
  EXPECT_TRUE(by_ratio.compute_merge_candidates({meta(1'000, 500)}).empty());
  EXPECT_TRUE(LogMergePolicy().compute_merge_candidates({meta(1'000, 1'000)}).empty());

  EXPECT_EQ(deletes_ratio(meta(0)), 0.0f);
  EXPECT_EQ(deletes_ratio(meta(1'000, 600)), 0.6f);

  // Above ten million live documents a segment takes part in no merge.
  std::vector<SegmentMeta> big = metas(std::vector<std::uint32_t>(8, 10'000'000));
  ASSERT_EQ(LogMergePolicy().compute_merge_candidates(big).size(), 1u);
  big[0] = meta(10'000'001);
  EXPECT_TRUE(LogMergePolicy().compute_merge_candidates(big).empty());
  big[0] = meta(10'000'101, 101);
  EXPECT_EQ(LogMergePolicy().compute_merge_candidates(big).size(), 1u);
}

TEST_F(LogMergePolicyTest, DebugTextNamesEveryField) {
  EXPECT_EQ(LogMergePolicy().fmt(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
  LogMergePolicy::Settings other;
  other.level_log_size = 2.0;
  other.del_docs_ratio_before_merge = 0.1f;
  EXPECT_EQ(LogMergePolicy(other).fmt(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 2.0, del_docs_ratio_before_merge: 0.1 }");
}

}  // namespace
}  // namespace quarnel
