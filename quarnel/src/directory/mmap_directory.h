// MmapDirectory: the Directory of an index kept in a folder. Reads go through shared read-only
// memory maps, cached so that every reader of a file shares one map; streamed writes create the
// file exclusively and sync its data at terminate; small metadata files are replaced atomically
// (temporary file, data sync, rename; the folder sync is the caller's); locks are flock on lock
// files that stay in place; "meta.json" is watched by a polling thread. All file-system calls go
// through a vorbix::util::FileSystem. Clones share the cache and the watcher; safe to share
// between threads.
#pragma once

#include <memory>
#include <string>

#include "quarnel/src/directory/directory.h"
#include "src/util/fs.h"

namespace quarnel {

class MmapDirectory final : public Directory {
 public:
  // Opens the folder `directory_path`: DoesNotExist when it cannot be queried, IoError when it
  // cannot be made canonical, NotADirectory when it is something else. Starts no thread.
  [[nodiscard]] static std::expected<MmapDirectory, OpenDirectoryError> open(
      const std::string& directory_path,
      std::shared_ptr<vorbix::util::FileSystem> fs = vorbix::util::default_file_system_ptr());

  // The canonical absolute folder.
  const std::string& root_path() const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  // A map shared with every live reader of the same file: a second open while a slice lives
  // makes no open or map call. Empty files are never mapped. Errors carry the full path.
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  // Maps already handed out stay valid.
  std::expected<void, DeleteError> delete_file(const std::string& path) const override;
  std::expected<bool, OpenReadError> exists(const std::string& path) const override;
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override;
  // Leaves the target unchanged and removes its temporary file on any failure. Does not sync
  // the folder.
  io::Result<void> atomic_write(const std::string& path,
                                std::span<const std::uint8_t> data) const override;
  io::Result<void> sync_directory() const override;
  // flock on the lock file. Non-blocking: any failure is LockBusy. Blocking: waits as long as
  // it takes. The lock belongs to the open file, so a second acquisition in this process is
  // refused too. The lock file stays after release.
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  // Subscribes, and starts the "meta.json" watcher thread on the first call.
  Result<WatchHandle> watch(WatchCallback callback) const override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace quarnel
