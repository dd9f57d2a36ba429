// Background merges: one thread per merge rebuilding all frozen segments of a
// snapshot into one graph (and, with a directory, its segment file and
// "pending_merge.meta"), and the process-wide registry that owns every merge
// thread, so that a merge whose manager went away finishes on its own, can be
// waited for by the owner of its directory, and is stopped and joined at
// process exit. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/util/fs.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/segment_manager.h"

namespace vorbix::hnsw {

inline constexpr const char* kPendingMergeMeta = "pending_merge.meta";

// What a merge thread owns, taken when it starts.
struct MergeSnapshot {
  std::vector<SharedFrozenSegment> segments;
  std::vector<uint64_t> source_ids;
  uint64_t total_vectors = 0;
  uint64_t segment_id = 0;
  SegmentConfig config;
  std::optional<std::string> segments_dir;
  std::shared_ptr<util::FileSystem> fs;
  // SQ8 sources' nodes with their records' exact vectors, taken at the start (the record
  // table is not the merge's to read); absent: the merge collects the segments' own.
  std::optional<CollectedNodes> nodes;
};

struct MergeOutcome {
  std::expected<SharedFrozenSegment, HNSWError> result;
  std::chrono::nanoseconds build_time{0};
};

// A running merge as its manager sees it. Dropping the handle before the merge
// was joined leaves the thread to finish in the registry.
class MergeHandle {
 public:
  // Starts the thread. Internal when the system refuses a thread.
  [[nodiscard]] static std::expected<std::unique_ptr<MergeHandle>, HNSWError> start(
      MergeSnapshot snapshot);
  ~MergeHandle();
  MergeHandle(const MergeHandle&) = delete;
  MergeHandle& operator=(const MergeHandle&) = delete;

  bool finished() const;
  // Waits for the thread; nullopt when it ended abnormally (an exception).
  std::optional<MergeOutcome> join();
  uint64_t segment_id() const { return segment_id_; }
  // The normalised directory the merge writes into, or empty.
  const std::string& dir() const { return dir_; }

  struct State;

 private:
  MergeHandle(std::shared_ptr<State> state, uint64_t segment_id, std::string dir)
      : state_(std::move(state)), segment_id_(segment_id), dir_(std::move(dir)) {}

  std::shared_ptr<State> state_;
  uint64_t segment_id_;
  std::string dir_;
  bool joined_ = false;
};

// The pretty JSON of "pending_merge.meta".
std::string pending_merge_meta_json(uint64_t merged_segment_id,
                                    const std::vector<uint64_t>& source_ids,
                                    uint64_t total_vectors);

// The ids of segments that merges of this process, running or orphaned, may
// still write into the (normalised) directory.
std::vector<uint64_t> merge_ids_writing_into(const std::string& normalized_dir);

// Blocks until no merge of this process, running or orphaned, can write into
// the (normalised) directory any more: each is joined, having written its
// segment file and "pending_merge.meta" as usual. A merge whose manager is
// still alive stays pending there, to be applied by its manager. The caller
// must not hold a merge back (a test hook waiting for it).
void wait_for_merges_writing_into(const std::string& normalized_dir);

// ---- test hooks ----

struct MergeTestHooks {
  // Runs on the merge thread before the build; may block to hold the merge.
  std::function<void(uint64_t segment_id)> before_build;
  // A value fails the build with that error.
  std::function<std::optional<HNSWError>()> fail_build;
  // Makes the next thread starts fail as the system would.
  bool refuse_thread_start = false;
};
void set_merge_test_hooks(MergeTestHooks hooks);
void clear_merge_test_hooks();
// Joins every merge thread whose handle is gone.
void wait_for_orphaned_merges();
size_t orphaned_merge_count();

}  // namespace vorbix::hnsw
