// Fault injection and the crash model over another FileSystem. Every call, of the file system
// and of its files, runs under the one mutex mu_, so the model never sees a torn update.
#include "src/util/fault_fs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace vorbix::util {

// A handle that puts the fault check and the crash bookkeeping in front of a base file. It has
// three states: live; crashed, with base_ null; and orphaned, with fs_ null because the file
// system was destroyed. In the last two, guarded calls return EIO. FaultFileSystem reaches the
// handle through handles_ to change its state.
class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem* fs, std::string path, std::shared_ptr<File> base,
            FaultFileSystem::FileId id, const OpenOptions& options)
      : File(std::move(path)), fs_(fs), base_(std::move(base)), id_(id), options_(options) {}

  ~FaultFile() override {
    if (fs_ == nullptr) return;
    std::lock_guard lock(fs_->mu_);
    fs_->handles_.erase(this);
  }

  int native_handle() const override { return base_ ? base_->native_handle() : -1; }

 protected:
  IoResult<std::size_t> do_read(std::span<std::uint8_t> buf) override {
    return guarded(FsOp::kRead, [&]() -> IoResult<std::size_t> {
      // Checked against the caller's options, because open() widens the base file of a writable
      // handle to read-write and the base would therefore accept a read on a write-only handle.
      // The check sits inside guarded, so the call is counted and an injected fault wins over
      // EBADF.
      if (!options_.readable()) return std::unexpected(IoError(EBADF, "read", path()));
      return base_->read(buf);
    });
  }
  IoResult<std::size_t> do_pread(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    return guarded(FsOp::kRead, [&]() -> IoResult<std::size_t> {
      if (!options_.readable()) return std::unexpected(IoError(EBADF, "pread", path()));
      return base_->pread(buf, offset);
    });
  }
  IoResult<std::size_t> do_write(std::span<const std::uint8_t> buf) override {
    return guarded(FsOp::kWrite, [&]() -> IoResult<std::size_t> {
      if (!options_.writable()) return std::unexpected(IoError(EBADF, "write", path()));
      // Taken before the write, which moves the position, or the end of the file in append mode.
      // Only the n bytes actually written are recorded, so a short write leaves the rest out of
      // the dirty ranges.
      const std::optional<std::uint64_t> offset = current_offset();
      VX_ASSIGN_OR_RETURN(const std::size_t n, base_->write(buf));
      if (offset) {
        fs_->record_write(id_, *offset, n);
      } else {
        // Without an offset no range can be kept; the flag makes the next record_sync read the
        // whole file back.
        fs_->files_[id_].dirty_unknown = true;
      }
      return n;
    });
  }
  IoResult<std::size_t> do_pwrite(std::span<const std::uint8_t> buf,
                                  std::uint64_t offset) override {
    return guarded(FsOp::kWrite, [&]() -> IoResult<std::size_t> {
      if (!options_.writable()) return std::unexpected(IoError(EBADF, "pwrite", path()));
      VX_ASSIGN_OR_RETURN(const std::size_t n, base_->pwrite(buf, offset));
      fs_->record_write(id_, offset, n);
      return n;
    });
  }
  IoResult<> do_sync() override {
    return guarded(FsOp::kSync, [&]() -> IoResult<> {
      // The model is updated only after the base sync succeeds. A real or injected failure leaves
      // the older durable copy and the dirty ranges in place, so a later crash still treats those
      // bytes as unsynced.
      VX_RETURN_IF_ERROR(base_->sync());
      fs_->record_sync(id_, *base_);
      return {};
    });
  }
  IoResult<> do_data_sync() override {
    return guarded(FsOp::kDataSync, [&]() -> IoResult<> {
      VX_RETURN_IF_ERROR(base_->data_sync());
      // A data sync counts as a full sync in the model: content and length both become durable.
      fs_->record_sync(id_, *base_);
      return {};
    });
  }
  IoResult<> do_truncate(std::uint64_t length) override {
    return guarded(FsOp::kTruncate, [&]() -> IoResult<> {
      if (!options_.writable()) return std::unexpected(IoError(EINVAL, "ftruncate", path()));
      VX_RETURN_IF_ERROR(base_->truncate(length));
      fs_->record_cut(id_, length);
      return {};
    });
  }
  IoResult<> do_allocate(std::uint64_t offset, std::uint64_t length) override {
    return guarded(FsOp::kAllocate, [&]() -> IoResult<> {
      if (!options_.writable()) return std::unexpected(IoError(EBADF, "fallocate", path()));
      // No range is recorded here. If the allocation grows the file, the durable copy learns of it
      // at the next sync, when record_sync extends it with zeros to the new size; a crash before
      // that drops the growth.
      return base_->allocate(offset, length);
    });
  }
  IoResult<std::uint64_t> do_size() override {
    return guarded(FsOp::kSize, [&] { return base_->size(); });
  }
  IoResult<FileStat> do_stat() override {
    // Shares kSize with do_size, so one rule or call count covers both ways of asking an open file
    // for its size.
    return guarded(FsOp::kSize, [&] { return base_->stat(); });
  }
  IoResult<> do_lock(LockWait wait) override {
    std::shared_ptr<File> base;
    {
      auto checked = guarded(FsOp::kLock, [&]() -> IoResult<> {
        // The copied shared_ptr keeps the base file alive if a crash resets base_ while the lock
        // is being waited for outside the mutex.
        base = base_;
        return {};
      });
      VX_RETURN_IF_ERROR(checked);
    }
    // A waiting lock must not hold the wrapper's mutex, or the holder could never unlock.
    return base->lock(wait);
  }
  IoResult<> do_unlock() override {
    // Not a fault target: releasing a lock is what cleanup paths do.
    if (fs_ == nullptr) return std::unexpected(IoError(EIO, "flock", path()));
    std::lock_guard lock(fs_->mu_);
    if (!base_) return std::unexpected(IoError(EIO, "flock", path()));
    return base_->unlock();
  }
  IoResult<Mmap> do_map(std::uint64_t offset, std::uint64_t length, MapAdvice advice) override {
    return guarded(FsOp::kMap, [&] { return base_->map_range(offset, length, advice); });
  }

 private:
  friend class FaultFileSystem;

  // Where the next plain write lands, when the base file can tell (expects mu_ held).
  std::optional<std::uint64_t> current_offset() {
    if (options_.append) {
      // An append lands at the end of the file whatever the descriptor's position is, so the
      // current size is the offset.
      auto size = base_->size();
      return size ? std::optional<std::uint64_t>(*size) : std::nullopt;
    }
    const int fd = base_->native_handle();
    if (fd < 0) return std::nullopt;
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return std::nullopt;
    return static_cast<std::uint64_t>(pos);
  }

  // Runs `op` under the wrapper's mutex unless the handle is dead or a fault fires.
  template <typename F>
  auto guarded(FsOp kind, F&& op) -> decltype(op()) {
    // fs_ has to be tested before locking, since the mutex lives in the file system. Dead handles
    // return before check_fault, so their calls are neither counted nor matched against rules.
    // `op` runs with mu_ held and must work on base_ and the record functions, not call back into
    // a method that locks mu_.
    if (fs_ == nullptr) return std::unexpected(IoError(EIO, fs_op_name(kind), path()));
    std::lock_guard lock(fs_->mu_);
    if (!base_) return std::unexpected(IoError(EIO, fs_op_name(kind), path()));
    if (auto fault = fs_->check_fault(kind, path())) return std::unexpected(*fault);
    return op();
  }

  FaultFileSystem* fs_;          // null once the file system is gone
  std::shared_ptr<File> base_;   // guarded by fs_->mu_; null after a crash
  FaultFileSystem::FileId id_;
  OpenOptions options_;
};

namespace {

// Expects the output of normalize_path, which has a leading slash and no trailing one. "/a/b"
// gives "/a" and "b"; "/x" gives "/" and "x".
std::pair<std::string, std::string> split_path(const std::string& abs) {
  const std::size_t slash = abs.rfind('/');
  if (slash == 0) return {"/", abs.substr(1)};
  return {abs.substr(0, slash), abs.substr(slash + 1)};
}

// Strictly below: a directory is not under itself, and the slash test keeps "/ab" from counting as
// under "/a".
bool is_under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The unit in which the crash model tears, loses and keeps data, whatever page size the machine
// has.
constexpr std::uint64_t kPageSize = 4096;

// The SplitMix64 mixing step: a fixed function whose outputs look unrelated even for neighbouring
// inputs, so crash choices vary between files yet repeat between runs.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The same garbage for the same file name and offset in every run.
std::uint8_t garbage_byte(std::uint64_t name_hash, std::uint64_t offset) {
  // One mixed word serves each 8-byte block and the offset picks the byte in it: offset 13 is
  // block 1, byte 5, a shift by 40.
  return static_cast<std::uint8_t>(mix64(name_hash ^ mix64(offset / 8)) >> (8 * (offset % 8)));
}

// Takes the entry's name without its directory, so a tree under a different temporary directory
// gets the same crash results. The cast to an unsigned byte keeps the hash independent of whether
// char is signed.
std::uint64_t name_hash(const std::string& name) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return h;
}

// Does not sync. Callers pass the base file system, so these writes are neither counted nor failed
// by a rule.
IoResult<> write_whole(FileSystem& fs, const std::string& path, std::string_view bytes) {
  VX_ASSIGN_OR_RETURN(auto out, fs.open(path, OpenOptions::create_truncate()));
  return out->write_all(bytes);
}

}  // namespace

const char* fs_op_name(FsOp op) {
  switch (op) {
    case FsOp::kOpen: return "open";
    case FsOp::kRead: return "read";
    case FsOp::kWrite: return "write";
    case FsOp::kSync: return "fsync";
    case FsOp::kDataSync: return "fdatasync";
    case FsOp::kTruncate: return "ftruncate";
    case FsOp::kAllocate: return "fallocate";
    case FsOp::kSize: return "fstat";
    case FsOp::kLock: return "flock";
    case FsOp::kMap: return "mmap";
    case FsOp::kRename: return "rename";
    case FsOp::kUnlink: return "unlink";
    case FsOp::kMkdir: return "mkdir";
    case FsOp::kRmdir: return "rmdir";
    case FsOp::kListDir: return "opendir";
    case FsOp::kStat: return "stat";
    case FsOp::kSyncDir: return "fsync_dir";
    case FsOp::kLink: return "link";
  }
  return "unknown";
}

// Gives the key under which the model tracks a path. The work is textual: "/a/./b/../c" becomes
// "/a/c", ".." at the root is dropped, and symbolic links are not resolved, so two routes to one
// directory count as two directories. A relative path depends on the working directory at the time
// of the call, with "/" used if that cannot be read.
std::string normalize_path(const std::string& path) {
  std::string input = path;
  if (input.empty() || input.front() != '/') {
    char buf[PATH_MAX];
    const char* cwd = ::getcwd(buf, sizeof buf);
    input = std::string(cwd != nullptr ? cwd : "/") + "/" + input;
  }
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t next = input.find('/', pos);
    if (next == std::string::npos) next = input.size();
    const std::string part = input.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

FaultFileSystem::FaultFileSystem(FileSystem& base) : base_(base) {}

FaultFileSystem::~FaultFileSystem() {
  // Handles may outlive the file system. Clearing both pointers makes their later calls return EIO
  // and lets their destructors skip the mutex and the set, which are gone by then.
  std::lock_guard lock(mu_);
  for (FaultFile* handle : handles_) {
    handle->fs_ = nullptr;
    handle->base_.reset();
  }
}

void FaultFileSystem::add_fault(FaultRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(rule)});
}

void FaultFileSystem::clear_faults() {
  std::lock_guard lock(mu_);
  // Call counts are kept; only the rules go.
  rules_.clear();
}

std::uint64_t FaultFileSystem::call_count(FsOp op) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

// Expects mu_ held. Each matching rule counts calls for itself from the moment it was added, and
// keeps counting when an earlier rule has already fired on the same call. With nth 3, calls 1 and
// 2 pass and call 3 fails; later calls pass again unless the rule is persistent. If several rules
// fire at once, the first one added supplies the error, and the other one-shot rules are spent as
// well.
std::optional<IoError> FaultFileSystem::check_fault(FsOp op, const std::string& path) {
  ++counts_[op];
  std::optional<IoError> fault;
  for (Rule& r : rules_) {
    if (r.rule.op != op || r.spent) continue;
    if (!r.rule.path_contains.empty() && path.find(r.rule.path_contains) == std::string::npos) {
      continue;
    }
    ++r.seen;
    if (r.seen < r.rule.nth) continue;
    if (!r.rule.persistent) r.spent = true;
    if (!fault) fault.emplace(r.rule.error, fs_op_name(op), path);
  }
  return fault;
}

// Snapshots a directory on first contact and takes what it finds as durable, reading every regular
// file in it into memory. Callers must call it before they change the base: tracked after an
// unlink, the file would be missing from the snapshot and a crash could not bring it back. Null
// means that the directory could not be listed, and callers then skip the bookkeeping. The pointer
// stays valid while other directories are added, which rename and link rely on when they track
// two.
FaultFileSystem::DirNode* FaultFileSystem::track_dir(const std::string& dir) {
  if (auto it = dirs_.find(dir); it != dirs_.end()) return &it->second;
  auto names = base_.list_dir(dir);
  if (!names) return nullptr;
  DirNode node;
  for (const auto& name : *names) {
    const std::string full = join_path(dir, name);
    auto st = base_.stat(full);
    if (!st) continue;
    if (st->is_directory) {
      node.live[name] = kDirEntry;
    } else if (st->is_regular) {
      auto content = base_.read_file(full);
      if (!content) continue;
      const FileId id = next_id_++;
      files_[id].durable.emplace(content->begin(), content->end());
      node.live[name] = id;
    }
  }
  node.durable = node.live;
  return &dirs_.emplace(dir, std::move(node)).first->second;
}

// Makes the current content of the file its durable copy. The patch path needs an earlier copy and
// fully known ranges; a file never synced, a write at an unknown offset or a failed read leads to
// reading the whole file instead.
void FaultFileSystem::record_sync(FileId id, File& base) {
  FileNode& file = files_[id];
  // Only the ranges written since the last sync are read back: a log synced after every
  // append would otherwise be read whole at each sync.
  bool patched = false;
  if (file.durable && !file.dirty_unknown) {
    if (auto size = base.size()) {
      std::string next = *file.durable;
      // The cut must come before the growth. Take a durable copy of 100 bytes, a cut to 40 and
      // then a write of [60, 80): the copy shrinks to 40, grows to 80 with zeros in [40, 60), and
      // the range is read back. Growing first would leave old bytes in that gap.
      if (file.cut) next.resize(std::min<std::uint64_t>(next.size(), *file.cut));
      next.resize(*size, '\0');  // growth that no write covers reads as zeros
      patched = true;
      for (const auto& [start, end] : file.dirty) {
        if (start >= *size) continue;
        const std::uint64_t stop = std::min(end, *size);
        auto span = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(next.data()) + start,
                                            stop - start);
        if (!base.pread_exact(span, start)) {
          patched = false;
          break;
        }
      }
      if (patched) file.durable = std::move(next);
    }
  }
  if (!patched) {
    auto content = base.read_to_end(0);
    if (!content) return;  // the real sync succeeded; keep the older durable copy and ranges
    file.durable.emplace(content->begin(), content->end());
  }
  file.dirty.clear();
  file.cut.reset();
  file.dirty_unknown = false;
}

// Keeps `dirty` as a map from start to end whose ranges neither overlap nor touch; crash_content
// sums their lengths and relies on that. With [0, 10) and [20, 30) present, a write of [10, 20)
// steps back to the first range, absorbs both and leaves the single range [0, 30).
void FaultFileSystem::record_write(FileId id, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  auto& dirty = files_[id].dirty;
  std::uint64_t start = offset;
  std::uint64_t end = offset + length;
  // Merge with every range that touches [start, end).
  auto it = dirty.upper_bound(start);
  if (it != dirty.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) it = prev;
  }
  while (it != dirty.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = dirty.erase(it);
  }
  dirty.emplace(start, end);
}

void FaultFileSystem::record_cut(FileId id, std::uint64_t length) {
  FileNode& file = files_[id];
  // Keeps the lowest length since the last sync, because bytes past it were lost even if the file
  // grew again: cuts to 40 and then 70 leave 40.
  file.cut = file.cut ? std::min(*file.cut, length) : length;
  // Written bytes past the cut are gone; their range must not be garbled back.
  for (auto it = file.dirty.lower_bound(length); it != file.dirty.end();) it = file.dirty.erase(it);
  if (!file.dirty.empty()) {
    auto last = std::prev(file.dirty.end());
    // Ranges that start at or past the cut are already erased, so only the last one can cross it:
    // [10, 50) cut at 30 becomes [10, 30).
    if (last->second > length) last->second = length;
    if (last->first == last->second) file.dirty.erase(last);
  }
}

namespace {

// The 4 KiB pages that the ranges touch, ascending.
std::vector<std::uint64_t> pages_of(const std::map<std::uint64_t, std::uint64_t>& ranges) {
  std::vector<std::uint64_t> pages;
  for (const auto& [start, end] : ranges) {
    for (std::uint64_t p = start / kPageSize; p * kPageSize < end; ++p) {
      // Neighbouring ranges can share a page: [0, 100) and [200, 5000) give pages 0 and 1. Since
      // pages come in ascending order, comparing with the last one is enough to avoid duplicates.
      if (pages.empty() || pages.back() != p) pages.push_back(p);
    }
  }
  return pages;
}

// Lays the live bytes of [from, to) over `out`, growing it; what the live file lacks is zeros.
void land(std::string& out, const std::string& live, std::uint64_t from, std::uint64_t to) {
  if (out.size() < to) out.resize(to, '\0');
  for (std::uint64_t at = from; at < to; ++at) out[at] = at < live.size() ? live[at] : '\0';
}

// The unsynced bytes of [from, to) that did not land: what the file held before, zeros past
// its old end.
void lose(std::string& out, const std::string& durable, std::uint64_t from, std::uint64_t to) {
  if (out.size() < to) out.resize(to, '\0');
  for (std::uint64_t at = from; at < to; ++at) out[at] = at < durable.size() ? durable[at] : '\0';
}

}  // namespace

const char* crash_mode_name(CrashMode mode) {
  switch (mode) {
    case CrashMode::kDropUnsynced: return "crash";
    case CrashMode::kGarbleLastPage: return "crash with a torn page";
    case CrashMode::kKeepUnsyncedPrefix: return "crash keeping a prefix of the unsynced bytes";
    case CrashMode::kZeroUnsyncedTail: return "crash with zero-filled unsynced pages";
    case CrashMode::kLoseMiddlePage: return "crash losing a middle page";
  }
  return "crash";
}

// Open handles are tried first, because they still reach a file whose name has been unlinked or
// replaced; this works for writable handles since open() gives their base read access. A closed
// file is found through a live name that carries its id. Reads go to the base, so no fault rule
// applies.
std::optional<std::string> FaultFileSystem::live_content(FileId id) const {
  for (FaultFile* handle : handles_) {
    if (handle->id_ != id || !handle->base_) continue;
    if (auto bytes = handle->base_->read_to_end(0)) return std::string(bytes->begin(), bytes->end());
  }
  for (const auto& [dir, node] : dirs_) {
    for (const auto& [name, live_id] : node.live) {
      if (live_id != id) continue;
      if (auto bytes = base_.read_file(join_path(dir, name))) {
        return std::string(bytes->begin(), bytes->end());
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> FaultFileSystem::crash_content(FileId id, const std::string& name,
                                                          CrashMode mode) const {
  auto found = files_.find(id);
  // A file that was never synced does not survive in any mode, even if its directory entry was
  // synced; callers treat the empty result as "no such file".
  if (found == files_.end() || !found->second.durable) return std::nullopt;
  const FileNode& file = found->second;
  const std::string& durable = *file.durable;
  std::string out = durable;
  // The result starts from the last synced content, so an unsynced truncation is undone by the
  // crash. Writes at an unknown offset have no range and are dropped here in every mode.
  if (mode == CrashMode::kDropUnsynced || file.dirty.empty()) return out;
  const std::uint64_t hash = name_hash(name);
  if (mode == CrashMode::kGarbleLastPage) {
    const std::uint64_t last_end = std::prev(file.dirty.end())->second;
    // Start of the page holding the last unsynced byte: an end of 10000 gives 8192. The minus one
    // matters on a boundary, where an end of 8192 must give page 4096, not the untouched page
    // after it.
    const std::uint64_t page = (last_end - 1) / kPageSize * kPageSize;
    // Walks backwards because several ranges can lie in that page. Only unsynced bytes are
    // garbled; synced bytes in the page keep their values, and unsynced data in earlier pages is
    // dropped.
    for (auto it = file.dirty.rbegin(); it != file.dirty.rend() && it->second > page; ++it) {
      const std::uint64_t lo = std::max(it->first, page);
      const std::uint64_t hi = it->second;
      if (out.size() < hi) out.resize(hi, '\0');
      for (std::uint64_t at = lo; at < hi; ++at) {
        out[at] = static_cast<char>(garbage_byte(hash, at));
      }
    }
    return out;
  }
  // The modes below keep some of the real unsynced bytes: without them, none.
  const std::optional<std::string> live = live_content(id);
  if (!live) return out;
  std::uint64_t unsynced = 0;
  for (const auto& [start, end] : file.dirty) unsynced += end - start;
  // Derived from the name and the number of unsynced bytes alone, so the same workload crashes in
  // the same way each time.
  const std::uint64_t pick = mix64(hash ^ mix64(unsynced));
  if (mode == CrashMode::kKeepUnsyncedPrefix) {
    // The budget can be anything from nothing to all unsynced bytes, and is spent in file order,
    // not in the order of the writes. With ranges [0, 10) and [50, 70) and a budget of 15, the
    // first lands whole and the second only up to 55.
    std::uint64_t budget = pick % (unsynced + 1);
    for (const auto& [start, end] : file.dirty) {
      const std::uint64_t take = std::min(budget, end - start);
      land(out, *live, start, start + take);
      budget -= take;
    }
    return out;
  }
  // There is at least one page, as `dirty` is not empty here, so the remainders below never divide
  // by zero. With three pages, kLoseMiddlePage picks index 0 or 1 and the last page lands; with a
  // single page that page is the one lost.
  const std::vector<std::uint64_t> pages = pages_of(file.dirty);
  // kZeroUnsyncedTail: pages from `first_lost` on are lost; kLoseMiddlePage: that page alone,
  // with a later one landed when there is one.
  const std::uint64_t first_lost =
      mode == CrashMode::kZeroUnsyncedTail || pages.size() < 2 ? pick % pages.size()
                                                               : pick % (pages.size() - 1);
  for (const auto& [start, end] : file.dirty) {
    // Cuts each range at page boundaries, since a page lands or is lost as a whole: [4000, 9000)
    // is handled as [4000, 4096), [4096, 8192) and [8192, 9000). The index is a position in
    // `pages`, not a page number: dirty pages 2 and 7 have indexes 0 and 1.
    for (std::uint64_t at = start; at < end;) {
      const std::uint64_t page = at / kPageSize;
      const std::uint64_t stop = std::min(end, (page + 1) * kPageSize);
      const std::size_t index =
          static_cast<std::size_t>(std::lower_bound(pages.begin(), pages.end(), page) - pages.begin());
      const bool lost = mode == CrashMode::kZeroUnsyncedTail ? index >= first_lost
                                                             : index == first_lost;
      if (lost) {
        lose(out, durable, at, stop);
      } else {
        land(out, *live, at, stop);
      }
      at = stop;
    }
  }
  return out;
}

IoResult<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path,
                                                      const OpenOptions& options) {
  std::lock_guard lock(mu_);
  const std::string abs = normalize_path(path);
  if (auto fault = check_fault(FsOp::kOpen, abs)) return std::unexpected(*fault);
  const auto [dir, name] = split_path(abs);
  // Tracked before the base opens the file, since opening may create or truncate it and the
  // snapshot must hold the earlier state. The model works on the normalized path, while the base
  // gets the caller's own.
  DirNode* node = track_dir(dir);
  // Writable handles also read, so that a sync can record the durable content.
  OpenOptions base_options = options;
  if (options.writable()) base_options.access = OpenOptions::Access::kReadWrite;
  VX_ASSIGN_OR_RETURN(std::unique_ptr<File> base, base_.open(path, base_options));
  FileId id = 0;
  bool listed = false;
  if (node != nullptr) {
    auto it = node->live.find(name);
    listed = it != node->live.end();
    if (listed && it->second != kDirEntry) id = it->second;
  }
  // Truncation by open counts as a cut to zero: the old durable content stays and returns after a
  // crash, until a sync replaces it.
  if (id != 0 && options.truncate) record_cut(id, 0);
  if (id == 0) {
    // A new file, or a directory opened for reading (its entry stays a directory).
    id = next_id_++;
    files_[id];  // never synced
    // Only the live entry is added. Until the directory is synced, a crash removes the new file
    // even if the file itself was synced.
    if (node != nullptr && !listed) node->live[name] = id;
  }
  auto file = std::make_unique<FaultFile>(this, path, std::shared_ptr<File>(std::move(base)), id,
                                          options);
  handles_.insert(file.get());
  return std::unique_ptr<File>(std::move(file));
}

IoResult<> FaultFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  const std::string abs_from = normalize_path(from);
  const std::string abs_to = normalize_path(to);
  // A rule's path filter may name either side.
  auto fault = check_fault(FsOp::kRename, abs_from + " -> " + abs_to);
  if (fault) return std::unexpected(IoError(fault->errno_value(), "rename", from));
  const auto [from_dir, from_name] = split_path(abs_from);
  const auto [to_dir, to_name] = split_path(abs_to);
  DirNode* src = track_dir(from_dir);
  DirNode* dst = track_dir(to_dir);
  // Asked before the rename, after which the old path no longer exists.
  auto st = base_.stat(abs_from);
  VX_RETURN_IF_ERROR(base_.rename(from, to));
  if (src == nullptr || dst == nullptr) return {};
  if (st && st->is_directory) {
    // Directory renames are taken as durable at once (see the header).
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->first == abs_to || is_under(it->first, abs_to)) {
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
    // Tracked subdirectories move with their parent: renaming "/a/old" to "/a/new" turns the key
    // "/a/old/x" into "/a/new/x". Keys are collected first so that the map does not change under
    // the loop, and nodes of a replaced target were erased above because inserting a node under an
    // existing key has no effect.
    std::vector<std::string> moved;
    for (const auto& [key, value] : dirs_) {
      if (key == abs_from || is_under(key, abs_from)) moved.push_back(key);
    }
    for (const auto& key : moved) {
      auto handle = dirs_.extract(key);
      handle.key() = abs_to + key.substr(abs_from.size());
      dirs_.insert(std::move(handle));
    }
    src->live.erase(from_name);
    src->durable.erase(from_name);
    dst->live[to_name] = kDirEntry;
    dst->durable[to_name] = kDirEntry;
    return {};
  }
  FileId id = 0;
  if (auto it = src->live.find(from_name); it != src->live.end()) {
    id = it->second;
    src->live.erase(it);
  }
  // The source was not tracked as a file, so it gets a fresh id without durable content and will
  // not survive a crash until it is synced.
  if (id == 0 || id == kDirEntry) {
    id = next_id_++;
    files_[id];
  }
  // The durable entries of both directories stay as they were, so a crash before a directory sync
  // brings back the old name and any file that was replaced. For a move between directories,
  // syncing only the target leaves the file under both names after a crash.
  dst->live[to_name] = id;
  return {};
}

IoResult<> FaultFileSystem::unlink(const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string abs = normalize_path(path);
  if (auto fault = check_fault(FsOp::kUnlink, abs)) return std::unexpected(*fault);
  const auto [dir, name] = split_path(abs);
  DirNode* node = track_dir(dir);
  VX_RETURN_IF_ERROR(base_.unlink(path));
  // The durable entry and the file's node stay, so a crash before the directory is synced restores
  // the file with its last synced content.
  if (node != nullptr) node->live.erase(name);
  return {};
}

IoResult<> FaultFileSystem::link(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  const std::string abs_from = normalize_path(from);
  const std::string abs_to = normalize_path(to);
  if (auto fault = check_fault(FsOp::kLink, abs_from + " -> " + abs_to)) {
    return std::unexpected(IoError(fault->errno_value(), "link", to));
  }
  const auto [from_dir, from_name] = split_path(abs_from);
  const auto [to_dir, to_name] = split_path(abs_to);
  DirNode* src = track_dir(from_dir);
  DirNode* dst = track_dir(to_dir);
  VX_RETURN_IF_ERROR(base_.link(from, to));
  if (src == nullptr || dst == nullptr) return {};
  // Both names share one file: its durable content is whatever the file last synced.
  FileId id = 0;
  if (auto it = src->live.find(from_name); it != src->live.end()) id = it->second;
  if (id == 0 || id == kDirEntry) {
    id = next_id_++;
    files_[id];
  }
  dst->live[to_name] = id;
  return {};
}

IoResult<> FaultFileSystem::mkdir(const std::string& path, std::uint32_t mode) {
  std::lock_guard lock(mu_);
  const std::string abs = normalize_path(path);
  if (auto fault = check_fault(FsOp::kMkdir, abs)) return std::unexpected(*fault);
  const auto [dir, name] = split_path(abs);
  DirNode* node = track_dir(dir);
  VX_RETURN_IF_ERROR(base_.mkdir(path, mode));
  if (node != nullptr) {
    node->live[name] = kDirEntry;
    // An empty node, with nothing durable in it, replaces any node left from an earlier directory
    // of that name. The parent's entry is live only, so the new directory needs a sync of its
    // parent to survive.
    dirs_[abs] = DirNode{};
  }
  return {};
}

IoResult<> FaultFileSystem::rmdir(const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string abs = normalize_path(path);
  if (auto fault = check_fault(FsOp::kRmdir, abs)) return std::unexpected(*fault);
  const auto [dir, name] = split_path(abs);
  DirNode* node = track_dir(dir);
  VX_RETURN_IF_ERROR(base_.rmdir(path));
  if (node != nullptr) node->live.erase(name);
  // The removed directory's own durable entries stay: an undone rmdir brings them back.
  if (auto it = dirs_.find(abs); it != dirs_.end()) it->second.live.clear();
  return {};
}

IoResult<std::vector<std::string>> FaultFileSystem::list_dir(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto fault = check_fault(FsOp::kListDir, normalize_path(path))) {
    return std::unexpected(*fault);
  }
  return base_.list_dir(path);
}

IoResult<FileStat> FaultFileSystem::stat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto fault = check_fault(FsOp::kStat, normalize_path(path))) return std::unexpected(*fault);
  return base_.stat(path);
}

IoResult<FileStat> FaultFileSystem::symlink_status(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto fault = check_fault(FsOp::kStat, normalize_path(path))) return std::unexpected(*fault);
  return base_.symlink_status(path);
}

IoResult<> FaultFileSystem::do_sync_dir(const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string abs = normalize_path(path);
  if (auto fault = check_fault(FsOp::kSyncDir, abs)) return std::unexpected(*fault);
  DirNode* node = track_dir(abs);
  VX_RETURN_IF_ERROR(base_.sync_dir(path));
  // Makes names durable, not contents: an entry whose file was never synced still vanishes in a
  // crash. Subdirectories keep their own state and need their own sync.
  if (node != nullptr) node->durable = node->live;
  return {};
}

IoResult<> FaultFileSystem::crash(CrashMode mode) {
  std::lock_guard lock(mu_);
  // The handles stay open while the files are restored: the modes that keep unsynced bytes
  // read them through them.
  // Parents sort before their children, so a directory whose creation is undone is gone by the
  // time its own entry comes up.
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    // Restoring a parent may have removed this directory, or put another kind of file in its
    // place; its node is then dropped.
    auto st = base_.stat(it->first);
    if (!st || !st->is_directory) {
      it = dirs_.erase(it);
      continue;
    }
    VX_RETURN_IF_ERROR(restore_dir(it->first, it->second, mode));
    ++it;
  }
  // Handles opened before the crash are dead from here on and return EIO; files have to be opened
  // again. If a restore fails, the function returns earlier and the handles still work.
  for (FaultFile* handle : handles_) handle->base_.reset();
  // What is on disk now is what survived, garbage included.
  for (auto& [id, file] : files_) {
    file.dirty.clear();
    file.cut.reset();
    file.dirty_unknown = false;
  }
  return {};
}

IoResult<> FaultFileSystem::write_crash_image(const std::string& root, const std::string& dest,
                                              CrashMode mode) {
  std::lock_guard lock(mu_);
  // The image is built through the base, so it is neither tracked nor subject to rules, and the
  // live tree, the model and open handles stay as they are. One running workload can thus be
  // imaged many times.
  VX_RETURN_IF_ERROR(base_.mkdir(dest));
  return write_image_dir(normalize_path(root), dest, mode);
}

IoResult<> FaultFileSystem::write_image_dir(const std::string& dir, const std::string& dest,
                                            CrashMode mode) {
  auto tracked = dirs_.find(dir);
  if (tracked == dirs_.end()) {
    // Never touched through the wrapper: as durable as it is.
    auto names = base_.list_dir(dir);
    // A directory that cannot be listed becomes an empty one in the image, not an error.
    if (!names) return {};
    for (const auto& name : *names) {
      const std::string full = join_path(dir, name);
      VX_ASSIGN_OR_RETURN(const FileStat st, base_.stat(full));
      if (st.is_directory) {
        VX_RETURN_IF_ERROR(base_.mkdir(join_path(dest, name)));
        VX_RETURN_IF_ERROR(write_image_dir(full, join_path(dest, name), mode));
      } else if (st.is_regular) {
        VX_ASSIGN_OR_RETURN(const auto bytes, base_.read_file(full));
        VX_RETURN_IF_ERROR(write_whole(
            base_, join_path(dest, name),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      }
    }
    return {};
  }
  // Copied, since the recursion may track further directories.
  const std::map<std::string, FileId> entries = tracked->second.durable;
  for (const auto& [name, id] : entries) {
    const std::string target = join_path(dest, name);
    if (id == kDirEntry) {
      VX_RETURN_IF_ERROR(base_.mkdir(target));
      VX_RETURN_IF_ERROR(write_image_dir(join_path(dir, name), target, mode));
      continue;
    }
    // A file without durable content is left out of the image, just as crash() would remove it.
    if (auto content = crash_content(id, name, mode)) {
      VX_RETURN_IF_ERROR(write_whole(base_, target, *content));
    }
  }
  return {};
}

IoResult<> FaultFileSystem::restore_dir(const std::string& dir, DirNode& node, CrashMode mode) {
  VX_ASSIGN_OR_RETURN(const auto names, base_.list_dir(dir));
  for (const auto& name : names) {
    const std::string full = join_path(dir, name);
    auto durable = node.durable.find(name);
    bool keep = durable != node.durable.end();
    if (keep) {
      VX_ASSIGN_OR_RETURN(const FileStat st, base_.stat(full));
      // An entry whose kind changed since the last directory sync, such as a file replaced by a
      // directory of the same name, is removed too; otherwise the restored file could not be
      // renamed over it.
      keep = st.is_directory == (durable->second == kDirEntry);
    }
    if (!keep) VX_RETURN_IF_ERROR(base_.remove_all(full));
  }
  for (auto it = node.durable.begin(); it != node.durable.end();) {
    const std::string full = join_path(dir, it->first);
    if (it->second == kDirEntry) {
      VX_ASSIGN_OR_RETURN(const bool present, base_.exists(full));
      // A directory brought back here is empty. If it is tracked, its own entry comes later in
      // crash()'s loop and fills it.
      if (!present) VX_RETURN_IF_ERROR(base_.mkdir(full));
      ++it;
      continue;
    }
    std::optional<std::string> content = crash_content(it->second, it->first, mode);
    if (!content) {
      VX_RETURN_IF_ERROR(base_.remove_all(full));
      // Also dropped from the durable set, which becomes the live set below, so the model does not
      // list a file that is no longer on disk.
      it = node.durable.erase(it);
      continue;
    }
    // A fresh inode renamed into place: maps of the old file keep valid pages.
    const std::string temp = full + ".crash-restore";
    VX_RETURN_IF_ERROR(write_whole(base_, temp, *content));
    // The crashed content, garbage included, becomes the new durable copy, so a second crash
    // without further writes gives the same bytes.
    files_[it->second].durable = std::move(content);
    VX_RETURN_IF_ERROR(base_.rename(temp, full));
    ++it;
  }
  // Entries created or removed since the last directory sync are forgotten, and the model matches
  // the restored directory.
  node.live = node.durable;
  return {};
}

}  // namespace vorbix::util
