// Directory: the engine's flat namespace of files named by relative paths, with whole-file
// atomic reads and writes for small metadata files, streamed writes, zero-copy reads, locks and
// change notification of "meta.json". Lock descriptors and the lock guard live here too.
// Every implementation is safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarnel/common/file_slice.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/watch.h"

namespace quarnel {

// The commit point of an index.
inline constexpr const char* kMetaFilepath = "meta.json";

// A lock file and whether acquiring it waits.
struct Lock {
  std::string filepath;
  bool is_blocking = false;
};

// ".quarnel-writer.lock", non-blocking: held by the index writer for its whole life.
const Lock& INDEX_WRITER_LOCK();
// ".quarnel-meta.lock", blocking: held while segment files are chosen or opened.
const Lock& META_LOCK();

// An owned guard: the lock is held exactly as long as the guard lives.
class DirectoryLock {
 public:
  class Guard {
   public:
    virtual ~Guard() = default;
  };

  DirectoryLock() = default;
  explicit DirectoryLock(std::unique_ptr<Guard> guard) : guard_(std::move(guard)) {}

  bool held() const { return guard_ != nullptr; }
  // Releases now.
  void release() { guard_.reset(); }

 private:
  std::unique_ptr<Guard> guard_;
};

class Directory {
 public:
  virtual ~Directory() = default;

  // A new owned handle on the same storage.
  virtual std::unique_ptr<Directory> box_clone() const = 0;
  // The diagnostic form, e.g. RamDirectory.
  virtual std::string debug() const = 0;
  // The whole file as a shared handle.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const FileHandle>, OpenReadError>
  get_file_handle(const std::string& path) const = 0;
  // Default: get_file_handle, wrapped in a FileSlice over the whole handle.
  [[nodiscard]] virtual std::expected<FileSlice, OpenReadError> open_read(
      const std::string& path) const;
  // `delete` of the interface (a reserved word here).
  [[nodiscard]] virtual std::expected<void, DeleteError> delete_file(const std::string& path) const = 0;
  [[nodiscard]] virtual std::expected<bool, OpenReadError> exists(const std::string& path) const = 0;
  // The file must not exist yet; it exists, empty, once this returns. Its bytes are visible and
  // durable only after the writer's terminate.
  [[nodiscard]] virtual std::expected<WritePtr, OpenWriteError> open_write(
      const std::string& path) const = 0;
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const = 0;
  [[nodiscard]] virtual io::Result<void> atomic_write(const std::string& path,
                                                      std::span<const std::uint8_t> data) const = 0;
  [[nodiscard]] virtual io::Result<void> sync_directory() const = 0;
  // Default: the lock is the existence of the lock file (see directory.cc).
  [[nodiscard]] virtual std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const;
  [[nodiscard]] virtual Result<WatchHandle> watch(WatchCallback callback) const = 0;
};

}  // namespace quarnel
