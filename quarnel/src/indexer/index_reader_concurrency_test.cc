// Index reader reloads from other threads: the change notification of "meta.json" with
// OnCommitWithDelay (and none with Manual), and searches running while reloads race.
#include "quarnel/src/reader/index_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarnel/src/indexer/segment_test_support.h"

namespace quarnel {
namespace {

using segment_test::commit;
using segment_test::inline_compression;
using segment_test::store_doc;
using segment_test::store_schema;
using segment_test::write_segment;

Index ram_index(const Schema& schema) {
  auto index = IndexBuilder().schema(schema).settings(inline_compression()).create_in_ram();
  EXPECT_TRUE(index) << index.error().display();
  return std::move(*index);
}

// The notification arrives on a thread of the directory's; wait for its effect, bounded.
bool eventually_sees_segments(const IndexReader& reader, std::size_t segments) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reader.searcher().segment_readers().size() != segments) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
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
    metas.push_back(write_segment(index, {store_doc(s, "doc-" + std::to_string(i), "text")}, i).meta());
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

}  // namespace
}  // namespace quarnel
