// The merged graph of a segment merge: the largest source copied and extended, the rule that
// picks extension or rebuild, SQ8 sources (always rebuilt), the saved file, and the backlog of a
// stream of small segments.
#include "src/vector/hnsw/merged_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/segment_testing.h"

namespace vorbix::hnsw {
namespace {

using testing::graph_of;
using testing::random_vectors;
using testing::slot_range;
using testing::small_config;

// A frozen segment of `vectors` whose node i has record slot first + i.
SharedFrozenSegment frozen_of(const std::vector<std::vector<float>>& vectors, uint32_t first,
                              const SegmentConfig& config, uint64_t id) {
  auto index = HNSWIndex::build_parallel(config.dimensions, config.params, config.distance_fn,
                                         config.quantization, vectors);
  EXPECT_TRUE(index.has_value());
  return std::make_shared<const FrozenSegment>(
      FrozenSegment::from_index(std::move(*index), slot_range(first, vectors.size()), id));
}

std::multiset<uint32_t> node_slots_of(const HNSWIndex& index) {
  std::multiset<uint32_t> out;
  for (uint64_t i = 0; i < index.len(); ++i) out.insert(index.storage().slot(uint32_t(i)));
  return out;
}

TEST(MergedGraphTest, GeneratorJumpMatchesStepping) {
  for (uint64_t steps : {0u, 1u, 2u, 7u, 1000u}) {
    uint64_t state = 42;
    for (uint64_t i = 0; i < steps; ++i) state = next_rng_state(state);
    EXPECT_EQ(rng_state_after(42, steps), state) << steps;
  }
}

TEST(MergedGraphTest, RoadByHowManyNodesJoinTheLargestGraph) {
  struct Case {
    uint64_t largest, inserted, threads;
    MergeRoad road;
  } cases[] = {
      {100000, 1, 8, MergeRoad::kExtendOneByOne},    {100000, 142, 8, MergeRoad::kExtendOneByOne},
      {100000, 143, 8, MergeRoad::kExtendOnThePool}, {100000, 1000, 8, MergeRoad::kExtendOnThePool},
      {20000, 28, 8, MergeRoad::kExtendOneByOne},    {20000, 29, 8, MergeRoad::kExtendOnThePool},
      {50000, 50000, 8, MergeRoad::kExtendOnThePool}, {600, 500, 1, MergeRoad::kExtendOneByOne},
      {0, 10, 8, MergeRoad::kRebuild},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_road(c.largest, c.inserted, c.threads), c.road)
        << c.largest << " + " << c.inserted << " on " << c.threads;
  }
}

// Every metric and both storages: the copy keeps the largest graph's nodes as they were, the
// others' nodes follow with their record slots, and each record finds itself.
TEST(MergedGraphTest, ExtensionKeepsTheLargestGraphAndFindsEveryRecord) {
  struct Case {
    const char* name;
    Metric metric;
    bool sq8;
  } cases[] = {{"l2", Metric::L2, false},
               {"cosine", Metric::Cosine, false},
               {"ip", Metric::InnerProduct, false},
               {"sq8", Metric::L2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SegmentConfig config =
        small_config(16).with_distance(c.metric).with_quantization(c.sq8);
    // Unit vectors: under inner product too, a record is then its own nearest.
    const auto unit = [](std::vector<std::vector<float>> vs) {
      for (auto& v : vs) {
        float n = 0;
        for (float x : v) n += x * x;
        for (float& x : v) x /= std::sqrt(n);
      }
      return vs;
    };
    const auto big = unit(random_vectors(1200, 1, 16));
    const auto small_a = unit(random_vectors(40, 2, 16));
    const auto small_b = unit(random_vectors(25, 3, 16));
    std::vector<SharedFrozenSegment> segments{frozen_of(small_a, 5000, config, 1),
                                              frozen_of(big, 0, config, 2),
                                              frozen_of(small_b, 7000, config, 3)};
    for (MergeRoad road : {MergeRoad::kExtendOneByOne, MergeRoad::kExtendOnThePool}) {
    SCOPED_TRACE(road == MergeRoad::kExtendOneByOne ? "one by one" : "on the pool");
    auto extended = extend_largest_segment(config, segments, road);
    ASSERT_TRUE(extended.has_value());
    if (c.sq8) {
      // The largest segment's quantizer would give the small ones other codes: not extended,
      // and the merge rebuilds.
      EXPECT_FALSE(extended->has_value());
      auto merged = build_merged_graph(config, segments);
      ASSERT_TRUE(merged.has_value());
      EXPECT_EQ(merged->road, MergeRoad::kRebuild);
      EXPECT_EQ(merged->index.len(), 1265u);
      auto hits = merged->index.search(small_b[4], 1, 64);
      ASSERT_TRUE(hits.has_value());
      EXPECT_EQ((*hits)[0].id, 7004u);
      continue;
    }
    ASSERT_TRUE(extended->has_value());
    const HNSWIndex& index = **extended;
    ASSERT_EQ(index.len(), 1265u);
    std::multiset<uint32_t> want = node_slots_of(segments[0]->index());
    for (size_t i = 1; i < 3; ++i) {
      for (uint32_t s : node_slots_of(segments[i]->index())) want.insert(s);
    }
    EXPECT_EQ(node_slots_of(index), want);

    const HNSWIndex& source = segments[1]->index();
    EXPECT_EQ(index.entry_point().has_value(), true);
    for (uint32_t n = 0; n < 1200; n += 97) {
      EXPECT_EQ(index.storage().slot(n), source.storage().slot(n));
      EXPECT_EQ(index.storage().level(n), source.storage().level(n));
      EXPECT_EQ(index.storage().get_dequantized(n), source.storage().get_dequantized(n));
    }
    // Self-hits, nodes of each source.
    const auto find = [&](const std::vector<float>& v, uint32_t slot) {
      auto hits = index.search(v, 1, 64);
      ASSERT_TRUE(hits.has_value());
      ASSERT_FALSE(hits->empty());
      EXPECT_EQ((*hits)[0].id, slot);
    };
    for (uint32_t i = 0; i < 40; i += 3) find(small_a[i], 5000 + i);
    for (uint32_t i = 0; i < 25; i += 3) find(small_b[i], 7000 + i);
    for (uint32_t i = 0; i < 1200; i += 111) find(big[i], i);
    }
  }
}

// Even sources that share the largest one's quantizer are rebuilt: a merged SQ8 graph gets a
// quantizer trained across all its vectors (here the sources' codes, given no exact vectors).
TEST(MergedGraphTest, Sq8SourcesAreRebuiltWithAQuantizerTrainedAcrossThemAll) {
  const SegmentConfig config = small_config(16).with_quantization(true);
  const auto big = random_vectors(1000, 4, 16);
  SharedFrozenSegment large = frozen_of(big, 0, config, 1);
  // A second segment whose records were quantized by the large one's quantizer: a copy of the
  // large graph's nodes, under other slots.
  HNSWIndex copy = large->index().owned_copy(0);
  std::vector<uint32_t> slots(copy.len());
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = 2000 + i;
  copy.remap_slots(slots);
  auto twin = std::make_shared<const FrozenSegment>(std::move(copy), 2);
  const std::vector<SharedFrozenSegment> sources{large, twin};
  auto extended = extend_largest_segment(config, sources);
  ASSERT_TRUE(extended.has_value());
  EXPECT_FALSE(extended->has_value());
  auto merged = build_merged_graph(config, sources);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->road, MergeRoad::kRebuild);
  ASSERT_EQ(merged->index.len(), 2000u);
  auto nodes = SegmentManager::collect_from_segments(sources);
  ASSERT_TRUE(nodes.has_value());
  const std::vector<std::span<const float>> all(nodes->first.begin(), nodes->first.end());
  EXPECT_EQ(*merged->index.storage().sq8_params(), *compression::ScalarParams::train_across(all));
  for (uint32_t i = 0; i < 1000; i += 50) {
    EXPECT_EQ(merged->index.storage().slot(1000 + i), 2000 + i);
  }
}

TEST(MergedGraphTest, MergedSegmentReadBackGivesTheSameHits) {
  const SegmentConfig config = small_config(16);
  const auto big = random_vectors(900, 5, 16);
  const auto small = random_vectors(30, 6, 16);
  std::vector<SharedFrozenSegment> segments{frozen_of(big, 0, config, 1),
                                            frozen_of(small, 900, config, 2)};
  auto merged = extend_largest_segment(config, segments);
  ASSERT_TRUE(merged.has_value() && merged->has_value());
  FrozenSegment segment(std::move(**merged), 3);
  util::TempDir dir;
  const std::string file = dir.file("segment_3.bin");
  ASSERT_TRUE(segment.save(file, util::default_file_system()).has_value());
  auto loaded = FrozenSegment::load_mmap(file, util::default_file_system());
  ASSERT_TRUE(loaded.has_value());
  const auto queries = random_vectors(20, 7, 16);
  for (const auto& q : queries) EXPECT_EQ(loaded->search(q, 10, 40), segment.search(q, 10, 40));
  // A read-back graph extends as the one in memory does.
  auto shared_loaded = std::make_shared<const FrozenSegment>(std::move(*loaded));
  const auto more = random_vectors(10, 8, 16);
  std::vector<SharedFrozenSegment> again{shared_loaded, frozen_of(more, 2000, config, 4)};
  std::vector<SharedFrozenSegment> in_memory{
      std::make_shared<const FrozenSegment>(segment.index().owned_copy(0), 3),
      frozen_of(more, 2000, config, 4)};
  auto from_file = extend_largest_segment(config, again);
  auto from_memory = extend_largest_segment(config, in_memory);
  ASSERT_TRUE(from_file.has_value() && from_file->has_value());
  ASSERT_TRUE(from_memory.has_value() && from_memory->has_value());
  for (const auto& q : queries) {
    EXPECT_EQ((*from_file)->search(q, 10, 40).value(), (*from_memory)->search(q, 10, 40).value());
  }
}

// A graph grown by many small merges is about as good as one built at once.
TEST(MergedGraphTest, GraphGrownByManySmallMergesKeepsItsRecall) {
  const SegmentConfig config = small_config(16);
  const auto vectors = random_vectors(2000, 9, 16);
  const auto queries = random_vectors(100, 10, 16);
  const auto exact = [&](const std::vector<float>& q) {
    std::vector<std::pair<float, uint32_t>> d;
    for (uint32_t i = 0; i < vectors.size(); ++i) {
      float s = 0;
      for (size_t j = 0; j < q.size(); ++j) s += (q[j] - vectors[i][j]) * (q[j] - vectors[i][j]);
      d.emplace_back(s, i);
    }
    std::partial_sort(d.begin(), d.begin() + 10, d.end());
    std::set<uint32_t> out;
    for (int i = 0; i < 10; ++i) out.insert(d[i].second);
    return out;
  };
  const auto recall_of = [&](const auto& search) {
    size_t found = 0;
    for (const auto& q : queries) {
      const std::set<uint32_t> want = exact(q);
      for (uint32_t slot : search(q)) found += want.count(slot);
    }
    return double(found) / (10.0 * queries.size());
  };

  const auto search_in = [](const SharedFrozenSegment& s) {
    return [s](const std::vector<float>& q) {
      std::vector<uint32_t> out;
      for (const auto& h : s->search(q, 10, 32)) out.push_back(h.slot);
      return out;
    };
  };
  const double once_recall = recall_of(search_in(frozen_of(vectors, 0, config, 0)));
  for (MergeRoad road : {MergeRoad::kExtendOneByOne, MergeRoad::kExtendOnThePool}) {
    std::vector<std::vector<float>> first(vectors.begin(), vectors.begin() + 500);
    SharedFrozenSegment grown = frozen_of(first, 0, config, 0);
    for (uint32_t start = 500; start < 2000; start += 100) {
      std::vector<std::vector<float>> part(vectors.begin() + start,
                                           vectors.begin() + start + 100);
      auto merged = extend_largest_segment(
          config, std::vector<SharedFrozenSegment>{grown, frozen_of(part, start, config, start)},
          road);
      ASSERT_TRUE(merged.has_value() && merged->has_value());
      grown = std::make_shared<const FrozenSegment>(std::move(**merged), start);
    }
    const double grown_recall = recall_of(search_in(grown));
    EXPECT_GE(grown_recall, 0.9);
    EXPECT_GE(grown_recall, once_recall - 0.03) << "built at once: " << once_recall;
  }
}

// Segments that arrive faster than a merge finishes wait for it once the policy's ceiling is
// reached, so the list stays bounded and ends at most at the ceiling once drained.
TEST(MergedGraphTest, StreamOfSmallSegmentsStaysBounded) {
  auto made = SegmentManager::with_merge_policy(small_config(), MergePolicy{});
  ASSERT_TRUE(made.has_value());
  SegmentManager& m = *made;
  testing::add_frozen(m, 1500, 0, 11);
  {
    testing::MergeGate gate;  // the first merge is held while the small segments arrive
    testing::add_frozen(m, 10, 1500, 12);
    EXPECT_FALSE(m.has_pending_merge());  // ten nodes do not make the large graph's rewrite
    testing::add_frozen(m, 10, 1510, 13);
    ASSERT_TRUE(m.has_pending_merge());
    EXPECT_EQ(m.pending_merge_sources(), (std::vector<uint64_t>{1, 2}));
    gate.wait_entered();
    for (uint32_t b = 2; b < 7; ++b) testing::add_frozen(m, 10, 1500 + 10 * b, 12 + b);
    EXPECT_EQ(m.frozen_count(), 8u);
    gate.open();
    for (uint32_t b = 7; b < 100; ++b) {
      testing::add_frozen(m, 10, 1500 + 10 * b, 12 + b);
      ASSERT_LE(m.frozen_count(), m.merge_policy().max_segments + 1);
    }
  }
  m.drain_pending_merge();
  EXPECT_LE(m.frozen_count(), m.merge_policy().max_segments);
  EXPECT_EQ(m.len(), 2500u);
  const auto v = random_vectors(10, 12 + 99);
  auto hits = m.search(v[3], 1, 64);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ((*hits)[0].slot, 1500u + 990 + 3);
}

}  // namespace
}  // namespace vorbix::hnsw
