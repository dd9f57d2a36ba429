// Concurrent searches and batch searches over a store with several frozen
// segments (searched on the pool), under a shared lock, while a writer takes
// the lock exclusively now and then. Meant for ThreadSanitizer; also checks
// that concurrent answers equal the answers of a quiet store.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using util::Json;

std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dims);
  for (float& x : v) x = normal(rng);
  return v;
}

TEST(StoreConcurrencyTest, SearchesUnderTheSharedLock) {
  constexpr std::size_t kDims = 8;
  std::mt19937 rng(3);
  VectorStore store = VectorStoreOptions::build({}).value();
  ASSERT_TRUE(store.set("seed", random_vector(rng, kDims), Json{{"g", 0}}));
  // Each batch becomes a segment. Their sizes fall by more than the merge policy's size ratio,
  // so that no background merge joins them, however soon it runs.
  for (const int size : {1000, 160, 25, 4}) {
    const int batch = size;
    std::vector<BatchItem> items;
    for (int i = 0; i < size; ++i) {
      items.push_back(BatchItem{"b" + std::to_string(batch) + "_" + std::to_string(i),
                                Vector{random_vector(rng, kDims)}, Json{{"g", i % 3}}});
    }
    ASSERT_TRUE(store.set_batch(std::move(items)));
  }
  ASSERT_GE(store.parts().segments->frozen_count(), 4u);

  std::vector<Vector> queries;
  for (int i = 0; i < 8; ++i) queries.push_back(Vector{random_vector(rng, kDims)});
  const MetadataFilter by_index = MetadataFilter::eq("g", 1);
  const MetadataFilter by_record = MetadataFilter::ne("g", 1);
  const MetadataFilter* filters[] = {nullptr, &by_index, &by_record};

  auto answer = [&](const Vector& q, const MetadataFilter* f) {
    return store.search_with_options(q.data, 5, f, std::nullopt, std::nullopt).value();
  };
  std::vector<std::vector<std::string>> expected;
  for (const MetadataFilter* f : filters) {
    for (const Vector& q : queries) {
      std::vector<std::string> ids;
      for (const SearchResult& r : answer(q, f)) ids.push_back(r.id);
      expected.push_back(ids);
    }
  }

  std::shared_mutex lock;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        std::shared_lock shared(lock);
        const MetadataFilter* f = filters[(t + round) % 3];
        if (round % 2 == 0) {
          auto outcomes = store.search_batch_with_filter(queries, 5, f, std::nullopt, std::nullopt);
          for (const auto& o : outcomes) {
            if (!o || o->empty()) ++mismatches;
          }
        } else {
          const std::size_t fi = (t + round) % 3;
          for (std::size_t q = 0; q < queries.size(); ++q) {
            std::vector<std::string> ids;
            for (const SearchResult& r : answer(queries[q], f)) ids.push_back(r.id);
            if (ids != expected[fi * queries.size() + q]) ++mismatches;
          }
        }
      }
    });
  }
  // The writer only touches records that are never among the answers the
  // readers compare: it writes far-away vectors and deletes them again.
  std::thread writer([&] {
    for (int i = 0; !stop.load() && i < 30; ++i) {
      std::unique_lock exclusive(lock);
      const std::string id = "far" + std::to_string(i);
      std::vector<float> far(kDims, 1000.0f + static_cast<float>(i));
      ASSERT_TRUE(store.set(id, far, Json{{"g", 2}}));
      if (i % 2 == 1) {
        ASSERT_TRUE(store.delete_batch(std::vector<std::string>{id}));
      }
    }
  });
  for (std::thread& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(mismatches.load(), 0u);
}

}  // namespace
}  // namespace vorbix
