// Durability of commit points and managed names across a simulated power loss: the file seam
// keeps what was synced and a crash rewrites the folder to that state.
#include <gtest/gtest.h>

#include <fstream>

#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/index/index_meta.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using vorbix::util::FaultFileSystem;

std::string disk_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CommitCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    directory_.reset();
    auto folder = MmapDirectory::open(dir_.path(), fs_);
    ASSERT_TRUE(folder);
    auto managed = ManagedDirectory::wrap(folder->box_clone());
    ASSERT_TRUE(managed) << managed.error().display();
    directory_.emplace(std::move(*managed));
  }
  void crash() {
    ASSERT_TRUE(fs_->crash());
    open();
  }

  vorbix::util::TempDir dir_;
  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::optional<ManagedDirectory> directory_;
};

TEST_F(CommitCrashTest, SavedMetaSurvivesACrashRightAfterItReturns) {
  ASSERT_TRUE(save_new_metas(Schema(), IndexSettings{}, *directory_));
  crash();
  SegmentMetaInventory inventory;
  auto first = load_metas(*directory_, inventory);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->opstamp, 0u);

  IndexMeta next = *first;
  next.opstamp = 9;
  next.segments.push_back(inventory.new_segment_meta(SegmentId::generate_random(), 4));
  ASSERT_TRUE(save_metas(next, *directory_));
  crash();
  auto second = load_metas(*directory_, inventory);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->opstamp, 9u);
  EXPECT_EQ(second->segments.size(), 1u);
}

// The control: the same replacement without the final folder sync is lost by the crash, so the
// test above would catch a save that skipped it.
TEST_F(CommitCrashTest, ARenameWithoutFolderSyncIsLost) {
  ASSERT_TRUE(save_new_metas(Schema(), IndexSettings{}, *directory_));
  const std::string committed = disk_content(dir_.file("meta.json"));
  const std::string text = "{\"segments\": [], \"schema\": [], \"opstamp\": 5}\n";
  ASSERT_TRUE(directory_->atomic_write(
      "meta.json", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  crash();
  EXPECT_EQ(disk_content(dir_.file("meta.json")), committed);
}

TEST_F(CommitCrashTest, ManagedNameSurvivesACrashRightAfterOpenWrite) {
  for (const char* name : {"a.idx", "b.idx", "c.idx"}) {
    auto writer = directory_->open_write(name);
    ASSERT_TRUE(writer);
    crash();
    EXPECT_TRUE(directory_->managed_paths().contains(name))
        << name << " must be recorded before its file can exist";
  }
  EXPECT_EQ(directory_->managed_paths().size(), 3u);
}

TEST_F(CommitCrashTest, GarbageCollectedNamesStayForgottenAfterACrash) {
  for (const char* name : {"keep.idx", "drop.idx"}) {
    auto writer = directory_->open_write(name);
    ASSERT_TRUE((*writer)->terminate());
  }
  auto result = directory_->garbage_collect([] { return std::unordered_set<std::string>{"keep.idx"}; });
  ASSERT_TRUE(result);
  crash();
  EXPECT_EQ(directory_->managed_paths(), std::unordered_set<std::string>{"keep.idx"});
  EXPECT_EQ(directory_->inner().exists("drop.idx"), false);
  EXPECT_EQ(directory_->inner().exists("keep.idx"), true);
}

// A failing folder sync before the rename leaves the old commit point in force; one after it
// leaves the new one visible, and the two are told apart.
TEST_F(CommitCrashTest, SaveTellsAFailureBeforeTheRenameFromOneAfterIt) {
  ASSERT_TRUE(save_new_metas(Schema(), IndexSettings{}, *directory_));
  const std::string committed = disk_content(dir_.file("meta.json"));
  IndexMeta next;
  next.opstamp = 4;
  for (std::uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    fs_->add_fault(vorbix::util::FaultRule::once(vorbix::util::FsOp::kSyncDir, EIO, nth));
    auto saved = save_metas_telling_replacement(next, *directory_);
    fs_->clear_faults();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().error.kind(), QuarnelError::Kind::kIoError);
    EXPECT_EQ(saved.error().replaced, nth == 2);
    EXPECT_EQ(disk_content(dir_.file("meta.json")) == committed, nth == 1);
  }
}

}  // namespace
}  // namespace quarnel
