// RamDirectory: a Directory held wholly in memory (the text index of a store opened on
// ":memory:"). Clones share one map of path to bytes behind a readers-writer lock; a lock is
// the existence of its lock file. Safe to share between threads. Lock order: the directory's
// lock, then the watch router's.
#pragma once

#include <memory>
#include <string>

#include "quarnel/src/directory/directory.h"

namespace quarnel {

class RamDirectory final : public Directory {
 public:
  // An empty directory.
  static RamDirectory create();

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override { return "RamDirectory"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  std::expected<FileSlice, OpenReadError> open_read(const std::string& path) const override;
  std::expected<void, DeleteError> delete_file(const std::string& path) const override;
  std::expected<bool, OpenReadError> exists(const std::string& path) const override;
  // Takes the name at once with empty content; each flush of the writer publishes everything
  // written so far. A writer dropped without flush publishes nothing more.
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override;
  // Always succeeds. Writing "meta.json" notifies the subscribers without waiting for them.
  io::Result<void> atomic_write(const std::string& path,
                                std::span<const std::uint8_t> data) const override;
  io::Result<void> sync_directory() const override { return {}; }
  Result<WatchHandle> watch(WatchCallback callback) const override;

  struct Inner;

 private:
  explicit RamDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace quarnel
