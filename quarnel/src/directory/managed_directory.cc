// ManagedDirectory. Safe to share between threads.
#include "quarnel/src/directory/managed_directory.h"

#include <mutex>

#include <fmt/format.h>

#include "quarnel/common/json.h"
#include "quarnel/src/directory/footer.h"
#include "src/util/coding.h"

namespace quarnel {

// Only declared in the header, so the set can be touched from this file alone. The shared_ptr in
// ManagedDirectory lets clones use one mutex and one set; take mu shared to read the set and
// exclusive to change it.
struct ManagedDirectory::MetaInformation {
  mutable std::shared_mutex mu;
  std::unordered_set<std::string> managed_paths;  // guarded by mu
};

namespace {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  // Each input byte that cannot start or complete a valid sequence yields its own U+FFFD and the
  // scan moves on by one byte. A cut E2 82 therefore gives two replacements: E2 asks for 3 bytes
  // and fails, then 82 has width 0.
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    // The width comes from the high bits of the lead byte: C3 gives 2, E2 gives 3, F0 gives 4.
    // Continuation bytes such as 82, and FF, match no pattern and give 0.
    const std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                                : (lead >> 3) == 0x1E ? 4 : 0;
    // The bound keeps the view inside the buffer when the last sequence is cut short.
    if (width != 0 && i + width <= bytes.size()) {
      std::string_view piece(reinterpret_cast<const char*>(bytes.data() + i), width);
      // The lead byte only suggests a width; this rejects wrong continuation bytes and other
      // malformed sequences.
      if (vorbix::util::is_valid_utf8(piece)) {
        out += piece;
        i += width;
        continue;
      }
    }
    out += "\xEF\xBF\xBD";
    ++i;
  }
  return out;
}

// Fills `paths`; the error, if any. (An out-parameter: g++ 12 misreads the destructor of an
// expected of a set and this error, -Wfree-nonheap-object.)
std::optional<JsonError> parse_managed_paths(const std::string& text,
                                             std::unordered_set<std::string>& paths) {
  // Names go into the set as they are read, so an error at a later item leaves the earlier ones in
  // `paths`. The caller must drop the set on error, as wrap does. A repeated name collapses into
  // one entry.
  auto value = json_read_strict(text);
  if (!value) return std::move(value).error();
  if (!value->is_array()) {
    return JsonError::data(
        fmt::format("invalid type: {}, expected a sequence", json_kind_text(*value)));
  }
  for (const OrderedJson& item : *value) {
    if (!item.is_string()) {
      return JsonError::data(fmt::format("invalid type: {}, expected a string", json_kind_text(item)));
    }
    paths.insert(item.get<std::string>());
  }
  return std::nullopt;
}

QuarnelError managed_file_corruption(const JsonError& error) {
  // The space that ends the message is part of the expected text; a test checks for it.
  return QuarnelError::data_corruption(
      kManagedFilepath, fmt::format("Managed file cannot be deserialized: {}. ", error.debug()));
}

}  // namespace

io::Result<void> save_managed_paths(const Directory& directory,
                                    const std::unordered_set<std::string>& paths) {
  // The names follow the iteration order of the unordered set, so two saves of equal sets may
  // order them differently.
  OrderedJson array = OrderedJson::array();
  for (const std::string& path : paths) {
    // Checked while the array is built, before anything is written, so a bad name leaves the
    // existing file as it was.
    if (!vorbix::util::is_valid_utf8(path)) {
      return std::unexpected(io::Error::invalid_data("path contains invalid UTF-8 characters"));
    }
    array.push_back(path);
  }
  auto text = json_write(array);
  if (!text) return std::unexpected(io::Error::invalid_data(text.error().message()));
  *text += '\n';
  return directory.atomic_write(
      kManagedFilepath,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()),
                                    text->size()));
}

Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  // A fresh set for each call: two wraps of the same storage do not see each other's later
  // registrations, whereas copies of one ManagedDirectory do.
  auto meta = std::make_shared<MetaInformation>();
  auto content = directory->atomic_read(kManagedFilepath);
  if (content) {
    // Decoding first means stray bytes become odd names and not a corruption error; only bad JSON
    // or a wrong JSON type fails here.
    if (auto error = parse_managed_paths(decode_lossy(*content), meta->managed_paths)) {
      return std::unexpected(managed_file_corruption(*error));
    }
  } else {
    const OpenReadError& error = content.error();
    // Lifted out of the read error so that callers see a format mismatch as its own kind of error.
    if (const auto* incompatible = std::get_if<OpenReadError::IncompatibleIndex>(&error.value())) {
      return std::unexpected(QuarnelError::IncompatibleIndex{incompatible->incompatibility});
    }
    // A missing file falls through with an empty set. Nothing is written here; the first
    // registered name creates the file.
    if (!error.is_file_does_not_exist()) return std::unexpected(QuarnelError(error));
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), meta_(other.meta_) {}

ManagedDirectory& ManagedDirectory::operator=(const ManagedDirectory& other) {
  if (this != &other) {
    directory_ = other.directory_->box_clone();
    meta_ = other.meta_;
  }
  return *this;
}

std::unordered_set<std::string> ManagedDirectory::managed_paths() const {
  // The copy is made under the lock, so it is a consistent snapshot that may be out of date once
  // returned.
  std::shared_lock lock(meta_->mu);
  return meta_->managed_paths;
}

io::Result<void> ManagedDirectory::register_file_as_managed(const std::string& path) const {
  // Dot-names (".managed.json", lock files, temporaries) are never managed.
  if (!path.empty() && path[0] == '.') return {};
  // Held through the save and the sync, so a second thread registering the same name waits for the
  // first one's attempt and does not go on to create the file early.
  std::unique_lock lock(meta_->mu);
  // An already recorded name costs no save and no sync.
  if (!meta_->managed_paths.insert(path).second) return {};
  // The name stays in the set even when the save fails. The sync makes the recorded name
  // durable before the file it names can exist.
  VX_RETURN_IF_ERROR(save_managed_paths(*directory_, meta_->managed_paths));
  return directory_->sync_directory();
}

Result<GarbageCollectionResult> ManagedDirectory::garbage_collect(
    const std::function<std::unordered_set<std::string>()>& living_files) const {
  std::vector<std::string> candidates;
  {
    std::shared_lock read_lock(meta_->mu);
    auto meta_lock = directory_->acquire_lock(META_LOCK());
    if (!meta_lock) {
      return std::unexpected(QuarnelError::lock_failure(std::move(meta_lock).error(), std::nullopt));
    }
    // The callback runs while this thread holds mu shared. It must not call managed_paths() or
    // register a new name on this directory or a clone, since mu is not recursive.
    const std::unordered_set<std::string> living = living_files();
    for (const std::string& path : meta_->managed_paths) {
      if (!living.contains(path)) candidates.push_back(path);
    }
  }
  GarbageCollectionResult result;
  for (const std::string& path : candidates) {
    auto deleted = directory_->delete_file(path);
    if (deleted || deleted.error().is_file_does_not_exist()) {
      result.deleted_files.push_back(path);
    } else {
      // The name stays in the managed set, so a later collection tries the file again.
      result.failed_to_delete_files.push_back(path);
    }
  }
  if (!result.deleted_files.empty()) {
    std::unique_lock write_lock(meta_->mu);
    for (const std::string& path : result.deleted_files) meta_->managed_paths.erase(path);
    // The deletions are made durable before the shorter list is saved. In the other order a crash
    // could bring back a file that no list names any more; this way the worst left over is a
    // listed name without a file, which the next run counts as deleted.
    if (auto synced = directory_->sync_directory(); !synced) {
      return std::unexpected(QuarnelError::from(std::move(synced).error()));
    }
    if (auto saved = save_managed_paths(*directory_, meta_->managed_paths); !saved) {
      return std::unexpected(QuarnelError::from(std::move(saved).error()));
    }
    if (auto synced = directory_->sync_directory(); !synced) {
      return std::unexpected(QuarnelError::from(std::move(synced).error()));
    }
  }
  return result;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  // Uses the copy constructor, so the clone shares the managed set.
  return std::make_unique<ManagedDirectory>(*this);
}

std::string ManagedDirectory::debug() const {
  return fmt::format("ManagedDirectory {{ directory: {}, managed_paths: {} }}", directory_->debug(),
                     managed_paths().size());
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const std::string& path) const {
  // Going through open_read keeps the footer out of the handle: its length is that of the body.
  auto body = open_read(path);
  if (!body) return std::unexpected(std::move(body).error());
  return body->as_handle();
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::string& path) const {
  auto file = directory_->open_read(path);
  if (!file) return std::unexpected(std::move(file).error());
  // Files written with atomic_write have no footer, so they must be read with atomic_read; here
  // they would be refused.
  return check_footer(*file, path);
}

std::expected<void, DeleteError> ManagedDirectory::delete_file(const std::string& path) const {
  // The name remains managed. A later garbage collection drops it if it is not living, and
  // creating the file again needs no new save.
  return directory_->delete_file(path);
}

std::expected<bool, OpenReadError> ManagedDirectory::exists(const std::string& path) const {
  return directory_->exists(path);
}

std::expected<WritePtr, OpenWriteError> ManagedDirectory::open_write(const std::string& path) const {
  // If the name cannot be recorded, the file is not opened at all.
  if (auto registered = register_file_as_managed(path); !registered) {
    return std::unexpected(OpenWriteError::io(std::move(registered).error(), path));
  }
  auto writer = directory_->open_write(path);
  if (!writer) return std::unexpected(std::move(writer).error());
  // The inner directory's buffer is taken off and a new one put on top, giving BufferedWriter,
  // FooterProxy, storage writer. The CRC thus runs over whole buffered chunks, and the footer is
  // written only by terminate.
  auto proxy = std::make_unique<FooterProxy>((*writer)->into_inner());
  return std::make_unique<BufferedWriter>(std::move(proxy));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const std::string& path) const {
  return directory_->atomic_read(path);
}

io::Result<void> ManagedDirectory::atomic_write(const std::string& path,
                                                std::span<const std::uint8_t> data) const {
  VX_RETURN_IF_ERROR(register_file_as_managed(path));
  return directory_->atomic_write(path, data);
}

io::Result<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

std::expected<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  // Passed straight to the inner directory, so taking a lock registers no name and adds no footer.
  return directory_->acquire_lock(lock);
}

Result<WatchHandle> ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

}  // namespace quarnel
