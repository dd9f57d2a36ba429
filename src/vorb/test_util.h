// Test helpers for the storage file family: a forwarding file system that calls a hook before
// every call (to pause, count, fail or cut a write short), scratch families and small record
// tables. Test-only; not thread-safe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/util/fault_fs.h"
#include "src/util/fs.h"
#include "src/vorb/record_source.h"

namespace vorbix::vorb::testing {

// What a hook may ask of the call it sees.
struct HookAction {
  int fail_errno = 0;       // fail the call with this errno (nothing done)
  bool short_write = false; // a write: write half of the bytes, then fail with ENOSPC
};

using Hook = std::function<HookAction(util::FsOp op, const std::string& path)>;

class HookFile final : public util::File {
 public:
  HookFile(std::unique_ptr<util::File> base, const Hook* hook)
      : File(base->path()), base_(std::move(base)), hook_(hook) {}
  int native_handle() const override { return base_->native_handle(); }

 protected:
  using Op = util::FsOp;
  template <typename T>
  std::optional<util::IoResult<T>> check(Op op) {
    if (*hook_) {
      const HookAction a = (*hook_)(op, path());
      if (a.fail_errno != 0) {
        return util::IoResult<T>(std::unexpect,
                                 util::IoError(a.fail_errno, util::fs_op_name(op), path()));
      }
      if (a.short_write) short_ = true;
    }
    return std::nullopt;
  }
  util::IoResult<std::size_t> do_read(std::span<std::uint8_t> b) override {
    if (auto r = check<std::size_t>(Op::kRead)) return std::move(*r);
    return base_->read(b);
  }
  util::IoResult<std::size_t> do_pread(std::span<std::uint8_t> b, std::uint64_t o) override {
    if (auto r = check<std::size_t>(Op::kRead)) return std::move(*r);
    return base_->pread(b, o);
  }
  util::IoResult<std::size_t> do_write(std::span<const std::uint8_t> b) override {
    if (auto r = check<std::size_t>(Op::kWrite)) return std::move(*r);
    if (take_short()) {
      (void)base_->write(b.first(b.size() / 2));
      return std::unexpected(util::IoError(ENOSPC, "write", path()));
    }
    return base_->write(b);
  }
  util::IoResult<std::size_t> do_pwrite(std::span<const std::uint8_t> b, std::uint64_t o) override {
    if (auto r = check<std::size_t>(Op::kWrite)) return std::move(*r);
    if (take_short()) {
      (void)base_->pwrite(b.first(b.size() / 2), o);
      return std::unexpected(util::IoError(ENOSPC, "pwrite", path()));
    }
    return base_->pwrite(b, o);
  }
  util::IoResult<> do_sync() override {
    if (auto r = check<void>(Op::kSync)) return std::move(*r);
    return base_->sync();
  }
  util::IoResult<> do_data_sync() override {
    if (auto r = check<void>(Op::kDataSync)) return std::move(*r);
    return base_->data_sync();
  }
  util::IoResult<> do_truncate(std::uint64_t n) override {
    if (auto r = check<void>(Op::kTruncate)) return std::move(*r);
    return base_->truncate(n);
  }
  util::IoResult<> do_allocate(std::uint64_t o, std::uint64_t n) override {
    if (auto r = check<void>(Op::kAllocate)) return std::move(*r);
    return base_->allocate(o, n);
  }
  util::IoResult<std::uint64_t> do_size() override {
    if (auto r = check<std::uint64_t>(Op::kSize)) return std::move(*r);
    return base_->size();
  }
  util::IoResult<util::FileStat> do_stat() override {
    if (auto r = check<util::FileStat>(Op::kSize)) return std::move(*r);
    return base_->stat();
  }
  util::IoResult<> do_lock(util::LockWait w) override {
    if (auto r = check<void>(Op::kLock)) return std::move(*r);
    return base_->lock(w);
  }
  util::IoResult<> do_unlock() override { return base_->unlock(); }
  util::IoResult<util::Mmap> do_map(std::uint64_t o, std::uint64_t n,
                                    util::MapAdvice a) override {
    if (auto r = check<util::Mmap>(Op::kMap)) return std::move(*r);
    return base_->map_range(o, n, a);
  }

 private:
  bool take_short() { return std::exchange(short_, false); }

  std::unique_ptr<util::File> base_;
  const Hook* hook_;
  bool short_ = false;
};

// Forwards to `base`, calling `hook` first on every call (file calls included).
class HookFileSystem final : public util::FileSystem {
 public:
  explicit HookFileSystem(util::FileSystem& base) : base_(base) {}
  Hook hook;

  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   const util::OpenOptions& options) override {
    if (auto e = fail(util::FsOp::kOpen, path)) return std::unexpected(*e);
    VX_ASSIGN_OR_RETURN(auto file, base_.open(path, options));
    return std::unique_ptr<util::File>(new HookFile(std::move(file), &hook));
  }
  util::IoResult<> rename(const std::string& from, const std::string& to) override {
    if (auto e = fail(util::FsOp::kRename, from + " -> " + to)) return std::unexpected(*e);
    return base_.rename(from, to);
  }
  util::IoResult<> unlink(const std::string& path) override {
    if (auto e = fail(util::FsOp::kUnlink, path)) return std::unexpected(*e);
    return base_.unlink(path);
  }
  util::IoResult<> link(const std::string& from, const std::string& to) override {
    if (auto e = fail(util::FsOp::kLink, from + " -> " + to)) return std::unexpected(*e);
    return base_.link(from, to);
  }
  util::IoResult<> mkdir(const std::string& path, std::uint32_t mode) override {
    if (auto e = fail(util::FsOp::kMkdir, path)) return std::unexpected(*e);
    return base_.mkdir(path, mode);
  }
  util::IoResult<> rmdir(const std::string& path) override {
    if (auto e = fail(util::FsOp::kRmdir, path)) return std::unexpected(*e);
    return base_.rmdir(path);
  }
  util::IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    if (auto e = fail(util::FsOp::kListDir, path)) return std::unexpected(*e);
    return base_.list_dir(path);
  }
  util::IoResult<util::FileStat> stat(const std::string& path) override {
    if (auto e = fail(util::FsOp::kStat, path)) return std::unexpected(*e);
    return base_.stat(path);
  }
  util::IoResult<util::FileStat> symlink_status(const std::string& path) override {
    if (auto e = fail(util::FsOp::kStat, path)) return std::unexpected(*e);
    return base_.symlink_status(path);
  }

 protected:
  util::IoResult<> do_sync_dir(const std::string& path) override {
    if (auto e = fail(util::FsOp::kSyncDir, path)) return std::unexpected(*e);
    return base_.sync_dir(path);
  }

 private:
  std::optional<util::IoError> fail(util::FsOp op, const std::string& path) {
    if (!hook) return std::nullopt;
    const HookAction a = hook(op, path);
    if (a.fail_errno != 0) return util::IoError(a.fail_errno, util::fs_op_name(op), path);
    return std::nullopt;
  }

  util::FileSystem& base_;
};

// Runs `body` in a forked child and returns its exit status (or -1 when it did not exit).
// The child must not use the worker pool or GoogleTest.
inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A table of `n` records "r0".."r{n-1}" of dimension `dims`, with small metadata objects.
inline RecordTable sample_records(std::uint32_t n, std::uint32_t dims) {
  RecordTable t(dims);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<float> v(dims);
    for (std::uint32_t d = 0; d < dims; ++d) v[d] = static_cast<float>(i) + 0.25f * d;
    t.set("r" + std::to_string(i), std::move(v), util::Json{{"i", i}});
  }
  return t;
}

}  // namespace vorbix::vorb::testing
