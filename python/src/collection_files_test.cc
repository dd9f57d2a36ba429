// Tests of the collection files: the name rule on raw bytes, the directory's
// durability after a crash, the listing's filters, the tree locks and the
// removal of a whole family with failures injected through the file seam.
#include "python/src/collection_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/util/fault_fs.h"
#include "src/util/fs.h"
#include "src/util/hook_fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/segment_testing.h"
#include "src/vector/store/storage_file.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::py {
namespace {

using util::FaultFileSystem;
using util::FaultRule;
using util::FsOp;

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every name of a collection's family on disk, its segment directory with a
// pending merge record, its text index and a nested collection.
void make_family(const std::string& dir, const std::string& name) {
  const std::string path = collection_path(dir, name);
  for (const std::string& member : vorb::family_paths(path)) {
    if (member.ends_with(".segments")) {
      make_dir(member);
      touch(member + "/segment_0.bin");
      touch(member + "/pending_merge.meta");
    } else {
      touch(member);
    }
  }
  make_dir(path);
  make_dir(path + "/text_index");
  touch(path + "/text_index/meta.json");
  make_dir(collections_dir(path));
  touch(collections_dir(path) + "/inner.vorb");
  touch(collections_dir(path) + "/inner.wal");
}

TEST(CollectionNameTest, RefusesInvalidUtf8AndMarksAcceptsLettersAndNumbers) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"abc_9", true},
      {"\xC3\xA9", true},              // é, precomposed
      {"\xE0\xA4\x95\xE0\xA4\xBE", true},  // an Alphabetic spacing mark after a letter
      {"\xE2\x85\xAB", true},          // Ⅻ: a letter number
      {"\xC2\xBD", true},              // ½: another number
      {"e\xCC\x81", false},            // a combining acute accent
      {"a-b", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"\xC3", false},        // truncated sequence
      {"\xC0\xAF", false},    // overlong '/'
      {"\xED\xA0\x80", false},  // a surrogate code point
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_collection_name(c.name), c.valid) << c.name;
  }
}

TEST(CollectionsDirTest, CreatedParentsSurviveACrash) {
  util::TempDir tmp;
  FaultFileSystem fs;
  const std::string dir = collections_dir(tmp.file("db"));
  ASSERT_TRUE(create_collections_dir(fs, dir));
  EXPECT_GE(fs.call_count(FsOp::kSyncDir), 2u);
  ASSERT_TRUE(fs.crash());
  EXPECT_TRUE(exists(dir));
  // Again, now present: nothing to create or sync.
  const uint64_t syncs = fs.call_count(FsOp::kSyncDir);
  ASSERT_TRUE(create_collections_dir(fs, dir));
  EXPECT_EQ(fs.call_count(FsOp::kSyncDir), syncs);
}

TEST(CollectionsDirTest, UnderAFileAndFailedSyncAreErrors) {
  util::TempDir tmp;
  // A file where the store's folder belongs. "x.vorb" names the storage file itself, so its
  // collections lie under x, as those of "x" do.
  touch(tmp.file("x"));
  EXPECT_EQ(collections_dir(tmp.file("x.vorb")), collections_dir(tmp.file("x")));
  FaultFileSystem fs;
  auto under_file = create_collections_dir(fs, collections_dir(tmp.file("x.vorb")));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().errno_value(), ENOTDIR);

  fs.add_fault(FaultRule::once(FsOp::kSyncDir, EIO));
  auto unsynced = create_collections_dir(fs, collections_dir(tmp.file("db")));
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().errno_value(), EIO);
}

TEST(CollectionListingTest, KeepsRegularStorageFilesOnly) {
  util::TempDir tmp;
  const std::string dir = tmp.path();
  for (const char* name : {"b.vorb", "a.vorb", "B.vorb", ".vorb", "a.wal", "z.vorb.tmp"}) {
    touch(tmp.file(name));
  }
  make_dir(tmp.file("dir.vorb"));
  ASSERT_EQ(::symlink("a.vorb", tmp.file("link.vorb").c_str()), 0);
  touch(tmp.file("\xFF.vorb"));  // not UTF-8
  auto names = list_collection_names(dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"", "B", "a", "b"}));

  auto missing = list_collection_names(tmp.file("none"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto under_file = list_collection_names(tmp.file("a.vorb") + "/collections");
  ASSERT_TRUE(under_file);
  EXPECT_TRUE(under_file->empty());
}

TEST(CollectionTreeTest, ListsNestedCollectionsDepthFirst) {
  util::TempDir tmp;
  const std::string dir = collections_dir(tmp.path());
  make_dir(dir);
  make_family(dir, "n");
  const std::string n = collection_path(dir, "n");
  const std::string inner = collection_path(collections_dir(n), "inner");
  make_dir(inner);
  make_dir(collections_dir(inner));
  touch(collections_dir(inner) + "/deep.vorb");
  EXPECT_EQ(collection_tree_paths(n),
            (std::vector<std::string>{n, inner, collection_path(collections_dir(inner), "deep")}));
}

TEST(TreeLocksTest, ALockHeldElsewhereRefusesUnlessItIsOneOfOurs) {
  util::TempDir tmp;
  touch(tmp.file("n.vorb"));
  touch(tmp.file("m.vorb"));
  util::PosixFileSystem posix;
  auto other = posix.open(tmp.file("n.vorb"), util::OpenOptions::read_write());
  ASSERT_TRUE(other);
  auto held_elsewhere = util::FileLock::acquire(**other);
  ASSERT_TRUE(held_elsewhere);

  const std::vector<std::string> paths = {tmp.file("n"), tmp.file("m"), tmp.file("gone")};
  auto refused = lock_tree_storage_files(posix, paths, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Database is locked by another process");

  // Named as held by an open store of ours: passed over.
  auto taken = lock_tree_storage_files(posix, paths, {tmp.file("./n.vorb")});
  ASSERT_TRUE(taken);
  // m.vorb is now locked by `taken`.
  auto m = posix.open(tmp.file("m.vorb"), util::OpenOptions::read_only());
  ASSERT_TRUE(m);
  EXPECT_FALSE(util::FileLock::acquire(**m));
}

// A collections folder holding the family of "n".
class FamilyRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_dir(dir_));
    ASSERT_NO_FATAL_FAILURE(make_family(dir_, "n"));
  }

  util::TempDir tmp_;
  const std::string dir_ = collections_dir(tmp_.path());
  const std::string n_ = collection_path(dir_, "n");
};

TEST_F(FamilyRemovalTest, RemovesEverythingAndNeverFollowsLinks) {
  util::TempDir outside;
  touch(outside.file("keep"));
  make_family(dir_, "other");
  ASSERT_EQ(::symlink(outside.path().c_str(), (n_ + "/text_index/escape").c_str()), 0);

  // The family of the other spelling n.vorb, left by an open under that name.
  touch(n_ + ".vorb.wal");
  make_dir(n_ + ".vorb.segments");
  touch(n_ + ".vorb.segments/segment_0.bin");

  FaultFileSystem fs;
  ASSERT_TRUE(remove_collection_family(fs, dir_, n_));
  for (const std::string& member : vorb::family_paths(n_)) EXPECT_FALSE(exists(member)) << member;
  for (const std::string& member : vorb::family_paths(n_ + ".vorb")) {
    EXPECT_FALSE(exists(member)) << member;
  }
  EXPECT_FALSE(exists(n_));
  EXPECT_TRUE(exists(outside.file("keep")));
  EXPECT_TRUE(exists(collection_path(dir_, "other") + ".vorb"));
  // Durable: the unlinks are in the synced directory.
  ASSERT_TRUE(fs.crash());
  EXPECT_FALSE(exists(n_ + ".vorb"));
}

TEST_F(FamilyRemovalTest, AFailedStorageFileUnlinkChangesNothing) {
  FaultFileSystem fs;
  fs.add_fault(FaultRule::once(FsOp::kUnlink, EIO).on_path("n.vorb"));
  auto removed = remove_collection_family(fs, dir_, n_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().step, RemovalError::Step::kStorageFile);
  EXPECT_EQ(removed.error().message, util::os_error_text(EIO));
  for (const std::string& member : vorb::family_paths(n_)) EXPECT_TRUE(exists(member)) << member;
  EXPECT_TRUE(exists(n_ + "/text_index/meta.json"));
}

TEST_F(FamilyRemovalTest, ALeftoverIsReportedAfterTheRestIsGone) {
  FaultFileSystem fs;
  fs.add_fault(FaultRule::once(FsOp::kRmdir, EBUSY).on_path("n.segments"));
  auto removed = remove_collection_family(fs, dir_, n_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().step, RemovalError::Step::kLeftover);
  EXPECT_NE(removed.error().message.find("n.segments"), std::string::npos)
      << removed.error().message;
  EXPECT_FALSE(exists(n_ + ".vorb"));
  EXPECT_FALSE(exists(n_ + ".wal"));
  EXPECT_FALSE(exists(n_));
  EXPECT_TRUE(exists(n_ + ".segments"));
}

// Every entry under `root` (directories with a trailing '/'), relative to it, sorted.
std::vector<std::string> tree_of(const std::string& root, const std::string& prefix = "") {
  std::vector<std::string> out;
  util::PosixFileSystem posix;
  auto names = posix.list_dir(root);
  if (!names) return out;
  for (const std::string& name : *names) {
    const std::string full = util::join_path(root, name);
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back(prefix + name + "/");
      for (std::string& inner : tree_of(full, prefix + name + "/")) out.push_back(inner);
    } else {
      out.push_back(prefix + name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool belongs_to(const std::string& entry, const std::string& name) {
  return entry.starts_with(name + ".") || entry.starts_with(name + "/");
}

// A crash at any point of a removal leaves the collection whole (its storage file with every
// other piece) or gone (no storage file); what a gone one left behind is taken away before the
// name is used again, and no other collection is touched.
TEST_F(FamilyRemovalTest, ACrashAnywhereLeavesTheWholeCollectionOrNone) {
  ASSERT_NO_FATAL_FAILURE(make_family(dir_, "other"));
  const std::vector<std::string> before = tree_of(dir_);
  util::TempDir images;
  FaultFileSystem fault;
  util::HookFileSystem hooked(fault);
  std::vector<std::string> taken;
  hooked.hook = [&](FsOp, const std::string&) {
    const std::string image = images.file("image" + std::to_string(taken.size()));
    EXPECT_TRUE(fault.write_crash_image(dir_, image, util::CrashMode::kDropUnsynced));
    taken.push_back(image);
    return util::HookAction{};
  };
  ASSERT_TRUE(remove_collection_family(hooked, dir_, n_));
  hooked.hook = nullptr;
  const std::string last = images.file("after");
  ASSERT_TRUE(fault.write_crash_image(dir_, last, util::CrashMode::kDropUnsynced));
  taken.push_back(last);
  ASSERT_GT(taken.size(), 10u);

  std::vector<std::string> others;
  for (const std::string& entry : before) {
    if (!belongs_to(entry, "n")) others.push_back(entry);
  }
  int whole = 0;
  for (const std::string& image : taken) {
    SCOPED_TRACE(image);
    const std::vector<std::string> tree = tree_of(image);
    if (std::ranges::find(tree, "n.vorb") != tree.end()) {
      EXPECT_EQ(tree, before);
      ++whole;
      continue;
    }
    util::PosixFileSystem posix;
    ASSERT_TRUE(remove_collection_leftovers(posix, image, collection_path(image, "n")));
    EXPECT_EQ(tree_of(image), others);
  }
  EXPECT_GT(whole, 0);
  EXPECT_LT(whole, int(taken.size()));
}

TEST_F(FamilyRemovalTest, LeftoversGoOnlyWithoutAStorageFile) {
  util::PosixFileSystem posix;
  const std::vector<std::string> before = tree_of(dir_);
  ASSERT_TRUE(remove_collection_leftovers(posix, dir_, n_));
  EXPECT_EQ(tree_of(dir_), before) << "a whole collection is left alone";
  // A name never used has nothing to take away.
  ASSERT_TRUE(remove_collection_leftovers(posix, dir_, collection_path(dir_, "fresh")));
  EXPECT_EQ(tree_of(dir_), before);

  ASSERT_EQ(::unlink((n_ + ".vorb").c_str()), 0);
  FaultFileSystem fs;
  fs.add_fault(FaultRule::once(FsOp::kUnlink, EACCES).on_path("n.wal"));
  auto failed = remove_collection_leftovers(fs, dir_, n_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().errno_value(), EACCES);
  ASSERT_TRUE(remove_collection_leftovers(fs, dir_, n_));
  for (const std::string& entry : tree_of(dir_)) EXPECT_FALSE(belongs_to(entry, "n")) << entry;
  ASSERT_TRUE(fs.crash());
  for (const std::string& entry : tree_of(dir_)) EXPECT_FALSE(belongs_to(entry, "n")) << entry;
}

TEST(TreeMergesTest, WaitsForAMergeLeftRunningByADroppedManager) {
  using namespace hnsw::testing;
  util::TempDir tmp;
  const std::string path = tmp.file("n");
  const std::string segments = segments_dir_for(path);
  make_dir(segments);
  MergeGate gate;
  {
    auto manager = hnsw::SegmentManager::with_merge_policy(small_config(), hnsw::MergePolicy{});
    ASSERT_TRUE(manager);
    manager->set_pending_merge_dir(segments);
    add_frozen(*manager, 40, 0, 1);
    add_frozen(*manager, 10, 100, 2);  // starts a merge, held at the gate
    gate.wait_entered();
  }
  ASSERT_FALSE(hnsw::merge_ids_writing_into(util::normalize_path(segments)).empty());
  std::atomic<bool> returned = false;
  std::thread waiter([&] {
    // Other paths of the tree are looked at too; none has a merge.
    wait_for_tree_merges({tmp.file("other"), path});
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  gate.open();
  waiter.join();
  EXPECT_TRUE(hnsw::merge_ids_writing_into(util::normalize_path(segments)).empty());
  // What the merge wrote is there before the removal runs, so the removal
  // takes it along.
  EXPECT_TRUE(exists(segments + "/pending_merge.meta"));
}

}  // namespace
}  // namespace vorbix::py
