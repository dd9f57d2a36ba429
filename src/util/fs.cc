// The POSIX file seam and the helpers built on any FileSystem. PosixFileSystem holds no state,
// so one instance serves every thread; a PosixFile is owned by one user at a time.
#include "src/util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vorbix::util {
namespace {

// Calls f again while it fails with EINTR and hands back the first other outcome, success or
// error. A call that a signal interrupts has transferred nothing, so running it again from the
// start repeats no work. A short count is a success and returns as it is; the _all and _exact
// loops deal with those.
template <typename F>
auto retry_on_eintr(F&& f) {
  for (;;) {
    auto result = f();
    if (result || result.error().errno_value() != EINTR) return result;
  }
}

// Shared by the path and descriptor forms of stat. is_symlink can be true only when st came from
// lstat, because stat follows links before it fills the struct.
FileStat stat_of(const struct stat& st) {
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.is_directory = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.is_symlink = S_ISLNK(st.st_mode);
  // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2'000'000'005.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

// Each do_ method makes one system call attempt and reports its errno with the path; the public
// File methods add the EINTR retry and the loops over short counts.
class PosixFile final : public File {
 public:
  // Takes ownership of fd: from here on the destructor closes it, so the caller must not.
  PosixFile(std::string path, int fd) : File(std::move(path)), fd_(fd) {}
  // The result of close is dropped, so a writer that needs to know its data reached the disk has
  // to call sync() before the file goes away.
  ~PosixFile() override { ::close(fd_); }

  int native_handle() const override { return fd_; }

 protected:
  // The count is capped at SSIZE_MAX because the return type cannot express more, and POSIX leaves
  // larger requests implementation-defined. A result of 0 for a non-empty buffer means end of
  // file.
  IoResult<std::size_t> do_read(std::span<std::uint8_t> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), std::min<std::size_t>(buf.size(), SSIZE_MAX));
    if (n < 0) return std::unexpected(IoError::from_errno("read", path()));
    return static_cast<std::size_t>(n);
  }
  IoResult<std::size_t> do_pread(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    // off_t is signed: a larger offset would turn negative in the cast below, so it is refused
    // before the call. The file's own position is neither used nor moved by pread.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) {
      return std::unexpected(IoError(EINVAL, "pread", path()));
    }
    const ssize_t n = ::pread(fd_, buf.data(), std::min<std::size_t>(buf.size(), SSIZE_MAX),
                              static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(IoError::from_errno("pread", path()));
    return static_cast<std::size_t>(n);
  }
  IoResult<std::size_t> do_write(std::span<const std::uint8_t> buf) override {
    const ssize_t n = ::write(fd_, buf.data(), std::min<std::size_t>(buf.size(), SSIZE_MAX));
    if (n < 0) return std::unexpected(IoError::from_errno("write", path()));
    return static_cast<std::size_t>(n);
  }
  IoResult<std::size_t> do_pwrite(std::span<const std::uint8_t> buf,
                                  std::uint64_t offset) override {
    // Same range rule as do_pread; the error is built from a constant because no system call has
    // set errno yet.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) {
      return std::unexpected(IoError(EINVAL, "pwrite", path()));
    }
    const ssize_t n = ::pwrite(fd_, buf.data(), std::min<std::size_t>(buf.size(), SSIZE_MAX),
                               static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(IoError::from_errno("pwrite", path()));
    return static_cast<std::size_t>(n);
  }
  IoResult<> do_sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(IoError::from_errno("fsync", path()));
    return {};
  }
  IoResult<> do_data_sync() override {
    if (::fdatasync(fd_) != 0) return std::unexpected(IoError::from_errno("fdatasync", path()));
    return {};
  }
  IoResult<> do_truncate(std::uint64_t length) override {
    // Without this test a length above LLONG_MAX would reach ftruncate as a negative number.
    if (length > static_cast<std::uint64_t>(LLONG_MAX)) {
      return std::unexpected(IoError(EINVAL, "ftruncate", path()));
    }
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      return std::unexpected(IoError::from_errno("ftruncate", path()));
    }
    return {};
  }
  IoResult<> do_allocate(std::uint64_t offset, std::uint64_t length) override {
    // Tests that the end of the range fits in off_t, by subtraction, since offset + length could
    // wrap around. With offset = LLONG_MAX - 10 and length = 11, 11 > 10 is refused; length = 10
    // passes.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX) ||
        length > static_cast<std::uint64_t>(LLONG_MAX) - offset) {
      return std::unexpected(IoError(EFBIG, "fallocate", path()));
    }
    // posix_fallocate returns the error instead of setting errno.
    const int rc = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (rc != 0) return std::unexpected(IoError(rc, "fallocate", path()));
    return {};
  }
  IoResult<std::uint64_t> do_size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno("fstat", path()));
    return static_cast<std::uint64_t>(st.st_size);
  }
  IoResult<FileStat> do_stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno("fstat", path()));
    return stat_of(st);
  }
  // A flock lock belongs to the open file description, not to the process: two separate opens of
  // one file exclude each other even within a process, while a forked child shares its parent's
  // lock. FileLock is built around the second point. With kNoWait a lock held elsewhere fails at
  // once with EWOULDBLOCK.
  IoResult<> do_lock(LockWait wait) override {
    const int op = LOCK_EX | (wait == LockWait::kNoWait ? LOCK_NB : 0);
    if (::flock(fd_, op) != 0) return std::unexpected(IoError::from_errno("flock", path()));
    return {};
  }
  IoResult<> do_unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return std::unexpected(IoError::from_errno("flock", path()));
    return {};
  }
  IoResult<Mmap> do_map(std::uint64_t offset, std::uint64_t length, MapAdvice advice) override {
    return Mmap::map_fd(fd_, offset, length, advice, path());
  }

 private:
  int fd_;
};

// Close-on-exec is set from the start, inside the open itself, so no other thread can fork and
// exec between the open and a later fcntl and leak the descriptor into the new program.
int open_flags(const OpenOptions& o) {
  int flags = O_CLOEXEC;
  switch (o.access) {
    case OpenOptions::Access::kRead: flags |= O_RDONLY; break;
    case OpenOptions::Access::kWrite: flags |= O_WRONLY; break;
    case OpenOptions::Access::kReadWrite: flags |= O_RDWR; break;
  }
  if (o.create) flags |= O_CREAT;
  if (o.exclusive) flags |= O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  if (o.append) flags |= O_APPEND;
  return flags;
}

}  // namespace

// ---- File ----

IoResult<std::size_t> File::read(std::span<std::uint8_t> buf) {
  return retry_on_eintr([&] { return do_read(buf); });
}

IoResult<std::size_t> File::pread(std::span<std::uint8_t> buf, std::uint64_t offset) {
  return retry_on_eintr([&] { return do_pread(buf, offset); });
}

IoResult<std::size_t> File::write(std::span<const std::uint8_t> buf) {
  return retry_on_eintr([&] { return do_write(buf); });
}

IoResult<std::size_t> File::pwrite(std::span<const std::uint8_t> buf, std::uint64_t offset) {
  return retry_on_eintr([&] { return do_pwrite(buf, offset); });
}

// Loops because one write may take part of the buffer: for 10 bytes, a write of 4 leaves a span of
// 6 for the next round. On an error the bytes already taken stay in the file and their number is
// not reported. An empty buffer succeeds without a call.
IoResult<> File::write_all(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    VX_ASSIGN_OR_RETURN(const std::size_t n, write(buf));
    // A write that takes nothing without an error would make this loop spin forever, so it counts
    // as an I/O error.
    if (n == 0) return std::unexpected(IoError(EIO, "write", path()));
    buf = buf.subspan(n);
  }
  return {};
}

IoResult<> File::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

IoResult<> File::pwrite_all(std::span<const std::uint8_t> buf, std::uint64_t offset) {
  while (!buf.empty()) {
    VX_ASSIGN_OR_RETURN(const std::size_t n, pwrite(buf, offset));
    if (n == 0) return std::unexpected(IoError(EIO, "pwrite", path()));
    buf = buf.subspan(n);
    // Offset and span advance together, so the next round continues right behind the bytes already
    // written.
    offset += n;
  }
  return {};
}

// Fills the whole buffer or fails. Reaching the end of the file first gives ENODATA, which lets a
// caller tell a file that is too short from a failed read; the front of buf may have been
// overwritten by then.
IoResult<> File::pread_exact(std::span<std::uint8_t> buf, std::uint64_t offset) {
  while (!buf.empty()) {
    VX_ASSIGN_OR_RETURN(const std::size_t n, pread(buf, offset));
    if (n == 0) return std::unexpected(IoError(ENODATA, "pread", path()));
    buf = buf.subspan(n);
    offset += n;
  }
  return {};
}

IoResult<std::vector<std::uint8_t>> File::read_to_end(std::uint64_t offset) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t size, this->size());
  std::vector<std::uint8_t> out;
  // The size serves as a hint to save reallocations. The comparison also keeps the unsigned
  // subtraction from wrapping when offset lies past the end; the result is then empty unless the
  // file has grown.
  if (size > offset) out.reserve(static_cast<std::size_t>(size - offset));
  // Read until end of file rather than trusting the size: the file may grow meanwhile.
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    VX_ASSIGN_OR_RETURN(const std::size_t n, pread(chunk, offset));
    // Only a read of 0 bytes ends the loop. A short read does not, since it need not mean end of
    // file.
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
    offset += n;
  }
  return out;
}

IoResult<> File::sync() {
  return retry_on_eintr([&] { return do_sync(); });
}

IoResult<> File::data_sync() {
  return retry_on_eintr([&] { return do_data_sync(); });
}

IoResult<> File::truncate(std::uint64_t length) {
  return retry_on_eintr([&] { return do_truncate(length); });
}

IoResult<> File::allocate(std::uint64_t offset, std::uint64_t length) {
  return retry_on_eintr([&] { return do_allocate(offset, length); });
}

IoResult<std::uint64_t> File::size() { return do_size(); }

IoResult<FileStat> File::stat() { return do_stat(); }

// Fallback for File types that supply just a size: the file is reported as regular, and the time,
// device and inode keep the defaults of FileStat.
IoResult<FileStat> File::do_stat() {
  VX_ASSIGN_OR_RETURN(const std::uint64_t size, do_size());
  FileStat out;
  out.size = size;
  out.is_regular = true;
  return out;
}

// When a signal interrupts a waiting lock, the retry goes back to waiting, so LockWait decides the
// outcome rather than signals.
IoResult<> File::lock(LockWait wait) {
  return retry_on_eintr([&] { return do_lock(wait); });
}

IoResult<> File::unlock() { return do_unlock(); }

IoResult<Mmap> File::map(MapAdvice advice) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t size, this->size());
  // mmap rejects a length of zero, so an empty file yields an empty Mmap instead of an error.
  if (size == 0) return Mmap();
  return do_map(0, size, advice);
}

// An empty range succeeds before the size is looked at, even with an offset past the end. The size
// is checked once, here, so the file must not shrink below the range while the mapping is in use.
IoResult<Mmap> File::map_range(std::uint64_t offset, std::uint64_t length, MapAdvice advice) {
  if (length == 0) return Mmap();
  // Pages past the end of the file would fault (SIGBUS) on first touch: refuse them here.
  VX_ASSIGN_OR_RETURN(const std::uint64_t size, this->size());
  // Written without offset + length, which could overflow. For a file of 100 bytes, offset 60 and
  // length 50 fail because 50 > 40; the first test keeps size - offset from wrapping.
  if (offset > size || length > size - offset) {
    return std::unexpected(IoError(EINVAL, "mmap", path()));
  }
  return do_map(offset, length, advice);
}

// ---- FileLock ----

namespace {

// The descriptors of the owned lock files of this process, which a forked child drops, and the
// number of forks since the first lock. The mutex is held only for a listing, a look at the
// count and the fork itself (prepare to parent or child), never across other code: a file
// system's open may run code of its own, even a fork.
std::mutex& lock_descriptors_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<int>& lock_descriptors() {  // guarded by lock_descriptors_mutex()
  static std::vector<int> descriptors;
  return descriptors;
}

std::uint64_t forks_seen = 0;  // guarded by lock_descriptors_mutex()

// Runs in the forking thread just before the fork. Holding the mutex across the fork means the
// child inherits a complete list and a mutex that its one thread can unlock. The count rises
// before the fork, so parent and child both see it.
void hold_lock_descriptors_for_fork() {
  lock_descriptors_mutex().lock();
  ++forks_seen;
}

void free_lock_descriptors_after_fork() { lock_descriptors_mutex().unlock(); }

// Runs in the child, which has one thread: only async-signal-safe calls. Each descriptor is
// replaced, never closed, so that its number stays taken until the inherited File closes it.
void drop_lock_descriptors_in_child() {
  // The child's copies refer to the same open file descriptions as the parent's, so while they
  // stay open the lock would outlast the parent. Replacing them leaves the parent's descriptor as
  // the one that holds it.
  std::vector<int>& descriptors = lock_descriptors();
  if (!descriptors.empty()) {
    // Any harmless descriptor will do as the replacement. A pipe end is the fallback for when
    // /dev/null cannot be opened, as in a bare chroot.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) == 0) {
        ::close(ends[1]);
        null = ends[0];
      }
    }
    if (null >= 0) {
      // dup3 closes the old descriptor and puts the new one under the same number in one step.
      // Closing this copy does not release the lock, because the parent still has the description
      // open.
      for (const int fd : descriptors) (void)::dup3(null, fd, O_CLOEXEC);
      ::close(null);
    }
    descriptors.clear();
  }
  lock_descriptors_mutex().unlock();
}

// The forks so far; the first call starts counting them (and dropping lock descriptors).
std::uint64_t count_forks() {
  // A function-local static registers the handlers exactly once, even when several threads arrive
  // together. Registration comes before the count is read, so a later fork cannot go unnoticed by
  // the caller that compares counts.
  static const bool watched =
      ::pthread_atfork(hold_lock_descriptors_for_fork, free_lock_descriptors_after_fork,
                       drop_lock_descriptors_in_child) == 0;
  (void)watched;
  std::lock_guard guard(lock_descriptors_mutex());
  return forks_seen;
}

// Lists `fd` unless a fork came after `forks` were counted: a child forked since then shares
// the file's description unlisted, so it must never be locked. Listing anyway (`regardless`)
// leaves that child a lock that outlives its parent.
bool list_lock_descriptor(int fd, std::uint64_t forks, bool regardless) {
  std::lock_guard guard(lock_descriptors_mutex());
  if (forks_seen != forks && !regardless) return false;
  // A negative handle means there is no descriptor to drop in a child; nothing is listed and the
  // call still counts as a success.
  if (fd >= 0) lock_descriptors().push_back(fd);
  return true;
}

// A number that is not listed is ignored. This is the normal case in a forked child, whose list
// was emptied while its inherited FileLock objects still remember their numbers.
void unlist_lock_descriptor(int fd) {
  std::lock_guard guard(lock_descriptors_mutex());
  std::vector<int>& descriptors = lock_descriptors();
  if (auto it = std::ranges::find(descriptors, fd); it != descriptors.end()) descriptors.erase(it);
}

// How often open_and_acquire opens the lock's file again when a fork came between its open and
// its listing. Forks that keep coming (a test forking at every file-system call) get a listing
// that a child of theirs shares.
constexpr int kListingAttempts = 4;

}  // namespace

// Clearing file_ and listed_fd_ in the source turns its later release() into a no-op; otherwise
// the lock would be given up while the new object still counts on it.
FileLock::FileLock(FileLock&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      owned_(std::move(other.owned_)),
      owner_pid_(other.owner_pid_),
      listed_fd_(std::exchange(other.listed_fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Assigning a lock to itself must do nothing: release() would drop the very lock being moved.
  // Otherwise the lock held so far is given up before the new one is taken over.
  if (this != &other) {
    release();
    file_ = std::exchange(other.file_, nullptr);
    owned_ = std::move(other.owned_);
    owner_pid_ = other.owner_pid_;
    listed_fd_ = std::exchange(other.listed_fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

// Unlock, unlist, then close: the order matters. Calling it again is harmless, as the first call
// leaves file_ null and listed_fd_ at -1.
void FileLock::release() {
  // In a forked child the unlock is skipped: the lock is tied to the description shared with the
  // parent, so unlocking a copy would take it away from the parent.
  if (file_ != nullptr && ::getpid() == owner_pid_) (void)file_->unlock();
  // Unlisted before the close: once closed, the number may name another file.
  if (listed_fd_ >= 0) unlist_lock_descriptor(std::exchange(listed_fd_, -1));
  file_ = nullptr;
  owned_.reset();
}

// Opens, lists and then locks. Listing has to come before locking so that a child forked in
// between already drops its copy. OpenError tells the caller whether the open or the lock failed.
Result<FileLock, FileLock::OpenError> FileLock::open_and_acquire(FileSystem& fs,
                                                                 const std::string& path,
                                                                 const OpenOptions& options,
                                                                 LockWait wait) {
  std::unique_ptr<File> file;
  for (int attempt = 1; file == nullptr; ++attempt) {
    const std::uint64_t forks = count_forks();
    auto opened = fs.open(path, options);
    if (!opened) return std::unexpected(OpenError{OpenError::Step::kOpen, opened.error()});
    // If the count was 3 before the open and a fork made it 4, the listing is refused, the file
    // closes at the end of this round and is opened afresh. Attempts 1 to 3 can be refused in this
    // way; attempt 4 lists regardless, so the loop ends.
    if (list_lock_descriptor((*opened)->native_handle(), forks, attempt == kListingAttempts)) {
      file = std::move(*opened);
    }
  }
  auto locked = lock_listed(std::move(file), wait);
  if (!locked) return std::unexpected(OpenError{OpenError::Step::kLock, locked.error()});
  return std::move(*locked);
}

// Locks a file that the caller keeps: the FileLock stores a bare pointer, so the file must outlive
// it. The descriptor is not listed, hence a forked child keeps its copy of it.
IoResult<FileLock> FileLock::acquire(File& file, LockWait wait) {
  VX_RETURN_IF_ERROR(file.lock(wait));
  FileLock lock;
  lock.file_ = &file;
  lock.owner_pid_ = ::getpid();
  return lock;
}

// The file was opened before this call, so there is no earlier fork count to compare with and no
// way to open it again; it is therefore listed unconditionally.
IoResult<FileLock> FileLock::acquire_owned(std::unique_ptr<File> file, LockWait wait) {
  (void)list_lock_descriptor(file->native_handle(), count_forks(), /*regardless=*/true);
  return lock_listed(std::move(file), wait);
}

// The caller must have listed the descriptor already. From the first lines on, the local FileLock
// takes care of unlisting and closing on every way out.
IoResult<FileLock> FileLock::lock_listed(std::unique_ptr<File> file, LockWait wait) {
  FileLock lock;
  lock.listed_fd_ = file->native_handle();
  lock.owner_pid_ = ::getpid();
  // Owned before the attempt, so that a refusal unlists the descriptor before it is closed.
  lock.owned_ = std::move(file);
  VX_RETURN_IF_ERROR(lock.owned_->lock(wait));
  // Set only once the lock is held, because release() unlocks whenever file_ is set: after a
  // refusal it unlists and closes but does not unlock.
  lock.file_ = lock.owned_.get();
  return lock;
}

// ---- FileSystem helpers ----

IoResult<> FileSystem::link(const std::string& from, const std::string& to) {
  return std::unexpected(IoError(ENOTSUP, "link", to));
}

IoResult<> FileSystem::sync_dir(const std::string& path) {
  return retry_on_eintr([&] { return do_sync_dir(path); });
}

// Works from the path upwards: for "a/b/c" where only "a" exists, the recursion reaches "a",
// returns, and then makes "a/b" and "a/b/c". A path that already names a directory, or a link to
// one, is a success.
IoResult<> FileSystem::create_dirs(const std::string& path) {
  if (path.empty()) return std::unexpected(IoError(ENOENT, "mkdir", path));
  auto st = stat(path);
  if (st) {
    if (st->is_directory) return {};
    return std::unexpected(IoError(ENOTDIR, "mkdir", path));
  }
  if (st.error().errno_value() != ENOENT) return std::unexpected(st.error());
  const std::string parent = parent_path(path);
  // parent_path returns "/" for "/" and "." for ".", so equality marks the top and stops the
  // recursion.
  if (parent != path) VX_RETURN_IF_ERROR(create_dirs(parent));
  auto made = mkdir(path);
  if (!made && made.error().errno_value() == EEXIST) {
    // Lost a race with another creator; fine if it made a directory.
    VX_ASSIGN_OR_RETURN(const FileStat again, stat(path));
    if (!again.is_directory) return std::unexpected(IoError(ENOTDIR, "mkdir", path));
    return {};
  }
  return made;
}

// ENOTDIR counts as absence too: a component before the last is not a directory, so nothing can
// exist there. Other failures, such as a denied search, are returned as errors because they leave
// the answer open. A link whose target is missing gives false, as stat follows it.
IoResult<bool> FileSystem::exists(const std::string& path) {
  auto st = stat(path);
  if (st) return true;
  const int e = st.error().errno_value();
  if (e == ENOENT || e == ENOTDIR) return false;
  return std::unexpected(st.error());
}

IoResult<Mmap> FileSystem::map_file(const std::string& path, MapAdvice advice) {
  VX_ASSIGN_OR_RETURN(auto file, open(path, OpenOptions::read_only()));
  // The File closes when this returns. A mapping made by mmap does not depend on its descriptor
  // staying open.
  return file->map(advice);
}

IoResult<std::vector<std::uint8_t>> FileSystem::read_file(const std::string& path) {
  VX_ASSIGN_OR_RETURN(auto file, open(path, OpenOptions::read_only()));
  return file->read_to_end();
}

IoResult<> FileSystem::remove_all(const std::string& path) {
  // Looks at the entry itself, not at what a link points to. A symbolic link to a directory is
  // thus unlinked, and the contents of its target are left alone.
  auto st = symlink_status(path);
  if (!st) {
    if (st.error().errno_value() == ENOENT) return {};
    return std::unexpected(st.error());
  }
  if (!st->is_directory) {
    auto removed = unlink(path);
    // Another remover got there first; the entry is gone, which is what was asked for.
    if (!removed && removed.error().errno_value() == ENOENT) return {};
    return removed;
  }
  // The names are collected before anything is deleted, so the removal does not change a directory
  // while it is being read. The first child that fails to go stops the walk, leaving the rest in
  // place.
  VX_ASSIGN_OR_RETURN(const auto names, list_dir(path));
  for (const auto& name : names) VX_RETURN_IF_ERROR(remove_all(join_path(path, name)));
  auto removed = rmdir(path);
  if (!removed && removed.error().errno_value() == ENOENT) return {};
  return removed;
}

// ---- PosixFileSystem ----

IoResult<std::unique_ptr<File>> PosixFileSystem::open(const std::string& path,
                                                      const OpenOptions& options) {
  // Without O_NONBLOCK a FIFO at the path would block the open until a writer comes, maybe
  // forever; with it the open returns at once and the kind of file is tested before any read.
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(options) | O_NONBLOCK,
                static_cast<mode_t>(options.mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    IoError error = IoError::from_errno("open", path);
    // A FIFO opened for writing alone without blocking, with no reader, fails with ENXIO.
    struct stat st;
    // The open error was captured above, before this stat can overwrite errno. Translating ENXIO
    // gives such a FIFO the same error as the kinds refused after a successful open.
    if (error.errno_value() == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      error = IoError(kNotRegularFileErrno, "open", path);
    }
    return std::unexpected(error);
  }
  // Wrapped before the checks below, so that each early return closes the descriptor.
  auto file = std::unique_ptr<File>(new PosixFile(path, fd));
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno("fstat", path));
  // The check uses the open descriptor rather than the path, so it describes the very file that
  // will be used even if the path has been replaced meanwhile. Directories pass.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError(kNotRegularFileErrno, "open", path));
  }
  // Non-blocking mode was wanted for the open alone. The current flags are read first so that
  // others, such as O_APPEND, survive.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno("fcntl", path));
  }
  return file;
}

IoResult<> PosixFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(IoError::from_errno("rename", from));
  }
  return {};
}

IoResult<> PosixFileSystem::unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno("unlink", path));
  return {};
}

IoResult<> PosixFileSystem::mkdir(const std::string& path, std::uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(IoError::from_errno("mkdir", path));
  }
  return {};
}

IoResult<> PosixFileSystem::rmdir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return std::unexpected(IoError::from_errno("rmdir", path));
  return {};
}

IoResult<std::vector<std::string>> PosixFileSystem::list_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno("opendir", path));
  DIR* dir = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  if (dir == nullptr) {
    IoError error = IoError::from_errno("opendir", path);
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and errno tells them apart only if it
    // was cleared before the call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        IoError error = IoError::from_errno("readdir", path);
        ::closedir(dir);
        return std::unexpected(error);
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives names in no particular order; sorting makes the result the same from one call to
  // the next.
  std::sort(names.begin(), names.end());
  return names;
}

IoResult<FileStat> PosixFileSystem::stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno("stat", path));
  return stat_of(st);
}

// Describes a link itself, unlike stat; remove_all depends on that.
IoResult<FileStat> PosixFileSystem::symlink_status(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno("lstat", path));
  return stat_of(st);
}

IoResult<> PosixFileSystem::link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno("link", to));
  return {};
}

// Syncing a directory makes its entries durable: the creation or rename of a file lives in the
// directory, not in the file's own data.
IoResult<> PosixFileSystem::do_sync_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno("open_dir", path));
  const int rc = ::fsync(fd);
  // close may change errno, so the value left by fsync is kept first.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(IoError(saved, "fsync_dir", path));
  return {};
}

// ---- free functions ----

FileSystem& default_file_system() {
  // Never destroyed: a background thread still polling a folder while the process exits must
  // not find it gone.
  static PosixFileSystem* const instance = new PosixFileSystem();
  return *instance;
}

std::shared_ptr<FileSystem> default_file_system_ptr() {
  // Aliasing constructor: shares no ownership, the instance lives for the whole process.
  return std::shared_ptr<FileSystem>(std::shared_ptr<void>(), &default_file_system());
}

// Recognizes the errors of file systems that cannot sync a directory, so that callers can go on
// without it. ENOTSUP and EOPNOTSUPP are equal on Linux but may differ elsewhere.
bool is_sync_unsupported(const IoError& error) {
  const int e = error.errno_value();
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP;
}

// Writes a temporary file, syncs it, then renames it over path, so a reader finds either the old
// contents or the new ones in full. temp_path must be on the same file system as path, since
// rename does not cross file systems. Writers that may overlap on one path need different temp
// paths, as the default name is the same for all of them.
IoResult<> atomic_write(FileSystem& fs, const std::string& path,
                        std::span<const std::uint8_t> bytes, const AtomicWriteOptions& options) {
  const std::string temp = options.temp_path.empty() ? path + ".tmp" : options.temp_path;
  OpenOptions open_options = OpenOptions::create_truncate();
  open_options.mode = options.mode;
  {
    VX_ASSIGN_OR_RETURN(auto file, fs.open(temp, open_options));
    auto written = file->write_all(bytes);
    // The sync must come before the rename: otherwise a crash could leave the final name on a file
    // whose data never reached the disk.
    if (written) written = file->sync();
    if (!written) {
      // Closes the file before its name is removed.
      file.reset();
      (void)fs.unlink(temp);
      return written;
    }
  }
  if (auto renamed = fs.rename(temp, path); !renamed) {
    (void)fs.unlink(temp);
    return renamed;
  }
  if (options.dir_sync == DirSync::kSkip) return {};
  auto synced = fs.sync_dir(parent_path(path));
  // The rename has already happened, so an error returned here means that the new contents are in
  // place but may not survive a crash. It is returned only under kRequired, and not when the file
  // system lacks directory sync.
  if (!synced && options.dir_sync == DirSync::kRequired && !is_sync_unsupported(synced.error())) {
    return synced;
  }
  return {};
}

IoResult<> atomic_write(FileSystem& fs, const std::string& path, std::string_view bytes,
                        const AtomicWriteOptions& options) {
  return atomic_write(
      fs, path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      options);
}

// Works on the text alone, without touching the disk: "a/b/" gives "a", "a//b" gives "a", "/a"
// gives "/", "a" gives ".". "/" and "." are their own parents, which the upward walks use as their
// stop; an empty path gives ".".
std::string parent_path(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  std::size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

// Only puts the working directory in front; "." and ".." parts and links stay as they are. An
// empty path yields the working directory itself.
IoResult<std::string> absolute_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(256, '\0');
  // ERANGE means the buffer was too small, so it doubles, 256 to 512 to 1024, until the name fits.
  // Other errors end the search.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(IoError::from_errno("getcwd", path));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return path.empty() ? cwd : join_path(cwd, path);
}

// Adds a slash only where dir does not end in one. A name with a leading slash is not treated as
// absolute: "/a" and "/b" give "/a//b".
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Like create_dirs, but also syncs the parents of the directories it makes. For "a/b/c" where only
// "a" exists, missing becomes "a/b/c", "a/b"; they are made in reverse order, and then "a" and
// "a/b" are synced.
IoResult<> create_dirs_synced(FileSystem& fs, const std::string& dir) {
  // The missing directories, deepest first.
  std::vector<std::string> missing;
  for (std::string path = dir;;) {
    auto st = fs.stat(path);
    if (st) {
      if (!st->is_directory) return std::unexpected(IoError(ENOTDIR, "mkdir", path));
      break;
    }
    if (st.error().errno_value() != ENOENT) return std::unexpected(st.error());
    missing.push_back(path);
    std::string parent = parent_path(path);
    if (parent == path) break;
    path = std::move(parent);
  }
  std::vector<std::string> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = fs.mkdir(*it, 0777);
    if (made) {
      // Only directories made by this call are remembered; one that another creator made first is
      // not synced here.
      created.push_back(*it);
      continue;
    }
    if (made.error().errno_value() != EEXIST) return made;
    // Another creator was first; fine when it made a directory.
    VX_ASSIGN_OR_RETURN(const FileStat again, fs.stat(*it));
    if (!again.is_directory) return std::unexpected(IoError(ENOTDIR, "mkdir", *it));
  }
  for (const std::string& path : created) {
    auto synced = fs.sync_dir(parent_path(path));
    // A file system that cannot sync directories does not fail the call; other sync errors do,
    // with the directories left in place.
    if (!synced && !is_sync_unsupported(synced.error())) return synced;
  }
  return {};
}

}  // namespace vorbix::util
