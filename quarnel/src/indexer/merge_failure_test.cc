// Failed saves around merges of committed segments, on a folder over the file seam: the end of a
// merge whose save of "meta.json" fails, and a failed commit with deletes followed by the end of
// a merge.
#include <gtest/gtest.h>

#include <atomic>

#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/merge_test_support.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "src/util/hook_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace writer_test;
using vorbix::util::FsOp;
using vorbix::util::HookAction;

// Makes one chosen rename of "meta.json" fail with EIO while a merge is held in its job, and
// compares the folder with the writer's registers afterwards. commit_segments builds the segments
// through a one-worker writer, the gate holds the merge that the eighth commit starts, and on_disk
// shows what a fresh open would find. The merge hook must be set before that eighth commit, and
// the failure armed only after wait_entered: armed earlier, it would hit the commit's own save
// instead.
class MergeFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooked_->hook = [this](FsOp op, const std::string& path) {
      // The flag is tested last, so other calls leave it armed; the exchange takes it, so one
      // arming fails one rename, whichever thread makes it.
      if (op == FsOp::kRename && path.ends_with("meta.json") &&
          fail_next_meta_rename_.exchange(false)) {
        return HookAction{.fail_errno = EIO, .short_write = false};
      }
      return HookAction{};
    };
    auto created = create_folder(dir_.path(), hooked_, schema_);
    ASSERT_TRUE(created) << created.error().display();
    index_.emplace(std::move(*created));
    auto writer = index_->writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    writer_.emplace(std::move(*writer));
  }
  const SegmentUpdater& updater() { return writer_->segment_updater(); }

  // `n` commits of "s{i}a" and "s{i}b".
  void commit_segments(std::size_t first, std::size_t n) {
    for (std::size_t i = first; i < first + n; ++i) {
      for (const char* suffix : {"a", "b"}) {
        ASSERT_TRUE(
            writer_->add_document(store_doc(schema_, fmt::format("s{}{}", i, suffix), "w")));
      }
      auto committed = writer_->commit();
      ASSERT_TRUE(committed) << committed.error().display();
    }
  }
  // Opens the folder anew on the plain file system, past the hook, so that the answer comes from
  // the files and not from index_ or the writer.
  Committed on_disk() {
    auto reopened = open_folder(dir_.path(), vorbix::util::default_file_system_ptr());
    EXPECT_TRUE(reopened) << reopened.error().display();
    auto committed = read_committed(*reopened, schema_.id);
    EXPECT_TRUE(committed) << committed.error().display();
    return committed.value_or(Committed{});
  }
  bool exists(const std::string& name) { return index_->directory().exists(name).value_or(false); }

  StoreSchema schema_ = segment_test::store_schema();
  vorbix::util::TempDir dir_;
  std::shared_ptr<vorbix::util::FaultFileSystem> fault_ =
      std::make_shared<vorbix::util::FaultFileSystem>();
  // Built from *fault_, so fault_ has to be declared before it.
  std::shared_ptr<vorbix::util::HookFileSystem> hooked_ =
      std::make_shared<vorbix::util::HookFileSystem>(*fault_);
  // Atomic because the test arms it while the writer's own threads may be in the hook; declared
  // before writer_, it is destroyed after it.
  std::atomic<bool> fail_next_meta_rename_{false};
  std::optional<Index> index_;
  std::optional<IndexWriter> writer_;
};

TEST_F(MergeFailureTest, AFailedSaveAtTheEndOfAMergeIsPublishedByTheNextCommit) {
  commit_segments(0, 7);
  // Taken while the seven segments are still unmerged: the file of one future source, looked for
  // again after the failed save and after the next commit.
  const std::string source_file =
      index_->load_metas()->segments[0].relative_path(SegmentComponent::kStore);
  merge_test::MergeGate gate;
  updater().set_merge_test_hooks(merge_test::in_merge_job(gate.hook()));
  commit_segments(7, 1);
  gate.wait_entered();
  fail_next_meta_rename_.store(true);
  const Opstamp opstamp = writer_->committed_opstamp();
  gate.release();
  merge_test::wait_for_merges(updater());

  // The swap stays in the registers; "meta.json" and the active meta keep the sources, whose
  // files, like the merged segment's, are still there.
  EXPECT_EQ(updater().segment_manager().snapshot().committed.size(), 1u);
  EXPECT_EQ(updater().load_meta()->segments.size(), 8u);
  EXPECT_EQ(on_disk().num_segments, 8u);
  EXPECT_TRUE(exists(source_file));
  // The merged segment's name can only come from the register here, since the saved meta does not
  // list it yet.
  const SegmentMeta merged =
      updater().segment_manager().snapshot().committed.segment_entries()[0].meta();
  EXPECT_TRUE(exists(merged.relative_path(SegmentComponent::kStore)));

  // Nothing was added or deleted since, yet this commit must save: it writes the register as the
  // merge left it, one segment with 8 x 2 = 16 documents, and the sources' files go.
  auto committed = writer_->commit();
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_GT(*committed, opstamp);
  const Committed after = on_disk();
  EXPECT_EQ(after.num_segments, 1u);
  EXPECT_EQ(after.live_ids.size(), 16u);
  EXPECT_FALSE(exists(source_file));
}

TEST_F(MergeFailureTest, AFailedCommitsDeletesAreNotPublishedByTheEndOfAMerge) {
  commit_segments(0, 7);
  merge_test::MergeGate gate;
  updater().set_merge_test_hooks(merge_test::in_merge_job(gate.hook()));
  commit_segments(7, 1);
  gate.wait_entered();

  // Queued after the eighth commit, whose opstamp the held merge has as its target, so the merge
  // itself leaves this delete out.
  writer_->delete_term(Term::from_field_text(schema_.id, "s3a"));
  fail_next_meta_rename_.store(true);
  // This commit uses up the armed failure, so the save at the end of the merge goes through.
  ASSERT_FALSE(writer_->commit());
  gate.release();
  merge_test::wait_for_merges(updater());

  const Committed merged = on_disk();
  EXPECT_EQ(merged.num_segments, 1u);
  EXPECT_EQ(merged.live_ids.count("s3a"), 1u) << "the failed commit's delete is not published";

  // The failed commit did not lose the delete: this one publishes it, and 16 - 1 = 15 documents
  // remain.
  auto next = writer_->commit();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(on_disk().live_ids.count("s3a"), 0u);
  EXPECT_EQ(on_disk().live_ids.size(), 15u);
}

}  // namespace
}  // namespace quarnel
