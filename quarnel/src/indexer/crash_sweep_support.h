// Test support for crash sweeps over the file seam: which calls mutate the disk, a seam that
// numbers them and acts at one, which points a sweep checks (every one under
// VORBIX_CRASH_FULL=1, otherwise a sample that always holds the folder syncs and the rename of
// "meta.json"), the crash images and failures it injects there, and the segment files a
// reopened folder holds that its "meta.json" does not name. Used from the test's own thread,
// but for the recorder's hook, which any thread of the code under test may call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/index/index.h"
#include "src/util/fault_fs.h"
#include "src/util/hook_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel::crash_sweep {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kStride = 12;
#else
inline constexpr std::size_t kStride = 4;
#endif

inline bool full_sweep() {
  const char* v = std::getenv("VORBIX_CRASH_FULL");
  return v != nullptr && std::string(v) == "1";
}

inline bool is_mutation(vorbix::util::FsOp op) {
  using vorbix::util::FsOp;
  switch (op) {
    case FsOp::kOpen:
    case FsOp::kWrite:
    case FsOp::kSync:
    case FsOp::kDataSync:
    case FsOp::kTruncate:
    case FsOp::kAllocate:
    case FsOp::kRename:
    case FsOp::kUnlink:
    case FsOp::kMkdir:
    case FsOp::kRmdir:
    case FsOp::kSyncDir:
    case FsOp::kLink:
      return true;
    default:
      return false;
  }
}

// One mutation as a sweep's hook saw it; `new_state_durable` once the folder sync that follows
// the rename of "meta.json" has completed before it.
struct Mutation {
  std::size_t k = 0;
  vorbix::util::FsOp op = vorbix::util::FsOp::kOpen;
  std::string path;
  bool new_state_durable = false;
};

inline bool always_checked(const Mutation& m) {
  using vorbix::util::FsOp;
  return m.op == FsOp::kSyncDir || (m.op == FsOp::kRename && m.path.ends_with("meta.json"));
}

// A fault seam under a hook seam. While live, the hook numbers each mutation in the order the
// calls reach it (one at a time, under a lock), notes whether the folder sync after the rename
// of "meta.json" came before it, and lets the call take the action `at_mutation` returns.
// Neither copyable nor movable: the hook points at it.
class MutationRecorder {
 public:
  using AtMutation = std::function<vorbix::util::HookAction(const Mutation&)>;

  explicit MutationRecorder(AtMutation at_mutation) : at_mutation_(std::move(at_mutation)) {
    hooked_->hook = [this](vorbix::util::FsOp op, const std::string& path) {
      return on_call(op, path);
    };
  }
  MutationRecorder(const MutationRecorder&) = delete;
  MutationRecorder& operator=(const MutationRecorder&) = delete;

  // The seam to open the folder under test on.
  std::shared_ptr<vorbix::util::FileSystem> fs() const { return hooked_; }
  vorbix::util::FaultFileSystem& fault() { return *fault_; }
  void set_live(bool live) { live_.store(live); }
  // Read once no call is in flight.
  const std::vector<Mutation>& seen() const { return seen_; }

 private:
  vorbix::util::HookAction on_call(vorbix::util::FsOp op, const std::string& path) {
    using vorbix::util::FsOp;
    if (!live_.load() || !is_mutation(op)) return {};
    std::lock_guard lock(mu_);
    const std::size_t k = count_++;
    if (renamed_ && op == FsOp::kSyncDir && !post_rename_sync_) post_rename_sync_ = k;
    if (op == FsOp::kRename && path.ends_with("meta.json")) renamed_ = true;
    Mutation m{k, op, path, post_rename_sync_ && *post_rename_sync_ < k};
    seen_.push_back(m);
    return at_mutation_(m);
  }

  AtMutation at_mutation_;
  std::shared_ptr<vorbix::util::FaultFileSystem> fault_ =
      std::make_shared<vorbix::util::FaultFileSystem>();
  std::shared_ptr<vorbix::util::HookFileSystem> hooked_ =
      std::make_shared<vorbix::util::HookFileSystem>(*fault_);
  std::atomic<bool> live_{false};
  std::mutex mu_;
  std::size_t count_ = 0;                        // guarded by mu_
  bool renamed_ = false;                         // guarded by mu_
  std::optional<std::size_t> post_rename_sync_;  // guarded by mu_
  std::vector<Mutation> seen_;                   // guarded by mu_
};

inline std::vector<std::size_t> checked_points(const std::vector<Mutation>& seen) {
  std::vector<std::size_t> points;
  for (const Mutation& m : seen) {
    if (full_sweep() || always_checked(m) || m.k % kStride == 0) points.push_back(m.k);
  }
  return points;
}

// The crash images a sweep takes of a folder at one point, each a file of the same name in
// the images folder.
inline constexpr const char* kImages[] = {"drop", "garble"};

inline void write_crash_images(vorbix::util::FaultFileSystem& fault, const std::string& folder,
                               const vorbix::util::TempDir& images) {
  using vorbix::util::CrashMode;
  EXPECT_TRUE(fault.write_crash_image(folder, images.file("drop"), CrashMode::kDropUnsynced));
  EXPECT_TRUE(fault.write_crash_image(folder, images.file("garble"), CrashMode::kGarbleLastPage));
}

// Whether the failure injected at point `k` is ENOSPC after half the bytes of a write, which
// takes turns with EIO across the sampled points.
inline bool short_write_at(const std::vector<Mutation>& seen, std::size_t k) {
  return seen[k].op == vorbix::util::FsOp::kWrite && (k / kStride) % 2 == 1;
}

// The action for mutation `m` of a sweep that fails point `k`.
inline vorbix::util::HookAction fail_at(const Mutation& m, std::size_t k, bool short_write) {
  if (m.k != k) return {};
  return short_write ? vorbix::util::HookAction{.fail_errno = 0, .short_write = true}
                     : vorbix::util::HookAction{.fail_errno = EIO, .short_write = false};
}

// Segment files in the folder that no segment of its "meta.json" names.
inline std::vector<std::string> orphans(const std::string& folder, const Index& index) {
  std::set<std::string> named;
  auto meta = index.load_metas();
  EXPECT_TRUE(meta);
  if (!meta) return {};
  for (const SegmentMeta& m : meta->segments) {
    for (const std::string& file : m.list_files()) named.insert(file);
  }
  std::vector<std::string> out;
  auto listed = vorbix::util::default_file_system().list_dir(folder);
  EXPECT_TRUE(listed);
  for (const std::string& name : listed.value_or(std::vector<std::string>{})) {
    const bool segment_file = name.size() > 33 && name[32] == '.';
    if (segment_file && !named.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace quarnel::crash_sweep
