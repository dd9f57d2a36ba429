// ManagedDirectory: the wrapper every index works through. It records in ".managed.json" every
// file the engine creates, before the file exists, until the garbage collector deletes it; it
// appends the footer to every streamed file and checks it when the file is opened. Each save of
// ".managed.json" is followed by a folder sync under the managed-set lock, so a recorded name is
// durable before its file is created. Clones share the managed set; safe to share between
// threads.
// Byte layout: doc/text-engine-files.md.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarnel/src/directory/directory.h"

namespace quarnel {

inline constexpr const char* kManagedFilepath = ".managed.json";

struct GarbageCollectionResult {
  std::vector<std::string> deleted_files;
  std::vector<std::string> failed_to_delete_files;
};

class ManagedDirectory final : public Directory {
 public:
  // Reads ".managed.json" of `directory` (absent: an empty set). A damaged file is
  // DataCorruption naming it; read errors are OpenReadError or IncompatibleIndex.
  [[nodiscard]] static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // Another handle on the same inner storage and managed set.
  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory& operator=(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;
  ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;

  // Deletes the managed files that `living_files` does not name. The candidates are chosen under
  // the set's read lock and the blocking META_LOCK (a lock failure ends it before anything is
  // deleted, as LockFailure without message); an absent file counts as deleted. When anything
  // was deleted, the set is pruned, ".managed.json" saved and the folder synced before and after.
  [[nodiscard]] Result<GarbageCollectionResult> garbage_collect(
      const std::function<std::unordered_set<std::string>()>& living_files) const;

  // The managed names now (a copy).
  std::unordered_set<std::string> managed_paths() const;
  const Directory& inner() const { return *directory_; }

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  // The body without its footer, after the footer check.
  std::expected<FileSlice, OpenReadError> open_read(const std::string& path) const override;
  std::expected<void, DeleteError> delete_file(const std::string& path) const override;
  std::expected<bool, OpenReadError> exists(const std::string& path) const override;
  // Registers the name, then opens the file with a footer-adding writer.
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override;
  // Registers the name, then writes without a footer.
  io::Result<void> atomic_write(const std::string& path,
                                std::span<const std::uint8_t> data) const override;
  io::Result<void> sync_directory() const override;
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) const override;

  struct MetaInformation;

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta)
      : directory_(std::move(directory)), meta_(std::move(meta)) {}
  io::Result<void> register_file_as_managed(const std::string& path) const;

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

// Writes `paths` as one compact JSON array of strings and a line feed to ".managed.json" of
// `directory`, atomically. A path that is not UTF-8 fails (invalid data).
[[nodiscard]] io::Result<void> save_managed_paths(const Directory& directory,
                                                  const std::unordered_set<std::string>& paths);

}  // namespace quarnel
