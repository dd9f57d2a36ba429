// A crash, or a failing call, at each file-system mutation of a background merge of committed
// segments, from the merge job's start to the end of its end-merge task. A crash image must
// reopen with the eight sources or with their merged segment (that one once the folder sync
// after the rename of "meta.json" has completed), always with the same live documents, and the
// next writer's creation leaves no orphan. A failing call drops the merge or lets it finish; the
// folder stays consistent and the next commit succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include "quarnel/src/indexer/crash_sweep_support.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/merge_test_support.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace writer_test;
using crash_sweep::Mutation;
using vorbix::util::HookAction;

constexpr std::size_t kSources = 8;

// Eight commits of two documents each (the last after deleting one of the first), which start
// a merge of the eight committed segments; the hook sees the merge's calls only.
class MergeScenario {
 public:
  explicit MergeScenario(crash_sweep::MutationRecorder::AtMutation at_mutation)
      : recorder_(std::move(at_mutation)) {}

  // Returns once no merge runs any more.
  void run(const StoreSchema& schema) {
    auto created = create_folder(dir.path(), recorder_.fs(), schema);
    ASSERT_TRUE(created) << created.error().display();
    index_.emplace(std::move(*created));
    auto writer = index_->writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    writer_.emplace(std::move(*writer));
    // The first job of the merge threads turns the hook on; nothing else runs meanwhile.
    writer_->segment_updater().set_merge_test_hooks(merge_test::in_merge_job(
        [this](const MergeOperation&) { recorder_.set_live(true); }));
    for (std::size_t i = 0; i < kSources; ++i) {
      if (i + 1 == kSources) writer_->delete_term(Term::from_field_text(schema.id, "s0b"));
      for (const char* suffix : {"a", "b"}) {
        ASSERT_TRUE(writer_->add_document(
            store_doc(schema, fmt::format("s{}{}", i, suffix), "common words")));
      }
      auto committed = writer_->commit();
      ASSERT_TRUE(committed) << committed.error().display();
      opstamp = *committed;
    }
    merge_test::wait_for_merges(writer_->segment_updater());
    recorder_.set_live(false);
  }

  IndexWriter& writer() { return *writer_; }
  vorbix::util::FaultFileSystem& fault() { return recorder_.fault(); }
  const std::vector<Mutation>& seen() const { return recorder_.seen(); }

  vorbix::util::TempDir dir;
  Opstamp opstamp = 0;

 private:
  crash_sweep::MutationRecorder recorder_;
  std::optional<Index> index_;
  std::optional<IndexWriter> writer_;
};

std::multiset<std::string> expected_ids() {
  std::multiset<std::string> ids;
  for (std::size_t i = 0; i < kSources; ++i) {
    for (const char* suffix : {"a", "b"}) ids.insert(fmt::format("s{}{}", i, suffix));
  }
  ids.erase("s0b");
  return ids;
}

class MergeCrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }

  std::vector<Mutation> reference() {
    MergeScenario run([](const Mutation&) { return HookAction{}; });
    run.run(schema_);
    auto committed = read_committed(
        *open_folder(run.dir.path(), vorbix::util::default_file_system_ptr()), schema_.id);
    EXPECT_TRUE(committed);
    EXPECT_EQ(committed->num_segments, 1u) << "the reference run merges";
    return run.seen();
  }

  // The sources or the merged segment, with the same live documents under the same commit.
  void check_state(const std::string& folder, Opstamp opstamp, bool must_be_merged) {
    auto index = open_folder(folder, vorbix::util::default_file_system_ptr());
    ASSERT_TRUE(index) << index.error().display();
    auto committed = read_committed(*index, schema_.id);
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(committed->opstamp, opstamp);
    EXPECT_EQ(committed->live_ids, expected_ids());
    EXPECT_TRUE(committed->num_segments == 1 ||
                (committed->num_segments == kSources && !must_be_merged))
        << committed->num_segments << " segments";
  }

  void check_next_writer(const std::string& folder) {
    auto index = open_folder(folder, vorbix::util::default_file_system_ptr());
    ASSERT_TRUE(index) << index.error().display();
    auto writer = index->writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    EXPECT_EQ(crash_sweep::orphans(folder, *index), std::vector<std::string>{});
    ASSERT_TRUE(writer->add_document(store_doc(schema_, "z", "next")));
    auto next = writer->commit();
    EXPECT_TRUE(next) << next.error().display();
  }

  StoreSchema schema_ = segment_test::store_schema();
};

TEST_F(MergeCrashTest, ACrashAtAnyStepOfAMergeKeepsTheLiveDocuments) {
  const std::vector<Mutation> seen = reference();
  ASSERT_FALSE(seen.empty());
  for (const std::size_t k : crash_sweep::checked_points(seen)) {
    SCOPED_TRACE(::testing::Message()
                 << "crash before mutation " << k << " of " << seen.size() << ": "
                 << vorbix::util::fs_op_name(seen[k].op) << " " << seen[k].path);
    vorbix::util::TempDir images;
    bool must_be_merged = false;
    MergeScenario* self = nullptr;
    MergeScenario run([&](const Mutation& m) {
      if (m.k == k) {
        must_be_merged = m.new_state_durable;
        crash_sweep::write_crash_images(self->fault(), self->dir.path(), images);
      }
      return HookAction{};
    });
    self = &run;
    run.run(schema_);
    for (const char* image : crash_sweep::kImages) {
      SCOPED_TRACE(image);
      check_state(images.file(image), run.opstamp, must_be_merged);
      check_next_writer(images.file(image));
    }
  }
}

TEST_F(MergeCrashTest, AFailingCallDropsOrFinishesTheMergeAndLeavesTheIndexConsistent) {
  const std::vector<Mutation> seen = reference();
  for (const std::size_t k : crash_sweep::checked_points(seen)) {
    const bool short_write = crash_sweep::short_write_at(seen, k);
    SCOPED_TRACE(::testing::Message()
                 << (short_write ? "ENOSPC" : "EIO") << " at mutation " << k << ": "
                 << vorbix::util::fs_op_name(seen[k].op) << " " << seen[k].path);
    MergeScenario run([&](const Mutation& m) { return crash_sweep::fail_at(m, k, short_write); });
    run.run(schema_);
    check_state(run.dir.path(), run.opstamp, false);
    // The sources stay intact for the next commit, which also collects what the merge left.
    auto next = run.writer().commit();
    ASSERT_TRUE(next) << next.error().display();
    merge_test::wait_for_merges(run.writer().segment_updater());
    auto reopened = open_folder(run.dir.path(), vorbix::util::default_file_system_ptr());
    ASSERT_TRUE(reopened);
    auto committed = read_committed(*reopened, schema_.id);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->live_ids, expected_ids());
    EXPECT_EQ(crash_sweep::orphans(run.dir.path(), *reopened), std::vector<std::string>{})
        << "what a failed merge wrote is collected";
  }
}

}  // namespace
}  // namespace quarnel
