// A FileSystem for tests that forwards to another one (normally POSIX over a temporary
// directory), fails chosen calls with chosen errno values, and simulates a crash: it keeps its
// own model of what is durable. Thread-safe: one internal mutex serialises every call.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/util/fs.h"

namespace vorbix::util {

class FaultFile;

// The kinds of call a fault can target. kRead counts read and pread, kWrite write and pwrite.
enum class FsOp {
  kOpen,
  kRead,
  kWrite,
  kSync,      // fsync of a file
  kDataSync,  // fdatasync of a file
  kTruncate,
  kAllocate,
  kSize,
  kLock,
  kMap,
  kRename,
  kUnlink,
  kMkdir,
  kRmdir,
  kListDir,
  kStat,
  kSyncDir,
  kLink,
};

const char* fs_op_name(FsOp op);

// Fail the `nth` matching call of `op` (1 = the next one, counted from when the rule is added)
// with `error`; with `persistent`, that call and every later matching call fail. An empty
// `path_contains` matches every path; otherwise only calls whose path contains it count. A
// failed call does nothing.
struct FaultRule {
  FsOp op = FsOp::kWrite;
  std::uint64_t nth = 1;
  int error = EIO;
  bool persistent = false;
  std::string path_contains;

  // The nth matching call fails, once.
  static FaultRule once(FsOp op, int error, std::uint64_t nth = 1) {
    FaultRule r;
    r.op = op;
    r.error = error;
    r.nth = nth;
    return r;
  }
  // The nth matching call and every later one fail.
  static FaultRule from_then_on(FsOp op, int error, std::uint64_t nth = 1) {
    FaultRule r = once(op, error, nth);
    r.persistent = true;
    return r;
  }
  // Restricts the rule to calls whose path contains `fragment`.
  FaultRule on_path(std::string fragment) && {
    path_contains = std::move(fragment);
    return std::move(*this);
  }
};

// How a crash treats the bytes written since a file's last sync. Where a mode picks a length
// or a page, it picks it from the file's name and its unsynced bytes, the same in every run.
enum class CrashMode {
  kDropUnsynced,    // they are lost: the file reads as at its last sync
  kGarbleLastPage,  // lost, except that those of the file's last unsynced 4 KiB page read as
                    // deterministic garbage (a torn page write; the file grows to cover them)
  kKeepUnsyncedPrefix,  // a first part of them, in file order, is kept: a write cut short by a
                        // kill or a full disk, or as far as the page cache reached the disk
  kZeroUnsyncedTail,    // the file keeps its grown length, but its unsynced pages from one of
                        // them on read as zeros past the old end: the size reached the disk,
                        // their data did not
  kLoseMiddlePage,      // every unsynced page lands but one that a later one follows, which
                        // reads as before (zeros past the old end): pages written out of order
};
inline constexpr CrashMode kAllCrashModes[] = {
    CrashMode::kDropUnsynced, CrashMode::kGarbleLastPage, CrashMode::kKeepUnsyncedPrefix,
    CrashMode::kZeroUnsyncedTail, CrashMode::kLoseMiddlePage};
// A short name of the mode, for test traces ("crash with a torn page").
const char* crash_mode_name(CrashMode mode);

// Crash model (a link is a directory change like a create). Each file's durable content is its
// content at its last successful fsync or fdatasync; each directory's durable entries are its
// entries at its last successful sync.
// Directories and files that existed before the wrapper first touched their directory count as
// durable as they were then. `crash()` rewrites the real tree to the durable state:
//   - every create, rename, unlink, mkdir and rmdir since the directory's last sync is undone;
//   - every file reads as at its last successful sync; a file never synced is gone;
//   - every handle opened before the crash is closed (its locks drop) and fails from then on
//     with EIO.
// Only changes made through the wrapper are modelled. Renaming a directory is treated as durable
// at once. Maps made before a crash keep showing the old bytes. Keep files small: durable
// contents are held in memory.
class FaultFileSystem final : public FileSystem {
 public:
  // `base` must outlive the wrapper; defaults to the process's POSIX instance.
  explicit FaultFileSystem(FileSystem& base = default_file_system());
  ~FaultFileSystem() override;

  void add_fault(FaultRule rule);
  void clear_faults();
  // Calls of a kind seen so far, failed ones included.
  std::uint64_t call_count(FsOp op) const;

  // Brings the real files back to the durable state (see above). Returns the first error of
  // the underlying file system while rewriting; the model is then undefined.
  [[nodiscard]] IoResult<> crash(CrashMode mode = CrashMode::kDropUnsynced);
  // Writes the tree that a crash now would leave under directory `root` into the new directory
  // `dest` (through the base file system), leaving the live files and the model untouched.
  // Safe to call from a fault hook in the middle of another call's sequence.
  [[nodiscard]] IoResult<> write_crash_image(const std::string& root, const std::string& dest,
                                             CrashMode mode);

  IoResult<std::unique_ptr<File>> open(const std::string& path,
                                       const OpenOptions& options) override;
  IoResult<> rename(const std::string& from, const std::string& to) override;
  IoResult<> unlink(const std::string& path) override;
  IoResult<> link(const std::string& from, const std::string& to) override;
  IoResult<> mkdir(const std::string& path, std::uint32_t mode = 0777) override;
  IoResult<> rmdir(const std::string& path) override;
  IoResult<std::vector<std::string>> list_dir(const std::string& path) override;
  IoResult<FileStat> stat(const std::string& path) override;
  IoResult<FileStat> symlink_status(const std::string& path) override;

 protected:
  IoResult<> do_sync_dir(const std::string& path) override;

 private:
  friend class FaultFile;
  using FileId = std::uint64_t;
  static constexpr FileId kDirEntry = 0;  // an entry that is a directory, not a file

  struct Rule {
    FaultRule rule;
    std::uint64_t seen = 0;
    bool spent = false;
  };
  struct FileNode {
    std::optional<std::string> durable;  // nullopt: never synced
    // Since the last sync: the byte ranges written (start -> end, merged), the shortest length
    // the file was cut to, and whether a write went where its offset was unknown.
    std::map<std::uint64_t, std::uint64_t> dirty;
    std::optional<std::uint64_t> cut;
    bool dirty_unknown = false;
  };
  struct DirNode {
    std::map<std::string, FileId> live;
    std::map<std::string, FileId> durable;
  };

  // All private helpers expect mu_ held.
  std::optional<IoError> check_fault(FsOp op, const std::string& path);
  DirNode* track_dir(const std::string& dir);
  void record_sync(FileId id, File& base);
  void record_write(FileId id, std::uint64_t offset, std::uint64_t length);
  void record_cut(FileId id, std::uint64_t length);
  // The bytes a crash in `mode` leaves for file `id` (named `name`), or nullopt: no file.
  std::optional<std::string> crash_content(FileId id, const std::string& name,
                                           CrashMode mode) const;
  // The file's bytes as they are now (through an open handle or a live name), if it can tell.
  std::optional<std::string> live_content(FileId id) const;
  IoResult<> write_image_dir(const std::string& dir, const std::string& dest, CrashMode mode);
  IoResult<> restore_dir(const std::string& dir, DirNode& node, CrashMode mode);

  FileSystem& base_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;                                   // guarded by mu_
  std::map<FsOp, std::uint64_t> counts_;                      // guarded by mu_
  std::unordered_map<FileId, FileNode> files_;                // guarded by mu_
  std::map<std::string, DirNode> dirs_;                       // guarded by mu_, by absolute path
  std::set<FaultFile*> handles_;                              // guarded by mu_
  FileId next_id_ = 1;                                        // guarded by mu_
};

// An absolute, lexically normalised form of a path ("." and ".." and repeated '/' removed).
std::string normalize_path(const std::string& path);

}  // namespace vorbix::util
