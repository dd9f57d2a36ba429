// The files behind a database's collections: the name rule, the collections
// directory and its listing, the storage-file locks of a collection's tree and
// the removal of a collection's whole family. Plain C++ (no Python), so that
// tests can drive it through a fault-injecting file system.
// Stateless and thread-safe; callers serialise work on one collection with the
// parent's collection cache lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/util/error.h"
#include "src/util/fs.h"

namespace vorbix::py {

// A non-empty name whose every code point has the Alphabetic property, is a
// number (general category Nd, Nl or No) or is '_'. Names are not normalised,
// so a combining mark (neither Alphabetic nor a number) is refused. Invalid
// UTF-8 is refused. The empty name passes: callers test it first, with a
// message of its own.
bool is_valid_collection_name(std::string_view utf8);

// The longest collection name, in bytes, whose files all fit a file name of 255 bytes: every
// name of its family under both spellings (N.vorb.records.tmp the longest) and its folder N.
std::size_t max_collection_name_bytes();

// D = P joined with "collections", P without ".vorb" when it names the storage file itself
// ("db" and "db.vorb" share db/collections); the collection path C = D joined with N.
std::string collections_dir(const std::string& parent_path);
std::string collection_path(const std::string& dir, std::string_view name);

// Creates D and its missing parents, each parent synced (util::create_dirs_synced), so that a
// collection whose first write was acknowledged does not vanish with its directory on power
// loss.
inline util::IoResult<> create_collections_dir(util::FileSystem& fs, const std::string& dir) {
  return util::create_dirs_synced(fs, dir);
}

// Why listing failed: the directory could not be opened, or an entry could not
// be read.
struct ListingError {
  enum class Step { kOpen, kEntry };
  Step step;
  util::IoError error;
};

// The names of the regular files (taken without following symbolic links) in
// D whose names are valid UTF-8 and end in ".vorb", with that suffix removed,
// sorted by their bytes. A missing D (or one under a non-directory) gives no
// names. Reads the disk only.
[[nodiscard]] util::Result<std::vector<std::string>, ListingError> list_collection_names(
    const std::string& dir);

// The collection paths of a tree, root first: `path` itself, then, depth
// first, every collection whose storage file lies in a nested collections
// directory under path's own directory (path/"collections"/M.vorb, and so on
// down). Entries that cannot be read are passed over.
std::vector<std::string> collection_tree_paths(const std::string& path);

// Storage-file locks taken for a deletion, released when the object goes away.
class TreeFileLocks {
 public:
  TreeFileLocks() = default;
  TreeFileLocks(TreeFileLocks&&) = default;
  TreeFileLocks& operator=(TreeFileLocks&&) = default;

 private:
  friend util::Result<TreeFileLocks, std::string> lock_tree_storage_files(
      util::FileSystem&, const std::vector<std::string>&, const std::vector<std::string>&);
  std::vector<util::FileLock> locks_;
};

// Takes a non-blocking exclusive advisory lock on the storage file of every
// path in `paths` except those whose storage file is in `held` (files that an
// open store of this process already holds locked; compared as normalised
// paths). A missing storage file is passed over. A lock held by another
// process fails with "Database is locked by another process", one held by a
// database object of this process with vorb::kOpenInThisProcessMessage; any
// other failure with "Failed to delete collection: {}". On failure every lock
// taken so far is released.
[[nodiscard]] util::Result<TreeFileLocks, std::string> lock_tree_storage_files(
    util::FileSystem& fs, const std::vector<std::string>& paths,
    const std::vector<std::string>& held);

// Waits until no background merge of this process writes into the segment
// directory of any of `paths`, so that no merged segment file or
// "pending_merge.meta" lands in a directory that a new collection may take.
// Merges of open stores must have been drained by their owners first; this
// waits for those whose store went away.
void wait_for_tree_merges(const std::vector<std::string>& paths);

// Why a removal failed: the storage file is still there (nothing else was
// touched), or it is gone and something of the rest was left behind.
struct RemovalError {
  enum class Step { kStorageFile, kLeftover, kDirectorySync };
  Step step;
  std::string message;  // for "Failed to delete collection: {}"
};

// Removes the collection at `path` (in directory `dir`) as a whole: first its
// storage file, and `dir` is synced; then the rest of its family (log, log
// meta, vector file, records snapshot, every temporary, the segment directory),
// that of the other spelling N.vorb of its path as well, and the directory
// `path` itself with its text index and nested collections; then syncs `dir`
// again. Symbolic links inside are removed, never followed.
// The storage file's removal is the deletion: a collection exists exactly
// while its storage file does, and whatever an interrupted removal leaves is
// taken away by remove_collection_leftovers before the name is used again. A
// failed first sync leaves the rest in place; after it, the removal goes on
// past a failure and reports the first one.
[[nodiscard]] util::Result<void, RemovalError> remove_collection_family(util::FileSystem& fs,
                                                                        const std::string& dir,
                                                                        const std::string& path);

// When the storage file of the collection at `path` does not exist, removes
// whatever else of its family is there (the rest of a deleted collection
// whose removal was interrupted), as remove_collection_family does after the
// storage file, and syncs `dir` when something went. Nothing when the storage
// file exists. The first failure is returned.
[[nodiscard]] util::IoResult<> remove_collection_leftovers(util::FileSystem& fs,
                                                           const std::string& dir,
                                                           const std::string& path);

}  // namespace vorbix::py
