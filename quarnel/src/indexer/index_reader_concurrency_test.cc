// Index reader work on other threads: the change notification of "meta.json" with
// OnCommitWithDelay (and none with Manual), searches running while reloads race, and the
// warming collector thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "quarnel/common/thread_name.h"
#include "quarnel/common/thread_registry.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/reader/index_reader.h"

namespace quarnel {
namespace {

using segment_test::commit;
using segment_test::ram_index;
using segment_test::store_doc;
using segment_test::store_schema;
using segment_test::write_segment;

// The notification arrives on a thread of the directory's; wait for its effect, bounded.
bool eventually_sees_segments(const IndexReader& reader, std::size_t segments) {
  return segment_test::eventually(
      [&] { return reader.searcher().segment_readers().size() == segments; });
}

TEST(IndexReaderConcurrencyTest, OnCommitWithDelayReloadsByItselfAndManualDoesNot) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  auto automatic = index.reader_builder().try_into();
  ASSERT_TRUE(automatic) << automatic.error().display();
  auto manual = index.reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(manual);

  Segment segment = write_segment(index, {store_doc(s, "doc-0", "text")});
  commit(index, {segment.meta()}, 1);
  EXPECT_TRUE(eventually_sees_segments(*automatic, 1));
  // The automatic reader's reload ran after the notification; the manual one has none.
  EXPECT_TRUE(manual->searcher().segment_readers().empty());
}

TEST(IndexReaderConcurrencyTest, SearchersStayUsableWhileReloadsRace) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  std::vector<SegmentMeta> metas;
  for (int i = 0; i < 3; ++i) {
    metas.push_back(
        write_segment(index, {store_doc(s, "doc-" + std::to_string(i), "text")}, i).meta());
  }
  commit(index, metas, 3);
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader);
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!reader->reload()) ++failures;
        const Searcher searcher = reader->searcher();
        if (searcher.segment_readers().size() != 3 || searcher.total_num_docs() != 3) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Every reload took a generation; the last one stored need not be the last one built.
  const std::uint64_t last = reader->searcher().generation().generation_id;
  EXPECT_GE(last, 1u);
  EXPECT_LE(last, 80u);
}

// Records what the collector thread tells it.
class RecordingWarmer final : public Warmer {
 public:
  Result<void> warm(const Searcher&) override { return {}; }
  void garbage_collect(
      const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> ids;
    for (const auto& generation : live) ids.push_back(generation->generation_id);
    calls_.push_back(std::move(ids));
  }
  std::vector<std::vector<std::uint64_t>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint64_t>> calls_;  // guarded by mutex_
};

TEST(IndexReaderConcurrencyTest, CollectorThreadTellsWarmersWhichGenerationsLive) {
  Index index = ram_index(store_schema().schema);
  auto warmer = std::make_shared<RecordingWarmer>();
  auto reader =
      index.reader_builder().reload_policy(ReloadPolicy::kManual).warmers({warmer}).try_into();
  ASSERT_TRUE(reader) << reader.error().display();
  // Generation 0 is dropped with the reload; only generation 1 stays alive.
  ASSERT_TRUE(reader->reload());
  (void)segment_test::eventually([&] { return !warmer->calls().empty(); });
  const auto calls = warmer->calls();
  ASSERT_FALSE(calls.empty()) << "the collector ticks once a second";
  EXPECT_EQ(calls.front(), std::vector<std::uint64_t>{1});
  const auto names = live_engine_thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "quarnel-warm-gc"), names.end());
}

// Records the system name of the thread that warms it.
class ThreadNoting final : public Warmer {
 public:
  Result<void> warm(const Searcher&) override {
    std::lock_guard lock(mutex_);
    thread_names_.push_back(current_thread_name());
    return {};
  }
  void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {}
  std::vector<std::string> thread_names() const {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> thread_names_;  // guarded by mutex_
};

TEST(IndexReaderConcurrencyTest, SeveralWarmersRunOnTheWarmingPool) {
  Index index = ram_index(store_schema().schema);
  auto first = std::make_shared<ThreadNoting>();
  auto second = std::make_shared<ThreadNoting>();
  auto reader = index.reader_builder()
                    .reload_policy(ReloadPolicy::kManual)
                    .warmers({first, second})
                    .num_warming_threads(2)
                    .try_into();
  ASSERT_TRUE(reader) << reader.error().display();
  for (const auto& warmer : {first, second}) {
    ASSERT_EQ(warmer->thread_names().size(), 1u);
    const std::string name = warmer->thread_names()[0];
    EXPECT_TRUE(name == "quarnel-warm-0" || name == "quarnel-warm-1") << name;
  }
}

}  // namespace
}  // namespace quarnel
