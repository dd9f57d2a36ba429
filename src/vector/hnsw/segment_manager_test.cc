// Segment manager: slot mapping, freezes and ids, the search fan-out and its
// merge rules, filtered searches, and background and synchronous merges (also across fork).
#include "src/vector/hnsw/segment_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "src/util/fault_fs.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/segment_testing.h"

namespace vorbix::hnsw {
namespace {

using testing::add_frozen;
using testing::MergeGate;
using testing::kDims;
using testing::no_merges;
using testing::random_vectors;
using testing::slots_of;
using testing::small_config;

SegmentManager manager(const SegmentConfig& config, const MergePolicy& policy = no_merges()) {
  auto m = SegmentManager::with_merge_policy(config, policy);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

void wait_finished(const SegmentManager& m) {
  while (m.has_pending_merge() && !m.pending_merge_finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SegmentManagerTest, InsertAtCapacityFreezesFirstAndRestartsLocalIds) {
  SegmentManager m = manager(small_config().with_capacity(3));
  const auto v = random_vectors(4, 1);
  for (uint32_t i = 0; i < 3; ++i) {
    auto local = m.insert_with_slot(v[i], 100 + i);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, i);
  }
  EXPECT_EQ(m.frozen_count(), 0u);
  auto local = m.insert_with_slot(v[3], 777);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, 0u);
  ASSERT_EQ(m.frozen_count(), 1u);
  EXPECT_EQ(m.frozen_segments()[0]->id(), 0u);
  EXPECT_EQ(m.next_segment_id(), 1u);
  EXPECT_EQ(m.mutable_segment().slots(), std::vector<uint32_t>{777});
  EXPECT_EQ(m.len(), 4u);

  // Frozen hits carry the record slot in both fields; mutable hits the local id.
  auto frozen_hits = m.search(v[1], 1, 10);
  ASSERT_TRUE(frozen_hits.has_value());
  EXPECT_EQ((*frozen_hits)[0], (SegmentSearchResult{101, 0.0f, 101}));
  auto mutable_hits = m.search(v[3], 1, 10);
  ASSERT_TRUE(mutable_hits.has_value());
  EXPECT_EQ((*mutable_hits)[0], (SegmentSearchResult{0, 0.0f, 777}));
}

TEST(SegmentManagerTest, CapacitiesOfQuantizedAndBatchBuiltSegments) {
  for (uint64_t configured : {5u, 250000u}) {
    SegmentManager m = manager(small_config().with_quantization(true).with_capacity(configured));
    EXPECT_EQ(m.mutable_segment().capacity(), kDefaultSegmentCapacity) << configured;
  }
  const auto v = random_vectors(10, 2);
  auto built = SegmentManager::build_parallel_with_slots(small_config(), v, testing::slot_range(50, 10));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->mutable_segment().capacity(), kDefaultSegmentCapacity);
  EXPECT_EQ(built->generation(), 0u);
  EXPECT_EQ(built->merge_policy(), MergePolicy{});
  auto hit = built->search(v[7], 1, 10);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)[0].slot, 57u);
  EXPECT_EQ((*hit)[0].id, 7u);
}

// A batch insert lays out segments, slots and levels as single inserts do; its parallel runs
// only change links, so wide searches find the same hits.
TEST(SegmentManagerTest, BatchInsertMatchesSingleInserts) {
  const SegmentConfig config = small_config().with_capacity(1500);
  const auto v = random_vectors(4001, 9);
  const auto slots = testing::slot_range(1000, v.size());
  SegmentManager single = manager(config);
  for (size_t i = 0; i < v.size(); ++i) ASSERT_TRUE(single.insert_with_slot(v[i], slots[i]));
  // 100 single inserts first: the rest of that segment goes one by one, the next two runs
  // (1,500 and 900) are built in parallel, and one more single insert follows.
  SegmentManager batch = manager(config);
  for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(batch.insert_with_slot(v[i], slots[i]));
  std::vector<std::vector<float>> rest(v.begin() + 100, v.end() - 1);
  ASSERT_TRUE(batch.insert_batch_with_slots(
      std::move(rest), std::span(slots).subspan(100, v.size() - 101)));
  ASSERT_TRUE(batch.insert_with_slot(v.back(), slots.back()));

  ASSERT_EQ(batch.frozen_count(), single.frozen_count());
  ASSERT_EQ(batch.frozen_count(), 2u);
  const auto same_nodes = [](const HNSWIndex& a, const HNSWIndex& b) {
    ASSERT_EQ(a.len(), b.len());
    for (uint32_t i = 0; i < a.len(); ++i) {
      ASSERT_EQ(a.storage().level(i), b.storage().level(i)) << i;
      ASSERT_EQ(a.storage().slot(i), b.storage().slot(i)) << i;
    }
    EXPECT_EQ(a.rng_state(), b.rng_state());
  };
  for (size_t s = 0; s < 2; ++s) {
    same_nodes(batch.frozen_segments()[s]->index(), single.frozen_segments()[s]->index());
    EXPECT_EQ(batch.frozen_segments()[s]->id(), single.frozen_segments()[s]->id());
  }
  same_nodes(batch.mutable_segment().index(), single.mutable_segment().index());
  EXPECT_EQ(batch.mutable_segment().slots(), single.mutable_segment().slots());
  EXPECT_EQ(batch.mutable_segment().capacity(), 1500u);

  for (const auto& q : random_vectors(20, 10)) {
    auto a = batch.search(q, 10, 1500);
    auto b = single.search(q, 10, 1500);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), 10u);
    for (size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ((*a)[i].slot, (*b)[i].slot);
      EXPECT_EQ((*a)[i].distance, (*b)[i].distance);
    }
  }

  // A failing run leaves what came before it.
  SegmentManager failing = manager(config);
  std::vector<std::vector<float>> bad(v.begin(), v.begin() + 600);
  bad[599].resize(kDims + 1);
  EXPECT_FALSE(failing.insert_batch_with_slots(std::move(bad), std::span(slots).first(600)));
  EXPECT_EQ(failing.len(), 0u);
}

TEST(SegmentManagerTest, SearchMergesSegmentsByDistanceWithMutableFirstTies) {
  SegmentManager m = manager(small_config());
  const std::vector<float> same(kDims, 0.25f);
  // Two frozen segments and the mutable one hold the same vector.
  for (uint32_t seg = 0; seg < 2; ++seg) {
    auto others = random_vectors(20, 10 + seg);
    others.push_back(same);
    auto slots = testing::slot_range(1000 * (seg + 1), others.size());
    ASSERT_TRUE(m.add_frozen_from_index(testing::graph_of(others, m.config()), slots).has_value());
  }
  ASSERT_TRUE(m.insert_with_slot(random_vectors(1, 99)[0], 5).has_value());
  ASSERT_TRUE(m.insert_with_slot(same, 6).has_value());

  auto hits = m.search(same, 3, 50);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(slots_of(*hits), (std::vector<uint32_t>{6, 1020, 2020}));
  EXPECT_EQ((*hits)[0].id, 1u);  // local id in the mutable segment

  // k above the total: every node, ascending, nothing more.
  auto all = m.search(same, 1000, 1000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), m.len());
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const auto& a, const auto& b) {
    return a.distance < b.distance;
  }));
  const std::vector<uint32_t> all_slots = slots_of(*all);
  std::set<uint32_t> unique(all_slots.begin(), all_slots.end());
  EXPECT_EQ(unique.size(), all->size());
}

TEST(SegmentManagerTest, PoolAndSequentialFanOutGiveIdenticalLists) {
  for (size_t segments : {3u, 4u, 8u}) {
    SegmentManager m = manager(small_config());
    for (size_t s = 0; s < segments; ++s) add_frozen(m, 30, static_cast<uint32_t>(100 * s), 20 + s);
    for (const auto& q : random_vectors(10, 77)) {
      auto pooled = m.search(q, 10, 40);
      SegmentManager::set_sequential_fanout_for_benchmark(true);
      auto sequential = m.search(q, 10, 40);
      SegmentManager::set_sequential_fanout_for_benchmark(false);
      ASSERT_TRUE(pooled.has_value() && sequential.has_value());
      EXPECT_EQ(*pooled, *sequential) << segments << " segments";
      EXPECT_EQ(pooled->size(), 10u);
    }
  }
}

TEST(SegmentManagerTest, FrozenErrorsAreDroppedAndMutableErrorsFail) {
  // A frozen segment of another width fails every query of the config's width.
  SegmentManager m = manager(small_config());
  const auto narrow = random_vectors(5, 3, 4);
  ASSERT_TRUE(m.add_frozen_from_index(testing::graph_of(narrow, testing::small_config(4)),
                                      testing::slot_range(0, 5))
                  .has_value());
  add_frozen(m, 5, 100, 4);
  auto ok = m.search(random_vectors(1, 5)[0], 3, 10);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 3u);
  for (const auto& h : *ok) EXPECT_GE(h.slot, 100u);

  // The same query error in the mutable segment fails the whole search, even
  // when only frozen segments hold vectors.
  auto bad = m.search(narrow[0], 3, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<HNSWError::DimensionMismatch>());
  auto bad_k = m.search(random_vectors(1, 5)[0], 0, 10);
  EXPECT_FALSE(bad_k.has_value());

  SegmentManager empty = manager(small_config());
  auto none = empty.search(random_vectors(1, 6)[0], 5, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(SegmentManagerTest, FilteredSearchKeepsTheSameRulesOverEveryFanOut) {
  for (size_t segments : {1u, 3u, 5u}) {
    SegmentManager m = manager(small_config());
    for (size_t s = 0; s < segments; ++s) add_frozen(m, 40, static_cast<uint32_t>(100 * s), 30 + s);
    const auto extra = random_vectors(10, 40);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(m.insert_with_slot(extra[i], 5000 + i).has_value());
    const auto even = [](uint32_t slot) { return slot % 2 == 0; };
    for (const auto& q : random_vectors(5, 41)) {
      auto hits = m.search_with_filter(q, 15, 50, even);
      ASSERT_TRUE(hits.has_value());
      std::set<uint32_t> seen;
      for (const auto& h : *hits) {
        EXPECT_TRUE(even(h.slot));
        EXPECT_TRUE(seen.insert(h.slot).second) << "slot " << h.slot << " twice";
        if (h.slot >= 5000) {
          EXPECT_EQ(h.id, h.slot - 5000);  // local id
        }
      }
      EXPECT_EQ(hits->size(), 15u);
      SegmentManager::set_sequential_fanout_for_benchmark(true);
      auto sequential = m.search_with_filter(q, 15, 50, even);
      SegmentManager::set_sequential_fanout_for_benchmark(false);
      EXPECT_EQ(*hits, *sequential);
    }
    auto nothing = m.search_with_filter(extra[0], 5, 10, [](uint32_t) { return false; });
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->empty());
    EXPECT_FALSE(m.search_with_filter(std::vector<float>(3), 5, 10, even).has_value());
  }
}

// A predicate over a set of slots that names them, as the store's bitmap filters do.
struct NamedSlots {
  const util::Bitmap* slots;
  bool operator()(uint32_t slot) const { return slots->contains(slot); }
  const util::Bitmap* accepted_slots() const { return slots; }
};

TEST(SegmentManagerTest, SegmentsCountThePassingNodesOfAPredicateThatNamesItsSlots) {
  // Slots i % 10 == 0 of a frozen segment (slots 0 ..) and of the mutable one (slots 5000 ..),
  // 2,000 nodes each: a sample at the stride 20 reads them all as passing and takes the
  // post-filter road. Counted, 10 % pass and each segment walks its graph. With none passing in
  // a segment, that segment answers at once.
  SegmentManager m = manager(small_config());
  add_frozen(m, 2000, 0, 61);
  ASSERT_TRUE(m.insert_batch_with_slots(random_vectors(2000, 62), testing::slot_range(5000, 2000))
                  .has_value());
  ASSERT_EQ(m.frozen_count(), 1u);
  util::Bitmap tenth;
  for (uint32_t i = 0; i < 2000; i += 10) {
    tenth.add(i);
    tenth.add(5000 + i);
  }
  const NamedSlots named{&tenth};
  const auto unnamed = [&](uint32_t slot) { return tenth.contains(slot); };
  const auto q = random_vectors(1, 63)[0];

  filter_path_counters() = {};
  auto sampled = m.search_with_filter(q, 10, 20, unnamed);
  ASSERT_TRUE(sampled.has_value());
  EXPECT_EQ(filter_path_counters().post_filter, 2u);
  EXPECT_EQ(filter_path_counters().counted, 0u);

  filter_path_counters() = {};
  auto counted = m.search_with_filter(q, 10, 20, named);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(filter_path_counters().counted, 2u);
  EXPECT_EQ(filter_path_counters().graph, 2u);
  EXPECT_EQ(filter_path_counters().post_filter, 0u);
  ASSERT_EQ(counted->size(), 10u);
  for (const auto& h : *counted) EXPECT_TRUE(tenth.contains(h.slot)) << h.slot;

  // Only the mutable segment's slots pass: the frozen one searches nothing.
  const util::Bitmap mutable_only = util::Bitmap::from_range(5000, 5100);
  filter_path_counters() = {};
  auto one_side = m.search_with_filter(q, 10, 20, NamedSlots{&mutable_only});
  ASSERT_TRUE(one_side.has_value());
  EXPECT_EQ(filter_path_counters().counted, 2u);
  EXPECT_EQ(filter_path_counters().graph + filter_path_counters().post_filter, 1u);
  ASSERT_EQ(one_side->size(), 10u);
  for (const auto& h : *one_side) EXPECT_TRUE(mutable_only.contains(h.slot)) << h.slot;
}

TEST(SegmentManagerTest, TotalMemoryCountsEveryStorage) {
  SegmentManager m = manager(small_config());
  add_frozen(m, 10, 0, 1);
  uint64_t expected = m.mutable_segment().index().storage().memory_usage();
  for (const auto& s : m.frozen_segments()) expected += s->index().storage().memory_usage();
  EXPECT_EQ(m.total_memory(), expected);
  EXPECT_GT(m.total_memory(), 0u);
}

// ---- merges ----

TEST(MergePolicyTest, SmallSegmentsMergeFirstAndTheLargestOnlyForAFairShare) {
  struct Case {
    std::vector<uint64_t> sizes;
    std::vector<size_t> merged;  // positions
    MergePolicy policy = {};
  };
  MergePolicy disabled;
  disabled.enabled = false;
  MergePolicy three;
  three.min_segments = 3;
  const std::vector<uint64_t> tiers = {100000, 20000, 4000, 800, 160, 32, 6, 1};
  const Case cases[] = {
      {{}, {}},
      {{5000}, {}},
      {{600, 500}, {0, 1}},
      {{600, 500}, {}, disabled},
      {{600, 500}, {}, three},
      // A small segment no longer makes the large one rewritten; a third of it does.
      {{300, 50}, {}},
      {{300, 100}, {0, 1}},
      {{300, 0}, {}},
      {{40, 10}, {0, 1}},
      {{40, 9}, {}},
      {{1000000, 10, 10}, {1, 2}},
      {{1000000, 818, 181, 1}, {}},
      {{10, 50, 10}, {0, 1, 2}},
      {{1000000, 200000, 50000}, {0, 1, 2}},
      {{1000000, 249999}, {}},
      {{1000000, 250000}, {0, 1}},
      {std::vector<uint64_t>(8, 10), {0, 1, 2, 3, 4, 5, 6, 7}},
      // Eight tiers none of which is a fair share of the next: the cap merges the two smallest.
      {tiers, {6, 7}},
      {{100000, 20000, 4000, 800, 160, 40, 1, 6, 2}, {6, 7, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.select_merge(c.sizes), c.merged) << ::testing::PrintToString(c.sizes);
    EXPECT_EQ(c.policy.should_merge(c.sizes), !c.merged.empty());
  }
}

// What a store does on every one-record flush: wait for the running merge, then freeze the
// one new vector (which may start the next merge). Over many such flushes the list stays within
// the policy's ceiling and each vector is rewritten a logarithmic number of times; the largest
// segment only when the small ones together are a fair share of it.
TEST(MergePolicyTest, StreamOfOneRecordFlushesRewritesLogarithmically) {
  SegmentManager m = manager(small_config(), MergePolicy{});
  constexpr uint32_t kLarge = 2000;
  constexpr uint32_t kFlushes = 3000;
  add_frozen(m, kLarge, 0, 1);
  const auto vectors = random_vectors(kFlushes, 2);
  uint64_t rewritten = 0;
  uint64_t largest_rewrites = 0;
  for (uint32_t i = 0; i < kFlushes; ++i) {
    m.drain_pending_merge();
    ASSERT_TRUE(m.insert_with_slot(vectors[i], kLarge + i).has_value());
    ASSERT_TRUE(m.freeze_mutable().has_value());
    ASSERT_LE(m.frozen_count(), m.merge_policy().max_segments);
    if (!m.has_pending_merge()) continue;
    uint64_t largest = 0;
    for (const auto& s : m.frozen_segments()) largest = std::max<uint64_t>(largest, s->len());
    bool takes_largest = false;
    for (uint64_t id : m.pending_merge_sources()) {
      for (const auto& s : m.frozen_segments()) {
        if (s->id() != id) continue;
        rewritten += s->len();
        takes_largest = takes_largest || s->len() == largest;
      }
    }
    largest_rewrites += takes_largest ? 1 : 0;
  }
  m.drain_pending_merge();
  EXPECT_EQ(m.len(), kLarge + kFlushes);
  // 2,000 nodes grow to 5,000: each rewrite of the largest makes it at least 1.25 times larger.
  EXPECT_GE(largest_rewrites, 1u);
  EXPECT_LE(largest_rewrites, 5u);
  // Every vector at most a few dozen times, far from once per flush.
  EXPECT_LE(rewritten, 20u * (kLarge + kFlushes)) << rewritten;
  auto hit = m.search(vectors[1234], 1, 50);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)[0].slot, kLarge + 1234);
}

TEST(BackgroundMergeTest, MergedSmallSegmentsTakeTheFirstSourcesPlace) {
  SegmentManager m = manager(small_config(), MergePolicy{});
  add_frozen(m, 400, 0, 1);
  add_frozen(m, 10, 1000, 2);
  EXPECT_FALSE(m.has_pending_merge());
  const SharedFrozenSegment large = m.frozen_segments()[0];
  add_frozen(m, 10, 2000, 3);
  ASSERT_TRUE(m.has_pending_merge());
  EXPECT_EQ(m.pending_merge_sources(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(m.pending_merge_count(), 2u);
  add_frozen(m, 300, 3000, 4);  // arrives while the merge runs
  m.drain_pending_merge();
  ASSERT_EQ(m.frozen_count(), 3u);
  EXPECT_EQ(m.frozen_segments()[0], large);  // untouched, not rewritten
  EXPECT_EQ(m.frozen_segments()[1]->id(), 3u);
  EXPECT_EQ(m.frozen_segments()[1]->len(), 20u);
  EXPECT_EQ(m.frozen_segments()[2]->id(), 4u);
  for (uint32_t slot : {5u, 1003u, 2007u, 3100u}) {
    const uint64_t seed = slot < 1000 ? 1 : slot < 2000 ? 2 : slot < 3000 ? 3 : 4;
    auto hit = m.search(random_vectors(400, seed)[slot % 1000], 1, 50);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ((*hit)[0].slot, slot);
  }
}

TEST(BackgroundMergeTest, EmptyFreezeConsumesNoIdButAppliesAFinishedMerge) {
  SegmentManager m = manager(small_config(), MergePolicy{});
  add_frozen(m, 40, 0, 1);
  add_frozen(m, 10, 100, 2);  // a quarter of the other: a merge starts, taking id 2
  ASSERT_TRUE(m.has_pending_merge());
  EXPECT_EQ(m.next_segment_id(), 3u);
  wait_finished(m);
  ASSERT_TRUE(m.freeze_mutable().has_value());
  EXPECT_EQ(m.next_segment_id(), 3u);
  EXPECT_FALSE(m.has_pending_merge());
  ASSERT_EQ(m.frozen_count(), 1u);
  EXPECT_EQ(m.frozen_segments()[0]->id(), 2u);
  EXPECT_EQ(m.len(), 50u);
  auto hits = m.search(random_vectors(5, 2)[3], 1, 20);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ((*hits)[0].slot, 103u);
}

TEST(BackgroundMergeTest, SegmentFrozenDuringAMergeStaysAfterTheMergedOne) {
  MergeGate gate;
  SegmentManager m = manager(small_config().with_capacity(1000), MergePolicy{});
  add_frozen(m, 40, 0, 1);
  add_frozen(m, 10, 100, 2);
  gate.wait_entered();
  for (const auto& v : random_vectors(3, 3)) ASSERT_TRUE(m.insert_with_slot(v, 900).has_value());
  ASSERT_TRUE(m.freeze_mutable().has_value());  // id 3, appended behind the sources
  gate.open();
  m.drain_pending_merge();
  ASSERT_EQ(m.frozen_count(), 2u);
  EXPECT_EQ(m.frozen_segments()[0]->id(), 2u);
  EXPECT_EQ(m.frozen_segments()[0]->len(), 50u);
  EXPECT_EQ(m.frozen_segments()[1]->id(), 3u);
  EXPECT_EQ(m.merge_counters().applied, 1u);
}

TEST(BackgroundMergeTest, FailedBuildKeepsSourcesAndRefusedThreadLeavesNothingPending) {
  {
    MergeTestHooks hooks;
    hooks.fail_build = [] { return std::optional<HNSWError>(HNSWError::internal("injected")); };
    set_merge_test_hooks(hooks);
    SegmentManager m = manager(small_config(), MergePolicy{});
    add_frozen(m, 40, 0, 1);
    add_frozen(m, 10, 100, 2);
    m.drain_pending_merge();
    clear_merge_test_hooks();
    ASSERT_EQ(m.frozen_count(), 2u);
    EXPECT_EQ(m.frozen_segments()[0]->id(), 0u);
    EXPECT_EQ(m.frozen_segments()[1]->id(), 1u);
    EXPECT_EQ(m.merge_counters().dropped, 1u);
  }
  {
    MergeTestHooks hooks;
    hooks.refuse_thread_start = true;
    set_merge_test_hooks(hooks);
    SegmentManager m = manager(small_config(), MergePolicy{});
    add_frozen(m, 40, 0, 1);
    const auto v = random_vectors(10, 2);
    auto added =
        m.add_frozen_from_index(testing::graph_of(v, m.config()), testing::slot_range(100, 10));
    clear_merge_test_hooks();
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().is<HNSWError::Internal>());
    EXPECT_FALSE(m.has_pending_merge());
    EXPECT_EQ(m.frozen_count(), 2u);       // the segment itself was added
    EXPECT_EQ(m.next_segment_id(), 3u);    // the merge's id is not reused
  }
}

TEST(BackgroundMergeTest, DisabledPolicyNeverMergesInTheBackgroundButMergeAllDoes) {
  SegmentManager m = manager(small_config(), no_merges());
  add_frozen(m, 600, 0, 1);
  add_frozen(m, 500, 1000, 2);
  EXPECT_FALSE(m.has_pending_merge());
  auto stats = m.merge_all_frozen();
  ASSERT_TRUE(stats.has_value());
  ASSERT_TRUE(stats->has_value());
  EXPECT_EQ((*stats)->vectors_merged, 1100u);
  ASSERT_EQ(m.frozen_count(), 1u);
  EXPECT_EQ(m.frozen_segments()[0]->id(), 2u);
  EXPECT_EQ(m.next_segment_id(), 3u);
  auto hit = m.search(random_vectors(500, 2)[42], 1, 50);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)[0].slot, 1042u);

  // One segment: nothing to merge.
  auto again = m.merge_all_frozen();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(BackgroundMergeTest, QuantizedSegmentsMergeFromDequantizedVectorsAndStayQuantized) {
  const SegmentConfig config = small_config().with_quantization(true);
  SegmentManager m = manager(config, no_merges());
  const auto a = random_vectors(300, 5);
  const auto b = random_vectors(50, 6);
  for (uint32_t i = 0; i < a.size(); ++i) ASSERT_TRUE(m.insert_with_slot(a[i], i).has_value());
  ASSERT_TRUE(m.freeze_mutable().has_value());
  for (uint32_t i = 0; i < b.size(); ++i) ASSERT_TRUE(m.insert_with_slot(b[i], 1000 + i).has_value());
  ASSERT_TRUE(m.freeze_mutable().has_value());  // 50 buffered vectors: trained at the freeze
  EXPECT_TRUE(m.frozen_segments()[1]->index().storage().sq8_trained());

  auto stats = m.merge_all_frozen();
  ASSERT_TRUE(stats.has_value() && stats->has_value());
  ASSERT_EQ(m.frozen_count(), 1u);
  const NodeStorage& merged = m.frozen_segments()[0]->index().storage();
  EXPECT_TRUE(merged.sq8());
  EXPECT_TRUE(merged.sq8_trained());
  EXPECT_EQ(merged.len(), 350u);
  auto hit = m.search(b[7], 1, 50);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)[0].slot, 1007u);
}

// A child forked while a merge runs has no merge thread, only the registry's copy of its entry:
// leaving by exit() must neither join nor detach it, and the child's own merges still run.
TEST(BackgroundMergeTest, AChildForkedDuringAMergeLeavesByExitCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    MergeGate gate;
    SegmentManager m = manager(small_config(), MergePolicy{});
    add_frozen(m, 40, 0, 1);
    add_frozen(m, 10, 100, 2);
    gate.wait_entered();  // the merge thread is inside its build now
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(60);
      clear_merge_test_hooks();
      SegmentManager own = manager(small_config(), MergePolicy{});
      add_frozen(own, 40, 0, 1);
      add_frozen(own, 10, 100, 2);
      own.drain_pending_merge();
      std::exit(own.merge_counters().applied == 1 && own.frozen_count() == 1 ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status)) << "the child crashed or hung at exit";
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);
    gate.open();
    m.drain_pending_merge();
    EXPECT_EQ(m.merge_counters().applied, 1u);
  }
}

TEST(BackgroundMergeTest, ManagerWithoutDirectoryTouchesNoFile) {
  auto fs = std::make_shared<util::FaultFileSystem>();
  SegmentManager m = manager(small_config(), MergePolicy{});
  m.set_file_system(fs);
  add_frozen(m, 40, 0, 1);
  add_frozen(m, 10, 100, 2);
  m.drain_pending_merge();
  EXPECT_EQ(m.merge_counters().applied, 1u);
  for (util::FsOp op : {util::FsOp::kOpen, util::FsOp::kRename, util::FsOp::kUnlink,
                        util::FsOp::kMkdir, util::FsOp::kStat}) {
    EXPECT_EQ(fs->call_count(op), 0u) << util::fs_op_name(op);
  }
}

}  // namespace
}  // namespace vorbix::hnsw
