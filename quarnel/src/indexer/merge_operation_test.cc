// Merge bookkeeping: the inventory of running merges, the plan of one merge look, and the
// segment manager's start and end of a merge.
#include "quarnel/src/indexer/merge_operation.h"

#include <gtest/gtest.h>

#include <set>

#include "quarnel/src/indexer/log_merge_policy.h"
#include "quarnel/src/indexer/segment_register.h"

namespace quarnel {
namespace {

// Checks how merges are registered, planned and recorded as ended, without running one: the
// segments are only metas with random ids, and no index or folder is involved. The first tests
// build handles directly or through the planner and read the inventory back; the last drives a
// SegmentManager through refused and accepted merges. merges_ is declared in the fixture, so it
// outlives the handles the tests hold.
class MergeOperationTest : public ::testing::Test {
 protected:
  // With `deleted` at 0 the meta carries no delete information at all, which is what the planner's
  // rule for a lone segment looks at.
  SegmentMeta meta(std::uint32_t max_doc, std::uint32_t deleted = 0) {
    SegmentMeta m = inventory_.new_segment_meta(SegmentId::generate_random(), max_doc);
    return deleted == 0 ? m : m.with_delete_meta(deleted, 1);
  }
  std::vector<SegmentMeta> metas(std::size_t n) {
    std::vector<SegmentMeta> out;
    // Equal sizes, so that the policy has no reason to split them; the plan test expects each list
    // back as one candidate.
    for (std::size_t i = 0; i < n; ++i) out.push_back(meta(100));
    return out;
  }
  static std::vector<SegmentId> ids(const std::vector<SegmentMeta>& ms) {
    std::vector<SegmentId> out;
    for (const SegmentMeta& m : ms) out.push_back(m.id());
    return out;
  }
  SegmentEntry entry(const SegmentMeta& m) {
    return SegmentEntry(m, queue_.cursor(), std::nullopt);
  }

  SegmentMetaInventory inventory_;
  DeleteQueue queue_;
  MergeOperationInventory merges_;
};

TEST_F(MergeOperationTest, SourcesCountAsInMergeWhileAnyHandleLives) {
  const SegmentId a = SegmentId::generate_random();
  const SegmentId b = SegmentId::generate_random();
  // Held in an optional so that the test can drop this handle midway with reset().
  std::optional<MergeOperation> first(MergeOperation(merges_, 5, {a}));
  {
    const MergeOperation second(merges_, 6, {b});
    EXPECT_EQ(merges_.segment_in_merge(), (std::set{a, b}));
  }
  // The block's end destroyed the only handle on b, and that alone frees it.
  EXPECT_EQ(merges_.segment_in_merge(), std::set{a});
  const MergeOperation copy = *first;
  first.reset();
  EXPECT_EQ(merges_.segment_in_merge(), std::set{a}) << "a copy keeps it";
  EXPECT_EQ(copy.target_opstamp(), 5u);
  // Both handles on a shared one record, so the inventory has one entry, not one for each copy.
  EXPECT_EQ(merges_.list().size(), 1u);
}

TEST_F(MergeOperationTest, UncommittedCandidatesComeFirstAndEveryOperationIsRegistered) {
  const LogMergePolicy policy;
  const std::vector<SegmentMeta> committed = metas(8);
  const std::vector<SegmentMeta> uncommitted = metas(9);
  // The two lists differ in length and the two opstamps in value, so a swapped order or target
  // would show: nine uncommitted segments with 40, then eight committed ones with 31.
  const std::vector<MergeOperation> plan =
      plan_merge_operations(merges_, policy, committed, uncommitted, 40, 31);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].segment_ids(), ids(uncommitted));
  EXPECT_EQ(plan[0].target_opstamp(), 40u);
  EXPECT_FALSE(plan[0].excludes_target());
  EXPECT_EQ(plan[1].segment_ids(), ids(committed));
  EXPECT_EQ(plan[1].target_opstamp(), 31u);
  EXPECT_TRUE(plan[1].excludes_target()) << "the last commit's opstamp may be a pending delete's";
  // 9 + 8 = 17 sources, counted while `plan` still holds both handles.
  EXPECT_EQ(merges_.segment_in_merge().size(), 17u) << "all registered before any starts";
}

TEST_F(MergeOperationTest, ALoneSegmentIsOfferedOnlyWithDeletes) {
  LogMergePolicy::Settings settings;
  // Lets the policy propose a single segment, so an empty plan below is the planner's doing and
  // not the policy's.
  settings.min_num_segments = 1;
  const LogMergePolicy every_segment(settings);
  const SegmentMeta plain = meta(100);
  const SegmentMeta with_delete = meta(100, 1);
  // One segment in each list: both lists are cleared, as they are not counted together.
  EXPECT_TRUE(plan_merge_operations(merges_, every_segment, {plain}, {plain}, 2, 1).empty());
  const auto plan = plan_merge_operations(merges_, every_segment, {with_delete}, {}, 2, 1);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].segment_ids(), std::vector{with_delete.id()});
  const auto pair = plan_merge_operations(merges_, every_segment, {plain, meta(100)}, {}, 2, 1);
  ASSERT_EQ(pair.size(), 1u) << "two segments are not alone";
  EXPECT_EQ(pair[0].segment_ids().size(), 2u);
}

TEST_F(MergeOperationTest, StartAndEndOfAMergeInTheSegmentManager) {
  const std::vector<SegmentMeta> committed = metas(2);
  SegmentManager manager(committed, queue_.cursor());
  const SegmentMeta fresh = meta(10);
  manager.add_segment(entry(fresh));

  struct Refusal {
    std::vector<SegmentId> ids;
  };
  // First a committed and an uncommitted segment, both known but in no single register together;
  // then an id that neither register has.
  for (const Refusal& r :
       {Refusal{{committed[0].id(), fresh.id()}}, Refusal{{SegmentId::generate_random()}}}) {
    auto started = manager.start_merge(r.ids);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().get_if<QuarnelError::InvalidArgument>()->text,
              "Merge operation sent for segments that are not all uncommitted or committed.");
    auto ended = manager.end_merge(r.ids, entry(meta(3)));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().get_if<QuarnelError::InvalidArgument>()->text,
              "The segments that were merged could not be found in the SegmentManager. This is "
              "not necessarily a bug, and can happen after a rollback for instance.");
    // A refused end must not remove the sources it did find, nor add the merged entry: still two
    // committed and one uncommitted.
    EXPECT_EQ(manager.snapshot().committed.size(), 2u);
    EXPECT_EQ(manager.snapshot().uncommitted.size(), 1u);
  }

  // Starting only hands out the entries; the sources stay registered, which is why end_merge can
  // still find them below.
  auto started = manager.start_merge(ids(committed));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->size(), 2u);
  EXPECT_EQ((*started)[1].segment_id(), committed[1].id()) << "in the operation's order";

  // Stands for the two sources of 100 documents each; it takes their place in the committed
  // register, which goes from two segments to one.
  const SegmentMeta merged = meta(200);
  auto ended = manager.end_merge(ids(committed), entry(merged));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, SegmentsStatus::kCommitted);
  EXPECT_EQ(manager.snapshot().committed.size(), 1u);
  EXPECT_TRUE(manager.snapshot().committed.get(merged.id()));

  // A merge of uncommitted sources that a commit moved meanwhile ends in the committed
  // register; one that produced nothing only removes its sources.
  manager.commit(manager.segment_entries());
  auto moved = manager.end_merge({fresh.id()}, std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, SegmentsStatus::kCommitted);
  // The commit had brought `fresh` in beside the merged segment, making two; ending its merge
  // without a result takes it out and puts nothing back.
  EXPECT_EQ(manager.snapshot().committed.size(), 1u);
  EXPECT_FALSE(manager.snapshot().committed.get(fresh.id()));
}

}  // namespace
}  // namespace quarnel
