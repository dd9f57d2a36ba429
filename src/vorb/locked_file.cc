// Two descriptors per locked file: the lock's own, and the one for I/O and maps.
#include "src/vorb/locked_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "src/util/error.h"

namespace vorbix::vorb {

namespace {

// How often an open retries when the file it locked is no longer the one at its path (a
// rewrite renamed a new file into place meanwhile).
constexpr int kLockAttempts = 8;

// The files this process's LockedFiles hold, by identity and locking process (a forked child
// inherits the list but none of the locks). One entry per handle.
struct HeldFile {
  std::uint64_t device;
  std::uint64_t inode;
  pid_t pid;
};

std::mutex& held_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<HeldFile>& held_files() {  // guarded by held_mutex()
  static std::vector<HeldFile> files;
  return files;
}

void list_held(const util::FileStat& identity) {
  std::lock_guard guard(held_mutex());
  held_files().push_back({identity.device, identity.inode, ::getpid()});
}

void unlist_held(const util::FileStat& identity) {
  std::lock_guard guard(held_mutex());
  std::vector<HeldFile>& files = held_files();
  const pid_t pid = ::getpid();
  auto it = std::ranges::find_if(files, [&](const HeldFile& f) {
    return f.device == identity.device && f.inode == identity.inode && f.pid == pid;
  });
  if (it != files.end()) files.erase(it);
}

// The lock was refused: by this process's own handle, or by someone else.
StorageError refused_lock(const std::optional<util::FileStat>& identity) {
  if (identity && LockedFile::held_in_this_process(*identity)) {
    return StorageError::would_block(std::string(kOpenInThisProcessMessage));
  }
  return StorageError::locked();
}

}  // namespace

LockedFile::LockedFile(util::FileLock lock, std::unique_ptr<util::File> file,
                       const util::FileStat& held)
    : lock_(std::move(lock)), file_(std::move(file)), listed_(held) {
  list_held(held);
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : lock_(std::move(other.lock_)),
      file_(std::move(other.file_)),
      listed_(std::exchange(other.listed_, std::nullopt)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    reset();
    lock_ = std::move(other.lock_);
    file_ = std::move(other.file_);
    listed_ = std::exchange(other.listed_, std::nullopt);
  }
  return *this;
}

LockedFile::~LockedFile() { reset(); }

bool LockedFile::held_in_this_process(const util::FileStat& identity) {
  std::lock_guard guard(held_mutex());
  const pid_t pid = ::getpid();
  return std::ranges::any_of(held_files(), [&](const HeldFile& f) {
    return f.device == identity.device && f.inode == identity.inode && f.pid == pid;
  });
}

StorageResult<LockedFile> LockedFile::open(util::FileSystem& fs, const std::string& path,
                                           const util::OpenOptions& options) {
  // The lock's descriptor only needs to exist; reading access suffices for flock.
  util::OpenOptions lock_options;
  lock_options.create = options.create;
  lock_options.exclusive = options.exclusive;
  lock_options.mode = options.mode;
  util::OpenOptions io_options;
  io_options.access = options.access;

  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    auto lock = util::FileLock::open_and_acquire(fs, path, lock_options, util::LockWait::kNoWait);
    if (!lock) {
      if (lock.error().step == util::FileLock::OpenError::Step::kOpen) {
        return std::unexpected(StorageError::os(lock.error().error));
      }
      std::optional<util::FileStat> identity;
      if (auto st = fs.stat(path)) identity = *st;
      return std::unexpected(refused_lock(identity));
    }
    auto held = lock->file()->stat();
    if (!held) return std::unexpected(StorageError::locked());
    auto named = fs.stat(path);
    if (named && named->same_file(*held)) {
      auto io = fs.open(path, io_options);
      if (!io) return std::unexpected(StorageError::os(io.error()));
      auto reached = (*io)->stat();
      if (!reached) return std::unexpected(StorageError::os(reached.error()));
      if (reached->same_file(*held)) return LockedFile(std::move(*lock), std::move(*io), *held);
    }
    // The file this call created exclusively is gone from the path: another one is there now.
    if (options.exclusive) return std::unexpected(StorageError::os(util::IoError(EEXIST, "open", path)));
  }
  return std::unexpected(StorageError::locked());
}

void LockedFile::reset() {
  file_.reset();
  lock_.release();
  if (listed_) unlist_held(*std::exchange(listed_, std::nullopt));
}

}  // namespace vorbix::vorb
