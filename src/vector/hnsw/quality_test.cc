// Recall of single-insert and parallel builds against brute force on a
// clustered set, per metric, and the list-size bounds of the finished graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "src/vector/hnsw/index.h"

namespace vorbix::hnsw {
namespace {

constexpr size_t kN = 10000, kDim = 64, kQueries = 200, kK = 10;

struct Data {
  std::vector<std::vector<float>> base, queries;
};

// A Gaussian mixture of 100 overlapping clusters (spread 2 around unit-variance
// centres), hard enough that recall@10 at ef 100 stays below 1 (about 0.97).
const Data& clustered() {
  static const Data data = [] {
    std::mt19937 rng(20240601);
    std::normal_distribution<float> g(0, 1);
    std::vector<std::vector<float>> centres(100, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = g(rng);
    }
    auto draw = [&] {
      const auto& c = centres[rng() % centres.size()];
      std::vector<float> v(kDim);
      for (size_t i = 0; i < kDim; ++i) v[i] = c[i] + 2.0f * g(rng);
      return v;
    };
    Data d;
    for (size_t i = 0; i < kN; ++i) d.base.push_back(draw());
    for (size_t i = 0; i < kQueries; ++i) d.queries.push_back(draw());
    return d;
  }();
  return data;
}

float exact_distance(Metric metric, const std::vector<float>& a, const std::vector<float>& b) {
  return metric.distance_for_comparison(a, b);
}

double recall_at_10(const HNSWIndex& index, Metric metric) {
  const Data& d = clustered();
  size_t hit = 0;
  for (const auto& q : d.queries) {
    std::vector<std::pair<float, uint32_t>> all;
    for (uint32_t i = 0; i < kN; ++i) all.push_back({exact_distance(metric, q, d.base[i]), i});
    std::partial_sort(all.begin(), all.begin() + kK, all.end());
    std::set<uint32_t> truth;
    for (size_t i = 0; i < kK; ++i) truth.insert(all[i].second);
    auto r = index.search(q, kK, 100);
    EXPECT_TRUE(r.has_value());
    for (const SearchResult& h : *r) hit += truth.count(h.id);
  }
  return static_cast<double>(hit) / static_cast<double>(kQueries * kK);
}

void expect_list_bounds(const HNSWIndex& index) {
  const uint64_t m = index.params().m;
  for (uint32_t i = 0; i < index.len(); ++i) ASSERT_LE(index.storage().neighbors(i).size(), 2 * m);
  for (const auto& [id, lists] : index.storage().upper_neighbors()) {
    for (const auto& list : lists) ASSERT_LE(list.size(), m) << id;
  }
}

class Quality : public ::testing::TestWithParam<std::tuple<Metric, bool>> {};

TEST_P(Quality, RecallAgainstBruteForce) {
  const auto [metric, parallel] = GetParam();
  const HNSWParams params = HNSWParams::for_store(16, 100);
  std::optional<HNSWIndex> index;
  if (parallel) {
    auto built = HNSWIndex::build_parallel(kDim, params, metric, false, clustered().base);
    ASSERT_TRUE(built.has_value());
    index.emplace(std::move(*built));
  } else {
    auto created = HNSWIndex::create(kDim, params, metric, false);
    ASSERT_TRUE(created.has_value());
    index.emplace(std::move(*created));
    for (const auto& v : clustered().base) ASSERT_TRUE(index->insert(v).has_value());
  }
  expect_list_bounds(*index);
  const double recall = recall_at_10(*index, metric);
  RecordProperty("recall_at_10", std::to_string(recall));
  // Inner product is no metric, so there is no recall promise for it; its
  // floor sits under the measured 0.973 (insert) and 0.980 (parallel) and
  // catches regressions.
  const double floor = metric == Metric::InnerProduct ? 0.94 : 0.95;
  EXPECT_GE(recall, floor) << metric.name() << (parallel ? " parallel" : " insert");
}

INSTANTIATE_TEST_SUITE_P(MetricsAndBuilds, Quality,
                         ::testing::Combine(::testing::Values(Metric::L2, Metric::Cosine,
                                                              Metric::InnerProduct),
                                            ::testing::Bool()));

}  // namespace
}  // namespace vorbix::hnsw
