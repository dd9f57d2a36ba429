// Index writer threads: stamping from many threads, workers and their segments, worker
// failures and the recovery of the worker set at commit, thread names, and a document
// stamped before a delete that reaches its segment after a later document.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "quarnel/common/thread_registry.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace writer_test;
using vorbix::util::FsOp;

// Drives a real index writer from several threads and checks which stamps, documents, threads and
// errors come out. Documents go through add_document to the workers, a commit joins them, and
// read_committed then shows the live ids. Failures come from a file system fault or a throwing
// hook; a commit then reports the cause, and the writer must work again after it. Where the order
// between threads matters, a hook blocks on a shared future until the test releases it.
class IndexWriterConcurrencyTest : public ::testing::Test {
 protected:
  // Collects the distinct segment ids among the managed files: a name counts when its first 32
  // characters are followed by a dot, so several files of one segment give one id and "meta.json"
  // gives none.
  std::set<std::string> managed_segment_ids(const Index& index) {
    std::set<std::string> ids;
    for (const std::string& path : index.directory().managed_paths()) {
      if (path.size() > 32 && path[32] == '.') ids.insert(path.substr(0, 32));
    }
    return ids;
  }
  // Adds until the writer refuses, which it does once a worker's failure killed it.
  std::size_t add_until_refused(IndexWriter& writer, QuarnelError& refusal) {
    // The loop has no bound: it ends only once a failing worker's bomb has killed the status, so
    // arm a fault or a throwing hook first. The number of accepted adds varies with scheduling.
    for (std::size_t n = 0;; ++n) {
      auto added = writer.add_document(store_doc(schema_, "before", "x"));
      if (!added) {
        refusal = added.error();
        return n;
      }
      std::this_thread::yield();
    }
  }

  StoreSchema schema_ = segment_test::store_schema();
};

TEST_F(IndexWriterConcurrencyTest, StampsFromManyThreadsNeverCollide) {
  Stamper stamper(0);
  std::vector<std::vector<Opstamp>> seen(8);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&stamper, &out] {
      for (int i = 0; i < 10'000; ++i) out.push_back(stamper.stamp());
    });
  }
  for (auto& t : threads) t.join();
  std::set<Opstamp> all;
  for (const auto& out : seen) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 80'000u);
  // Eight threads of 10,000 stamps start from 0, so 80,000 distinct values whose largest is 79,999
  // leave no gap as well as no duplicate.
  EXPECT_EQ(*all.rbegin(), 79'999u);
}

TEST_F(IndexWriterConcurrencyTest, WorkersShareTheDocumentsOfACommitAndIdleOnesWriteNothing) {
  const Index index = ram_index(schema_);
  auto writer = index.writer_with_num_threads(3, 3 * kBudget);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->commit());
  EXPECT_TRUE(managed_segment_ids(index).empty());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(writer->add_document(store_doc(schema_, "d" + std::to_string(i), "x")));
  }
  ASSERT_TRUE(writer->commit());
  auto committed = read_committed(index, schema_.id);
  ASSERT_TRUE(committed) << committed.error().display();
  // Which worker takes which document is left to scheduling: one may take all five, or all three
  // may share them, hence a range.
  EXPECT_GE(committed->num_segments, 1u);
  EXPECT_LE(committed->num_segments, 3u);
  EXPECT_EQ(committed->live_ids, (std::multiset<std::string>{"d0", "d1", "d2", "d3", "d4"}));
}

TEST_F(IndexWriterConcurrencyTest, AFailedWorkerKillsAddsAndTheCommitRestoresEveryWorker) {
  for (std::size_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    FaultFolder folder;
    ASSERT_NO_FATAL_FAILURE(folder.create(schema_, workers));
    auto& [dir, fault, index, writer] = folder;
    // Armed after the folder and writer exist, and fired once: one worker fails to open its store
    // file, while the workers that the commit starts can open theirs.
    fault->add_fault(vorbix::util::FaultRule::once(FsOp::kOpen, EIO).on_path(".store"));
    QuarnelError refusal = QuarnelError::internal_error("");
    add_until_refused(*writer, refusal);
    // The doubled full stop is expected: the context text ends in one, and the ". " joining it to
    // the cause adds another.
    EXPECT_EQ(refusal.get_if<QuarnelError::ErrorInThread>()->text,
              "An index writer was killed.. A worker thread encountered an error (io::Error "
              "most likely) or panicked.");
    // Deletes are queued without the workers' channel, so they are still stamped, in rising order,
    // while adds are refused.
    const Opstamp delete_stamp = *writer->delete_query(FixedDocsQuery({}));
    EXPECT_GT(writer->delete_query(FixedDocsQuery({})).value(), delete_stamp);
    auto failed = writer->commit();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), QuarnelError::Kind::kOpenWriteError);
    // The commit returned an error, yet it must have started as many workers as it joined,
    // including those that had not failed.
    const auto names = live_engine_thread_names();
    EXPECT_EQ(count_names(names, "thrd-quarnel-index"), workers);
    for (int i = 0; i < 20'000; ++i) {
      ASSERT_TRUE(writer->add_document(store_doc(schema_, "after", "y")));
    }
    ASSERT_TRUE(writer->commit());
    auto committed = read_committed(*index, schema_.id);
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(committed->live_ids.count("after"), 20'000u);
  }
}

TEST_F(IndexWriterConcurrencyTest, ADiskFailureWhileASegmentIsWrittenIsTheCommitsIoError) {
  FaultFolder folder;
  ASSERT_NO_FATAL_FAILURE(folder.create(schema_));
  auto& [dir, fault, index, writer] = folder;
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "lost", "x")));
  // The postings are written when the channel ends, inside the commit.
  fault->add_fault(vorbix::util::FaultRule::once(FsOp::kWrite, EIO).on_path(".idx"));
  auto failed = writer->commit();
  fault->clear_faults();
  ASSERT_FALSE(failed);
  // A failed write surfaces as kIoError, unlike the failed open of a store file in the test above,
  // which is kOpenWriteError.
  EXPECT_EQ(failed.error().kind(), QuarnelError::Kind::kIoError);
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "kept", "x")));
  ASSERT_TRUE(writer->commit());
  auto committed = read_committed(*index, schema_.id);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->live_ids, std::multiset<std::string>{"kept"});
}

TEST_F(IndexWriterConcurrencyTest, AWorkerThatThrowsEndsAbnormally) {
  const Index index = ram_index(schema_);
  auto writer = index.writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  writer->set_test_hooks({.after_add_stamped = {}, .before_index = [](const AddOperation&) {
                            throw std::runtime_error("worker bug");
                          }});
  QuarnelError refusal = QuarnelError::internal_error("");
  add_until_refused(*writer, refusal);
  EXPECT_EQ(refusal.kind(), QuarnelError::Kind::kErrorInThread);
  std::vector<DocumentReplacement> replacements;
  replacements.push_back({Term::from_field_text(schema_.id, "b"), store_doc(schema_, "b", "y")});
  const ReplaceOutcome batched = writer->replace_documents(std::move(replacements));
  EXPECT_EQ(batched.sent, 0u);
  ASSERT_TRUE(batched.error);
  EXPECT_EQ(batched.error->kind(), QuarnelError::Kind::kErrorInThread);
  // Taken out before the commit, whose fresh workers would otherwise throw on the next document
  // too.
  writer->set_test_hooks({});
  auto failed = writer->commit();
  ASSERT_FALSE(failed);
  // Adds get the general refusal text, while the commit reports how the worker itself ended; for
  // an exception that is the fixed abnormal-end text.
  EXPECT_EQ(failed.error().get_if<QuarnelError::ErrorInThread>()->text, "Any { .. }");
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "a", "x")));
  ASSERT_TRUE(writer->commit());
}

TEST_F(IndexWriterConcurrencyTest, EngineThreadsCarryTheirFullNames) {
  const Index index = ram_index(schema_, /*dedicated_compressor=*/true);
  const auto named = [](const std::string& prefix) {
    return count_names(live_engine_thread_names(), prefix);
  };
  const std::size_t compressors_before = named("docstore-compressor-thread");
  {
    auto writer = index.writer_with_num_threads(3, 3 * kBudget);
    ASSERT_TRUE(writer);
    // A pool thread lists itself when it starts: a task on each pool proves they have.
    ASSERT_TRUE(
        writer->segment_updater().schedule_task_for_test([] { return Result<void>(); }).wait());
    auto names = live_engine_thread_names();
    for (const char* name :
         {"thrd-quarnel-index0", "thrd-quarnel-index1", "thrd-quarnel-index2", "segment_updater",
          "merge_thread_0", "merge_thread_1", "merge_thread_2", "merge_thread_3"}) {
      EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
    }
    ASSERT_TRUE(writer->commit());
    names = live_engine_thread_names();
    // Worker numbers run on across commits instead of starting again: 0 to 2 are joined and 3 to 5
    // replace them.
    for (const char* name : {"thrd-quarnel-index3", "thrd-quarnel-index4", "thrd-quarnel-index5"}) {
      EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
    }
    EXPECT_EQ(std::ranges::find(names, "thrd-quarnel-index0"), names.end());

    // Hold a worker inside its segment: the segment's store has its compressor thread.
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Lets only the first operation block; a second set_value on the same promise would throw.
    std::atomic<bool> first{true};
    writer->set_test_hooks({.after_add_stamped = {}, .before_index = [&](const AddOperation&) {
                              if (first.exchange(false)) {
                                inside.set_value();
                                released.wait();
                              }
                            }});
    ASSERT_TRUE(writer->add_document(store_doc(schema_, "a", "x")));
    inside.get_future().wait();
    // One document went to one worker, and the idle ones open no segment, so exactly one
    // compressor thread is added.
    EXPECT_EQ(named("docstore-compressor-thread"), compressors_before + 1);
    release.set_value();
    ASSERT_TRUE(writer->commit());
    writer->set_test_hooks({});
  }
  EXPECT_EQ(named("thrd-quarnel-index"), 0u);
  EXPECT_EQ(named("segment_updater"), 0u);
  EXPECT_EQ(named("merge_thread_"), 0u);
}

TEST_F(IndexWriterConcurrencyTest, ADeleteReachesAnOlderDocumentThatArrivesAfterANewerOne) {
  const Index index = ram_index(schema_);
  auto writer = index.writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  // Carries the stamp out of the blocked thread, whose add_document cannot return it until the
  // release.
  std::promise<Opstamp> stamped;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  writer->set_test_hooks({.after_add_stamped =
                              [&](Opstamp opstamp) {
                                // Only the first add, "older", stops here; "newer" runs the same
                                // hook on the test's own thread and must pass, or the test would
                                // block itself.
                                if (first.exchange(false)) {
                                  stamped.set_value(opstamp);
                                  released.wait();
                                }
                              },
                          .before_index = {}});
  std::thread slow([&] { ASSERT_TRUE(writer->add_document(store_doc(schema_, "older", "x"))); });
  const Opstamp older = stamped.get_future().get();
  // Documents 0 and 1 of the segment: "newer" arrives first.
  const Opstamp delete_stamp = *writer->delete_query(FixedDocsQuery({0, 1}));
  const Opstamp newer = *writer->add_document(store_doc(schema_, "newer", "x"));
  ASSERT_LT(older, delete_stamp);
  ASSERT_LT(delete_stamp, newer);
  // The worker indexes "newer" before "older" is sent, so both share one segment.
  release.set_value();
  slow.join();
  ASSERT_TRUE(writer->commit());
  auto committed = read_committed(index, schema_.id);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(committed->live_ids, std::multiset<std::string>{"newer"});
}

}  // namespace
}  // namespace quarnel
