// Two descriptors per locked file: the lock's own, and the one for I/O and maps.
#include "src/vorb/locked_file.h"

#include <cerrno>

#include "src/util/error.h"

namespace vorbix::vorb {

namespace {

// How often an open retries when the file it locked is no longer the one at its path (a
// rewrite renamed a new file into place meanwhile).
constexpr int kLockAttempts = 8;

}  // namespace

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
    VX_ASSIGN_IO(auto lock_file, fs.open(path, lock_options));
    auto lock = util::FileLock::acquire_owned(std::move(lock_file), util::LockWait::kNoWait);
    if (!lock) return std::unexpected(StorageError::locked());
    auto held = lock->file()->stat();
    if (!held) return std::unexpected(StorageError::locked());
    auto named = fs.stat(path);
    if (named && named->same_file(*held)) {
      auto io = fs.open(path, io_options);
      if (!io) return std::unexpected(StorageError::os(io.error()));
      auto reached = (*io)->stat();
      if (!reached) return std::unexpected(StorageError::os(reached.error()));
      if (reached->same_file(*held)) return LockedFile(std::move(*lock), std::move(*io));
    }
    // The file this call created exclusively is gone from the path: another one is there now.
    if (options.exclusive) return std::unexpected(StorageError::os(util::IoError(EEXIST, "open", path)));
  }
  return std::unexpected(StorageError::locked());
}

void LockedFile::reset() {
  file_.reset();
  lock_.release();
}

}  // namespace vorbix::vorb
