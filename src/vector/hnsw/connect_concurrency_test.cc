// Concurrent link writes of the parallel build: the link store hammered directly, and a build
// whose hubs overflow their lists so that reverse links replace lists under the node locks while
// other inserts read them. Meant for ThreadSanitizer as well as the ordinary run.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/parallel_builder.h"

namespace vorbix::hnsw {
namespace {

TEST(ConnectConcurrencyTest, LockFreeReadersSeeOnlyWrittenIds) {
  // Hubs 0..3 get links; every id ever written is >= kFirstLinked, so a reader that sees a count
  // before its entry (a zero) or a torn list is caught.
  constexpr uint32_t kHubs = 4, kFirstLinked = 4, kNodes = 64;
  NeighborStorage links(/*m=*/2, /*max_levels=*/4);
  const std::vector<uint8_t> levels(kNodes, 1);
  links.allocate(levels);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < 4000; ++i) {
        const uint32_t hub = rng() % kHubs;
        const uint8_t level = static_cast<uint8_t>(rng() % 2);
        const uint32_t id = kFirstLinked + rng() % (kNodes - kFirstLinked);
        if (i % 50 == 49) {
          // The replace of a full list, as connect_with_locks does after a merge.
          const uint32_t other = kFirstLinked + (id + 1) % (kNodes - kFirstLinked);
          const std::vector<uint32_t> kept = {id, other};
          links.set_neighbors(hub, level, kept);
        } else {
          (void)links.add_neighbor(hub, level, id);
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::vector<uint32_t> seen;
      while (!stop.load()) {
        for (uint32_t hub = 0; hub < kHubs; ++hub) {
          for (uint8_t level = 0; level < 2; ++level) {
            links.get_neighbors(hub, level, seen);
            if (seen.size() > links.capacity(level)) ++bad;
            for (uint32_t id : seen) {
              if (id < kFirstLinked || id >= kNodes) ++bad;
            }
            (void)links.contains_neighbor(hub, level, kFirstLinked);
          }
        }
      }
    });
  }
  for (int w = 0; w < 4; ++w) threads[w].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
  for (uint32_t hub = 0; hub < kHubs; ++hub) {
    EXPECT_LE(links.neighbor_count(hub, 0), links.capacity(0));
    EXPECT_LE(links.neighbor_count(hub, 1), links.capacity(1));
  }
}

TEST(ConnectConcurrencyTest, OverflowingHubsDuringAParallelBuild) {
  // Each centre is the nearest node of every point of its cluster (distance 1, against about
  // sqrt(2) between its points and over 2 to other clusters), so its lists overflow many times
  // over on the pool.
  constexpr size_t kDims = 16, kCentres = 8, kPoints = 4000;
  const uint64_t m = 4;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors;
  for (size_t c = 0; c < kCentres; ++c) {
    std::vector<float> centre(kDims, 0.0f);
    centre[c] = 1.5f;
    vectors.push_back(centre);
  }
  for (size_t i = 0; i < kPoints; ++i) {
    std::vector<float> v(kDims);
    double norm = 0;
    for (float& x : v) {
      x = normal(rng);
      norm += double(x) * x;
    }
    const size_t c = i % kCentres;
    for (size_t j = 0; j < kDims; ++j) {
      v[j] = static_cast<float>(v[j] / std::sqrt(norm)) + (j == c ? 1.5f : 0.0f);
    }
    vectors.push_back(std::move(v));
  }
  const size_t n = vectors.size();
  auto built = HNSWIndex::build_parallel(kDims, HNSWParams::for_store(m, 32), Metric::L2, false,
                                         std::move(vectors));
  ASSERT_TRUE(built.has_value());
  const HNSWIndex& index = *built;
  ASSERT_EQ(index.len(), n);
  // Every list was written under its node's lock only: within bounds, no stray, repeated or
  // self links, and each hub's list cut back to its target after overflowing.
  for (uint32_t i = 0; i < n; ++i) {
    const std::vector<uint32_t> list = index.storage().neighbors(i).to_vector();
    ASSERT_LE(list.size(), 2 * m) << "node " << i;
    std::set<uint32_t> distinct(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), list.size()) << "node " << i;
    for (uint32_t id : list) {
      EXPECT_LT(id, n) << "node " << i;
      EXPECT_NE(id, i);
    }
  }
  for (uint32_t c = 0; c < kCentres; ++c) EXPECT_EQ(index.storage().neighbors(c).size(), 2 * m);
}

}  // namespace
}  // namespace vorbix::hnsw
