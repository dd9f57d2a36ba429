// Directory defaults and the lock descriptors. Safe to use from any thread.
#include "quarnel/src/directory/directory.h"

#include <chrono>
#include <thread>

namespace quarnel {

const Lock& INDEX_WRITER_LOCK() {
  static const Lock lock{".quarnel-writer.lock", false};
  return lock;
}

const Lock& META_LOCK() {
  static const Lock lock{".quarnel-meta.lock", true};
  return lock;
}

std::expected<FileSlice, OpenReadError> Directory::open_read(const std::string& path) const {
  auto handle = get_file_handle(path);
  if (!handle) return std::unexpected(std::move(handle).error());
  return FileSlice(std::move(*handle));
}

namespace {

// Deletes the lock file when dropped; a file already gone is no error.
class DirectoryLockGuard final : public DirectoryLock::Guard {
 public:
  // Owning its own directory handle lets the guard delete the file even after the directory that
  // granted the lock is gone.
  DirectoryLockGuard(std::unique_ptr<Directory> directory, std::string path)
      : directory_(std::move(directory)), path_(std::move(path)) {}
  ~DirectoryLockGuard() override { (void)directory_->delete_file(path_); }

 private:
  std::unique_ptr<Directory> directory_;
  std::string path_;
};

// A blocking lock makes up to 101 attempts with 100 waits of 100 ms between them, so it gives up
// as busy after about 10 seconds.
constexpr int kBlockingRetries = 100;
constexpr auto kRetryWait = std::chrono::milliseconds(100);

}  // namespace

// Creating the file is the acquisition itself: open_write refuses a path that exists, so one
// caller at a time gets past it.
std::expected<DirectoryLock, LockError> Directory::acquire_lock(const Lock& lock) const {
  std::unique_ptr<Directory> clone = box_clone();
  int retries_left = lock.is_blocking ? kBlockingRetries : 0;
  while (true) {
    auto writer = open_write(lock.filepath);
    if (writer) {
      auto flushed = (*writer)->flush();
      if (!flushed) return std::unexpected(LockError::io(std::move(flushed).error()));
      return DirectoryLock(std::make_unique<DirectoryLockGuard>(std::move(clone), lock.filepath));
    }
    // An I/O error ends the attempt at once, even for a blocking lock. The other kind of failure
    // is taken to mean that the lock is held, and is retried.
    if (const auto* io = std::get_if<OpenWriteError::IoError>(&writer.error().value())) {
      return std::unexpected(LockError(LockError::IoError{io->io_error}));
    }
    if (retries_left == 0) return std::unexpected(LockError::busy());
    --retries_left;
    std::this_thread::sleep_for(kRetryWait);
  }
}

}  // namespace quarnel
