// A crash, or a failing call, at each file-system mutation of a commit. The commit under test
// deletes a committed document and adds two; every crash image must reopen at the old or the
// new commit (the new one once the folder sync after the rename of "meta.json" has completed),
// and the next writer's creation must leave no segment file that no commit names. In error
// mode the failed call gives an error or success, a consistent reopen and a good next commit.
// VORBIX_CRASH_FULL=1 checks every mutation; the default run samples them, always including
// the folder syncs and the rename of "meta.json".
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "quarnel/src/indexer/crash_sweep_support.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace writer_test;
using namespace crash_sweep;
using vorbix::util::HookAction;

// The commit scenario on a folder over a fault and hook seam. Calls of a commit come one at a
// time (the worker is joined before the updater's task runs), so a call has returned once the
// hook sees a later one.
class Scenario {
 public:
  explicit Scenario(MutationRecorder::AtMutation at_mutation)
      : recorder_(std::move(at_mutation)) {}

  // Commits a, b, c and x, then y in a segment of its own with x deleted; then, with the hook
  // live, deletes a and y, adds d and e and commits, which replaces a delete file and drops
  // y's segment. Returns that last commit's result.
  Result<Opstamp> run(const StoreSchema& schema) {
    auto created = create_folder(dir.path(), recorder_.fs(), schema);
    if (!created) return std::unexpected(created.error());
    index_.emplace(std::move(*created));
    auto writer = index_->writer_with_num_threads(1, kBudget);
    if (!writer) return std::unexpected(writer.error());
    writer_.emplace(std::move(*writer));
    for (const char* id : {"a", "b", "c", "x"}) {
      VX_RETURN_IF_ERROR(writer_->add_document(store_doc(schema, id, "old")));
    }
    VX_RETURN_IF_ERROR(writer_->commit());
    writer_->delete_term(Term::from_field_text(schema.id, "x"));
    VX_RETURN_IF_ERROR(writer_->add_document(store_doc(schema, "y", "old")));
    VX_ASSIGN_OR_RETURN(old_opstamp, writer_->commit());
    recorder_.set_live(true);
    writer_->delete_term(Term::from_field_text(schema.id, "a"));
    writer_->delete_term(Term::from_field_text(schema.id, "y"));
    // A failed call can end the worker, and then the writer refuses the adds that follow; the
    // commit runs all the same and reports the failure.
    (void)writer_->add_document(store_doc(schema, "d", "new"));
    (void)writer_->add_document(store_doc(schema, "e", "new"));
    Result<Opstamp> committed = writer_->commit();
    recorder_.set_live(false);
    return committed;
  }

  IndexWriter& writer() { return *writer_; }
  vorbix::util::FaultFileSystem& fault() { return recorder_.fault(); }
  const std::vector<Mutation>& seen() const { return recorder_.seen(); }

  vorbix::util::TempDir dir;
  Opstamp old_opstamp = 0;

 private:
  MutationRecorder recorder_;
  std::optional<Index> index_;
  std::optional<IndexWriter> writer_;
};

// The two commit points a crash may leave.
struct Expected {
  Opstamp old_opstamp = 0;
  Opstamp new_opstamp = 0;
  std::multiset<std::string> old_ids{"a", "b", "c", "y"};
  std::multiset<std::string> new_ids{"b", "c", "d", "e"};
};

class WriterCommitCrashTest : public ::testing::Test {
 protected:
  // Folders and images in memory where the machine has it: the crash model needs no real sync.
  static void SetUpTestSuite() {
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }

  Expected reference(std::vector<Mutation>& seen) {
    Scenario run([](const Mutation&) { return HookAction{}; });
    auto committed = run.run(schema_);
    EXPECT_TRUE(committed) << committed.error().display();
    seen = run.seen();
    Expected expected;
    expected.old_opstamp = run.old_opstamp;
    expected.new_opstamp = committed.value_or(0);
    return expected;
  }

  // The folder opens at one of the two commit points (the new one when `must_be_new`), and a
  // writer created on it leaves no orphan segment file.
  void check_reopen(const std::string& folder, const Expected& expected, bool must_be_new) {
    auto index = open_folder(folder, vorbix::util::default_file_system_ptr());
    ASSERT_TRUE(index) << index.error().display();
    auto committed = read_committed(*index, schema_.id);
    ASSERT_TRUE(committed) << committed.error().display();
    const bool is_old =
        committed->opstamp == expected.old_opstamp && committed->live_ids == expected.old_ids;
    const bool is_new =
        committed->opstamp == expected.new_opstamp && committed->live_ids == expected.new_ids;
    EXPECT_TRUE(is_new || (is_old && !must_be_new))
        << "opstamp " << committed->opstamp << ", " << committed->live_ids.size() << " live";
    {
      auto writer = index->writer_with_num_threads(1, kBudget);
      ASSERT_TRUE(writer) << writer.error().display();
      EXPECT_EQ(orphans(folder, *index), std::vector<std::string>{});
      ASSERT_TRUE(writer->add_document(store_doc(schema_, "z", "next")));
      auto next = writer->commit();
      EXPECT_TRUE(next) << next.error().display();
    }
  }

  StoreSchema schema_ = segment_test::store_schema();
};

TEST_F(WriterCommitCrashTest, ACrashRightAfterACommitThatDeletedNothingKeepsIt) {
  vorbix::util::TempDir dir;
  auto fault = std::make_shared<vorbix::util::FaultFileSystem>();
  Opstamp opstamp = 0;
  {
    auto index = create_folder(dir.path(), fault, schema_);
    ASSERT_TRUE(index);
    auto writer = index->writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_document(store_doc(schema_, "a", "x")));
    opstamp = writer->commit().value();
    ASSERT_TRUE(fault->crash());
  }
  auto reopened = open_folder(dir.path(), vorbix::util::default_file_system_ptr());
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto committed = read_committed(*reopened, schema_.id);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(committed->opstamp, opstamp);
  EXPECT_EQ(committed->live_ids, std::multiset<std::string>{"a"});
}

TEST_F(WriterCommitCrashTest, ACrashAtAnyStepReopensAtTheOldOrTheNewCommit) {
  std::vector<Mutation> seen;
  const Expected expected = reference(seen);
  ASSERT_FALSE(seen.empty());
  for (const std::size_t k : checked_points(seen)) {
    SCOPED_TRACE(::testing::Message()
                 << "crash before mutation " << k << " of " << seen.size() << ": "
                 << vorbix::util::fs_op_name(seen[k].op) << " " << seen[k].path);
    vorbix::util::TempDir images;
    bool must_be_new = false;
    Scenario* self = nullptr;
    Scenario run([&](const Mutation& m) {
      if (m.k == k) {
        must_be_new = m.new_state_durable;
        write_crash_images(self->fault(), self->dir.path(), images);
      }
      return HookAction{};
    });
    self = &run;
    auto committed = run.run(schema_);
    ASSERT_TRUE(committed) << committed.error().display();
    for (const char* image : kImages) {
      SCOPED_TRACE(image);
      check_reopen(images.file(image), expected, must_be_new);
    }
  }
}

TEST_F(WriterCommitCrashTest, AFailingCallGivesAnErrorOrSuccessAndTheNextCommitRecovers) {
  std::vector<Mutation> seen;
  const Expected expected = reference(seen);
  for (const std::size_t k : checked_points(seen)) {
    const bool short_write = short_write_at(seen, k);
    SCOPED_TRACE(::testing::Message()
                 << (short_write ? "ENOSPC" : "EIO") << " at mutation " << k << ": "
                 << vorbix::util::fs_op_name(seen[k].op) << " " << seen[k].path);
    Scenario run([&](const Mutation& m) { return fail_at(m, k, short_write); });
    (void)run.run(schema_);  // an error or success, both allowed
    {
      auto reopened = open_folder(run.dir.path(), vorbix::util::default_file_system_ptr());
      ASSERT_TRUE(reopened) << reopened.error().display();
      auto committed = read_committed(*reopened, schema_.id);
      ASSERT_TRUE(committed) << committed.error().display();
      EXPECT_TRUE(committed->live_ids == expected.old_ids ||
                  committed->live_ids == expected.new_ids)
          << committed->live_ids.size() << " live";
    }
    auto next = run.writer().commit();
    ASSERT_TRUE(next) << next.error().display();
    auto reopened = open_folder(run.dir.path(), vorbix::util::default_file_system_ptr());
    ASSERT_TRUE(reopened);
    auto committed = read_committed(*reopened, schema_.id);
    ASSERT_TRUE(committed);
    // A failure in the worker's segment loses d and e; the delete still applies.
    const std::multiset<std::string> lost{"b", "c"};
    EXPECT_TRUE(committed->live_ids == expected.new_ids || committed->live_ids == lost)
        << committed->live_ids.size() << " live";
  }
}

}  // namespace
}  // namespace quarnel
