// MmapDirectory. Safe to share between threads.
#include "quarnel/src/directory/mmap_directory.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "quarnel/src/directory/file_watcher.h"
#include "src/util/mmap.h"

namespace quarnel {

namespace util = vorbix::util;

namespace {

// One cached map: a weak reference (readers hold the strong ones) and the identity of the file
// it was made from, so that a file replaced under the same name is mapped anew.
struct CacheEntry {
  // Weak, so that the cache never keeps a file mapped by itself. Once the last reader is gone the
  // entry stays, expired, until the next read, delete or write of the same name removes it.
  std::weak_ptr<const util::Mmap> map;
  // Compared together with inode, because inode numbers are unique only within one device.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

}  // namespace

// The state that a directory and its clones share through one shared_ptr. The order of the members
// matters: the watcher is built from root_path and fs, so both must be declared, and thereby
// initialised, before it.
struct MmapDirectory::Inner {
  Inner(std::string root, std::shared_ptr<util::FileSystem> file_system)
      : root_path(std::move(root)),
        fs(std::move(file_system)),
        watcher(util::join_path(root_path, kMetaFilepath), fs) {}

  // Also builds the cache keys. get_file_handle and forget must agree on this form, or a stale
  // entry would survive a delete.
  std::string full_path(const std::string& relative) const {
    return util::join_path(root_path, relative);
  }
  // Drops only the cache entry; readers keep their own strong references to the map. It takes
  // cache_mu itself, so a caller must not hold that mutex already.
  void forget(const std::string& full) {
    std::unique_lock lock(cache_mu);
    cache.erase(full);
  }

  const std::string root_path;
  const std::shared_ptr<util::FileSystem> fs;
  std::shared_mutex cache_mu;
  std::unordered_map<std::string, CacheEntry> cache;  // guarded by cache_mu
  FileWatcher watcher;
};

namespace {

io::Error engine_error(const util::IoError& error) { return io::Error::from_util(error); }

// The writer of open_write: one write call per write, a data sync at terminate.
class SafeFileWriter final : public TerminatingWrite {
 public:
  explicit SafeFileWriter(std::unique_ptr<util::File> file) : file_(std::move(file)) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // May report fewer bytes than were given; the count is passed on and the caller has to go on
    // with the rest.
    auto written = file_->write(bytes);
    if (!written) return std::unexpected(engine_error(written.error()));
    return *written;
  }
  // Nothing is held back in this class, so there is nothing to push out. It is no sync either:
  // durability waits for terminate_ref.
  io::Result<void> flush() override { return {}; }
  io::Result<void> terminate_ref(AntiCallToken) override {
    auto synced = file_->data_sync();
    if (!synced) return std::unexpected(engine_error(synced.error()));
    return {};
  }

 private:
  std::unique_ptr<util::File> file_;
};

// Holds the flock of a lock file; releasing unlocks before the descriptor closes, and a forked
// child drops its copy of the descriptor at the fork (util::FileLock), so that the lock ends
// with the process that took it.
class ReleaseLockFile final : public DirectoryLock::Guard {
 public:
  ReleaseLockFile(std::string path, util::FileLock lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  ~ReleaseLockFile() override { lock_.release(); }

 private:
  std::string path_;
  util::FileLock lock_;
};

std::string random_temp_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded on the thread's first use, so no lock is needed.
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string name = ".tmp";
  // The remainder is 0 to 61, which covers the 62 letters and digits and never reaches the
  // terminating NUL of the array.
  for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % 62];
  return name;
}

// Bounds the search for a free name in atomic_write, so that a clash on every attempt ends in an
// error and not in an endless loop.
constexpr int kMaxTempAttempts = 65536;

}  // namespace

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(
    const std::string& directory_path, std::shared_ptr<util::FileSystem> fs) {
  auto stat = fs->stat(directory_path);
  if (!stat) return std::unexpected(OpenDirectoryError::DoesNotExist{directory_path});
  char resolved[PATH_MAX];
  // Resolves symbolic links and dot segments into an absolute path, so that the root stays right
  // when the process later changes its working directory.
  if (::realpath(directory_path.c_str(), resolved) == nullptr) {
    return std::unexpected(
        OpenDirectoryError::IoError{share(io::Error::from_errno(errno)), directory_path});
  }
  if (!stat->is_directory) return std::unexpected(OpenDirectoryError::NotADirectory{directory_path});
  // Each open makes its own Inner: two directories opened on the same folder share neither cache
  // nor watcher, unlike clones.
  return MmapDirectory(std::make_shared<Inner>(resolved, std::move(fs)));
}

const std::string& MmapDirectory::root_path() const { return inner_->root_path; }

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  // Uses new directly because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug() const {
  return fmt::format("MmapDirectory({})", debug_path(inner_->root_path));
}

// Looks for a live map under the full path first, then opens, identifies and maps the file and
// remembers the map. The mutex is held from lookup to insertion, so two threads that open a new
// file at once still end up with one map.
std::expected<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const std::string& path) const {
  const std::string full = inner_->full_path(path);
  // The write lock for hits too: opens of one directory are serialised.
  std::unique_lock lock(inner_->cache_mu);
  auto it = inner_->cache.find(full);
  if (it != inner_->cache.end()) {
    if (auto map = it->second.map.lock()) {
      // A live map is served while the name still leads to the same file, or to none (a file
      // deleted on disk is still read through its map); a file written anew under the name is
      // mapped anew.
      auto now = inner_->fs->stat(full);
      // Suppose the entry holds inode 41 and a rename has put inode 57 under the name: the test
      // fails and the file is opened again below. A live map keeps its inode in use, so the number
      // cannot pass to another file meanwhile. Any failure of stat counts as unchanged.
      if (!now || (now->device == it->second.device && now->inode == it->second.inode)) {
        return std::make_shared<const OwnedBytesHandle>(OwnedBytes(map, map->bytes()));
      }
    }
    // The map has expired or belongs to a replaced file. Removing it now means that a failed open
    // or an empty file below leaves no old entry behind.
    inner_->cache.erase(it);
  }
  auto file = inner_->fs->open(full, util::OpenOptions::read_only());
  if (!file) {
    if (file.error().errno_value() == ENOENT) {
      return std::unexpected(OpenReadError::FileDoesNotExist{full});
    }
    return std::unexpected(OpenReadError::io(engine_error(file.error()), full));
  }
  // Asked of the open file and not of the name, so that the identity belongs to the file being
  // mapped even if the name is replaced in between.
  auto identity = (*file)->stat();
  if (!identity) return std::unexpected(OpenReadError::io(engine_error(identity.error()), full));
  // mmap refuses a length of zero. No entry is cached for an empty file, so each read of it opens
  // it again.
  if (identity->size == 0) {
    return std::make_shared<const OwnedBytesHandle>(OwnedBytes::empty());
  }
  auto mapped = (*file)->map();
  if (!mapped) return std::unexpected(OpenReadError::io(engine_error(mapped.error()), full));
  auto map = std::make_shared<const util::Mmap>(std::move(*mapped));
  inner_->cache[full] = CacheEntry{map, identity->device, identity->inode};
  // Taken before the call below, since the order in which arguments are evaluated is unspecified
  // and map could already be moved from.
  std::span<const std::uint8_t> bytes = map->bytes();
  return std::make_shared<const OwnedBytesHandle>(OwnedBytes(std::move(map), bytes));
}

std::expected<void, DeleteError> MmapDirectory::delete_file(const std::string& path) const {
  const std::string full = inner_->full_path(path);
  // Without this, a read after the delete could still be served from a live map, because
  // get_file_handle accepts a missing name. If unlink then fails, the cost is just a new map.
  inner_->forget(full);
  auto removed = inner_->fs->unlink(full);
  if (!removed) {
    if (removed.error().errno_value() == ENOENT) {
      return std::unexpected(DeleteError::FileDoesNotExist{path});
    }
    return std::unexpected(DeleteError::io(engine_error(removed.error()), path));
  }
  return {};
}

std::expected<bool, OpenReadError> MmapDirectory::exists(const std::string& path) const {
  auto present = inner_->fs->exists(inner_->full_path(path));
  if (!present) return std::unexpected(OpenReadError::io(engine_error(present.error()), path));
  return *present;
}

std::expected<WritePtr, OpenWriteError> MmapDirectory::open_write(const std::string& path) const {
  const std::string full = inner_->full_path(path);
  inner_->forget(full);
  // Create together with exclusive makes an existing name fail with EEXIST, so a file is never
  // overwritten here. The umask of the process narrows the mode.
  util::OpenOptions options{.access = util::OpenOptions::Access::kWrite,
                            .create = true,
                            .exclusive = true,
                            .mode = 0666};
  auto file = inner_->fs->open(full, options);
  if (!file) {
    if (file.error().errno_value() == EEXIST) {
      return std::unexpected(OpenWriteError::FileAlreadyExists{path});
    }
    return std::unexpected(OpenWriteError::io(engine_error(file.error()), path));
  }
  return std::make_unique<BufferedWriter>(std::make_unique<SafeFileWriter>(std::move(*file)));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    const std::string& path) const {
  // Reads a copy and bypasses the map cache, so each call sees the file that the name leads to at
  // that moment.
  auto file = inner_->fs->open(inner_->full_path(path), util::OpenOptions::read_only());
  if (!file) {
    if (file.error().errno_value() == ENOENT) {
      return std::unexpected(OpenReadError::FileDoesNotExist{path});
    }
    return std::unexpected(OpenReadError::io(engine_error(file.error()), path));
  }
  auto content = (*file)->read_to_end();
  if (!content) return std::unexpected(OpenReadError::io(engine_error(content.error()), path));
  return std::move(*content);
}

io::Result<void> MmapDirectory::atomic_write(const std::string& path,
                                             std::span<const std::uint8_t> data) const {
  const std::string full = inner_->full_path(path);
  // The temporary lives beside the target because rename cannot move a file across file systems.
  const std::string folder = util::parent_path(full);
  util::OpenOptions options = util::OpenOptions::create_new();
  options.mode = 0600;
  std::unique_ptr<util::File> temp;
  std::string temp_path;
  // Only a name clash leads to another attempt; any other error ends the call while there is still
  // nothing to clean up.
  for (int attempt = 0; attempt < kMaxTempAttempts && temp == nullptr; ++attempt) {
    temp_path = util::join_path(folder, random_temp_name());
    auto opened = inner_->fs->open(temp_path, options);
    if (opened) {
      temp = std::move(*opened);
    } else if (opened.error().errno_value() != EEXIST &&
               opened.error().errno_value() != EADDRINUSE) {
      return std::unexpected(engine_error(opened.error()));
    }
  }
  if (temp == nullptr) {
    return std::unexpected(io::Error(io::ErrorKind::kAlreadyExists, "too many temporary files exist"));
  }
  // Closes and removes the temporary, ignoring a failed unlink so that the caller gets the first
  // error. After the close further down, the reset has no effect.
  auto fail = [&](io::Error error) -> io::Result<void> {
    temp.reset();
    (void)inner_->fs->unlink(temp_path);
    return std::unexpected(std::move(error));
  };
  // File::write_all would turn a write of 0 bytes into EIO; the engine reports it in words.
  while (!data.empty()) {
    auto written = temp->write(data);
    if (!written) return fail(engine_error(written.error()));
    if (*written == 0) return fail(io::Error(io::ErrorKind::kOther, io::kFailedToWriteWholeBuffer));
    // A short write continues with the rest: if 4 of 10 bytes were taken, 6 remain. Empty data
    // skips the loop and yields an empty file.
    data = data.subspan(*written);
  }
  // Must come before the rename; otherwise a crash could leave the target name on a file whose
  // content never reached the disk.
  if (auto synced = temp->data_sync(); !synced) return fail(engine_error(synced.error()));
  temp.reset();
  // Readers see either the old file or the new one. The cache needs no forget here, as the new
  // inode makes get_file_handle map anew.
  if (auto renamed = inner_->fs->rename(temp_path, full); !renamed) {
    return fail(engine_error(renamed.error()));
  }
  return {};
}

io::Result<void> MmapDirectory::sync_directory() const {
  // Syncs the root folder itself, which makes names created, renamed or removed directly in it
  // durable.
  auto synced = inner_->fs->sync_dir(inner_->root_path);
  if (!synced) return std::unexpected(engine_error(synced.error()));
  return {};
}

std::expected<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  // Create without exclusive: a lock file left from earlier is opened and used again, since the
  // lock is the flock and not the existence of the file.
  util::OpenOptions options{.access = util::OpenOptions::Access::kWrite, .create = true, .mode = 0666};
  auto held = util::FileLock::open_and_acquire(
      *inner_->fs, inner_->full_path(lock.filepath), options,
      lock.is_blocking ? util::LockWait::kWait : util::LockWait::kNoWait);
  // A lock file that cannot be opened is reported as an I/O error in both modes; only failures
  // after the open can become busy.
  if (!held && held.error().step == util::FileLock::OpenError::Step::kOpen) {
    // The lock error's text names no file of its own: a lock file of the wrong kind (a folder,
    // a FIFO) would go unnamed.
    const util::IoError& opened = held.error().error;
    const io::Error error = engine_error(opened);
    return std::unexpected(
        LockError::io(io::Error(error.kind(), opened.describe(), error.os_errno())));
  }
  if (!held) {
    if (!lock.is_blocking) return std::unexpected(LockError::busy());
    return std::unexpected(LockError::io(engine_error(held.error().error)));
  }
  return DirectoryLock(std::make_unique<ReleaseLockFile>(lock.filepath, std::move(*held)));
}

Result<WatchHandle> MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace quarnel
