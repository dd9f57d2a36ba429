// The family a path names: the other spelling, the store's folder and the choice between the
// two families. See family_path.h.
#include "src/vorb/family_path.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "src/util/error.h"
#include "src/vorb/vorb_file.h"
#include "src/vorb/wal.h"

namespace vorbix::vorb {

namespace {

constexpr std::string_view kExtension = ".vorb";

// The one family a store may have, described for the refusal: "a, b (of the path P)".
std::string describe_family(const std::vector<std::string>& files, std::string_view path) {
  return fmt::format("{} (of the path {})", fmt::join(files, ", "), path);
}

}  // namespace

std::optional<std::string> other_spelling(std::string_view path) {
  std::string storage = compute_vorb_path(path);
  if (storage != path) return storage;
  std::string bare = storage.substr(0, storage.size() - kExtension.size());
  if (compute_vorb_path(bare) != storage) return std::nullopt;
  return bare;
}

std::string store_directory(std::string_view path) {
  std::string storage = compute_vorb_path(path);
  storage.resize(storage.size() - kExtension.size());
  return storage;
}

StorageResult<void> check_store_path(std::string_view path) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(
        StorageError::other(fmt::format("Invalid store path {}: {}", path, why)));
  };
  if (path.empty()) {
    // Resolved against the working folder, it would name a store beside that folder.
    return refuse("it is empty; name the store");
  }
  if (path.back() == '/') {
    return refuse("it ends with '/'; name the store without the trailing slash");
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") {
    // The family would be hidden files ("..vorb") in that folder, or beside it.
    return refuse(fmt::format("its last name '{}' names a folder; name the store inside it", last));
  }
  return {};
}

StorageResult<std::vector<std::string>> present_family_files(util::FileSystem& fs,
                                                             std::string_view path) {
  const std::string storage = compute_vorb_path(path);
  const std::string wal = compute_wal_path(path);
  std::vector<std::string> present;
  for (const std::string& member :
       {wal, wal + ".meta", compute_vecs_path(path), compute_records_path(path),
        compute_switch_path(path), std::string(path) + ".segments"}) {
    VX_ASSIGN_IO(const bool exists, fs.exists(member));
    if (exists) present.push_back(member);
  }
  return present;
}

StorageResult<std::vector<std::string>> remains_of_lost_storage_file(util::FileSystem& fs,
                                                                    std::string_view family) {
  VX_ASSIGN_OR_RETURN(std::vector<std::string> present, present_family_files(fs, family));
  const std::string wal = compute_wal_path(family);
  // A log emptied once was emptied by a write of the storage file, which then held more.
  if (read_wal_meta(fs, wal + ".meta") == 0) {
    std::erase_if(present, [&](const std::string& p) { return p == wal || p == wal + ".meta"; });
  }
  // A text index folder with nothing but its lock files holds no texts.
  const std::string text = util::join_path(store_directory(family), "text_index");
  VX_ASSIGN_IO(const bool text_exists, fs.exists(text));
  if (text_exists) {
    VX_ASSIGN_IO(const std::vector<std::string> names, fs.list_dir(text));
    if (std::any_of(names.begin(), names.end(),
                    [](const std::string& name) { return !name.starts_with(".quarnel-"); })) {
      present.push_back(text);
    }
  }
  return present;
}

StorageResult<std::string> resolve_family_path(util::FileSystem& fs, std::string_view path) {
  VX_RETURN_IF_ERROR(check_store_path(path));
  const std::optional<std::string> other = other_spelling(path);
  if (!other) return std::string(path);
  VX_ASSIGN_OR_RETURN(const std::vector<std::string> others, present_family_files(fs, *other));
  if (others.empty()) return std::string(path);
  VX_ASSIGN_OR_RETURN(const std::vector<std::string> own, present_family_files(fs, path));
  if (own.empty()) return *other;
  // Each family may hold acknowledged writes the other lacks: opening either would lose them,
  // and its next flush would orphan them for good.
  return std::unexpected(StorageError::invalid_data(fmt::format(
      "The storage file {} has the files of two stores beside it: {} and {}. Move one set away "
      "and open again",
      compute_vorb_path(path), describe_family(own, path), describe_family(others, *other))));
}

}  // namespace vorbix::vorb
