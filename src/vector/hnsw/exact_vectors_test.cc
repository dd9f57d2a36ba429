// What a quantized segment manager does with its records' exact vectors: a search over
// differently quantized segments ranks their hits by them, merges (background and synchronous)
// build and train from them, optimize's retraining rebuilds a segment grown by single inserts
// from them, and a small merged segment is trained.
#include "src/vector/hnsw/exact_vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>

#include "src/distance/ops.h"
#include "src/util/temp_dir.h"
#include "src/util/test_seed.h"
#include "src/vector/hnsw/segment_testing.h"

namespace vorbix::hnsw {
namespace {

using testing::no_merges;
using testing::slot_range;
using testing::small_config;

constexpr uint64_t kD = 16;

// The record table of a test: slot -> the vector its record was given.
class VectorTable final : public ExactVectors {
 public:
  std::span<const float> exact_vector(uint32_t slot) const override {
    auto it = rows_.find(slot);
    return it == rows_.end() ? std::span<const float>() : std::span<const float>(it->second);
  }
  void add(std::span<const uint32_t> slots, const std::vector<std::vector<float>>& vectors) {
    for (size_t i = 0; i < slots.size(); ++i) rows_[slots[i]] = vectors[i];
  }

 private:
  std::map<uint32_t, std::vector<float>> rows_;
};

std::vector<std::vector<float>> gauss(std::mt19937_64& rng, size_t n, float shift) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(kD));
  for (auto& v : out) {
    for (float& x : v) x = dist(rng) + shift;
  }
  return out;
}

SegmentConfig sq8_config() { return small_config(kD).with_quantization(true); }

SegmentManager sq8_manager(const MergePolicy& policy = no_merges()) {
  auto m = SegmentManager::with_merge_policy(sq8_config(), policy);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// A frozen segment built from the vectors at once (its quantizer trained on them alone).
void add_built(SegmentManager& m, VectorTable& table, const std::vector<std::vector<float>>& vs,
               uint32_t first_slot) {
  const SegmentConfig c = m.config();
  auto index = HNSWIndex::build_parallel(c.dimensions, c.params, c.distance_fn, true, vs);
  ASSERT_TRUE(index.has_value());
  const std::vector<uint32_t> slots = slot_range(first_slot, vs.size());
  table.add(slots, vs);
  ASSERT_TRUE(m.add_frozen_from_index(std::move(*index), slots).has_value());
}

// Single inserts of `vectors` into the mutable segment, then a freeze: the quantizer of its
// first 256 vectors.
void add_inserted(SegmentManager& m, VectorTable& table, const std::vector<std::vector<float>>& vs,
                  uint32_t first_slot) {
  const std::vector<uint32_t> slots = slot_range(first_slot, vs.size());
  for (size_t i = 0; i < vs.size(); ++i) ASSERT_TRUE(m.insert_with_slot(vs[i], slots[i]));
  table.add(slots, vs);
  ASSERT_TRUE(m.freeze_mutable().has_value());
}

// The mean gap between the nodes' exact vectors and their codes: under half a code step for a
// quantizer trained on them (beside the few percent of values it clips), far more for one whose
// range they leave.
double mean_code_error(const HNSWIndex& index, const VectorTable& table) {
  double sum = 0.0;
  for (uint32_t n = 0; n < index.len(); ++n) {
    const std::vector<float> codes = *index.storage().get_dequantized(n);
    const std::span<const float> exact = table.exact_vector(index.storage().slot(n));
    for (size_t i = 0; i < kD; ++i) sum += std::fabs(codes[i] - exact[i]);
  }
  return sum / static_cast<double>(index.len() * kD);
}

// What a merge of the index's nodes trains: the quantizer across their exact vectors.
compression::ScalarParams trained_across(const HNSWIndex& index, const VectorTable& table) {
  std::vector<std::span<const float>> vectors;
  for (uint32_t n = 0; n < index.len(); ++n) {
    vectors.push_back(table.exact_vector(index.storage().slot(n)));
  }
  return *compression::ScalarParams::train_across(vectors);
}

TEST(ExactVectorsTest, SearchesRankTheHitsOfDifferentlyQuantizedSegmentsExactly) {
  std::mt19937_64 rng(util::test_seed());
  SegmentManager m = sq8_manager();
  VectorTable table;
  const auto old = gauss(rng, 600, 0.0f);
  add_built(m, table, old, 0);
  add_built(m, table, gauss(rng, 600, 5.0f), 1000);
  // A third segment's worth in the mutable segment, near the old records.
  const auto fresh = gauss(rng, 100, 0.0f);
  for (uint32_t i = 0; i < fresh.size(); ++i) ASSERT_TRUE(m.insert_with_slot(fresh[i], 2000 + i));
  table.add(slot_range(2000, fresh.size()), fresh);
  m.set_exact_vectors(&table);

  const auto all = [](uint32_t) { return true; };
  struct Road {
    const char* name;
    std::function<std::expected<std::vector<SegmentSearchResult>, HNSWError>(
        std::span<const float>)>
        search;
  } roads[] = {
      {"search", [&](std::span<const float> q) { return m.search(q, 10, 50); }},
      {"search_with_filter",
       [&](std::span<const float> q) { return m.search_with_filter(q, 10, 50, all); }},
      {"search_among", [&](std::span<const float> q) { return m.search_among(q, 10, 50, all); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    for (uint32_t i = 0; i < old.size(); i += 40) {
      auto hits = road.search(old[i]);
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), 10u);
      EXPECT_EQ((*hits)[0].slot, i);
      for (size_t h = 0; h < hits->size(); ++h) {
        const SegmentSearchResult& hit = (*hits)[h];
        EXPECT_EQ(hit.distance, distance::l2_distance(old[i], table.exact_vector(hit.slot)));
        if (h > 0) EXPECT_LE((*hits)[h - 1].distance, hit.distance);
      }
    }
  }
}

TEST(ExactVectorsTest, MergesBuildAndTrainFromTheExactVectors) {
  const uint64_t seed = util::test_seed();
  // A segment grown by single inserts, old records first: its new records' codes are clipped
  // to the old records' range. A built segment beside it makes the policy merge.
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background merge" : "optimize's merge");
    std::mt19937_64 rng(seed);
    SegmentManager m = sq8_manager(background ? MergePolicy{} : no_merges());
    VectorTable table;
    m.set_exact_vectors(&table);
    std::vector<std::vector<float>> grown = gauss(rng, 300, 0.0f);
    for (auto& v : gauss(rng, 300, 5.0f)) grown.push_back(std::move(v));
    add_inserted(m, table, grown, 0);
    EXPECT_GT(mean_code_error(m.frozen_segments()[0]->index(), table), 1.0);
    add_built(m, table, gauss(rng, 200, 5.0f), 1000);
    if (background) {
      m.drain_pending_merge();
    } else {
      ASSERT_TRUE(m.merge_all_frozen().has_value());
    }
    ASSERT_EQ(m.frozen_count(), 1u);
    const HNSWIndex& merged = m.frozen_segments()[0]->index();
    ASSERT_EQ(merged.len(), 800u);
    EXPECT_EQ(*merged.storage().sq8_params(), trained_across(merged, table));
    EXPECT_LE(mean_code_error(merged, table), merged.storage().sq8_params()->scale);
  }
}

TEST(ExactVectorsTest, RetrainRebuildsASegmentGrownBySingleInsertsFromItsExactVectors) {
  std::mt19937_64 rng(util::test_seed());
  SegmentManager m = sq8_manager();
  VectorTable table;
  std::vector<std::vector<float>> grown = gauss(rng, 300, 0.0f);
  const auto shifted = gauss(rng, 300, 3.0f);
  grown.insert(grown.end(), shifted.begin(), shifted.end());
  add_inserted(m, table, grown, 0);
  EXPECT_GT(mean_code_error(m.frozen_segments()[0]->index(), table), 0.2);
  // Without the exact vectors there is nothing better to build from.
  ASSERT_TRUE(m.retrain_frozen().has_value());
  EXPECT_EQ(m.frozen_segments()[0]->id(), 0u);

  m.set_exact_vectors(&table);
  ASSERT_TRUE(m.retrain_frozen().has_value());
  ASSERT_EQ(m.frozen_count(), 1u);
  const FrozenSegment& rebuilt = *m.frozen_segments()[0];
  EXPECT_EQ(rebuilt.id(), 1u);
  const NodeStorage& s = rebuilt.index().storage();
  ASSERT_EQ(s.len(), 600u);
  for (uint32_t n = 0; n < s.len(); ++n) EXPECT_EQ(s.slot(n), n);
  EXPECT_EQ(*s.sq8_params(), trained_across(rebuilt.index(), table));
  EXPECT_LE(mean_code_error(rebuilt.index(), table), s.sq8_params()->scale);
  // The shifted records' links were made between their clipped codes; now each finds itself.
  for (uint32_t i = 0; i < shifted.size(); i += 20) {
    auto hits = m.search(shifted[i], 1, 50);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ((*hits)[0].slot, 300 + i);
  }
  // Rebuilt already: nothing changes.
  ASSERT_TRUE(m.retrain_frozen().has_value());
  EXPECT_EQ(m.frozen_segments()[0]->id(), 1u);
}

TEST(ExactVectorsTest, ASmallMergedSegmentIsTrainedAndItsFileLoads) {
  std::mt19937_64 rng(util::test_seed());
  SegmentManager m = sq8_manager(MergePolicy{});
  VectorTable table;
  m.set_exact_vectors(&table);
  add_built(m, table, gauss(rng, 60, 0.0f), 0);
  add_built(m, table, gauss(rng, 20, 0.0f), 500);
  m.drain_pending_merge();
  ASSERT_EQ(m.frozen_count(), 1u);
  EXPECT_TRUE(m.frozen_segments()[0]->index().storage().sq8_trained());

  util::TempDir dir;
  ASSERT_TRUE(m.save(dir.path()).has_value());
  auto loaded = SegmentManager::load_mmap(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->len(), 80u);
}

}  // namespace
}  // namespace vorbix::hnsw
