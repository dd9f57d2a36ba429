// SegmentUpdater: owner of an index writer's segment list. Every change to the registers (a
// segment a worker finished, a commit) runs as a task on the one "segment_updater" thread, in
// queue order; callers wait on the task's FutureResult. The updater also holds the metadata it
// last saved as "meta.json", saves it, collects files no live segment meta names, and runs the
// merges the log merge policy proposes on its four merge threads. A shared handle: the writer, its
// workers and every queued task hold copies, and the threads stop with the last copy (which may go
// away on one of them). Thread-safe.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/watch.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/index/index_meta.h"
#include "quarnel/src/indexer/delete_queue.h"
#include "quarnel/src/indexer/merge_operation.h"
#include "quarnel/src/indexer/merge_policy.h"
#include "quarnel/src/indexer/segment_entry.h"
#include "quarnel/src/indexer/segment_register.h"
#include "quarnel/src/indexer/stamper.h"

namespace quarnel {

inline constexpr const char* kSegmentUpdaterKilledText = "Segment updater killed";
inline constexpr const char* kSegmentUpdaterFutureText =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr const char* kMergeFailedText = "Merge operation failed.";

// Test seams of the merges; each runs on the thread named.
struct MergeTestHooks {
  // The updater thread, as a merge is about to start.
  std::function<void(const MergeOperation&)> on_start_merge;
  // The merge thread, before the merge body.
  std::function<void(const MergeOperation&)> in_merge_job;
};

class SegmentUpdater {
 public:
  // Loads "meta.json" (its error is returned unchanged), commits its segments to the register
  // (each with a copy of `cursor`) and starts the updater and merge threads.
  [[nodiscard]] static Result<SegmentUpdater> create(Index index, Stamper stamper,
                                                     const DeleteCursor& cursor);

  // Registers a finished segment as uncommitted.
  FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // Brings every segment's deletes up to `opstamp`, commits them all and saves "meta.json",
  // then collects unreferenced files. A killed updater refuses it, also when it was queued
  // before the kill, and changes nothing.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;
  // Any task, for tests that need to hold the updater thread.
  FutureResult<void> schedule_task_for_test(std::function<Result<void>()> task) const;

  // Starts the merge on a merge thread; its result tells the merged segment's meta (none when
  // the sources held no live document). Already failed when the sources are not all in one
  // register; "Merge operation failed." when the job ends without a result. Nobody in the
  // engine reads it: a failed merge is dropped and its sources stay.
  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation operation) const;
  // The policy in use (LogMergePolicy with its defaults).
  std::shared_ptr<const MergePolicy> get_merge_policy() const;
  const MergeOperationInventory& merge_operations() const;
  void set_merge_test_hooks(MergeTestHooks hooks) const;

  // The metadata last saved (or loaded at creation).
  std::shared_ptr<const IndexMeta> load_meta() const;
  // From now on tasks are refused, "meta.json" is no longer written and no file is collected.
  void kill() const;
  bool is_alive() const;
  // After `kill`: blocks until the tasks and merges already queued or running have ended (a
  // merge not yet begun ends at once). Nothing of the writer then runs on behind its back, so
  // the process can end, or another writer take the folder, safely.
  void wait_until_idle() const;

  // Deletes the managed files that no live segment meta of the index names ("meta.json" is
  // always living). Skipped, with an empty result, once killed.
  [[nodiscard]] Result<GarbageCollectionResult> garbage_collect_files() const;

  const Index& index() const;
  const SegmentManager& segment_manager() const;

  struct Inner;

 private:
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  template <typename T>
  FutureResult<T> schedule_task(std::function<Result<T>()> task) const;
  Result<Opstamp> commit_task(Opstamp opstamp, std::optional<std::string> payload) const;
  // Saves the committed register as "meta.json" and, once the file is replaced, makes it the
  // active meta; an error tells whether the previous file is still in force.
  std::expected<void, SaveMetasFailure> save_metas(Opstamp opstamp,
                                                   std::optional<std::string> payload) const;
  void consider_merge_options() const;
  static void start_merge_job(SegmentUpdater self, std::vector<SegmentEntry> entries,
                              MergeOperation operation,
                              std::promise<Result<std::optional<SegmentMeta>>> promise);
  // Swaps the merged segment in on the updater thread and waits for it.
  Result<std::optional<SegmentMeta>> end_merge(MergeOperation operation,
                                               std::optional<SegmentEntry> merged) const;
  Result<void> end_merge_task(const MergeOperation& operation,
                              std::optional<SegmentEntry> merged) const;
  MergeTestHooks merge_test_hooks() const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace quarnel
