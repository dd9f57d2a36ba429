// Tests of the parallel batch build and its link store.
#include "src/vector/hnsw/parallel_builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <oneapi/tbb/global_control.h>

namespace vorbix::hnsw {
namespace {

std::vector<std::vector<float>> builder_vectors(size_t n, size_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0, 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out) {
    for (float& x : v) x = g(rng);
  }
  return out;
}

const HNSWParams kParams = HNSWParams::for_store(8, 32);

TEST(ParallelBuild, EmptyAndSingleVectorBatches) {
  auto empty = HNSWIndex::build_parallel(4, kParams, Metric::L2, false, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_FALSE(empty->entry_point().has_value());
  EXPECT_EQ(empty->rng_state(), kParams.seed);

  auto one = HNSWIndex::build_parallel(4, kParams, Metric::L2, false, {{1, 2, 3, 4}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->len(), 1u);
  EXPECT_EQ(one->entry_point(), 0u);
  EXPECT_TRUE(one->storage().neighbors(0).empty());
  EXPECT_EQ(one->storage().slot(0), 0u);
  EXPECT_EQ((*one->search(std::vector<float>{1, 2, 3, 5}, 1, 1))[0].distance, 1.0f);
}

TEST(ParallelBuild, ValidationComesFirst) {
  struct Case {
    std::vector<std::vector<float>> vectors;
    Metric metric;
    bool sq8;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto vectors = builder_vectors(600, 3, 1);
  auto wrong_late = vectors;
  wrong_late[550] = {1, 2};
  auto nan_first = vectors;
  nan_first[3][1] = nan;
  nan_first[5] = {1, 2};  // a later wrong length does not decide
  const Case cases[] = {
      {wrong_late, Metric::L2, false, "Dimension mismatch: expected 3, got 2"},
      {nan_first, Metric::L2, false, "Vector contains invalid values (NaN or Infinity)"},
      {vectors, Metric::Cosine, true,
       "Invalid parameters: SQ8 quantization only supports L2 distance function"},
  };
  for (const Case& c : cases) {
    const auto before = parallel_build_counters().sequential.load();
    auto r = HNSWIndex::build_parallel(3, kParams, c.metric, c.sq8, c.vectors);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(parallel_build_counters().sequential.load(), before);  // nothing was built
  }
  auto bad_params = HNSWIndex::build_parallel(3, HNSWParams::for_store(0, 8), Metric::L2, false,
                                              vectors);
  EXPECT_EQ(bad_params.error().to_string(), "Invalid parameters: M must be greater than 0");
}

TEST(ParallelBuild, SequentialPrefixThenPool) {
  for (size_t n : {512u, 513u}) {
    auto& counters = parallel_build_counters();
    const auto seq = counters.sequential.load(), par = counters.parallel.load();
    auto r = HNSWIndex::build_parallel(8, kParams, Metric::L2, false, builder_vectors(n, 8, 2));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(counters.sequential.load() - seq, 512u) << n;
    EXPECT_EQ(counters.parallel.load() - par, n - 512) << n;
  }
}

TEST(ParallelBuild, LevelsFollowTheSeedLikeSingleInserts) {
  const auto vectors = builder_vectors(3000, 8, 3);
  auto a = HNSWIndex::build_parallel(8, kParams, Metric::L2, false, vectors);
  auto b = HNSWIndex::build_parallel(8, kParams, Metric::L2, false, vectors);
  ASSERT_TRUE(a.has_value() && b.has_value());
  uint64_t state = kParams.seed;
  uint8_t top = 0;
  for (uint32_t i = 0; i < 3000; ++i) {
    state = next_rng_state(state);
    const uint8_t level = level_from_state(state, kParams.ml, kParams.max_level);
    top = std::max(top, level);
    ASSERT_EQ(a->storage().level(i), level) << i;
    ASSERT_EQ(b->storage().level(i), level) << i;
    ASSERT_EQ(a->storage().slot(i), i);
  }
  EXPECT_EQ(a->rng_state(), state);
  EXPECT_EQ(a->storage().level(*a->entry_point()), top);
  EXPECT_EQ(b->storage().level(*b->entry_point()), top);
  // A batch that fits the sequential prefix is linked the same way every time.
  const std::vector<std::vector<float>> prefix(vectors.begin(), vectors.begin() + 512);
  auto c = HNSWIndex::build_parallel(8, kParams, Metric::L2, false, prefix);
  auto d = HNSWIndex::build_parallel(8, kParams, Metric::L2, false, prefix);
  ASSERT_TRUE(c.has_value() && d.has_value());
  EXPECT_TRUE(std::ranges::equal(c->storage().as_bytes(), d->storage().as_bytes()));
  EXPECT_EQ(c->storage().upper_neighbors(), d->storage().upper_neighbors());
}

// A build has all its vectors at once: it trains across them, not on its first 256, which here
// leave the second half's range out. Fewer than 256 are buffered, as single inserts would be.
TEST(ParallelBuild, Sq8IndexTrainsAcrossAllItsVectors) {
  auto vectors = builder_vectors(1000, 8, 4);
  for (size_t i = 500; i < vectors.size(); ++i) {
    for (float& x : vectors[i]) x += 6.0f;
  }
  auto r = HNSWIndex::build_parallel(8, kParams, Metric::L2, true, vectors);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->storage().sq8_trained());
  const std::vector<std::span<const float>> all(vectors.begin(), vectors.end());
  const compression::ScalarParams params = *r->storage().sq8_params();
  EXPECT_EQ(params, *compression::ScalarParams::train_across(all));
  EXPECT_GT(params.offset + 255 * params.scale, 7.0f);
  for (uint32_t n = 0; n < r->len(); n += 50) {
    EXPECT_EQ(r->storage().quantized_vector(n).value()[0], params.quantize(vectors[n]).data[0]);
  }

  const std::vector<std::vector<float>> few(vectors.begin(), vectors.begin() + 255);
  auto small = HNSWIndex::build_parallel(8, kParams, Metric::L2, true, few);
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(small->storage().sq8_trained());
  EXPECT_EQ(small->storage().training_buffer().size(), 255u * 8);
}

// FNV-1a over everything a finished index holds: records, upper lists in id
// order, entry point, generator state, memory figure, norms and SQ8 sums.
uint64_t fingerprint(const HNSWIndex& index) {
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  const NodeStorage& s = index.storage();
  const auto records = s.as_bytes();
  mix(records.data(), records.size());
  for (uint32_t id = 0; id < s.len(); ++id) {
    for (uint8_t level = 1; level <= s.level(id); ++level) {
      const std::vector<uint32_t> list = s.neighbors_at_level_cow(id, level).to_vector();
      const uint64_t n = list.size();
      mix(&n, sizeof n);
      mix(list.data(), 4 * list.size());
    }
  }
  const uint32_t entry = index.entry_point().value_or(UINT32_MAX);
  const uint64_t state = index.rng_state(), memory = s.memory_usage();
  mix(&entry, sizeof entry);
  mix(&state, sizeof state);
  mix(&memory, sizeof memory);
  mix(s.norms().data(), 4 * s.norms().size());
  mix(s.sq8_sums().data(), 4 * s.sq8_sums().size());
  return h;
}

// Vectors from a fixed generator (no library distribution), with exact
// duplicates for tied distances and, under cosine, one zero vector.
std::vector<std::vector<float>> pinned_vectors(size_t n, size_t d) {
  uint64_t state = 7;
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (size_t i = 0; i < n; ++i) {
    if (i % 50 == 49) {
      out[i] = out[i / 3];
      continue;
    }
    for (float& x : out[i]) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      x = static_cast<float>(static_cast<int32_t>(state >> 40) - (1 << 23)) / (1 << 22);
    }
  }
  return out;
}

// On one thread the whole build, parallel phase included, runs in a fixed
// order, so its graph is fixed: these figures were taken from the build as it
// stood before its speed-ups, which must not change any link.
TEST(ParallelBuild, OneThreadBuildIsPinned) {
  struct Case {
    Metric metric;
    bool sq8;
    uint64_t expected;
  };
  const Case cases[] = {
      {Metric::L2, false, 16265412896558493382ull},
      {Metric::Cosine, false, 15033772770242248445ull},
      {Metric::InnerProduct, false, 11377660662184807616ull},
      // The codes, norms and sums of a quantizer trained across the whole batch (the links are
      // those of the L2 build).
      {Metric::L2, true, 18266075831701824454ull},
  };
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (const Case& c : cases) {
    auto vectors = pinned_vectors(1100, 12);
    if (c.metric == Metric::Cosine) vectors[700].assign(12, 0.0f);
    auto index = HNSWIndex::build_parallel(12, kParams, c.metric, c.sq8, std::move(vectors));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(fingerprint(*index), c.expected)
        << static_cast<int>(c.metric) << (c.sq8 ? " sq8" : "");
  }
}

TEST(NeighborStorageTest, WideCountsHoldTheFullCapacity) {
  // M = 2048: a level-0 list of 32 * M = 65,536 links, past what 16 bits count.
  NeighborStorage links(2048, 8);
  const uint8_t levels[] = {0, 1};
  links.allocate(levels);
  for (uint32_t i = 0; i < 65536; ++i) ASSERT_TRUE(links.add_neighbor(0, 0, i));
  EXPECT_FALSE(links.add_neighbor(0, 0, 7));
  EXPECT_EQ(links.neighbor_count(0, 0), 65536u);
  const std::vector<uint32_t> all = links.get_neighbors(0, 0);
  ASSERT_EQ(all.size(), 65536u);
  for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(all[i], i);
  EXPECT_TRUE(links.contains_neighbor(0, 0, 65535));

  // Upper levels: none for a level-0 node; capacity 8 * M on a level-1 node.
  EXPECT_FALSE(links.add_neighbor(0, 1, 1));
  EXPECT_TRUE(links.get_neighbors(0, 1).empty());
  for (uint32_t i = 0; i < 8 * 2048; ++i) ASSERT_TRUE(links.add_neighbor(1, 1, i));
  EXPECT_FALSE(links.add_neighbor(1, 1, 0));
  EXPECT_TRUE(links.get_neighbors(1, 2).empty());
  EXPECT_TRUE(links.get_neighbors(5, 0).empty());  // beyond the store
}

}  // namespace
}  // namespace vorbix::hnsw
