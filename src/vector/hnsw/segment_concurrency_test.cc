// Concurrency of the segment manager (run under ThreadSanitizer): searches on
// the pool fan-out under a shared lock while freezes and merge applications
// take the exclusive lock and a background merge builds; and a process that
// exits while an orphaned merge is still running.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <shared_mutex>
#include <thread>

#include "src/util/temp_dir.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw/segment_testing.h"

namespace vorbix::hnsw {
namespace {

using testing::add_frozen;
using testing::random_vectors;
using testing::small_config;

TEST(SegmentConcurrencyTest, SearchesRunBesideFreezesAndMergeApplications) {
  util::TempDir tmp;
  // Segments of 40 and 30 nodes: merges start often.
  auto created = SegmentManager::with_merge_policy(small_config().with_capacity(40), MergePolicy{});
  ASSERT_TRUE(created.has_value());
  SegmentManager m = std::move(*created);
  m.set_pending_merge_dir(tmp.file("segments"));
  for (uint32_t s = 0; s < 5; ++s) add_frozen(m, 30, 1000 * s, s + 1);
  m.drain_pending_merge();

  std::shared_mutex lock;  // the store lock
  std::atomic<bool> done{false};
  std::atomic<uint64_t> searches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      const auto queries = random_vectors(16, 100 + r);
      size_t i = 0;
      while (!done.load()) {
        // The rwlock prefers readers: leave the writer a gap.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::shared_lock shared(lock);
        const auto& q = queries[i++ % queries.size()];
        auto hits = m.search(q, 10, 40);
        EXPECT_TRUE(hits.has_value());
        auto filtered = m.search_with_filter(q, 5, 40, [](uint32_t slot) { return slot % 3 == 0; });
        EXPECT_TRUE(filtered.has_value());
        if (filtered) {
          for (const auto& h : *filtered) EXPECT_EQ(h.slot % 3, 0u);
        }
        searches.fetch_add(1);
      }
    });
  }
  const auto vectors = random_vectors(400, 9);
  for (uint32_t i = 0; i < vectors.size(); ++i) {
    std::unique_lock exclusive(lock);
    ASSERT_TRUE(m.insert_with_slot(vectors[i], 50000 + i).has_value());
    if (i % 97 == 0) m.apply_pending_merge_if_ready();
  }
  {
    std::unique_lock exclusive(lock);
    ASSERT_TRUE(m.save(tmp.file("segments")).has_value());
  }
  done.store(true);
  for (auto& t : readers) t.join();
  m.drain_pending_merge();
  EXPECT_GT(m.merge_counters().started, 0u);
  EXPECT_EQ(m.len(), 550u);
  EXPECT_GT(searches.load(), 0u);
}

TEST(SegmentConcurrencyDeathTest, ProcessExitsWhileAnOrphanedMergeRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        util::TempDir tmp;
        MergeTestHooks hooks;
        hooks.before_build = [](uint64_t) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        set_merge_test_hooks(hooks);
        {
          auto m = SegmentManager::with_merge_policy(small_config(), MergePolicy{});
          if (!m) std::_Exit(3);
          m->set_pending_merge_dir(tmp.file("segments"));
          add_frozen(*m, 600, 0, 1);
          add_frozen(*m, 500, 1000, 2);
          if (!m->has_pending_merge()) std::_Exit(4);
        }
        if (orphaned_merge_count() != 1) std::_Exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorbix::hnsw
