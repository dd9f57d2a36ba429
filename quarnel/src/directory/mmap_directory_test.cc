// Tests of the folder directory through a fault-injecting file seam: opening, shared maps and
// their reuse, writes, atomic replacement and its failures, and locks.
#include "quarnel/src/directory/mmap_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "quarnel/src/directory/directory_test_support.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using directory_test::bytes_of;
using directory_test::text_of;
using vorbix::util::FaultFileSystem;
using vorbix::util::FaultRule;
using vorbix::util::FsOp;

// Reads past the directory and its fault seam, so it neither meets injected faults nor changes the
// call counts. A missing file gives an empty string.
std::string disk_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // Must match the prefix of random_temp_name in mmap_directory.cc; if they drift apart, the
    // checks for leftover files pass without checking anything.
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

// Gives each test a fresh folder and its own fault seam, so call counts and injected faults do not
// carry over between tests.
class MmapDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = MmapDirectory::open(dir_.path(), fs_);
    ASSERT_TRUE(opened) << opened.error().display();
    directory_.emplace(std::move(*opened));
  }

  // Runs the full sequence of create, write and terminate. A failed ASSERT leaves only this
  // helper; the calling test goes on with the failure recorded.
  void write_file(const std::string& name, std::string_view content) {
    auto writer = directory_->open_write(name);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_all(bytes_of(content)));
    ASSERT_TRUE((*writer)->terminate());
  }

  // Declared first and so destroyed last, after the directory that works in it.
  vorbix::util::TempDir dir_;
  // The directory under test holds this same object, which is how a test injects faults into it
  // and counts its calls.
  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::optional<MmapDirectory> directory_;
};

TEST_F(MmapDirectoryTest, OpenRefusesMissingPathsAndFiles) {
  const std::string missing = dir_.file("no/such/dir");
  // Opened without fs_, so these calls use the default file system.
  auto absent = MmapDirectory::open(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "Directory does not exist: '" + missing + "'.");

  std::ofstream(dir_.file("plain")) << "x";
  auto file = MmapDirectory::open(dir_.file("plain"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "Path exists but is not a directory: '" + dir_.file("plain") + "'.");

  // The root is canonical.
  std::filesystem::create_directory(dir_.file("sub"));
  auto relative = MmapDirectory::open(dir_.path() + "/sub/../sub");
  ASSERT_TRUE(relative);
  // The expected value is made canonical too, because the temporary folder may itself lie behind a
  // symbolic link.
  EXPECT_EQ(relative->root_path(), std::filesystem::canonical(dir_.file("sub")).string());
  EXPECT_EQ(relative->debug(), "MmapDirectory(\"" + relative->root_path() + "\")");
}

TEST_F(MmapDirectoryTest, ReadsShareOneMapWhileASliceLives) {
  write_file("a", "hello");
  // The counts are taken after write_file, whose own open would otherwise be included.
  const auto maps = fs_->call_count(FsOp::kMap);
  const auto opens = fs_->call_count(FsOp::kOpen);
  auto first = directory_->open_read("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "hello");
  EXPECT_EQ(fs_->call_count(FsOp::kMap), maps + 1);
  EXPECT_EQ(fs_->call_count(FsOp::kOpen), opens + 1);
  {
    auto second = directory_->open_read("a");
    ASSERT_TRUE(second);
    EXPECT_EQ(fs_->call_count(FsOp::kMap), maps + 1) << "a hit maps nothing";
    EXPECT_EQ(fs_->call_count(FsOp::kOpen), opens + 1) << "a hit opens nothing";
    // Equal addresses show that both slices look into one map; equal text alone would also hold
    // for two maps.
    EXPECT_EQ(second->read_bytes()->data(), first->read_bytes()->data());
  }
  // Overwriting the expected value destroys the last slice, as the second went with its block. The
  // weak reference in the cache then expires and the next read has to map again.
  first = std::unexpected(OpenReadError::FileDoesNotExist{"a"});  // drops the slice
  auto third = directory_->open_read("a");
  ASSERT_TRUE(third);
  EXPECT_EQ(fs_->call_count(FsOp::kMap), maps + 2) << "mapped again once all slices are gone";
}

TEST_F(MmapDirectoryTest, EmptyFilesAreNeverMapped) {
  write_file("empty", "");
  const auto maps = fs_->call_count(FsOp::kMap);
  auto slice = directory_->open_read("empty");
  ASSERT_TRUE(slice);
  EXPECT_TRUE(slice->is_empty());
  EXPECT_EQ(fs_->call_count(FsOp::kMap), maps);
  auto missing = directory_->open_read("none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Files does not exist: \"" + dir_.path() + "/none\"")
      << "open errors of reads name the full path";
}

TEST_F(MmapDirectoryTest, LiveMapOutlivesTheFileOnDisk) {
  write_file("a", "kept");
  auto slice = directory_->open_read("a");
  ASSERT_TRUE(slice);
  // Removed past the directory, so forget does not run and the entry stays. The second read finds
  // the name gone and the map alive, which slice ensures.
  std::filesystem::remove(dir_.file("a"));
  auto again = directory_->open_read("a");
  ASSERT_TRUE(again) << "served from the live map";
  EXPECT_EQ(text_of(*again), "kept");
}

TEST_F(MmapDirectoryTest, NameWrittenAgainIsReadAnew) {
  write_file("a", "old bytes");
  auto old_slice = directory_->open_read("a");
  ASSERT_TRUE(old_slice);
  // Goes through the directory and drops the cache entry, while old_slice keeps its map and with
  // it the bytes of the unlinked file.
  ASSERT_TRUE(directory_->delete_file("a"));
  write_file("a", "new");
  auto fresh = directory_->open_read("a");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(text_of(*fresh), "new");
  EXPECT_EQ(text_of(*old_slice), "old bytes");

  // Replaced behind the directory's back (rename over it): a different file, mapped anew.
  std::ofstream(dir_.file("b.tmp")) << "replacement";
  // Nothing calls forget here, and fresh keeps the cached map alive, so only the comparison of
  // device and inode can make the next read map the new file.
  std::filesystem::rename(dir_.file("b.tmp"), dir_.file("a"));
  auto replaced = directory_->open_read("a");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(text_of(*replaced), "replacement");
  EXPECT_EQ(text_of(*fresh), "new");
}

TEST_F(MmapDirectoryTest, WritesAreExclusiveAndSyncedAtTerminate) {
  write_file("a", "first");
  auto again = directory_->open_write("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "File already exists: 'a'");
  // The refused second open must not have truncated or changed the file.
  EXPECT_EQ(disk_content(dir_.file("a")), "first");

  auto writer = directory_->open_write("b");
  ASSERT_TRUE(writer);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("b"))) << "the name exists once open_write returns";
  ASSERT_TRUE((*writer)->write_all(bytes_of("body")));
  // Counted after write_all, so the one extra sync can only come from terminate.
  const auto syncs = fs_->call_count(FsOp::kDataSync);
  ASSERT_TRUE((*writer)->terminate());
  EXPECT_EQ(fs_->call_count(FsOp::kDataSync), syncs + 1);
  EXPECT_EQ(disk_content(dir_.file("b")), "body");

  EXPECT_EQ(directory_->exists("b"), true);
  EXPECT_EQ(directory_->exists("c"), false);
  auto deleted = directory_->delete_file("c");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is_file_does_not_exist());
  // Delete errors carry the name as passed in, unlike those of get_file_handle, which carry the
  // full path. The atomic_read below does the same.
  EXPECT_EQ(deleted.error().debug(), "FileDoesNotExist(\"c\")");
  auto read = directory_->atomic_read("c");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "Files does not exist: \"c\"");
}

TEST_F(MmapDirectoryTest, AtomicWriteReplacesWholeOrLeavesTheTargetAlone) {
  // The target does not exist yet: the first write creates it by the same rename that later
  // replaces it.
  ASSERT_TRUE(directory_->atomic_write("meta.json", bytes_of("v1")));
  EXPECT_EQ(disk_content(dir_.file("meta.json")), "v1");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the temporary's mode carries over";
  const auto dir_syncs = fs_->call_count(FsOp::kSyncDir);
  ASSERT_TRUE(directory_->atomic_write("meta.json", bytes_of("v2")));
  EXPECT_EQ(fs_->call_count(FsOp::kSyncDir), dir_syncs) << "the folder sync is the caller's";
  EXPECT_EQ(directory_->atomic_read("meta.json"), (std::vector<std::uint8_t>{'v', '2'}));

  struct Case {
    const char* name;
    FaultRule rule;
  };
  // The faults hit three stages: while the temporary is being filled, after it is complete, and
  // after it has been closed. The outcome has to be the same for each: the old content stays and
  // no temporary is left.
  const Case cases[] = {{"fdatasync", FaultRule::once(FsOp::kDataSync, EIO)},
                        {"write", FaultRule::once(FsOp::kWrite, ENOSPC)},
                        {"rename", FaultRule::once(FsOp::kRename, EIO)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_->add_fault(c.rule);
    EXPECT_FALSE(directory_->atomic_write("meta.json", bytes_of("v3")));
    // Removes the rule before the next case, so that no fault reaches beyond its own round.
    fs_->clear_faults();
    EXPECT_EQ(disk_content(dir_.file("meta.json")), "v2");
    EXPECT_TRUE(temporaries(dir_.path()).empty());
  }

  // Every open now reports a clash, so the loop in atomic_write uses up all 65536 attempts before
  // it gives up.
  fs_->add_fault(FaultRule::from_then_on(FsOp::kOpen, EEXIST));
  auto clash = directory_->atomic_write("meta.json", bytes_of("v4"));
  fs_->clear_faults();
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "too many temporary files exist");
  EXPECT_EQ(clash.error().kind(), io::ErrorKind::kAlreadyExists);
  EXPECT_EQ(disk_content(dir_.file("meta.json")), "v2");
}

TEST_F(MmapDirectoryTest, LockBelongsToTheOpenFileAndTheFileStays) {
  auto held = directory_->acquire_lock(INDEX_WRITER_LOCK());
  ASSERT_TRUE(held);
  // flock ties a lock to one open of the file. This call opens the file again, so it conflicts
  // even within the same process.
  auto second = directory_->acquire_lock(INDEX_WRITER_LOCK());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_busy());
  // A clone sees the same lock.
  auto from_clone = directory_->box_clone()->acquire_lock(INDEX_WRITER_LOCK());
  EXPECT_FALSE(from_clone);
  const auto maps = fs_->call_count(FsOp::kMap);
  held->release();
  EXPECT_TRUE(std::filesystem::exists(dir_.file(".quarnel-writer.lock")));
  // Succeeds although the lock file is still there, because its existence alone locks nothing.
  auto again = directory_->acquire_lock(INDEX_WRITER_LOCK());
  EXPECT_TRUE(again);
  EXPECT_EQ(fs_->call_count(FsOp::kMap), maps) << "a locked descriptor is never mapped";

  // A non-blocking lock reports any failure as busy; a blocking one reports the I/O error.
  fs_->add_fault(FaultRule::once(FsOp::kLock, EIO));
  auto failed = directory_->acquire_lock(Lock{".other.lock", false});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_busy());
  fs_->add_fault(FaultRule::once(FsOp::kLock, EIO));
  // The same fault with blocking set, where busy would be no answer because the caller asked to
  // wait.
  auto blocking = directory_->acquire_lock(Lock{".other.lock", true});
  ASSERT_FALSE(blocking);
  EXPECT_FALSE(blocking.error().is_busy());
}

}  // namespace
}  // namespace quarnel
