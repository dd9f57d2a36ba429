// Tests of the POSIX seam and of atomic_write, the latter with faults injected through the
// wrapper. Single-threaded.
#include "src/util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace vorbix::util {
namespace {

// Copies byte for byte, embedded zeros included, so file contents can be compared with plain
// string literals.
std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A failed read is recorded as a non-fatal test failure and yields an empty string. A caller that
// expects "" therefore still fails when the file could not be read.
std::string read_string(FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().describe());
  return bytes ? as_string(*bytes) : std::string();
}

// A view, not a copy: the characters behind `s` must outlive the span. The string literal passed
// in below lives for the whole program.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// gtest constructs a new fixture, and with it a new `TempDir`, for each test, so no test may count
// on files left by another.
class FsTest : public ::testing::Test {
 protected:
  PosixFileSystem fs_;
  TempDir dir_;
};

TEST_F(FsTest, FileReadsWritesAndResizes) {
  const std::string path = dir_.file("data");
  auto file = fs_.open(path, OpenOptions::create_or_open());
  ASSERT_TRUE(file) << file.error().describe();
  File& f = **file;
  ASSERT_TRUE(f.write_all(std::string_view("hello world")));
  // Offset 6 is the 'w' of "hello world" (five letters and a space come before it). The write
  // replaces one byte inside the file, so the size stays 11.
  ASSERT_TRUE(f.pwrite_all(bytes_of("W"), 6));
  EXPECT_EQ(f.size().value(), 11u);

  std::vector<std::uint8_t> buf(5);
  ASSERT_TRUE(f.pread_exact(buf, 6));
  EXPECT_EQ(as_string(buf), "World");
  // A positional read past the end returns 0 bytes; an exact one is an error, not a short read.
  EXPECT_EQ(f.pread(buf, 100).value(), 0u);
  // Of the 11 bytes only 3 ("rld") lie at or after offset 8, fewer than the 5 that `buf` holds.
  // The exact read meets the end of the file before the buffer is full.
  auto short_read = f.pread_exact(buf, 8);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().errno_value(), ENODATA);

  ASSERT_TRUE(f.truncate(5));
  EXPECT_EQ(as_string(f.read_to_end().value()), "hello");
  // The file is 5 bytes long here, so reserving [0, 4096) also grows it. The first five bytes stay
  // "hello", which the sequential reads below depend on.
  ASSERT_TRUE(f.allocate(0, 4096));
  EXPECT_EQ(f.size().value(), 4096u);
  ASSERT_TRUE(f.sync());
  ASSERT_TRUE(f.data_sync());

  // Sequential reads continue from the current position.
  auto reader = fs_.open(path, OpenOptions::read_only()).value();
  // The same two-byte buffer serves both reads: the first puts "he" in it and the second
  // overwrites that with "ll". Had the position not advanced, the buffer would hold "he" again.
  std::vector<std::uint8_t> two(2);
  EXPECT_EQ(reader->read(two).value(), 2u);
  EXPECT_EQ(reader->read(two).value(), 2u);
  EXPECT_EQ(as_string(two), "ll");
}

TEST_F(FsTest, AppendHandlesWriteAtTheEnd) {
  const std::string path = dir_.file("log");
  {
    // The block closes this handle before the file is opened again. A second handle that started
    // at offset 0 without O_APPEND would overwrite "ab" and leave just "cd".
    auto f = fs_.open(path, OpenOptions::append_create()).value();
    ASSERT_TRUE(f->write_all(std::string_view("ab")));
  }
  auto f = fs_.open(path, OpenOptions::append_create()).value();
  ASSERT_TRUE(f->write_all(std::string_view("cd")));
  EXPECT_EQ(read_string(fs_, path), "abcd");
}

TEST_F(FsTest, EveryDescriptorIsCloseOnExec) {
  const std::string path = dir_.file("f");
  // The file has to exist before the loop, since `read_only` and `read_write` do not create it.
  ASSERT_TRUE(atomic_write(fs_, path, std::string_view("x")));
  const OpenOptions cases[] = {OpenOptions::read_only(), OpenOptions::read_write(),
                               OpenOptions::create_or_open(), OpenOptions::create_truncate(),
                               OpenOptions::append_create()};
  for (const auto& options : cases) {
    auto f = fs_.open(path, options).value();
    const int flags = fcntl(f->native_handle(), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
  }
  // `create_new` fails with EEXIST on a name that exists, so it cannot join the table above and
  // gets a name of its own.
  auto fresh = fs_.open(dir_.file("new"), OpenOptions::create_new()).value();
  EXPECT_NE(fcntl(fresh->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FsTest, FailuresCarryErrnoOperationAndPath) {
  const std::string missing = dir_.file("missing");
  const std::string existing = dir_.file("existing");
  ASSERT_TRUE(atomic_write(fs_, existing, std::string_view("x")));
  struct Case {
    const char* name;
    // Stored without a value type, so that opens, which return a handle, and calls that return
    // nothing fit in one table.
    IoResult<> result;
    int errno_value;
    std::string operation;
    std::string path;
  };
  // Only the error of these two opens goes into the table. An open that wrongly succeeded becomes
  // a successful `IoResult<>`, which the ASSERT_FALSE in the loop catches.
  auto open_missing = fs_.open(missing, OpenOptions::read_only());
  auto open_exclusive = fs_.open(existing, OpenOptions::create_new());
  // The calls run in order while the table is initialized, before the loop checks anything. Two
  // rows are less obvious: a failed rename reports its source path, and `sync_dir` on a missing
  // path reports "open_dir", because the directory must be opened before it can be synced.
  const Case cases[] = {
      {"open", open_missing ? IoResult<>() : std::unexpected(open_missing.error()), ENOENT, "open",
       missing},
      {"open exclusive", open_exclusive ? IoResult<>() : std::unexpected(open_exclusive.error()),
       EEXIST, "open", existing},
      {"mkdir", fs_.mkdir(existing), EEXIST, "mkdir", existing},
      {"unlink", fs_.unlink(missing), ENOENT, "unlink", missing},
      {"rename", fs_.rename(missing, existing), ENOENT, "rename", missing},
      {"rmdir", fs_.rmdir(existing), ENOTDIR, "rmdir", existing},
      {"sync_dir", fs_.sync_dir(missing), ENOENT, "open_dir", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().errno_value(), c.errno_value);
    EXPECT_EQ(c.result.error().operation(), c.operation);
    EXPECT_EQ(c.result.error().path(), c.path);
    EXPECT_EQ(c.result.error().message(), os_error_text(c.errno_value));
  }
  auto st = fs_.stat(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().errno_value(), ENOENT);
  // A write-only handle cannot be mapped: an error value, not a crash.
  auto wo = fs_.open(existing, OpenOptions::create_truncate()).value();
  // The open truncated the file, so it needs content again: a zero-length file gives an empty view
  // without mapping anything, and the call would succeed. With three bytes a real mapping is
  // tried, and mmap refuses a descriptor not open for reading with EACCES.
  ASSERT_TRUE(wo->write_all(std::string_view("abc")));
  auto map = wo->map();
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().errno_value(), EACCES);
}

// A FIFO never blocks an open, for any access: the open fails at once, naming it.
TEST_F(FsTest, AFifoIsRefusedWithoutBlocking) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing ever opens the other end of this FIFO. An ordinary blocking open for reading alone or
  // writing alone would wait for that peer, so a regression here shows up as a hung test, not as a
  // failed expectation.
  for (const OpenOptions& options : {OpenOptions::read_only(), OpenOptions::read_write(),
                                     OpenOptions::create_truncate(), OpenOptions::append_create()}) {
    auto opened = fs_.open(fifo, options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().errno_value(), kNotRegularFileErrno);
    EXPECT_EQ(opened.error().describe(), "open " + fifo + ": Not a regular file or directory");
  }
  EXPECT_FALSE(fs_.read_file(fifo));
}

TEST_F(FsTest, DirectoriesAreCreatedListedAndRemoved) {
  const std::string nested = dir_.file("a/b/c");
  ASSERT_TRUE(fs_.create_dirs(nested));
  ASSERT_TRUE(fs_.create_dirs(nested));  // existing: success
  ASSERT_TRUE(atomic_write(fs_, dir_.file("a/z"), std::string_view("1")));
  ASSERT_TRUE(atomic_write(fs_, dir_.file("a/b/file"), std::string_view("2")));
  // One level only: "c" and "file" lie below "b" and are not listed. The exact comparison also
  // shows that `atomic_write` left no temporary name beside "z".
  EXPECT_EQ(fs_.list_dir(dir_.file("a")).value(), (std::vector<std::string>{"b", "z"}));
  EXPECT_TRUE(fs_.stat(dir_.file("a/b")).value().is_directory);
  EXPECT_TRUE(fs_.stat(dir_.file("a/z")).value().is_regular);
  EXPECT_EQ(fs_.stat(dir_.file("a/z")).value().size, 1u);

  // "a/z" is a regular file. It stands in the way both as a parent of the wanted directory and, in
  // the next call, as the wanted directory itself; both give ENOTDIR.
  auto on_file = fs_.create_dirs(dir_.file("a/z/sub"));
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().errno_value(), ENOTDIR);
  auto file_in_way = fs_.create_dirs(dir_.file("a/z"));
  ASSERT_FALSE(file_in_way);
  EXPECT_EQ(file_in_way.error().errno_value(), ENOTDIR);

  EXPECT_TRUE(fs_.exists(dir_.file("a/b/file")).value());
  EXPECT_FALSE(fs_.exists(dir_.file("a/nothing")).value());
  // Looking up a name below a regular file fails with ENOTDIR, not ENOENT. `exists` has to count
  // that as "not there" and not return it as an error.
  EXPECT_FALSE(fs_.exists(dir_.file("a/z/under-a-file")).value());

  ASSERT_TRUE(fs_.remove_all(dir_.file("a")));
  EXPECT_FALSE(fs_.exists(dir_.file("a")).value());
  ASSERT_TRUE(fs_.remove_all(dir_.file("a")));  // missing: success
}

TEST_F(FsTest, RemoveAllRemovesLinksWithoutFollowingThem) {
  ASSERT_TRUE(fs_.create_dirs(dir_.file("outside")));
  ASSERT_TRUE(atomic_write(fs_, dir_.file("outside/keep"), std::string_view("k")));
  ASSERT_TRUE(fs_.create_dirs(dir_.file("tree")));
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), dir_.file("tree/link").c_str()), 0);

  // The same name gives two answers: `symlink_status` describes the link, while `stat` follows it
  // and describes the directory "outside".
  EXPECT_TRUE(fs_.symlink_status(dir_.file("tree/link")).value().is_symlink);
  EXPECT_FALSE(fs_.stat(dir_.file("tree/link")).value().is_symlink);
  ASSERT_TRUE(fs_.remove_all(dir_.file("tree")));
  EXPECT_FALSE(fs_.exists(dir_.file("tree")).value());
  // The file would be gone had the removal descended through the link instead of unlinking it.
  EXPECT_EQ(read_string(fs_, dir_.file("outside/keep")), "k");
}

TEST_F(FsTest, LockIsExclusivePerOpenFile) {
  const std::string path = dir_.file("lock");
  // Two separate opens give two open file descriptions, which is what flock tells apart. A
  // duplicated descriptor would share the first one's lock and meet no conflict.
  auto first = fs_.open(path, OpenOptions::create_or_open()).value();
  auto second = fs_.open(path, OpenOptions::create_or_open()).value();
  {
    auto held = FileLock::acquire(*first);
    ASSERT_TRUE(held) << held.error().describe();
    EXPECT_TRUE(held->held());
    // The lock belongs to the open file, so it refuses even a handle of the same process.
    auto busy = FileLock::acquire(*second);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().errno_value(), EWOULDBLOCK);
    // Moving the lock keeps it held.
    FileLock moved = std::move(*held);
    EXPECT_FALSE(FileLock::acquire(*second));
  }
  // Released when the lock object went away.
  auto again = FileLock::acquire(*second);
  ASSERT_TRUE(again);
  // `again` lives until the end of the test, so its lock must be given up here. Otherwise the
  // `acquire_owned` below, on a third open of the same path, would be refused.
  again->release();

  auto owned = FileLock::acquire_owned(fs_.open(path, OpenOptions::create_or_open()).value());
  ASSERT_TRUE(owned);
  EXPECT_FALSE(FileLock::acquire(*first));
  *owned = FileLock();  // closing the owned file drops its lock
  // The lock returned here is a temporary and is released again at the end of the statement.
  EXPECT_TRUE(FileLock::acquire(*first));
}

// A forked child shares the locked open file: releasing its copy must not end the parent's lock.
TEST_F(FsTest, ForkedChildReleasingItsCopyLeavesTheParentsLock) {
  const std::string path = dir_.file("lock");
  auto owned = FileLock::acquire_owned(fs_.open(path, OpenOptions::create_or_open()).value());
  ASSERT_TRUE(owned);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through `_exit`, which runs no destructors: it neither goes on into the
  // remaining tests nor tears down the fixture's directory, which the parent still uses.
  if (child == 0) {
    owned->release();
    ::_exit(0);
  }
  int status = 0;
  // Waiting first makes sure the child's release has happened before the lock is probed. Probing
  // earlier could pass without having tested anything.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The probe needs its own open, because a flock request through the description that already
  // holds the lock would succeed.
  auto other = fs_.open(path, OpenOptions::read_only()).value();
  auto busy = FileLock::acquire(*other);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().errno_value(), EWOULDBLOCK);
  owned->release();
  EXPECT_TRUE(FileLock::acquire(*other));
}

// The process that locked ends without unlocking, as a kill ends it, while a child it forked
// lives on with copies of its descriptors: the lock ends with the process that took it.
TEST_F(FsTest, ALockEndsWithItsProcessWhileItsForkedChildLives) {
  const std::string path = dir_.file("lock");
  int hold[2];     // the child waits on it until the test lets it go
  int gone[2];     // end of file once the child is gone
  int started[2];  // the child runs (the fork is complete in it)
  // The pipes must exist before the first fork so that all three processes inherit them: the test,
  // the locker it forks, and the child the locker forks.
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(gone), 0);
  ASSERT_EQ(::pipe(started), 0);
  const pid_t locker = ::fork();
  ASSERT_GE(locker, 0);
  // The locker closes its write end of `hold` before it forks. If the child inherited that end,
  // its own copy would keep the pipe open and its read would not end when the test closes
  // `hold[1]`.
  if (locker == 0) {
    ::close(hold[1]);
    ::close(gone[0]);
    auto lock = FileLock::open_and_acquire(fs_, path, OpenOptions::create_or_open());
    // Each failure has its own exit code: 2 for the lock, 3 for the fork, 4 for the missing start
    // byte. The test prints the wait status, which tells them apart.
    if (!lock) ::_exit(2);
    const pid_t child = ::fork();
    if (child < 0) ::_exit(3);
    char byte = 0;
    if (child == 0) {
      (void)::write(started[1], &byte, 1);
      (void)::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    // The locker may exit only after the child has reported that it runs, so the child's side of
    // the fork, where its copy of the lock file is dropped, is complete. `_exit` then skips the
    // destructor of `lock`, so nothing unlocks explicitly.
    if (::read(started[0], &byte, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  ::close(started[0]);
  ::close(started[1]);
  ::close(hold[0]);
  ::close(gone[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(locker, &status, 0), locker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child is still blocked on `hold` at this point, since the test has yet to close the write
  // end. The default `kNoWait` turns a lock kept alive by the child into an immediate failure
  // instead of a hang.
  auto again = FileLock::open_and_acquire(fs_, path, OpenOptions::create_or_open());
  EXPECT_TRUE(again) << again.error().error.describe();
  ::close(hold[1]);
  char byte;
  // The child is not a direct child of the test, so `waitpid` cannot wait for it. Closing
  // `hold[1]` ends its read, it exits, and the last write end of `gone` closes with it; this read
  // then returns 0.
  EXPECT_EQ(::read(gone[0], &byte, 1), 0);
  ::close(gone[0]);
}

TEST_F(FsTest, OpenAndAcquireTellsTheOpenFromTheLock) {
  const std::string path = dir_.file("lock");
  // O_CREAT makes the file but not its missing parent directories, so the open itself fails with
  // ENOENT and no lock is tried.
  auto missing = FileLock::open_and_acquire(fs_, dir_.file("no/such/lock"),
                                            OpenOptions::create_or_open());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, FileLock::OpenError::Step::kOpen);
  EXPECT_EQ(missing.error().error.errno_value(), ENOENT);
  auto held = FileLock::open_and_acquire(fs_, path, OpenOptions::create_or_open());
  ASSERT_TRUE(held);
  // Relies on the default `kNoWait`: with `kWait` this thread would wait for a lock that it holds
  // itself.
  auto busy = FileLock::open_and_acquire(fs_, path, OpenOptions::create_or_open());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().step, FileLock::OpenError::Step::kLock);
  EXPECT_EQ(busy.error().error.errno_value(), EWOULDBLOCK);
  held->release();
  EXPECT_TRUE(FileLock::open_and_acquire(fs_, path, OpenOptions::create_or_open()));
}

TEST(FsPathTest, ParentAndJoin) {
  // The less obvious rows: "/" is its own parent, a trailing slash is dropped before the last
  // component ("/a/b/" gives "/a"), and a run of slashes counts as one separator ("a//b" gives
  // "a").
  const std::pair<const char*, const char*> parents[] = {
      {"a/b", "a"}, {"b", "."}, {"/b", "/"}, {"/", "/"}, {"/a/b/", "/a"}, {"a//b", "a"}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(parent_path(path), parent) << path;
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  // An empty directory adds no slash; "/b" would turn a relative name into one under the root.
  EXPECT_EQ(join_path("", "b"), "b");
}

TEST(FsPathTest, SyncUnsupportedIsToldApart) {
  EXPECT_TRUE(is_sync_unsupported(IoError(EINVAL, "fsync_dir")));
  EXPECT_TRUE(is_sync_unsupported(IoError(ENOTSUP, "fsync_dir")));
  // EIO must stay a real failure, or a required directory sync could lose an entry and still look
  // merely unsupported.
  EXPECT_FALSE(is_sync_unsupported(IoError(EIO, "fsync_dir")));
  EXPECT_FALSE(is_sync_unsupported(IoError(EBADF, "fsync_dir")));
}

TEST(FsDefaultTest, DefaultInstanceIsShared) {
  EXPECT_EQ(&default_file_system(), &default_file_system());
  EXPECT_EQ(default_file_system_ptr().get(), &default_file_system());
  TempDir dir;
  // Goes to the real file system, so it passes only where the temporary directory's file system
  // supports syncing a directory.
  ASSERT_TRUE(default_file_system().sync_dir(dir.path()));
}

// ---- atomic_write ----

class AtomicWriteTest : public ::testing::Test {
 protected:
  // The old content is written through the same counting wrapper, so each test starts with one
  // file sync and one directory sync already on the counters.
  void SetUp() override {
    target_ = dir_.file("manifest.json");
    ASSERT_TRUE(atomic_write(fs_, target_, std::string_view("old")));
  }
  // Lists the whole directory, so a leftover temporary file shows up as an extra entry.
  std::vector<std::string> names() { return fs_.list_dir(dir_.path()).value(); }

  TempDir dir_;
  FaultFileSystem fs_;
  std::string target_;
};

TEST_F(AtomicWriteTest, ReplacesTheFileAndLeavesNoTemporary) {
  ASSERT_TRUE(atomic_write(fs_, target_, std::string_view("new")));
  EXPECT_EQ(read_string(fs_, target_), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.json"});
  // Syncs the file before the rename and the directory after it.
  EXPECT_EQ(fs_.call_count(FsOp::kSync), 2u);
  // Two in total: one from `SetUp` and one from the replacement above. The same holds for the file
  // syncs.
  EXPECT_EQ(fs_.call_count(FsOp::kSyncDir), 2u);

  AtomicWriteOptions options;
  options.temp_path = dir_.file("custom.tmp");
  // Empty content must still replace the file, leaving zero bytes and not the earlier "new".
  ASSERT_TRUE(atomic_write(fs_, target_, std::string_view(""), options));
  EXPECT_EQ(read_string(fs_, target_), "");
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.json"});
}

TEST_F(AtomicWriteTest, FailedStepKeepsTheOldFileAndRemovesTheTemporary) {
  const struct {
    FsOp op;
    int error;
  } cases[] = {{FsOp::kWrite, ENOSPC}, {FsOp::kSync, EIO}, {FsOp::kRename, EIO},
               {FsOp::kOpen, EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fs_op_name(c.op));
    fs_.clear_faults();
    // The rule fails a single call, so the clean-up and the checks below run without faults. In
    // the `kOpen` round `atomic_write` has to use it up, or the read of the target would fail
    // instead.
    fs_.add_fault(FaultRule::once(c.op, c.error));
    auto result = atomic_write(fs_, target_, std::string_view("new"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errno_value(), c.error);
    // The name of the faulted call doubles as the expected operation text, which ties each error
    // to the step that failed.
    EXPECT_EQ(result.error().operation(), fs_op_name(c.op));
    EXPECT_EQ(read_string(fs_, target_), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"manifest.json"});
  }
}

TEST_F(AtomicWriteTest, DirectorySyncPolicies) {
  const struct {
    DirSync policy;
    int error;
    bool fails;
  } cases[] = {
      {DirSync::kRequired, EIO, true},        {DirSync::kRequired, EINVAL, false},
      {DirSync::kRequired, ENOTSUP, false},   {DirSync::kBestEffort, EIO, false},
      {DirSync::kBestEffort, EINVAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.policy) << " " << c.error);
    fs_.clear_faults();
    fs_.add_fault(FaultRule::once(FsOp::kSyncDir, c.error));
    auto result = atomic_write(fs_, target_, std::string_view("v"),
                               AtomicWriteOptions::with_dir_sync(c.policy));
    EXPECT_EQ(!result, c.fails);
    // The operation "fsync_dir" tells a caller that the new content is already in place, unlike
    // the failures of earlier steps, which leave the old file.
    if (!result) {
      EXPECT_EQ(result.error().operation(), "fsync_dir");
      EXPECT_EQ(result.error().errno_value(), c.error);
    }
    // The rename happened either way; only its durability is in question.
    EXPECT_EQ(read_string(fs_, target_), "v");
  }
  fs_.clear_faults();
  // A skipped sync and a successful one return the same result, so the call count is what tells
  // them apart.
  const auto before = fs_.call_count(FsOp::kSyncDir);
  ASSERT_TRUE(atomic_write(fs_, target_, std::string_view("w"),
                           AtomicWriteOptions::with_dir_sync(DirSync::kSkip)));
  EXPECT_EQ(fs_.call_count(FsOp::kSyncDir), before);
}

// EINTR is the one error a sync retries; anything else, EIO above all, is reported at once.
TEST(FsRetryTest, InterruptedCallsAreRetriedAndEioIsReported) {
  TempDir dir;
  FaultFileSystem fs;
  auto file = fs.open(dir.file("f"), OpenOptions::create_or_open()).value();
  using Call = IoResult<> (*)(File&, FileSystem&, const std::string&);
  // The lambdas capture nothing, so they convert to the plain function pointer `Call`; each takes
  // all three arguments and uses what its operation needs.
  const struct {
    FsOp op;
    Call call;
  } cases[] = {
      {FsOp::kSync, [](File& f, FileSystem&, const std::string&) { return f.sync(); }},
      {FsOp::kDataSync, [](File& f, FileSystem&, const std::string&) { return f.data_sync(); }},
      {FsOp::kWrite,
       [](File& f, FileSystem&, const std::string&) { return f.write_all(std::string_view("x")); }},
      {FsOp::kAllocate,
       [](File& f, FileSystem&, const std::string&) { return f.allocate(0, 16); }},
      {FsOp::kSyncDir,
       [](File&, FileSystem& fs, const std::string& d) { return fs.sync_dir(d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs_op_name(c.op));
    fs.clear_faults();
    fs.add_fault(FaultRule::once(c.op, EINTR));
    // The counters run on across rounds, so each check uses the difference. Failed attempts count
    // too: one interrupted call and one retry make 2.
    auto before = fs.call_count(c.op);
    EXPECT_TRUE(c.call(*file, fs, dir.path()));
    EXPECT_EQ(fs.call_count(c.op) - before, 2u);

    fs.clear_faults();
    // A repeated fsync after EIO can report success although the data was lost, as the kernel may
    // already have dropped the failed pages' dirty state. Hence exactly one attempt is expected
    // below.
    fs.add_fault(FaultRule::once(c.op, EIO));
    before = fs.call_count(c.op);
    auto failed = c.call(*file, fs, dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().errno_value(), EIO);
    EXPECT_EQ(failed.error().message(), "Input/output error");
    EXPECT_EQ(fs.call_count(c.op) - before, 1u);
  }
}

}  // namespace
}  // namespace vorbix::util
