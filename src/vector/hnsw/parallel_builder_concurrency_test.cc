// A large parallel build and concurrent searches, for the ThreadSanitizer run.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "src/vector/hnsw/filtered_search.h"
#include "src/vector/hnsw/index.h"

namespace vorbix::hnsw {
namespace {

// Builds one L2 graph from 50,000 seeded Gaussian vectors, checks its list sizes, then has four
// threads run plain and filtered searches on it. The first 64 vectors double as queries, so each
// should find its own id.
TEST(ParallelBuildConcurrency, FiftyThousandVectorsThenConcurrentSearches) {
  const size_t n = 50000, d = 16;
  std::mt19937 rng(77);
  std::normal_distribution<float> g(0, 1);
  std::vector<std::vector<float>> vectors(n, std::vector<float>(d));
  for (auto& v : vectors) {
    for (float& x : v) x = g(rng);
  }
  // Copied out first, because the build takes the vectors by move.
  const std::vector<std::vector<float>> queries(vectors.begin(), vectors.begin() + 64);
  auto built = HNSWIndex::build_parallel(d, HNSWParams::for_store(8, 32), Metric::L2, false,
                                         std::move(vectors));
  ASSERT_TRUE(built.has_value());
  const HNSWIndex& index = *built;
  ASSERT_EQ(index.len(), n);
  // With M = 8, a list under construction may hold 32 * M = 256 ids; pruning must leave at most 2
  // * M = 16.
  for (uint32_t i = 0; i < n; ++i) ASSERT_LE(index.storage().neighbors(i).size(), 16u);

  // Readers share the finished index; each thread has its own buffers.
  std::vector<std::thread> threads;
  std::atomic<int> self_hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Strides of 4 split the queries without overlap: thread 1 takes 1, 5, ..., 61.
      for (size_t q = t; q < queries.size(); q += 4) {
        auto r = index.search(queries[q], 1, 32);
        if (r && !r->empty() && (*r)[0].id == q) self_hits.fetch_add(1);
        auto f = index.search_with_filter(queries[q], 5, 32, [](uint32_t s) { return s % 7 == 0; });
        EXPECT_TRUE(f.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  // The search is approximate, so 4 of the 64 may miss.
  EXPECT_GE(self_hits.load(), 60);
}

}  // namespace
}  // namespace vorbix::hnsw
