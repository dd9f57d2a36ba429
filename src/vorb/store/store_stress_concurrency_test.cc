// A stress of a store on a path under its readers-writer lock, the way the Python layer takes it:
// searches and batch searches shared, single sets, deletes and flushes exclusive, the index
// build exclusive when it is due. Each writer owns its ids, so the final records are known
// exactly, before and after a reopen. Meant for ThreadSanitizer as well as the ordinary run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "src/util/temp_dir.h"
#include "src/util/test_rwlock.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/test_support.h"

namespace vorbix {
namespace {

using persist_testing::Model;
using persist_testing::model_of;

constexpr uint32_t kDims = 8;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  for (float& x : v) x = normal(rng);
  return v;
}

// At most k hits, nearest first, no id twice, only ids some thread wrote (every id written here
// starts with one of the writers' prefixes).
bool sane(const std::vector<SearchResult>& hits, uint64_t k) {
  if (hits.size() > k) return false;
  std::unordered_set<std::string> ids;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0 && hits[i].distance < hits[i - 1].distance) return false;
    if (!ids.insert(hits[i].id).second) return false;
    const std::string& id = hits[i].id;
    if (id.rfind("base", 0) != 0 && id.rfind("w", 0) != 0 && id.rfind("d", 0) != 0) return false;
  }
  return true;
}

TEST(StoreStressConcurrencyTest, SearchSetDeleteAndFlushUnderTheStoreLock) {
  util::TempDir dir;
  const std::string path = dir.file("db");
  VectorStore store = open_store_with_dimensions(path, kDims).value();
  std::mt19937 setup(1);
  std::vector<BatchItem> base;
  for (int i = 0; i < 300; ++i) {
    base.push_back(BatchItem{"base" + std::to_string(i), Vector{random_vector(setup)},
                             util::Json{{"g", i % 4}}});
  }
  ASSERT_TRUE(store.set_batch(std::move(base)));
  ASSERT_TRUE(flush_store(store));
  Model model = model_of(store);
  std::mutex model_mu;  // the model of acknowledged writes

  util::TestRwLock lock;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  const MetadataFilter by_group = MetadataFilter::eq("g", 1);

  auto searcher = [&](int seed) {
    std::mt19937 rng(seed);
    for (int op = 0; !stop.load(); ++op) {
      {
        std::unique_lock exclusive(lock, std::defer_lock);
        std::shared_lock shared(lock);
        if (store.needs_index_rebuild()) {
          shared.unlock();
          exclusive.lock();
          if (!store.ensure_index_ready()) ++bad;
        }
      }
      std::shared_lock shared(lock);
      const MetadataFilter* filter = op % 2 == 0 ? nullptr : &by_group;
      if (op % 5 == 4) {
        std::vector<Vector> queries;
        for (int q = 0; q < 6; ++q) queries.push_back(Vector{random_vector(rng)});
        for (const auto& outcome :
             store.search_batch_with_filter(queries, 5, filter, std::nullopt, std::nullopt)) {
          if (!outcome || !sane(*outcome, 5)) ++bad;
        }
      } else {
        auto hits =
            store.search_with_options(random_vector(rng), 10, filter, std::nullopt, std::nullopt);
        if (!hits || !sane(*hits, 10)) ++bad;
        if (hits && filter != nullptr) {
          for (const SearchResult& h : *hits) {
            if (!h.metadata.is_object() || h.metadata.value("g", -1) != 1) ++bad;
          }
        }
      }
    }
  };

  // Single sets of new ids and replacements of the thread's own ids.
  auto writer = [&] {
    std::mt19937 rng(2);
    for (int i = 0; i < 150; ++i) {
      const std::string id = "w" + std::to_string(i % 100);
      std::vector<float> v = random_vector(rng);
      const util::Json meta{{"g", i % 4}, {"i", i}};
      std::unique_lock exclusive(lock);
      if (!store.set(id, v, meta)) {
        ++bad;
        continue;
      }
      std::lock_guard m(model_mu);
      model[id] = {v, meta};
    }
  };

  // Writes its own ids, deletes every other one again.
  auto deleter = [&] {
    std::mt19937 rng(3);
    for (int i = 0; i < 120; ++i) {
      const std::string id = "d" + std::to_string(i);
      std::vector<float> v = random_vector(rng);
      const util::Json meta{{"g", 1}};
      {
        std::unique_lock exclusive(lock);
        if (!store.set(id, v, meta)) ++bad;
      }
      {
        std::lock_guard m(model_mu);
        model[id] = {v, meta};
      }
      if (i % 2 == 1) {
        const std::vector<std::string> gone{"d" + std::to_string(i - 1), id};
        std::unique_lock exclusive(lock);
        auto removed = store.delete_batch(gone);
        if (!removed || *removed != 2) ++bad;
        std::lock_guard m(model_mu);
        for (const auto& g : gone) model.erase(g);
      }
    }
  };

  auto flusher = [&] {
    for (int i = 0; i < 8 && !stop.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::unique_lock exclusive(lock);
      if (!flush_store(store)) ++bad;
    }
  };

  std::vector<std::thread> searchers;
  for (int s = 0; s < 2; ++s) searchers.emplace_back(searcher, 10 + s);
  std::thread w(writer), d(deleter), f(flusher);
  w.join();
  d.join();
  f.join();
  stop = true;
  for (auto& t : searchers) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(model_of(store), model);
  EXPECT_EQ(store.len(), model.size());
  ASSERT_TRUE(flush_store(store));
  store = VectorStore();
  VectorStore again = open_store(path).value();
  EXPECT_EQ(model_of(again), model);
}

}  // namespace
}  // namespace vorbix
