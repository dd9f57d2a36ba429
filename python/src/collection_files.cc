// Collection files: name rule, directory creation and listing, tree locks and
// family removal. See collection_files.h.
#include "python/src/collection_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "src/util/fault_fs.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/store/storage_file.h"
#include "src/vorb/family_path.h"
#include "src/vorb/locked_file.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::py {

namespace {

using util::IoError;
using util::IoResult;

constexpr std::string_view kStorageSuffix = ".vorb";

bool is_name_code_point(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  if (text.size() > INT32_MAX) return false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool ends_with_storage_suffix(std::string_view name) {
  return name.size() >= kStorageSuffix.size() &&
         name.substr(name.size() - kStorageSuffix.size()) == kStorageSuffix;
}

// A directory, taken without following a symbolic link; nullopt when the
// path does not exist.
IoResult<std::optional<bool>> is_real_directory(util::FileSystem& fs, const std::string& path) {
  auto st = fs.symlink_status(path);
  if (!st) {
    if (st.error().errno_value() == ENOENT) return std::optional<bool>();
    return std::unexpected(st.error());
  }
  return std::optional<bool>(st->is_directory);
}

bool is_missing(const IoError& error) { return error.errno_value() == ENOENT; }

// Removes a file, a symbolic link (not its target) or a directory tree.
// Goes on past a failure and returns the first one; a missing path is
// success.
IoResult<> remove_tree(util::FileSystem& fs, const std::string& path) {
  VX_ASSIGN_OR_RETURN(const std::optional<bool> directory, is_real_directory(fs, path));
  if (!directory) return {};
  if (!*directory) {
    auto removed = fs.unlink(path);
    if (!removed && is_missing(removed.error())) return {};
    return removed;
  }
  auto names = fs.list_dir(path);
  if (!names) return is_missing(names.error()) ? IoResult<>() : std::unexpected(names.error());
  std::optional<IoError> first;
  for (const std::string& name : *names) {
    auto removed = remove_tree(fs, util::join_path(path, name));
    if (!removed && !first) first = removed.error();
  }
  if (first) return std::unexpected(*first);
  auto removed = fs.rmdir(path);
  if (!removed && is_missing(removed.error())) return {};
  return removed;
}

std::string describe_leftover(const IoError& error) {
  return error.path().empty() ? error.message() : error.path() + ": " + error.message();
}

// What a collection at `path` owns besides its storage file: the rest of its family and the
// directory `path` (its text index and nested collections).
std::vector<std::string> family_rest(const std::string& path) {
  const std::string storage_file = vorb::compute_vorb_path(path);
  // Both spellings' families: a collection once opened as N.vorb keeps that one, and left
  // behind it would be taken up by a new collection of the name.
  std::vector<std::string> members = vorb::family_paths(path);
  if (auto other = vorb::other_spelling(path)) {
    for (std::string& member : vorb::family_paths(*other)) members.push_back(std::move(member));
  }
  std::vector<std::string> rest;
  for (std::string& member : members) {
    if (member != storage_file) rest.push_back(std::move(member));
  }
  rest.push_back(path);
  return rest;
}

// Removes every path of `rest`, going on past a failure; the first failure.
std::optional<IoError> remove_all_of(util::FileSystem& fs, const std::vector<std::string>& rest) {
  std::optional<IoError> first;
  for (const std::string& member : rest) {
    if (auto removed = remove_tree(fs, member); !removed && !first) first = removed.error();
  }
  return first;
}

IoResult<> sync_collections_dir(util::FileSystem& fs, const std::string& dir) {
  auto synced = fs.sync_dir(dir);
  if (!synced && !util::is_sync_unsupported(synced.error())) return synced;
  return {};
}

void collect_tree(const std::string& path, std::vector<std::string>& out) {
  out.push_back(path);
  auto names = list_collection_names(collections_dir(path));
  if (!names) return;
  const std::string nested = collections_dir(path);
  for (const std::string& name : *names) collect_tree(collection_path(nested, name), out);
}

}  // namespace

bool is_valid_collection_name(std::string_view utf8) {
  if (utf8.size() > INT32_MAX) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_name_code_point(c)) return false;
  }
  return true;
}

std::size_t max_collection_name_bytes() {
  // The suffixes the family adds to the name, measured on a name of one byte.
  static const std::size_t longest = [] {
    std::size_t suffix = 0;
    for (const std::string& member : family_rest("n")) suffix = std::max(suffix, member.size() - 1);
    return suffix;
  }();
  return NAME_MAX - longest;
}

std::string collections_dir(const std::string& parent_path) {
  // Beside the text index, in the folder that "db" and "db.vorb" share.
  return util::join_path(vorb::store_directory(parent_path), "collections");
}

std::string collection_path(const std::string& dir, std::string_view name) {
  return util::join_path(dir, std::string(name));
}

util::Result<std::vector<std::string>, ListingError> list_collection_names(
    const std::string& dir) {
  std::vector<std::string> names;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    const IoError error(e, "open", dir);
    // No D (also when a parent is not a directory) means no collections; a D
    // that is a file cannot be listed.
    struct stat st;
    if (e == ENOENT || (e == ENOTDIR && ::stat(dir.c_str(), &st) != 0)) return names;
    return std::unexpected(ListingError{ListingError::Step::kOpen, error});
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    IoError error = IoError::from_errno("opendir", dir);
    ::close(fd);
    return std::unexpected(ListingError{ListingError::Step::kOpen, error});
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(
            ListingError{ListingError::Step::kEntry, IoError::from_errno("readdir", dir)});
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!ends_with_storage_suffix(name) || !is_valid_utf8(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    names.emplace_back(name.substr(0, name.size() - kStorageSuffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> collection_tree_paths(const std::string& path) {
  std::vector<std::string> out;
  collect_tree(path, out);
  return out;
}

util::Result<TreeFileLocks, std::string> lock_tree_storage_files(
    util::FileSystem& fs, const std::vector<std::string>& paths,
    const std::vector<std::string>& held) {
  std::vector<std::string> held_files;
  held_files.reserve(held.size());
  for (const std::string& file : held) held_files.push_back(util::normalize_path(file));
  TreeFileLocks locks;
  for (const std::string& path : paths) {
    const std::string file = vorb::compute_vorb_path(path);
    if (std::ranges::find(held_files, util::normalize_path(file)) != held_files.end()) continue;
    auto lock = util::FileLock::open_and_acquire(fs, file, util::OpenOptions::read_only());
    if (!lock) {
      const util::IoError& error = lock.error().error;
      if (lock.error().step == util::FileLock::OpenError::Step::kOpen) {
        if (is_missing(error)) continue;
        return std::unexpected(describe_leftover(error));
      }
      const int e = error.errno_value();
      if (e == EWOULDBLOCK || e == EAGAIN) {
        // A database object of this process outside the parent's cache holds it.
        auto identity = fs.stat(file);
        if (identity && vorb::LockedFile::held_in_this_process(*identity)) {
          return std::unexpected(std::string(vorb::kOpenInThisProcessMessage));
        }
        return std::unexpected(std::string(vorb::kLockedMessage));
      }
      return std::unexpected(describe_leftover(error));
    }
    locks.locks_.push_back(std::move(*lock));
  }
  return locks;
}

void wait_for_tree_merges(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::string dir = util::normalize_path(segments_dir_for(path));
    // A merge still registered for the directory belongs to a store that went
    // away (open stores were drained by their owners); joining the orphans
    // ends it.
    if (!hnsw::merge_ids_writing_into(dir).empty()) hnsw::wait_for_orphaned_merges();
  }
}

util::Result<void, RemovalError> remove_collection_family(util::FileSystem& fs,
                                                          const std::string& dir,
                                                          const std::string& path) {
  const std::string storage_file = vorb::compute_vorb_path(path);
  if (auto removed = fs.unlink(storage_file); !removed && !is_missing(removed.error())) {
    return std::unexpected(
        RemovalError{RemovalError::Step::kStorageFile, removed.error().message()});
  }
  // The storage file's removal is the deletion: durable before anything else goes, so that no
  // crash brings the storage file back without the log or text index it needs. Without it the
  // rest stays, whole.
  if (auto synced = sync_collections_dir(fs, dir); !synced) {
    return std::unexpected(
        RemovalError{RemovalError::Step::kDirectorySync, describe_leftover(synced.error())});
  }
  const std::optional<IoError> leftover = remove_all_of(fs, family_rest(path));
  auto synced = sync_collections_dir(fs, dir);
  if (leftover) {
    return std::unexpected(
        RemovalError{RemovalError::Step::kLeftover, describe_leftover(*leftover)});
  }
  if (!synced) {
    return std::unexpected(
        RemovalError{RemovalError::Step::kDirectorySync, describe_leftover(synced.error())});
  }
  return {};
}

util::IoResult<> remove_collection_leftovers(util::FileSystem& fs, const std::string& dir,
                                             const std::string& path) {
  VX_ASSIGN_OR_RETURN(const bool exists, fs.exists(vorb::compute_vorb_path(path)));
  if (exists) return {};
  const std::vector<std::string> rest = family_rest(path);
  bool any = false;
  for (const std::string& member : rest) {
    auto st = fs.symlink_status(member);
    if (st) {
      any = true;
      break;
    }
    if (!is_missing(st.error())) return std::unexpected(st.error());
  }
  if (!any) return {};
  if (const std::optional<IoError> failed = remove_all_of(fs, rest)) {
    return std::unexpected(*failed);
  }
  // Gone for good before the new store's files take the names.
  return sync_collections_dir(fs, dir);
}

}  // namespace vorbix::py
