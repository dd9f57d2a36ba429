// Tests of the writer's thread sizing, budget limits and writer lock, fork safety included.
#include "quarnel/src/index/writer_sizing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/mmap_directory.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

// Pins the sizing arithmetic, the two arena limits with their full messages, and how long the
// writer lock lasts. The sizing tests feed a plan's per-thread share straight into the budget
// check, so the one-thread fallback and its refusal are tested as a pair. The lock tests work on a
// managed directory over a temp folder, opened through a file system that also counts calls. One
// of them forks, so that a second process holds the lock's descriptor.
TEST(WriterSizing, ThreadsAndPerThreadBudget) {
  struct Case {
    std::uint64_t budget;
    std::size_t cpus;
    IndexingThreadPlan plan;
  };
  // The CPU count and the cap of 8 bound the threads first, then the memory does: 119,999,999
  // bytes hold only 7 whole shares of 15,000,000, and 7 threads get 17,142,857 each. Division
  // rounds down, so 50,000,000 over 3 drops 2 bytes. The rows with one thread show that the plan
  // passes on a share outside the limits unchanged.
  const Case cases[] = {
      {120'000'000, 8, {8, 15'000'000}},
      {120'000'000, 32, {8, 15'000'000}},
      {119'999'999, 8, {7, 17'142'857}},
      {50'000'000, 8, {3, 16'666'666}},
      {50'000'000, 2, {2, 25'000'000}},
      {14'999'999, 8, {1, 14'999'999}},
      {4'293'967'295, 1, {1, 4'293'967'295}},
      {4'293'967'296, 1, {1, 4'293'967'296}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.budget << " bytes on " << c.cpus << " CPUs");
    EXPECT_EQ(plan_indexing_threads(c.budget, c.cpus), c.plan);
  }
  // The count depends on the host, so only its lower bound can be checked.
  auto cpus = available_parallelism();
  ASSERT_TRUE(cpus);
  EXPECT_GE(*cpus, 1u);
}

TEST(WriterSizing, ArenaLimits) {
  // Both limits are inclusive.
  EXPECT_TRUE(check_arena_budget(15'000'000));
  EXPECT_TRUE(check_arena_budget(4'293'967'295));
  auto small = check_arena_budget(plan_indexing_threads(14'999'999, 8).per_thread);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().display(),
            "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at "
            "least 15000000.'");
  // One CPU keeps the budget undivided, one byte over the maximum; two threads would halve it and
  // pass.
  auto large = check_arena_budget(plan_indexing_threads(4'293'967'296, 1).per_thread);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().display(),
            "An invalid argument was passed: 'The memory arena in bytes per thread cannot exceed "
            "4293967295'");
}

class WriterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = MmapDirectory::open(dir_.path(), fs_);
    ASSERT_TRUE(folder);
    auto managed = ManagedDirectory::wrap(folder->box_clone());
    ASSERT_TRUE(managed);
    directory_.emplace(std::move(*managed));
  }

  // Members are destroyed in reverse order, so the directory goes before the file system it was
  // opened on, and the folder goes last.
  vorbix::util::TempDir dir_;
  std::shared_ptr<vorbix::util::FaultFileSystem> fs_ =
      std::make_shared<vorbix::util::FaultFileSystem>();
  std::optional<ManagedDirectory> directory_;
};

TEST_F(WriterLockTest, SecondWriterIsRefusedUntilTheFirstLetsGo) {
  auto first = acquire_index_writer_lock(*directory_);
  ASSERT_TRUE(first);
  auto second = acquire_index_writer_lock(*directory_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. If you are "
            "using a regular directory, this means there is already an `IndexWriter` working on "
            "this `Directory`, in this process or in a different process.\")");
  // Released by hand while `first` is still in scope, so the next attempt depends on release() and
  // not on the destructor.
  first->release();
  EXPECT_TRUE(acquire_index_writer_lock(*directory_));
}

TEST_F(WriterLockTest, ForkedChildHoldingTheDescriptorDoesNotKeepTheLock) {
  const auto maps = fs_->call_count(vorbix::util::FsOp::kMap);
  auto lock = acquire_index_writer_lock(*directory_);
  ASSERT_TRUE(lock);
  EXPECT_EQ(fs_->call_count(vorbix::util::FsOp::kMap), maps) << "taking the lock maps nothing";

  // One pipe for each direction: the child reports that it runs, then waits for the parent's byte
  // before it exits.
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors, so it neither releases the lock nor
  // removes the temp folder the parent still uses.
  if (child == 0) {
    // The child shares the lock's open file description and keeps it until told to go.
    char byte = 0;
    (void)!write(from_child[1], "r", 1);
    (void)!read(to_child[0], &byte, 1);
    _exit(0);
  }
  char ready = 0;
  ASSERT_EQ(read(from_child[0], &ready, 1), 1);
  lock->release();
  auto again = acquire_index_writer_lock(*directory_);
  // EXPECT and not ASSERT: a failure here must still reach the write that lets the child go and
  // the waitpid that reaps it.
  EXPECT_TRUE(again) << "released while the child still holds the inherited descriptor";
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
}

}  // namespace
}  // namespace quarnel
