// `LockedFile`: a file of the storage family held under its exclusive advisory lock. The lock
// is taken through a descriptor of its own, opened for the lock alone and never read, written,
// mapped or handed on; a second descriptor on the same file does the I/O and makes the maps.
// Not thread-safe: one owner at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/util/fs.h"
#include "src/vorb/storage_error.h"

namespace vorbix::vorb {

// Why two descriptors: a map keeps a reference to the open file description it was made from,
// and the kernel may drop that reference only after the process has ended and its parent has
// reaped it (seen with a multi-threaded process killed or ended by _exit: 20-90 ms). A lock
// taken on a mapped description would outlive its process by that long, and the next process
// would find the store "locked by another process". The lock's own description is referenced
// by the descriptor table alone, which the process's end closes before it can be reaped.
class LockedFile {
 public:
  LockedFile() = default;
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  // Opens `path` for the lock (created when `options` asks for it, exclusively when it says
  // so), takes the lock without waiting, checks that the locked file is still the one at
  // `path`, then opens the I/O descriptor with the access of `options` and checks that it
  // reaches the same file. A file renamed away meanwhile is dropped and the open retried a few
  // times. Nothing is truncated: callers truncate or write only once the lock is held.
  // Errors: the open's OS error; "Database is locked by another process" when the lock is
  // held elsewhere (or the file at `path` keeps changing); kOpenInThisProcessMessage when a
  // LockedFile of this very process holds it.
  [[nodiscard]] static StorageResult<LockedFile> open(util::FileSystem& fs,
                                                      const std::string& path,
                                                      const util::OpenOptions& options);

  bool held() const { return file_ != nullptr; }
  explicit operator bool() const { return held(); }
  // The I/O descriptor: reads, writes, syncs and maps.
  util::File& file() const { return *file_; }
  util::File* operator->() const { return file_.get(); }
  // Closes the I/O descriptor, then unlocks (in the process that locked) and closes the
  // lock's.
  void reset();

  // Whether a LockedFile of this process holds the file of `identity` (its device and inode).
  // Thread-safe.
  static bool held_in_this_process(const util::FileStat& identity);

 private:
  LockedFile(util::FileLock lock, std::unique_ptr<util::File> file, const util::FileStat& held);

  // Declared first, so destroyed last: the lock ends after the I/O descriptor is closed.
  util::FileLock lock_;
  std::unique_ptr<util::File> file_;
  // The locked file's identity while this handle is listed among the process's held files.
  std::optional<util::FileStat> listed_;
};

}  // namespace vorbix::vorb
