// Test support for crash sweeps over the file seam: which calls mutate the disk, which points
// a sweep checks (every one under VORBIX_CRASH_FULL=1, otherwise a sample that always holds
// the folder syncs and the rename of "meta.json"), and the segment files a reopened folder
// holds that its "meta.json" does not name. Used from the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "quarnel/src/index/index.h"
#include "src/util/fault_fs.h"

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

inline std::vector<std::size_t> checked_points(const std::vector<Mutation>& seen) {
  std::vector<std::size_t> points;
  for (const Mutation& m : seen) {
    if (full_sweep() || always_checked(m) || m.k % kStride == 0) points.push_back(m.k);
  }
  return points;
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
