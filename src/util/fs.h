// The file-system seam: every file, directory, lock and map of the system goes through a
// `FileSystem` so that tests can inject faults and simulate crashes. A `File` handle is owned by
// one object and is not safe for concurrent use; a `FileSystem` is safe to share across threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/error.h"
#include "src/util/mmap.h"

namespace vorbix::util {

template <typename T = void>
using IoResult = Result<T, IoError>;

// How a file is opened. Every descriptor is opened with O_CLOEXEC; there is no way to ask for
// anything else, so no descriptor leaks into a child process.
struct OpenOptions {
  enum class Access { kRead, kWrite, kReadWrite };

  Access access = Access::kRead;
  bool create = false;     // O_CREAT
  bool exclusive = false;  // O_EXCL: fail with EEXIST when the file exists
  bool truncate = false;   // O_TRUNC
  bool append = false;     // O_APPEND
  std::uint32_t mode = 0666;  // permission bits for a created file, before the umask

  static OpenOptions read_only() { return {}; }
  // An existing file, for reading and writing.
  static OpenOptions read_write() { return {.access = Access::kReadWrite}; }
  // Read-write, created when missing, existing content kept.
  static OpenOptions create_or_open() { return {.access = Access::kReadWrite, .create = true}; }
  // Write-only, created when missing, truncated to zero bytes.
  static OpenOptions create_truncate() {
    return {.access = Access::kWrite, .create = true, .truncate = true};
  }
  // Read-write; fails with EEXIST when the file already exists.
  static OpenOptions create_new() {
    return {.access = Access::kReadWrite, .create = true, .exclusive = true};
  }
  // Write-only appends, created when missing.
  static OpenOptions append_create() {
    return {.access = Access::kWrite, .create = true, .append = true};
  }

  bool readable() const { return access != Access::kWrite; }
  bool writable() const { return access != Access::kRead; }
};

enum class LockWait { kNoWait, kWait };

struct FileStat {
  std::uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from symlink_status
  std::int64_t mtime_ns = 0;
  // Identity of the file (st_dev, st_ino): two names or handles with equal pairs are one file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool same_file(const FileStat& other) const {
    return device == other.device && inode == other.inode;
  }
};

// An open file: an RAII owner of one descriptor, closed when the handle goes away. Reads and
// writes that the OS interrupts (EINTR) are retried; every other failure is returned as an
// IoError carrying errno, operation and path. A failed sync is reported, never retried into
// success. Not thread-safe: one owner at a time.
class File {
 public:
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The path the file was opened under (renames made later are not tracked).
  const std::string& path() const { return path_; }

  // One read at the current position; returns the bytes read, 0 at end of file.
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> buf);
  // One positional read; returns the bytes read, 0 at or past end of file.
  [[nodiscard]] IoResult<std::size_t> pread(std::span<std::uint8_t> buf, std::uint64_t offset);
  // One write at the current position (or at the end for append handles); returns the bytes
  // the OS accepted, which may be fewer than given.
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> buf);
  [[nodiscard]] IoResult<std::size_t> pwrite(std::span<const std::uint8_t> buf,
                                             std::uint64_t offset);

  // Loops until every byte is written. A write that accepts 0 bytes fails with EIO.
  [[nodiscard]] IoResult<> write_all(std::span<const std::uint8_t> buf);
  [[nodiscard]] IoResult<> write_all(std::string_view bytes);
  [[nodiscard]] IoResult<> pwrite_all(std::span<const std::uint8_t> buf, std::uint64_t offset);
  // Fills `buf` completely; a file that ends first fails with an IoError of errno ENODATA.
  [[nodiscard]] IoResult<> pread_exact(std::span<std::uint8_t> buf, std::uint64_t offset);
  // Reads from `offset` to the end of the file.
  [[nodiscard]] IoResult<std::vector<std::uint8_t>> read_to_end(std::uint64_t offset = 0);

  // fsync / fdatasync, retried on EINTR only.
  [[nodiscard]] IoResult<> sync();
  [[nodiscard]] IoResult<> data_sync();
  // ftruncate.
  [[nodiscard]] IoResult<> truncate(std::uint64_t length);
  // posix_fallocate: reserves [offset, offset + length), growing the file if needed.
  [[nodiscard]] IoResult<> allocate(std::uint64_t offset, std::uint64_t length);
  // The current size (fstat).
  [[nodiscard]] IoResult<std::uint64_t> size();
  // fstat of the open file: size, kind, modification time and identity.
  [[nodiscard]] IoResult<FileStat> stat();

  // Exclusive advisory lock (flock) on this open file. With kNoWait a lock held through another
  // open file, in this process or another, fails at once with EWOULDBLOCK. Prefer `FileLock`.
  [[nodiscard]] IoResult<> lock(LockWait wait);
  [[nodiscard]] IoResult<> unlock();

  // Maps the whole file as it is now, read-only. A zero-length file gives an empty view and
  // maps nothing. The map stays valid after the handle is closed.
  [[nodiscard]] IoResult<Mmap> map(MapAdvice advice = MapAdvice::kNormal);
  // Maps [offset, offset + length) read-only; the offset need not be page-aligned. A range
  // reaching past the end of the file fails with EINVAL.
  [[nodiscard]] IoResult<Mmap> map_range(std::uint64_t offset, std::uint64_t length,
                                         MapAdvice advice = MapAdvice::kNormal);

  // The OS descriptor, for diagnostics only: all I/O goes through the methods above.
  virtual int native_handle() const = 0;

 protected:
  explicit File(std::string path) : path_(std::move(path)) {}

  // One system call each; the public wrappers add EINTR retries and loops.
  virtual IoResult<std::size_t> do_read(std::span<std::uint8_t> buf) = 0;
  virtual IoResult<std::size_t> do_pread(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
  virtual IoResult<std::size_t> do_write(std::span<const std::uint8_t> buf) = 0;
  virtual IoResult<std::size_t> do_pwrite(std::span<const std::uint8_t> buf,
                                          std::uint64_t offset) = 0;
  virtual IoResult<> do_sync() = 0;
  virtual IoResult<> do_data_sync() = 0;
  virtual IoResult<> do_truncate(std::uint64_t length) = 0;
  virtual IoResult<> do_allocate(std::uint64_t offset, std::uint64_t length) = 0;
  virtual IoResult<std::uint64_t> do_size() = 0;
  // Implementations without identities report the size alone.
  virtual IoResult<FileStat> do_stat();
  virtual IoResult<> do_lock(LockWait wait) = 0;
  virtual IoResult<> do_unlock() = 0;
  virtual IoResult<Mmap> do_map(std::uint64_t offset, std::uint64_t length, MapAdvice advice) = 0;

 private:
  std::string path_;
};

class FileSystem;

// Holds an exclusive advisory lock on an open file and releases it when it goes away. The lock
// belongs to the open file, so a second handle on the same path fails to lock even in this
// process. A FileLock either borrows a `File` (which must outlive it) or owns one.
// The lock lives as long as any reference to its open file description: keep an owned file for
// the lock alone, never mapped or handed on, since a map's reference can outlast the process.
//
// The lock ends with the process that took it. A child forked while an owned lock is held
// would share the description and keep the lock alive after its parent is gone (a pre-fork
// server's workers would hold its stores shut); so at every fork the child's copies of the
// owned lock files' descriptors are replaced by /dev/null, without unlocking (flock's unlock
// would end the lock for the parent too). A borrowed file is its owner's to handle.
class FileLock {
 public:
  // Why open_and_acquire failed: the file could not be opened, or the lock was refused.
  struct OpenError {
    enum class Step { kOpen, kLock };
    Step step;
    IoError error;
  };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  // Opens `path` for the lock alone and takes the lock on it; the lock's file is closed when
  // the lock goes away. A file that a child forked right after its open shares (before its
  // descriptor was listed for the fork to drop) is never locked: it is opened again. Busy with
  // kNoWait: step kLock, EWOULDBLOCK.
  [[nodiscard]] static Result<FileLock, OpenError> open_and_acquire(
      FileSystem& fs, const std::string& path, const OpenOptions& options,
      LockWait wait = LockWait::kNoWait);
  // Locks `file`, which must outlive the lock. Busy with kNoWait: EWOULDBLOCK.
  [[nodiscard]] static IoResult<FileLock> acquire(File& file, LockWait wait = LockWait::kNoWait);
  // Takes ownership of `file` and locks it; the file is closed when the lock goes away. A fork
  // between the file's open and this call leaves the child a copy: prefer open_and_acquire.
  [[nodiscard]] static IoResult<FileLock> acquire_owned(std::unique_ptr<File> file,
                                                       LockWait wait = LockWait::kNoWait);

  bool held() const { return file_ != nullptr; }
  File* file() const { return file_; }
  // Unlocks now (errors are dropped: closing the file drops the lock anyway), then closes an
  // owned file. In a forked child it closes without unlocking, which would end the lock for
  // the parent too.
  void release();

 private:
  // Locks an owned file whose descriptor is listed already.
  static IoResult<FileLock> lock_listed(std::unique_ptr<File> file, LockWait wait);

  File* file_ = nullptr;
  std::unique_ptr<File> owned_;
  pid_t owner_pid_ = 0;  // the process that locked
  int listed_fd_ = -1;   // the owned file's descriptor while a fork would drop it
};

// The seam. Paths are plain strings; relative paths resolve against the process's working
// directory. Implementations are safe to call from several threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  [[nodiscard]] virtual IoResult<std::unique_ptr<File>> open(const std::string& path,
                                                             const OpenOptions& options) = 0;
  // Atomic rename, replacing an existing target.
  [[nodiscard]] virtual IoResult<> rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual IoResult<> unlink(const std::string& path) = 0;
  // A second name `to` for the file `from` (hard link); EEXIST when `to` exists. File systems
  // without hard links fail with ENOTSUP (or EPERM), the default here.
  [[nodiscard]] virtual IoResult<> link(const std::string& from, const std::string& to);
  // One directory level; EEXIST when it exists.
  [[nodiscard]] virtual IoResult<> mkdir(const std::string& path, std::uint32_t mode = 0777) = 0;
  [[nodiscard]] virtual IoResult<> rmdir(const std::string& path) = 0;
  // Entry names without "." and "..", sorted by bytes.
  [[nodiscard]] virtual IoResult<std::vector<std::string>> list_dir(const std::string& path) = 0;
  // stat (following symlinks). A missing path fails with ENOENT.
  [[nodiscard]] virtual IoResult<FileStat> stat(const std::string& path) = 0;
  // lstat: a symbolic link reports itself (is_symlink), not its target.
  [[nodiscard]] virtual IoResult<FileStat> symlink_status(const std::string& path) = 0;

  // Makes the directory's entries (creates, renames, unlinks) durable: opens it read-only and
  // fsyncs it, retried on EINTR only. Some file systems refuse with EINVAL or ENOTSUP; see
  // `is_sync_unsupported`.
  [[nodiscard]] IoResult<> sync_dir(const std::string& path);

  // mkdir with parents; an existing directory is success, an existing non-directory ENOTDIR.
  [[nodiscard]] IoResult<> create_dirs(const std::string& path);
  // Whether the path exists; errors other than ENOENT/ENOTDIR are returned.
  [[nodiscard]] IoResult<bool> exists(const std::string& path);
  // Opens, maps read-only and closes.
  [[nodiscard]] IoResult<Mmap> map_file(const std::string& path,
                                        MapAdvice advice = MapAdvice::kNormal);
  // The whole content of a file.
  [[nodiscard]] IoResult<std::vector<std::uint8_t>> read_file(const std::string& path);
  // Removes a file or a directory tree; a missing path is success. A symbolic link is removed
  // itself, never followed, so a link inside the tree cannot reach files outside it.
  [[nodiscard]] IoResult<> remove_all(const std::string& path);

 protected:
  // One attempt: open the directory, fsync, close.
  virtual IoResult<> do_sync_dir(const std::string& path) = 0;
};

// The POSIX implementation: thin wrappers over the system calls.
class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<File>> open(const std::string& path,
                                       const OpenOptions& options) override;
  IoResult<> rename(const std::string& from, const std::string& to) override;
  IoResult<> unlink(const std::string& path) override;
  IoResult<> link(const std::string& from, const std::string& to) override;
  IoResult<> mkdir(const std::string& path, std::uint32_t mode = 0777) override;
  IoResult<> rmdir(const std::string& path) override;
  IoResult<std::vector<std::string>> list_dir(const std::string& path) override;
  IoResult<FileStat> stat(const std::string& path) override;
  IoResult<FileStat> symlink_status(const std::string& path) override;

 protected:
  IoResult<> do_sync_dir(const std::string& path) override;
};

// The process-wide POSIX instance. Creating it opens nothing and starts nothing.
FileSystem& default_file_system();
// The same instance as a shared pointer (it is never destroyed), for layers that keep one.
std::shared_ptr<FileSystem> default_file_system_ptr();

// True when a directory sync failed only because the file system does not support it (EINVAL,
// ENOTSUP); such a failure leaves nothing less durable than the file system can make it.
bool is_sync_unsupported(const IoError& error);

// What `atomic_write` does about the final directory sync.
enum class DirSync {
  // Fail on any directory-sync error except "not supported".
  kRequired,
  // Ignore every directory-open or directory-sync failure.
  kBestEffort,
  // Do not sync the directory; the caller does it.
  kSkip,
};

struct AtomicWriteOptions {
  // The temporary file; empty means the target path with ".tmp" appended. It must be in the
  // target's directory, or the rename is not atomic.
  std::string temp_path;
  DirSync dir_sync = DirSync::kRequired;
  std::uint32_t mode = 0666;

  static AtomicWriteOptions with_dir_sync(DirSync dir_sync) {
    AtomicWriteOptions options;
    options.dir_sync = dir_sync;
    return options;
  }
};

// Replaces `path` as a whole: writes `bytes` to a temporary file beside it (created or
// truncated), fsyncs it, renames it over `path` and syncs the directory. If any step before the
// rename succeeds fails, the temporary file is removed and the old file is untouched. The
// IoError's operation tells which step failed ("open", "write", "fsync", "rename", "fsync_dir").
[[nodiscard]] IoResult<> atomic_write(FileSystem& fs, const std::string& path,
                                      std::span<const std::uint8_t> bytes,
                                      const AtomicWriteOptions& options = {});
[[nodiscard]] IoResult<> atomic_write(FileSystem& fs, const std::string& path,
                                      std::string_view bytes,
                                      const AtomicWriteOptions& options = {});

// The directory part of a path ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string parent_path(const std::string& path);
// Joins two path pieces with one '/'.
std::string join_path(const std::string& dir, const std::string& name);
// `path` itself when it is absolute, else the working directory joined with it (lexically: no
// link is followed and nothing need exist). A relative path names other files once the process
// changes its working directory, so a long-lived owner of files resolves it once.
[[nodiscard]] IoResult<std::string> absolute_path(const std::string& path);

// Creates `dir` and its missing parents (mode 0777 reduced by the umask), then syncs the parent
// of every directory it created, so that a folder whose contents were made durable does not
// vanish with its directory entry on power loss. An existing `dir` is success; an existing
// non-directory fails with ENOTDIR. A file system that cannot sync folders is not an error.
[[nodiscard]] IoResult<> create_dirs_synced(FileSystem& fs, const std::string& dir);

}  // namespace vorbix::util
