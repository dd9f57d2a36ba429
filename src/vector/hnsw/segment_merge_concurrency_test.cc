// A background merge racing the manager's freezes, searches and drains under a store-style
// readers-writer lock, with enough frozen segments that searches fan out on the pool while the
// merge builds on it. Meant for ThreadSanitizer as well as the ordinary run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "src/util/temp_dir.h"
#include "src/util/test_rwlock.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw/segment_testing.h"

namespace vorbix::hnsw {
namespace {

using testing::add_frozen;
using testing::MergeGate;
using testing::random_vectors;
using testing::small_config;

// At most k hits, nearest first, no slot twice, only slots ever written, filter respected.
bool sane(const std::vector<SegmentSearchResult>& hits, uint64_t k, bool filtered) {
  if (hits.size() > k) return false;
  std::unordered_set<uint32_t> slots;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0 && hits[i].distance < hits[i - 1].distance) return false;
    if (!slots.insert(hits[i].slot).second) return false;
    const bool written = hits[i].slot < 120 || (hits[i].slot >= 1000 && hits[i].slot < 1500);
    if (!written || (filtered && hits[i].slot % 3 != 0)) return false;
  }
  return true;
}

TEST(SegmentMergeConcurrencyTest, MergeRacesFreezesSearchesAndDrains) {
  util::TempDir tmp;
  const std::string dir = tmp.file("segments");
  // Segments of 40: merges start again as each tier fills.
  auto created = SegmentManager::with_merge_policy(small_config().with_capacity(40), MergePolicy{});
  ASSERT_TRUE(created.has_value());
  SegmentManager m = std::move(*created);
  m.set_pending_merge_dir(dir);

  util::TestRwLock lock;  // the store lock: searches shared, changes exclusive
  MergeGate gate;         // holds the first merge until the frozen list has grown
  for (uint32_t s = 0; s < 3; ++s) add_frozen(m, 40, 40 * s, s + 1);
  ASSERT_TRUE(m.has_pending_merge());
  gate.wait_entered();

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> fanned_out{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      const auto queries = random_vectors(16, 100 + r);
      for (size_t i = 0; !done.load(); ++i) {
        std::shared_lock shared(lock);
        const auto& q = queries[i % queries.size()];
        if (m.frozen_count() >= 4) ++fanned_out;
        auto hits = m.search(q, 10, 40);
        if (!hits || !sane(*hits, 10, false)) ++bad;
        auto some = m.search_with_filter(q, 5, 40, [](uint32_t slot) { return slot % 3 == 0; });
        if (!some || !sane(*some, 5, true)) ++bad;
        (void)m.len();
        (void)m.total_memory();
      }
    });
  }

  const auto vectors = random_vectors(500, 9);
  for (uint32_t i = 0; i < vectors.size(); ++i) {
    std::unique_lock exclusive(lock);
    ASSERT_TRUE(m.insert_with_slot(vectors[i], 1000 + i).has_value());
    if (i == 200) gate.open();  // five more frozen segments by now: the merge builds beside them
    if (i > 200 && i % 60 == 0) m.drain_pending_merge();
    if (i % 17 == 0) m.apply_pending_merge_if_ready();
    if (i % 150 == 149) {
      ASSERT_TRUE(m.save(dir).has_value());
    }
  }
  {
    std::unique_lock exclusive(lock);
    ASSERT_TRUE(m.flush().has_value());
  }
  // Let the readers see the last freezes before they stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done = true;
  for (auto& t : readers) t.join();
  m.drain_pending_merge();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(fanned_out.load(), 0u);
  EXPECT_GE(m.merge_counters().started, 2u);
  EXPECT_EQ(m.len(), 620u);
  // No vector was lost or duplicated by the swaps: each finds its own slot.
  size_t found = 0;
  for (uint32_t i = 0; i < vectors.size(); ++i) {
    auto hit = m.search(vectors[i], 1, 64);
    ASSERT_TRUE(hit.has_value());
    if (!hit->empty() && (*hit)[0].slot == 1000 + i) ++found;
  }
  EXPECT_GE(found, vectors.size() * 98 / 100);
}

}  // namespace
}  // namespace vorbix::hnsw
