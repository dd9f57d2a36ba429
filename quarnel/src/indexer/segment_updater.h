// SegmentUpdater: owner of an index writer's segment list. Every change to the registers (a
// segment a worker finished, a commit) runs as a task on the one "segment_updater" thread, in
// queue order; callers wait on the task's FutureResult. The updater also holds the metadata it
// last saved as "meta.json", saves it, collects files no live segment meta names, and owns the
// four merge threads, idle until merges exist. A shared handle: the writer, its workers and
// every queued task hold copies, and the threads stop with the last copy (which may go away on
// one of them). Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/watch.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/index/index_meta.h"
#include "quarnel/src/indexer/delete_queue.h"
#include "quarnel/src/indexer/segment_entry.h"
#include "quarnel/src/indexer/segment_register.h"
#include "quarnel/src/indexer/stamper.h"

namespace quarnel {

inline constexpr const char* kSegmentUpdaterKilledText = "Segment updater killed";
inline constexpr const char* kSegmentUpdaterFutureText =
    "A segment_updater future did not succeed. This should never happen.";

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

  // The metadata last saved (or loaded at creation).
  std::shared_ptr<const IndexMeta> load_meta() const;
  // From now on tasks are refused, "meta.json" is no longer written and no file is collected.
  void kill() const;
  bool is_alive() const;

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
  void consider_merge_options() const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace quarnel
