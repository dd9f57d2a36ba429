// HookFileSystem: a FileSystem for tests that forwards to another one and calls a hook before
// every call, file calls included, so that a test can pause, count, fail or cut short any call
// (and take crash images of a FaultFileSystem beneath it). The hook is called from whichever
// thread makes the call, several at once, so it must be thread-safe; set it while no call is in
// flight. A HookFile belongs to the thread that uses it.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/util/error.h"
#include "src/util/fault_fs.h"
#include "src/util/fs.h"

namespace vorbix::util {

// What a hook may ask of the call it sees.
struct HookAction {
  int fail_errno = 0;        // fail the call with this errno (nothing done)
  bool short_write = false;  // a write: write half of the bytes, then fail with ENOSPC
};

using Hook = std::function<HookAction(FsOp op, const std::string& path)>;

class HookFile final : public File {
 public:
  HookFile(std::unique_ptr<File> base, const Hook* hook)
      : File(base->path()), base_(std::move(base)), hook_(hook) {}
  int native_handle() const override { return base_->native_handle(); }

 protected:
  using Op = FsOp;
  template <typename T>
  std::optional<IoResult<T>> check(Op op) {
    if (*hook_) {
      const HookAction a = (*hook_)(op, path());
      if (a.fail_errno != 0) {
        return IoResult<T>(std::unexpect, IoError(a.fail_errno, fs_op_name(op), path()));
      }
      if (a.short_write) short_ = true;
    }
    return std::nullopt;
  }
  IoResult<std::size_t> do_read(std::span<std::uint8_t> b) override {
    if (auto r = check<std::size_t>(Op::kRead)) return std::move(*r);
    return base_->read(b);
  }
  IoResult<std::size_t> do_pread(std::span<std::uint8_t> b, std::uint64_t o) override {
    if (auto r = check<std::size_t>(Op::kRead)) return std::move(*r);
    return base_->pread(b, o);
  }
  IoResult<std::size_t> do_write(std::span<const std::uint8_t> b) override {
    if (auto r = check<std::size_t>(Op::kWrite)) return std::move(*r);
    if (take_short()) {
      (void)base_->write(b.first(b.size() / 2));
      return std::unexpected(IoError(ENOSPC, "write", path()));
    }
    return base_->write(b);
  }
  IoResult<std::size_t> do_pwrite(std::span<const std::uint8_t> b, std::uint64_t o) override {
    if (auto r = check<std::size_t>(Op::kWrite)) return std::move(*r);
    if (take_short()) {
      (void)base_->pwrite(b.first(b.size() / 2), o);
      return std::unexpected(IoError(ENOSPC, "pwrite", path()));
    }
    return base_->pwrite(b, o);
  }
  IoResult<> do_sync() override {
    if (auto r = check<void>(Op::kSync)) return std::move(*r);
    return base_->sync();
  }
  IoResult<> do_data_sync() override {
    if (auto r = check<void>(Op::kDataSync)) return std::move(*r);
    return base_->data_sync();
  }
  IoResult<> do_truncate(std::uint64_t n) override {
    if (auto r = check<void>(Op::kTruncate)) return std::move(*r);
    return base_->truncate(n);
  }
  IoResult<> do_allocate(std::uint64_t o, std::uint64_t n) override {
    if (auto r = check<void>(Op::kAllocate)) return std::move(*r);
    return base_->allocate(o, n);
  }
  IoResult<std::uint64_t> do_size() override {
    if (auto r = check<std::uint64_t>(Op::kSize)) return std::move(*r);
    return base_->size();
  }
  IoResult<FileStat> do_stat() override {
    if (auto r = check<FileStat>(Op::kSize)) return std::move(*r);
    return base_->stat();
  }
  IoResult<> do_lock(LockWait w) override {
    if (auto r = check<void>(Op::kLock)) return std::move(*r);
    return base_->lock(w);
  }
  IoResult<> do_unlock() override { return base_->unlock(); }
  IoResult<Mmap> do_map(std::uint64_t o, std::uint64_t n, MapAdvice a) override {
    if (auto r = check<Mmap>(Op::kMap)) return std::move(*r);
    return base_->map_range(o, n, a);
  }

 private:
  bool take_short() { return std::exchange(short_, false); }

  std::unique_ptr<File> base_;
  const Hook* hook_;
  bool short_ = false;
};

// Forwards to `base`, calling `hook` first on every call (file calls included).
class HookFileSystem final : public FileSystem {
 public:
  explicit HookFileSystem(FileSystem& base) : base_(base) {}
  Hook hook;

  IoResult<std::unique_ptr<File>> open(const std::string& path,
                                       const OpenOptions& options) override {
    if (auto e = fail(FsOp::kOpen, path)) return std::unexpected(*e);
    VX_ASSIGN_OR_RETURN(auto file, base_.open(path, options));
    return std::unique_ptr<File>(new HookFile(std::move(file), &hook));
  }
  IoResult<> rename(const std::string& from, const std::string& to) override {
    if (auto e = fail(FsOp::kRename, from + " -> " + to)) return std::unexpected(*e);
    return base_.rename(from, to);
  }
  IoResult<> unlink(const std::string& path) override {
    if (auto e = fail(FsOp::kUnlink, path)) return std::unexpected(*e);
    return base_.unlink(path);
  }
  IoResult<> link(const std::string& from, const std::string& to) override {
    if (auto e = fail(FsOp::kLink, from + " -> " + to)) return std::unexpected(*e);
    return base_.link(from, to);
  }
  IoResult<> mkdir(const std::string& path, std::uint32_t mode) override {
    if (auto e = fail(FsOp::kMkdir, path)) return std::unexpected(*e);
    return base_.mkdir(path, mode);
  }
  IoResult<> rmdir(const std::string& path) override {
    if (auto e = fail(FsOp::kRmdir, path)) return std::unexpected(*e);
    return base_.rmdir(path);
  }
  IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    if (auto e = fail(FsOp::kListDir, path)) return std::unexpected(*e);
    return base_.list_dir(path);
  }
  IoResult<FileStat> stat(const std::string& path) override {
    if (auto e = fail(FsOp::kStat, path)) return std::unexpected(*e);
    return base_.stat(path);
  }
  IoResult<FileStat> symlink_status(const std::string& path) override {
    if (auto e = fail(FsOp::kStat, path)) return std::unexpected(*e);
    return base_.symlink_status(path);
  }

 protected:
  IoResult<> do_sync_dir(const std::string& path) override {
    if (auto e = fail(FsOp::kSyncDir, path)) return std::unexpected(*e);
    return base_.sync_dir(path);
  }

 private:
  std::optional<IoError> fail(FsOp op, const std::string& path) {
    if (!hook) return std::nullopt;
    const HookAction a = hook(op, path);
    if (a.fail_errno != 0) return IoError(a.fail_errno, fs_op_name(op), path);
    return std::nullopt;
  }

  FileSystem& base_;
};

}  // namespace vorbix::util
