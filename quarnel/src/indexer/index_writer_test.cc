// Index writer: creation and its checks, opstamps, the budget cut, the published "meta.json", and
// the commit's order of durable steps, failures and kills.
#include "quarnel/src/indexer/index_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include "quarnel/src/index/writer_sizing.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "src/util/fault_fs.h"
#include "src/util/hook_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace writer_test;
using vorbix::util::FsOp;

// Takes a writer through adds, deletes and commits, on a memory index or a real folder, and checks
// the errors returned, the published "meta.json" and the list of managed files. Deletes go by
// document position through FixedDocsQuery, so a test must know where its documents lie.
// RecordingFolder logs the file system calls of a commit, and FaultFolder makes a chosen one fail.
// Together they pin down the commit's order: sync, rename, sync, then unlink. A failure at the
// rename leaves the old commit in force, one after it the new commit.
std::string text_of(const QuarnelError& error) {
  if (auto* e = error.get_if<QuarnelError::InvalidArgument>()) return e->text;
  if (auto* e = error.get_if<QuarnelError::SystemError>()) return e->text;
  if (auto* e = error.get_if<QuarnelError::ErrorInThread>()) return e->text;
  if (auto* e = error.get_if<QuarnelError::LockFailure>()) return e->message.value_or("");
  return error.display();
}

class IndexWriterTest : public ::testing::Test {
 protected:
  StoreSchema schema_ = segment_test::store_schema();
};

TEST_F(IndexWriterTest, BudgetAndProcessorsDecideWorkersAndTheirShare) {
  struct Case {
    std::uint64_t budget;
    std::size_t processors;
    std::size_t threads;
    std::uint64_t per_thread;
  };
  // A worker needs 15,000,000 bytes, so the count is the smaller of the processors and the whole
  // shares in the budget, which is then divided evenly and rounded down. 50,000,000 gives 3 shares
  // of 16,666,666 on 8 processors, but 2 shares of 25,000,000 on 2 processors; 119,999,999 misses
  // the eighth worker by one byte.
  const Case cases[] = {
      {15'000'000, 8, 1, 15'000'000},  {120'000'000, 8, 8, 15'000'000},
      {119'999'999, 8, 7, 17'142'857}, {50'000'000, 8, 3, 16'666'666},
      {50'000'000, 2, 2, 25'000'000},
  };
  const Index index = ram_index(schema_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    auto writer = index.writer_for_parallelism(c.budget, c.processors);
    ASSERT_TRUE(writer) << writer.error().display();
    EXPECT_EQ(writer->options(), (IndexWriterOptions{c.per_thread, c.threads, 4}));
  }
}

TEST_F(IndexWriterTest, RefusedBudgetsReleaseTheLock) {
  const Index index = ram_index(schema_);
  auto small = index.writer_for_parallelism(14'999'999, 8);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind(), QuarnelError::Kind::kInvalidArgument);
  EXPECT_EQ(text_of(small.error()),
            "The memory arena in bytes per thread needs to be at least 15000000.");
  // The largest share is accepted, one byte more is not.
  EXPECT_TRUE(index.writer_with_num_threads(1, 4'293'967'295));
  auto large = index.writer_with_num_threads(1, 4'293'967'296);
  ASSERT_FALSE(large);
  EXPECT_EQ(text_of(large.error()),
            "The memory arena in bytes per thread cannot exceed 4293967295");
  // Succeeds only if each refused attempt before it released the lock it had been given.
  EXPECT_TRUE(index.writer(kBudget));
}

TEST_F(IndexWriterTest, ASecondWriterWaitsForTheFirstToGo) {
  vorbix::util::TempDir dir;
  auto index = create_folder(dir.path(), vorbix::util::default_file_system_ptr(), schema_);
  ASSERT_TRUE(index) << index.error().display();
  // A separate Index on the same folder, so the refusal below comes from the lock in the directory
  // and not from state inside one Index object.
  auto again = open_folder(dir.path(), vorbix::util::default_file_system_ptr());
  ASSERT_TRUE(again);
  {
    auto first = index->writer(kBudget);
    ASSERT_TRUE(first) << first.error().display();
    auto second = again->writer(kBudget);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), QuarnelError::Kind::kLockFailure);
    EXPECT_EQ(text_of(second.error()), kIndexWriterLockText);
  }
  EXPECT_TRUE(again->writer(kBudget));
}

TEST_F(IndexWriterTest, OpstampsOfAddsCommitsAndAReopenedWriter) {
  vorbix::util::TempDir dir;
  auto index = create_folder(dir.path(), vorbix::util::default_file_system_ptr(), schema_);
  ASSERT_TRUE(index);
  {
    // One worker keeps the stamps predictable, since both documents land in one segment: 0 and 1
    // go to the adds, 2 to the segment's merge look, 3 to the commit, then 4 to the next merge
    // look and 5 to the empty commit.
    auto writer = index->writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->add_document(store_doc(schema_, "a", "x")), 0u);
    EXPECT_EQ(writer->add_document(store_doc(schema_, "b", "y")), 1u);
    // The worker's segment takes opstamp 2 for its merge look.
    EXPECT_EQ(writer->commit(), 3u);
    // An empty commit still stamps (and its predecessor's merge look took one).
    EXPECT_EQ(writer->commit(), 5u);
  }
  auto reopened = open_folder(dir.path(), vorbix::util::default_file_system_ptr());
  ASSERT_TRUE(reopened);
  auto writer = reopened->writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->committed_opstamp(), 5u);
  // The reopened writer goes on from the committed opstamp itself, so its first add takes 5 again,
  // the number the last commit carries.
  EXPECT_EQ(writer->add_document(store_doc(schema_, "c", "z")), 5u);
}

TEST_F(IndexWriterTest, DroppingTheWriterLosesWhatWasNotCommitted) {
  const Index index = ram_index(schema_);
  std::vector<std::uint8_t> committed_meta;
  {
    auto writer = index.writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_document(store_doc(schema_, "a", "x")));
    ASSERT_TRUE(writer->commit());
    committed_meta = *index.directory().atomic_read("meta.json");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer->add_document(store_doc(schema_, "b", "y")));
    // Aimed at document 0, which in the committed segment is "a": had the delete been applied on
    // the way out, "a" would be missing below.
    ASSERT_TRUE(writer->delete_query(FixedDocsQuery({0})));
  }
  EXPECT_EQ(*index.directory().atomic_read("meta.json"), committed_meta);
  auto committed = read_committed(index, schema_.id);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(committed->live_ids, std::multiset<std::string>{"a"});
}

TEST_F(IndexWriterTest, AnUpdaterTaskThatThrowsLosesItsResultButNotTheThread) {
  const Index index = ram_index(schema_);
  auto writer = index.writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  auto thrown = writer->segment_updater().schedule_task_for_test(
      []() -> Result<void> { throw std::runtime_error("task bug"); });
  auto result = std::move(thrown).wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), kSegmentUpdaterFutureText);
  EXPECT_TRUE(writer->commit());
}

TEST_F(IndexWriterTest, AWorkerStartsANewSegmentAtItsMemoryShare) {
  const Index index = ram_index(schema_);
  auto writer = index.writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  // Long raw ids are indexed whole (up to 65,530 bytes): a fresh segment writer counts about
  // 6 MB, and 500 ids of 30,000 bytes take it well past the cut at 14 MB.
  const std::string padding(30'000, 'x');
  // The ids alone come to 500 x 30,000 = 15,000,000 bytes; with the 6 MB counted at the start that
  // is about 21 MB, so at least one cut falls before the commit. The exact segment count is left
  // open, but no document may be lost at a cut.
  constexpr int kDocs = 500;
  for (int doc = 0; doc < kDocs; ++doc) {
    ASSERT_TRUE(writer->add_document(store_doc(schema_, std::to_string(doc) + padding, "x")));
  }
  ASSERT_TRUE(writer->commit());
  auto committed = read_committed(index, schema_.id);
  ASSERT_TRUE(committed);
  EXPECT_GE(committed->num_segments, 2u);
  EXPECT_EQ(committed->live_ids.size(), static_cast<std::size_t>(kDocs));
}

TEST_F(IndexWriterTest, MetaJsonListsSegmentsLargestFirst) {
  const Index index = ram_index(schema_);
  auto writer = index.writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->commit());
  auto empty = index.directory().atomic_read("meta.json");
  ASSERT_TRUE(empty);
  const std::string empty_text(empty->begin(), empty->end());
  EXPECT_TRUE(empty_text.ends_with("}\n")) << empty_text;
  EXPECT_NE(empty_text.find("\"segments\": []"), std::string::npos) << empty_text;

  // The sizes come in neither rising nor falling order, so 3, 2, 1 cannot be the order of arrival
  // (1, 3, 2) or its reverse (2, 3, 1). The check also counts on the three small segments not
  // being merged.
  for (int size : {1, 3, 2}) {
    for (int i = 0; i < size; ++i) ASSERT_TRUE(writer->add_document(store_doc(schema_, "a", "x")));
    ASSERT_TRUE(writer->commit());
  }
  auto meta = index.load_metas();
  ASSERT_TRUE(meta);
  std::vector<std::uint32_t> sizes;
  for (const SegmentMeta& m : meta->segments) sizes.push_back(m.max_doc());
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{3, 2, 1}));
  auto bytes = index.directory().atomic_read("meta.json");
  ASSERT_TRUE(bytes);
  auto text = meta->to_json_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *text + "\n");
}

TEST_F(IndexWriterTest, AFullyDeletedSegmentLeavesTheMetaAndItsFilesGo) {
  const Index index = ram_index(schema_);
  auto writer = index.writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "a", "x")));
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "b", "x")));
  ASSERT_TRUE(writer->commit());
  const std::string id = index.load_metas()->segments.at(0).id().uuid_string();
  ASSERT_TRUE(writer->delete_query(FixedDocsQuery({0, 1})));
  ASSERT_TRUE(writer->commit());
  EXPECT_TRUE(index.load_metas()->segments.empty());
  for (const std::string& path : index.directory().managed_paths()) {
    EXPECT_FALSE(path.starts_with(id)) << path;
  }
}

// The folder's calls in order, as a commit makes them; an index and a writer on it once
// create_with_one_commit() ran.
class RecordingFolder {
 public:
  RecordingFolder() {
    // Runs on whichever thread makes the call, so it locks mu_. The call is logged before the
    // failure is decided, so a refused unlink appears in the log as well.
    hooked_->hook = [this](FsOp op, const std::string& path) {
      std::lock_guard lock(mu_);
      if (recording_) calls_.push_back({op, path});
      if (fail_unlink_ && op == FsOp::kUnlink && path.find(*fail_unlink_) != std::string::npos) {
        return vorbix::util::HookAction{EIO};
      }
      return vorbix::util::HookAction{};
    };
  }
  std::shared_ptr<vorbix::util::FileSystem> fs() { return hooked_; }
  void record(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }
  std::vector<std::pair<FsOp, std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The index and a writer on it, which has committed "a". Call under ASSERT_NO_FATAL_FAILURE.
  void create_with_one_commit(const StoreSchema& schema) {
    // A failed ASSERT returns from this method and leaves index or writer empty, so the caller
    // must stop too. On success "a" is document 0 of the only segment, which the tests then delete
    // by position.
    auto created = create_folder(dir.path(), fs(), schema);
    ASSERT_TRUE(created);
    index.emplace(std::move(*created));
    auto made = index->writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(made);
    writer.emplace(std::move(*made));
    ASSERT_TRUE(writer->add_document(store_doc(schema, "a", "x")));
    ASSERT_TRUE(writer->commit());
  }
  // While set, an unlink of a path containing this text fails with EIO; other operations on that
  // path go through.
  std::optional<std::string> fail_unlink_;

  vorbix::util::TempDir dir;

 private:
  std::shared_ptr<vorbix::util::FaultFileSystem> fault_ =
      std::make_shared<vorbix::util::FaultFileSystem>();
  std::shared_ptr<vorbix::util::HookFileSystem> hooked_ =
      std::make_shared<vorbix::util::HookFileSystem>(*fault_);
  std::mutex mu_;
  bool recording_ = false;
  std::vector<std::pair<FsOp, std::string>> calls_;

 public:
  // Declared last: they go before the seam they write through.
  std::optional<Index> index;
  std::optional<IndexWriter> writer;
};

TEST_F(IndexWriterTest, CommitSyncsTheFolderAroundTheRenameBeforeAnyUnlink) {
  RecordingFolder folder;
  ASSERT_NO_FATAL_FAILURE(folder.create_with_one_commit(schema_));
  auto& writer = folder.writer;
  ASSERT_TRUE(writer->delete_query(FixedDocsQuery({0})));
  // Stamped after the delete, so the delete spares it although it is document 0 of its own
  // segment.
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "b", "x")));
  folder.record(true);
  ASSERT_TRUE(writer->commit());  // the segment of "a" is emptied and collected
  folder.record(false);
  const auto calls = folder.calls();
  std::vector<std::size_t> syncs;
  std::optional<std::size_t> rename;
  std::optional<std::size_t> first_unlink;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].first == FsOp::kSyncDir) syncs.push_back(i);
    if (calls[i].first == FsOp::kRename && calls[i].second.ends_with("meta.json")) rename = i;
    if (calls[i].first == FsOp::kUnlink && !first_unlink) first_unlink = i;
  }
  ASSERT_TRUE(rename);
  ASSERT_TRUE(first_unlink);
  // The order guards against a crash. The sync before the rename makes the new files' names
  // durable before a meta refers to them; the sync after it makes the new meta durable before
  // files that the old one names are removed.
  EXPECT_TRUE(std::ranges::any_of(syncs, [&](std::size_t s) { return s < *rename; }));
  const auto after = std::ranges::find_if(syncs, [&](std::size_t s) { return s > *rename; });
  ASSERT_NE(after, syncs.end());
  EXPECT_LT(*after, *first_unlink);
}

TEST_F(IndexWriterTest, AFailedUnlinkStaysManagedForTheNextCollection) {
  RecordingFolder folder;
  ASSERT_NO_FATAL_FAILURE(folder.create_with_one_commit(schema_));
  auto& index = folder.index;
  auto& writer = folder.writer;
  const std::string id = index->load_metas()->segments.at(0).id().uuid_string();
  // Blocks only one of the segment's files, to show that collection goes on past a failure: the
  // ".idx" file is gone while ".store" stays listed.
  folder.fail_unlink_ = id + ".store";
  ASSERT_TRUE(writer->delete_query(FixedDocsQuery({0})));
  ASSERT_TRUE(writer->commit());
  EXPECT_TRUE(index->directory().managed_paths().contains(id + ".store"));
  EXPECT_FALSE(index->directory().managed_paths().contains(id + ".idx"));
  folder.fail_unlink_.reset();
  ASSERT_TRUE(writer->commit());
  EXPECT_FALSE(index->directory().managed_paths().contains(id + ".store"));
}

TEST_F(IndexWriterTest, AFailedMetaWriteLeavesRegistersAndCommitPointAsTheyWere) {
  FaultFolder folder;
  ASSERT_NO_FATAL_FAILURE(folder.create(schema_));
  auto& [dir, fault, index, writer] = folder;
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "a", "x")));
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "b", "x")));
  const Opstamp first = *writer->commit();
  const auto before = *index->directory().atomic_read("meta.json");
  ASSERT_TRUE(writer->delete_query(FixedDocsQuery({0})));
  // The rename is the moment the new commit becomes visible, so failing it stops the commit after
  // the delete file was written and before anything is published.
  fault->add_fault(vorbix::util::FaultRule::once(FsOp::kRename, EIO).on_path("meta.json"));
  auto failed = writer->commit();
  fault->clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuarnelError::Kind::kIoError);
  EXPECT_EQ(*index->directory().atomic_read("meta.json"), before);
  EXPECT_EQ(writer->segment_updater().load_meta()->opstamp, first);
  // The deletes must not show in the segment entries either: had they been entered before the
  // failed save, the updater would describe a state that "meta.json" does not hold.
  for (const SegmentEntry& entry : writer->segment_updater().segment_manager().segment_entries()) {
    EXPECT_FALSE(entry.meta().has_deletes());
  }
  std::string stale;
  for (const std::string& path : index->directory().managed_paths()) {
    if (path.ends_with(".del")) stale = path;
  }
  EXPECT_FALSE(stale.empty());
  // The delete was not lost with the failure: the retry applies it, so "a" goes. The retry's
  // delete file has another name, since the stale one is collected although the segment still has
  // a deleted document.
  ASSERT_TRUE(writer->commit());
  auto committed = read_committed(*index, schema_.id);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->live_ids, std::multiset<std::string>{"b"});
  EXPECT_FALSE(index->directory().managed_paths().contains(stale));
}

TEST_F(IndexWriterTest, AFailedSyncAfterTheRenameKeepsTheNewCommitAndTheOldFiles) {
  FaultFolder folder;
  ASSERT_NO_FATAL_FAILURE(folder.create(schema_));
  auto& [dir, fault, index, writer] = folder;
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "a", "x")));
  ASSERT_TRUE(writer->commit());
  const std::string emptied = index->load_metas()->segments.at(0).id().uuid_string();
  ASSERT_TRUE(writer->delete_query(FixedDocsQuery({0})));
  ASSERT_TRUE(writer->add_document(store_doc(schema_, "b", "x")));
  // Splits the commit in two so that the fault's count starts at the updater's syncs. EXPECT is
  // used because a failing ASSERT returns no value and would not compile in a lambda that returns
  // one.
  auto hooked_commit = [&]() {
    auto prepared = writer->prepare_commit();
    EXPECT_TRUE(prepared);
    // After prepare_commit every segment file is written. The updater's folder syncs follow:
    // the managed list's for the new delete file, then the ones before and after the rename of
    // "meta.json"; the third fails.
    fault->add_fault(vorbix::util::FaultRule::once(FsOp::kSyncDir, EIO, 3));
    auto committed = std::move(*prepared).commit();
    fault->clear_faults();
    return committed;
  };
  auto failed = hooked_commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuarnelError::Kind::kIoError);
  auto on_disk = read_committed(*index, schema_.id);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->live_ids, std::multiset<std::string>{"b"});
  // An error here does not mean the old commit stands: the rename went through, so disk and
  // updater both hold the new opstamp, in contrast to a failed rename.
  EXPECT_EQ(writer->segment_updater().load_meta()->opstamp, on_disk->opstamp);
  // Not known to be durable: the old commit's files stay until a save is.
  EXPECT_TRUE(index->directory().managed_paths().contains(emptied + ".store"));
  ASSERT_TRUE(writer->commit());
  EXPECT_FALSE(index->directory().managed_paths().contains(emptied + ".store"));
}

TEST_F(IndexWriterTest, ACommitQueuedBeforeAKillIsRefused) {
  const Index index = ram_index(schema_);
  auto writer = index.writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  const SegmentUpdater& updater = writer->segment_updater();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  // Occupies the updater, so the commit scheduled next must wait in its queue. Waiting on holding
  // makes sure the task has begun before that. It captures locals by reference, so its result is
  // awaited before they go.
  auto blocker = updater.schedule_task_for_test([&]() -> Result<void> {
    holding.set_value();
    released.wait();
    return {};
  });
  holding.get_future().wait();
  const auto before = *index.directory().atomic_read("meta.json");
  auto commit = updater.schedule_commit(99, std::nullopt);
  // Killed while the commit is queued and before the blocker is released: the commit has to notice
  // the kill when its turn comes, not when it was scheduled.
  updater.kill();
  release.set_value();
  ASSERT_TRUE(std::move(blocker).wait());
  auto result = std::move(commit).wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), kSegmentUpdaterKilledText);
  EXPECT_EQ(*index.directory().atomic_read("meta.json"), before);
  auto after_kill = updater.schedule_commit(100, std::nullopt);
  EXPECT_EQ(text_of(std::move(after_kill).wait().error()), kSegmentUpdaterKilledText);
}

TEST_F(IndexWriterTest, WriterCreationCollectsWhatACrashLeftBehind) {
  vorbix::util::TempDir dir;
  auto fault = std::make_shared<vorbix::util::FaultFileSystem>();
  auto index = create_folder(dir.path(), fault, schema_);
  ASSERT_TRUE(index);
  std::string orphan;
  {
    // A segment written and a delete file recorded, but never committed.
    const Segment segment = segment_test::write_segment(*index, {store_doc(schema_, "a", "x")});
    orphan = segment.meta().id().uuid_string();
    auto del = segment.with_delete_meta(1, 7).open_write(SegmentComponent::kDelete);
    ASSERT_TRUE(del);
    ASSERT_TRUE((*del)->terminate());
  }
  // No meta names the segment, so creating the writer must remove both its own files and the
  // delete file.
  auto writer = index->writer(kBudget);
  ASSERT_TRUE(writer);
  for (const std::string& path : index->directory().managed_paths()) {
    EXPECT_FALSE(path.starts_with(orphan)) << path;
  }
  // Checked on the file system too: a name dropped from the managed list while its file stayed
  // would leave a file that no later collection knows of.
  auto exists = index->directory().exists(orphan + ".7.del");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

}  // namespace
}  // namespace quarnel
