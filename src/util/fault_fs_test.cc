// Tests of the fault-injecting file system: which calls fail, and what survives crash().
// Single-threaded.
#include "src/util/fault_fs.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/util/temp_dir.h"

namespace vorbix::util {
namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class FaultFsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }

  // Creates (or truncates) a file with `content`; syncs it only when asked.
  void put(const std::string& name, const std::string& content, bool sync_file) {
    auto f = fs_.open(path(name), OpenOptions::create_truncate());
    ASSERT_TRUE(f) << f.error().describe();
    ASSERT_TRUE((*f)->write_all(content));
    if (sync_file) {
      ASSERT_TRUE((*f)->sync());
    }
  }
  void sync_dir() { ASSERT_TRUE(fs_.sync_dir(dir_.path())); }

  // The file's content as the real file system has it, or "<missing>".
  std::string real(const std::string& name) {
    auto bytes = posix_.read_file(path(name));
    if (!bytes) return "<missing>";
    return std::string(bytes->begin(), bytes->end());
  }
  std::vector<std::string> names() { return posix_.list_dir(dir_.path()).value(); }

  TempDir dir_;
  PosixFileSystem posix_;
  FaultFileSystem fs_{posix_};
};

TEST_F(FaultFsTest, RulesPickTheNthCallOnceOrFromThenOn) {
  put("a", "", false);
  auto f = fs_.open(path("a"), OpenOptions::read_write()).value();
  const struct {
    FaultRule rule;
    std::vector<bool> fails;  // per write call
  } cases[] = {
      {FaultRule::once(FsOp::kWrite, ENOSPC, 3), {false, false, true, false, false}},
      {FaultRule::from_then_on(FsOp::kWrite, ENOSPC, 2), {false, true, true, true}},
      {FaultRule::once(FsOp::kWrite, ENOSPC).on_path("other"), {false, false}},
      {FaultRule::once(FsOp::kWrite, ENOSPC).on_path("/a"), {true, false}},
      {FaultRule::once(FsOp::kSync, ENOSPC), {false, false}},
  };
  for (const auto& c : cases) {
    fs_.clear_faults();
    fs_.add_fault(c.rule);
    for (std::size_t i = 0; i < c.fails.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << fs_op_name(c.rule.op) << " nth " << c.rule.nth
                                        << " call " << i + 1);
      ASSERT_TRUE(f->truncate(0));
      auto written = f->pwrite_all(std::span<const std::uint8_t>(
                                       reinterpret_cast<const std::uint8_t*>("xy"), 2),
                                   0);
      EXPECT_EQ(!written, c.fails[i]);
      if (!written) {
        EXPECT_EQ(written.error().errno_value(), ENOSPC);
        EXPECT_EQ(written.error().operation(), "write");
        // A failed call does nothing.
        EXPECT_EQ(real("a"), "");
      } else {
        EXPECT_EQ(real("a"), "xy");
      }
    }
  }
}

TEST_F(FaultFsTest, FailedNamespaceCallsChangeNothing) {
  put("a", "A", true);
  sync_dir();
  const struct {
    FsOp op;
    IoResult<> (*call)(FileSystem&, const TempDir&);
  } cases[] = {
      {FsOp::kRename,
       [](FileSystem& fs, const TempDir& d) { return fs.rename(d.file("a"), d.file("b")); }},
      {FsOp::kUnlink, [](FileSystem& fs, const TempDir& d) { return fs.unlink(d.file("a")); }},
      {FsOp::kMkdir, [](FileSystem& fs, const TempDir& d) { return fs.mkdir(d.file("sub")); }},
      {FsOp::kOpen,
       [](FileSystem& fs, const TempDir& d) -> IoResult<> {
         VX_RETURN_IF_ERROR(fs.open(d.file("c"), OpenOptions::create_new()));
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs_op_name(c.op));
    fs_.add_fault(FaultRule::once(c.op, EACCES));
    const auto before = fs_.call_count(c.op);
    auto result = c.call(fs_, dir_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errno_value(), EACCES);
    EXPECT_EQ(fs_.call_count(c.op), before + 1);
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
  }
}

TEST_F(FaultFsTest, CrashKeepsSyncedDataAndDropsTheRest) {
  put("synced", "v1", true);
  put("never", "lost", false);
  sync_dir();  // both names durable; only one file's data
  {
    auto f = fs_.open(path("synced"), OpenOptions::append_create()).value();
    ASSERT_TRUE(f->write_all(std::string_view("-unsynced")));
  }
  // A map taken before the crash keeps its bytes (no SIGBUS once the file is cut back).
  auto map = fs_.map_file(path("synced")).value();
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(real("synced"), "v1");
  EXPECT_EQ(real("never"), "<missing>");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), "v1-unsynced");
}

TEST_F(FaultFsTest, DataSyncCountsAndLaterSyncsWin) {
  auto f = fs_.open(path("wal"), OpenOptions::append_create()).value();
  ASSERT_TRUE(f->write_all(std::string_view("e1;")));
  ASSERT_TRUE(f->data_sync());
  sync_dir();
  ASSERT_TRUE(f->write_all(std::string_view("e2;")));
  ASSERT_TRUE(f->data_sync());
  ASSERT_TRUE(f->write_all(std::string_view("e3;")));
  fs_.add_fault(FaultRule::once(FsOp::kDataSync, EIO));
  ASSERT_FALSE(f->data_sync());  // a failed sync makes nothing durable
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(real("wal"), "e1;e2;");
}

TEST_F(FaultFsTest, NamespaceChangesNeedADirectorySync) {
  put("old", "O", true);
  put("gone", "G", true);
  sync_dir();
  // Since the last directory sync: a synced new file, a rename over "old", an unlink, a mkdir.
  const auto change_names = [&] {
    put("fresh", "F", true);
    put("next.tmp", "N", true);
    ASSERT_TRUE(fs_.rename(path("next.tmp"), path("old")));
    ASSERT_TRUE(fs_.unlink(path("gone")));
    ASSERT_TRUE(fs_.mkdir(path("sub")));
    put("sub/inner", "I", true);
    ASSERT_TRUE(fs_.sync_dir(path("sub")));
  };
  ASSERT_NO_FATAL_FAILURE(change_names());
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(names(), (std::vector<std::string>{"gone", "old"}));
  EXPECT_EQ(real("old"), "O");
  EXPECT_EQ(real("gone"), "G");

  // The same changes followed by a directory sync survive.
  ASSERT_NO_FATAL_FAILURE(change_names());
  // Opening a directory for reading leaves it a directory in the model.
  ASSERT_TRUE(fs_.open(path("sub"), OpenOptions::read_only()));
  sync_dir();
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "old", "sub"}));
  EXPECT_EQ(real("old"), "N");
  EXPECT_EQ(real("sub/inner"), "I");
}

TEST_F(FaultFsTest, AtomicWriteIsDurableOnceTheDirectoryIsSynced) {
  ASSERT_TRUE(atomic_write(fs_, path("manifest.json"), std::string_view("gen1")));
  ASSERT_TRUE(atomic_write(fs_, path("manifest.json"), std::string_view("gen2"),
                           AtomicWriteOptions::with_dir_sync(DirSync::kSkip)));
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(real("manifest.json"), "gen1");
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.json"});

  // A failed directory sync that the caller ignores leaves the rename undurable too.
  fs_.add_fault(FaultRule::once(FsOp::kSyncDir, EIO));
  ASSERT_TRUE(atomic_write(fs_, path("manifest.json"), std::string_view("gen3"),
                           AtomicWriteOptions::with_dir_sync(DirSync::kBestEffort)));
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(real("manifest.json"), "gen1");
}

TEST_F(FaultFsTest, UndoneRmdirBringsBackTheDirectoryAndItsFiles) {
  ASSERT_TRUE(fs_.mkdir(path("seg")));
  put("seg/s1", "S", true);
  ASSERT_TRUE(fs_.sync_dir(path("seg")));
  sync_dir();
  ASSERT_TRUE(fs_.remove_all(path("seg")));
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(real("seg/s1"), "S");
}

TEST_F(FaultFsTest, FilesFromBeforeTheWrapperAreDurable) {
  ASSERT_TRUE(atomic_write(posix_, path("pre"), std::string_view("before")));
  FaultFileSystem fresh(posix_);
  {
    auto f = fresh.open(path("pre"), OpenOptions::create_truncate()).value();
    ASSERT_TRUE(f->write_all(std::string_view("rewritten, never synced")));
  }
  ASSERT_TRUE(fresh.crash());
  EXPECT_EQ(real("pre"), "before");
}

TEST_F(FaultFsTest, HandlesDieAndLocksDropAtACrash) {
  put("db", "D", true);
  sync_dir();
  auto f = fs_.open(path("db"), OpenOptions::read_write()).value();
  auto lock = FileLock::acquire(*f);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(fs_.crash());
  std::uint8_t byte;
  auto read = f->pread({&byte, 1}, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().errno_value(), EIO);
  EXPECT_FALSE(f->sync());
  // The dead process's lock is gone: a new open can take it.
  auto reopened = fs_.open(path("db"), OpenOptions::read_write()).value();
  EXPECT_TRUE(FileLock::acquire(*reopened));
  // The model carries on after a crash.
  put("db", "D2", true);
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(real("db"), "D2");
}

TEST_F(FaultFsTest, LinkIsUndoneWithoutADirectorySyncAndSharesTheFile) {
  put("a", "synced", true);
  sync_dir();
  ASSERT_TRUE(fs_.link(path("a"), path("b")));
  EXPECT_EQ(fs_.link(path("a"), path("b")).error().errno_value(), EEXIST);
  auto a = fs_.open(path("a"), OpenOptions::read_only()).value();
  auto b = fs_.open(path("b"), OpenOptions::read_only()).value();
  EXPECT_TRUE(a->stat().value().same_file(b->stat().value()));
  EXPECT_TRUE(fs_.stat(path("b")).value().same_file(a->stat().value()));
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(real("b"), "<missing>");

  ASSERT_TRUE(fs_.link(path("a"), path("c")));
  sync_dir();
  ASSERT_TRUE(fs_.crash());
  EXPECT_EQ(real("c"), "synced");
}

// Syncs patch the durable copy from the ranges written since the last sync; these sequences
// mix positional and plain writes, cuts and regrowth, so a missed range shows as a wrong byte.
TEST_F(FaultFsTest, SyncedContentMatchesTheFileAfterMixedWritesAndCuts) {
  using Step = std::function<void(File&)>;
  const auto pw = [](std::string bytes, std::uint64_t at) -> Step {
    return [=](File& f) { ASSERT_TRUE(f.pwrite_all(as_bytes(bytes), at)); };
  };
  const auto cut = [](std::uint64_t n) -> Step {
    return [=](File& f) { ASSERT_TRUE(f.truncate(n)); };
  };
  const auto sync = [](File& f) { ASSERT_TRUE(f.data_sync()); };
  const std::vector<std::vector<Step>> cases = {
      {pw("hello world", 0), sync, pw("HELLO", 0), pw("!", 11), sync},
      {pw(std::string(9000, 'a'), 0), sync, cut(10), pw("tail", 20), sync},
      {pw("abcdef", 0), sync, cut(2), cut(6), sync},  // regrown bytes read as zeros
      {pw("0123456789", 0), sync, cut(0), pw("xy", 0), cut(1), pw("z", 3), sync},
      {pw("seed", 0), sync, pw("far", 5000), pw("near", 2), sync},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string name = "f" + std::to_string(i);
    {
      auto f = fs_.open(path(name), OpenOptions::create_or_open()).value();
      for (const Step& step : cases[i]) step(*f);
      // A plain write at the handle's position after positional ones.
      ASSERT_TRUE(f->write_all(std::string_view("P")));
      ASSERT_TRUE(f->sync());
    }
    sync_dir();
    const std::string live = real(name);
    ASSERT_TRUE(fs_.crash());
    EXPECT_EQ(real(name), live);
  }
}

TEST_F(FaultFsTest, GarbleModeTearsOnlyTheLastUnsyncedPage) {
  const std::string synced(5000, 's');
  put("log", synced, true);
  put("clean", "untouched", true);
  sync_dir();
  {
    auto f = fs_.open(path("log"), OpenOptions::read_write()).value();
    // Unsynced bytes over three pages: 5000..12000.
    ASSERT_TRUE(f->pwrite_all(as_bytes(std::string(7000, 'u')), 5000));
  }
  TempDir other;
  const std::string image = other.file("image");
  ASSERT_TRUE(fs_.write_crash_image(dir_.path(), image, CrashMode::kGarbleLastPage));
  const std::string again = other.file("again");
  ASSERT_TRUE(fs_.write_crash_image(dir_.path(), again, CrashMode::kGarbleLastPage));
  const auto read = [&](const std::string& p) {
    auto bytes = posix_.read_file(p).value();
    return std::string(bytes.begin(), bytes.end());
  };
  // The image leaves the live file alone.
  EXPECT_EQ(real("log").size(), 12000u);
  EXPECT_EQ(read(join_path(image, "clean")), "untouched");

  const std::string torn = read(join_path(image, "log"));
  ASSERT_EQ(torn.size(), 12000u);
  EXPECT_EQ(torn.substr(0, 5000), synced);
  EXPECT_EQ(torn.substr(5000, 8192 - 5000), std::string(8192 - 5000, '\0'));
  const std::string tail = torn.substr(8192);
  EXPECT_NE(tail, std::string(tail.size(), 'u'));
  EXPECT_NE(tail, std::string(tail.size(), '\0'));
  EXPECT_EQ(read(join_path(again, "log")), torn);  // deterministic

  // crash() in the same mode leaves what the image showed; the plain mode only the sync.
  ASSERT_TRUE(fs_.crash(CrashMode::kGarbleLastPage));
  EXPECT_EQ(real("log"), torn);
  {
    auto f = fs_.open(path("log"), OpenOptions::read_write()).value();
    ASSERT_TRUE(f->pwrite_all(as_bytes(std::string("xyz")), 20));
  }
  ASSERT_TRUE(fs_.crash(CrashMode::kDropUnsynced));
  EXPECT_EQ(real("log"), torn);

  // A file whose last writes were all synced is never garbled.
  put("log", "whole", true);
  ASSERT_TRUE(fs_.crash(CrashMode::kGarbleLastPage));
  EXPECT_EQ(real("log"), "whole");
}

// The modes that keep real unsynced bytes: a prefix of them; the grown file with its pages from
// one on lost; every page but one that a later one follows. Each is deterministic, and crash()
// leaves what the image showed.
TEST_F(FaultFsTest, TailModesKeepAPrefixZeroATailOrLoseAMiddlePage) {
  constexpr std::size_t kSynced = 5000, kEnd = 17000;
  const std::string unsynced(kEnd - kSynced, 'u');
  // Where the unsynced bytes of each 4 KiB page run, and whether they landed.
  struct Page {
    std::size_t from, to;
  };
  std::vector<Page> pages;
  for (std::size_t at = kSynced; at < kEnd; at = (at / 4096 + 1) * 4096) {
    pages.push_back({at, std::min(kEnd, (at / 4096 + 1) * 4096)});
  }
  ASSERT_EQ(pages.size(), 4u);
  const auto landed = [&](const std::string& image, const Page& p) {
    const std::string part = image.substr(p.from, p.to - p.from);
    if (part == std::string(part.size(), 'u')) return true;
    EXPECT_EQ(part, std::string(part.size(), '\0')) << "a page neither landed nor zero";
    return false;
  };
  const struct {
    CrashMode mode;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {CrashMode::kKeepUnsyncedPrefix,
       [&](const std::string& image) {
         ASSERT_GE(image.size(), kSynced);
         EXPECT_EQ(image.substr(kSynced), std::string(image.size() - kSynced, 'u'));
       }},
      {CrashMode::kZeroUnsyncedTail,
       [&](const std::string& image) {
         ASSERT_EQ(image.size(), kEnd);
         std::vector<bool> in;
         for (const Page& p : pages) in.push_back(landed(image, p));
         EXPECT_TRUE(std::is_sorted(in.rbegin(), in.rend())) << "a landed page after a lost one";
         EXPECT_FALSE(in.back());
       }},
      {CrashMode::kLoseMiddlePage,
       [&](const std::string& image) {
         ASSERT_EQ(image.size(), kEnd);
         std::size_t lost = 0;
         for (const Page& p : pages) lost += landed(image, p) ? 0 : 1;
         EXPECT_EQ(lost, 1u);
         EXPECT_TRUE(landed(image, pages.back()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(crash_mode_name(c.mode));
    put("log", std::string(kSynced, 's'), true);
    sync_dir();
    {
      auto f = fs_.open(path("log"), OpenOptions::read_write()).value();
      ASSERT_TRUE(f->pwrite_all(as_bytes(unsynced), kSynced));
    }
    TempDir other;
    ASSERT_TRUE(fs_.write_crash_image(dir_.path(), other.file("a"), c.mode));
    ASSERT_TRUE(fs_.write_crash_image(dir_.path(), other.file("b"), c.mode));
    auto bytes = posix_.read_file(join_path(other.file("a"), "log")).value();
    const std::string image(bytes.begin(), bytes.end());
    EXPECT_EQ(image.substr(0, kSynced), std::string(kSynced, 's'));
    c.check(image);
    EXPECT_EQ(posix_.read_file(join_path(other.file("b"), "log")).value(), bytes);
    ASSERT_TRUE(fs_.crash(c.mode));
    EXPECT_EQ(real("log"), image);
  }
}

TEST(FaultFsPathTest, Normalize) {
  EXPECT_EQ(normalize_path("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(normalize_path("/"), "/");
  EXPECT_EQ(normalize_path("/.."), "/");
  EXPECT_EQ(normalize_path("x").front(), '/');
}

}  // namespace
}  // namespace vorbix::util
