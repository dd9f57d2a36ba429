// Which file family a path names. "db" and "db.vorb" name one storage file, db.vorb, but their
// other files are named after the path as given (db.wal against db.vorb.wal, and so on); these
// functions pick the family that an existing store actually has, so that both spellings reach
// the same store. Stateless; reads the disk only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/fs.h"
#include "src/vorb/storage_error.h"

namespace vorbix::vorb {

// The other path that names the same storage file: P.vorb for a path P without the extension,
// P for a path P.vorb; nothing when P.vorb minus ".vorb" would name another storage file (as
// for db.vorb.vorb, whose other spelling db.vorb is a storage file of its own).
std::optional<std::string> other_spelling(std::string_view path);

// The folder of the store's text index and collections, the same for both spellings: the
// storage file's path without ".vorb" (data/db for data/db and data/db.vorb).
std::string store_directory(std::string_view path);

// Refuses, before anything is read or written, a path that names no store of its own: an empty
// one (the working folder's store beside it), one ending in '/' (the storage file
// "<path>.vorb" inside the folder rather than the store beside it) and one whose last name is
// "." or ".." (hidden families "..vorb", "...vorb").
[[nodiscard]] StorageResult<void> check_store_path(std::string_view path);

// The files of the family of `path` other than the storage file and its temporary (which both
// spellings share) that an open reads: the log, the log's meta file, the vector file, the
// records snapshot, the switch marker and the segment folder; those present, in that order.
[[nodiscard]] StorageResult<std::vector<std::string>> present_family_files(util::FileSystem& fs,
                                                                           std::string_view path);

// What a store on `path` left when its storage file is gone: the files of the family (as
// present_family_files finds them) and the text index folder, except a log that was never
// emptied (with its meta file), which holds every change since the store was created and is
// replayed into a new one. A new store must not be made over any of these: they belong to the
// lost storage file, and the new one would hide them or take them for its own.
[[nodiscard]] StorageResult<std::vector<std::string>> remains_of_lost_storage_file(
    util::FileSystem& fs, std::string_view family);

// The path whose family a store on `path` uses:
// - `path` itself when no other spelling exists, or the other spelling's family has no file;
// - the other spelling when only its family has files;
// - an error naming both sets of files when both families have files (nothing is written).
// A path ending in '/' is refused (check_store_path). Callers opening an existing storage file
// call it under the file's lock, so that no other open changes the families meanwhile.
[[nodiscard]] StorageResult<std::string> resolve_family_path(util::FileSystem& fs,
                                                             std::string_view path);

}  // namespace vorbix::vorb
