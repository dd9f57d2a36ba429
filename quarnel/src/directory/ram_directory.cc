// RamDirectory. Safe to share between threads.
#include "quarnel/src/directory/ram_directory.h"

#include <mutex>

namespace quarnel {

// Shared by a directory, its clones and its open writers, so a writer can still flush after the
// directory it came from is gone.
struct RamDirectory::Inner {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, FileSlice> fs;  // guarded by mu
  WatchCallbackList watch_router;                 // its own lock, taken inside mu
};

namespace {

// The writer of one file: bytes accumulate here and each flush replaces the stored content.
class VecWriter final : public TerminatingWrite {
 public:
  VecWriter(std::string path, std::shared_ptr<RamDirectory::Inner> directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // Collected without a lock, since the buffer belongs to this writer alone; readers see nothing
    // of it before a flush.
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  io::Result<void> flush() override {
    std::unique_lock lock(directory_->mu);
    // Stores the whole buffer each time, not just the new part: "ab", flush, "cd", flush leaves
    // "abcd". A name deleted in the meantime is entered again.
    directory_->fs.insert_or_assign(path_, FileSlice::from(data_));
    return {};
  }
  io::Result<void> terminate_ref(AntiCallToken) override { return flush(); }

 private:
  std::string path_;
  std::shared_ptr<RamDirectory::Inner> directory_;
  std::vector<std::uint8_t> data_;
};

}  // namespace

RamDirectory RamDirectory::create() { return RamDirectory(std::make_shared<Inner>()); }

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(inner_));
}

std::expected<FileSlice, OpenReadError> RamDirectory::open_read(const std::string& path) const {
  std::shared_lock lock(inner_->mu);
  auto it = inner_->fs.find(path);
  if (it == inner_->fs.end()) return std::unexpected(OpenReadError::FileDoesNotExist{path});
  // Returns a copy of the slice, so the caller reads on without the lock, and a later replacement
  // or delete changes the map entry but not this slice.
  return it->second;
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    const std::string& path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice).error());
  return slice->as_handle();
}

std::expected<void, DeleteError> RamDirectory::delete_file(const std::string& path) const {
  std::unique_lock lock(inner_->mu);
  // erase returns the number of entries removed, so 0 means that the name was unknown.
  if (inner_->fs.erase(path) == 0) return std::unexpected(DeleteError::FileDoesNotExist{path});
  return {};
}

std::expected<bool, OpenReadError> RamDirectory::exists(const std::string& path) const {
  std::shared_lock lock(inner_->mu);
  return inner_->fs.contains(path);
}

std::expected<WritePtr, OpenWriteError> RamDirectory::open_write(const std::string& path) const {
  std::unique_lock lock(inner_->mu);
  // The check and the insertion share one exclusive lock, so of two callers racing for a name
  // exactly one succeeds. Locks that consist of the existence of a file depend on this.
  if (inner_->fs.contains(path)) return std::unexpected(OpenWriteError::FileAlreadyExists{path});
  inner_->fs.emplace(path, FileSlice::empty());
  return std::make_unique<BufferedWriter>(std::make_unique<VecWriter>(path, inner_));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> RamDirectory::atomic_read(
    const std::string& path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice).error());
  auto bytes = slice->read_bytes();
  if (!bytes) return std::unexpected(OpenReadError::io(std::move(bytes).error(), path));
  return std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
}

io::Result<void> RamDirectory::atomic_write(const std::string& path,
                                            std::span<const std::uint8_t> data) const {
  {
    // Ends with its block, before the mutex is taken again below; std::shared_mutex is not
    // recursive, and a nested lock would deadlock. The new content is in place before any
    // subscriber is told.
    std::unique_lock lock(inner_->mu);
    inner_->fs.insert_or_assign(path, FileSlice::from(std::vector<std::uint8_t>(data.begin(), data.end())));
  }
  if (path == kMetaFilepath) {
    std::unique_lock lock(inner_->mu);
    // The result is dropped: notification does not wait for the subscribers.
    (void)inner_->watch_router.broadcast();
  }
  return {};
}

Result<WatchHandle> RamDirectory::watch(WatchCallback callback) const {
  // Taken before the router's own lock, in the same order as in atomic_write, so the two cannot
  // deadlock against each other.
  std::unique_lock lock(inner_->mu);
  return inner_->watch_router.subscribe(std::move(callback));
}

}  // namespace quarnel
