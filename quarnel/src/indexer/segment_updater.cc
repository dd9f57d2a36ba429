// SegmentUpdater: tasks on a one-thread FIFO pool, the active metadata behind a read-write lock,
// and the commit ordered so that nothing is published or unlinked before it is durable.
#include "quarnel/src/indexer/segment_updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarnel/src/core/named_thread_pool.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/index/writer_sizing.h"
#include "quarnel/src/indexer/delete_application.h"
#include "quarnel/src/indexer/log_merge_policy.h"
#include "quarnel/src/indexer/segment_merge.h"

namespace quarnel {

struct SegmentUpdater::Inner {
  Inner(Index idx, Stamper stamps, const IndexMeta& meta, const DeleteCursor& cursor)
      : active_index_meta(std::make_shared<const IndexMeta>(meta)),
        index(std::move(idx)),
        segment_manager(meta.segments, cursor),
        stamper(std::move(stamps)) {}

  mutable std::shared_mutex meta_mu;
  std::shared_ptr<const IndexMeta> active_index_meta;  // guarded by meta_mu
  // Metas saved since the last save whose final folder sync succeeded: any of them may be the
  // commit point a crash leaves, so their files stay living until a save is fully durable.
  std::vector<std::shared_ptr<const IndexMeta>> not_yet_durable;  // guarded by meta_mu
  Index index;
  SegmentManager segment_manager;
  std::atomic<bool> killed{false};
  Stamper stamper;
  MergeOperationInventory merge_operations;
  mutable std::shared_mutex policy_mu;
  std::shared_ptr<const MergePolicy> merge_policy =
      std::make_shared<const LogMergePolicy>();  // guarded by policy_mu
  mutable std::mutex hooks_mu;
  MergeTestHooks merge_test_hooks;  // guarded by hooks_mu
  // Last, so that the threads stop before anything they use goes away.
  std::unique_ptr<NamedThreadPool> merge_pool;
  std::unique_ptr<NamedThreadPool> pool;
};

namespace {

std::shared_ptr<const IndexMeta> make_meta(const Index& index, std::vector<SegmentMeta> metas,
                                           Opstamp opstamp, std::optional<std::string> payload) {
  // Largest first; equal sizes keep the register's order.
  std::ranges::stable_sort(
      metas, [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
  auto meta = std::make_shared<IndexMeta>();
  meta->index_settings = index.settings();
  meta->segments = std::move(metas);
  meta->schema = index.schema();
  meta->opstamp = opstamp;
  meta->payload = std::move(payload);
  return meta;
}

}  // namespace

Result<SegmentUpdater> SegmentUpdater::create(Index index, Stamper stamper,
                                              const DeleteCursor& cursor) {
  VX_ASSIGN_OR_RETURN(IndexMeta meta, index.load_metas());
  auto inner = std::make_shared<Inner>(std::move(index), std::move(stamper), meta, cursor);
  VX_ASSIGN_OR_RETURN(inner->pool,
                      NamedThreadPool::create(
                          1, [](std::size_t) { return std::string("segment_updater"); },
                          "Failed to spawn segment updater thread"));
  VX_ASSIGN_OR_RETURN(
      inner->merge_pool,
      NamedThreadPool::create(
          kNumMergeThreads, [](std::size_t i) { return "merge_thread_" + std::to_string(i); },
          "Failed to spawn segment merging thread"));
  return SegmentUpdater(std::move(inner));
}

template <typename T>
FutureResult<T> SegmentUpdater::schedule_task(std::function<Result<T>()> task) const {
  if (!is_alive()) {
    return FutureResult<T>::failed(QuarnelError::system_error(kSegmentUpdaterKilledText));
  }
  auto [future, promise] = FutureResult<T>::create(kSegmentUpdaterFutureText);
  // A task that throws drops the promise unset, which the waiter reads as the future text.
  const bool queued =
      inner_->pool->execute([task = std::move(task), promise = std::move(promise)]() mutable {
        promise.set_value(task());
      });
  if (!queued) {
    return FutureResult<T>::failed(QuarnelError::system_error(kSegmentUpdaterKilledText));
  }
  return std::move(future);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>([self = *this, entry = std::move(entry)]() -> Result<void> {
    self.inner_->segment_manager.add_segment(entry);
    self.consider_merge_options();
    return {};
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp,
                                                      std::optional<std::string> payload) const {
  return schedule_task<Opstamp>([self = *this, opstamp, payload = std::move(payload)] {
    return self.commit_task(opstamp, payload);
  });
}

FutureResult<void> SegmentUpdater::schedule_task_for_test(
    std::function<Result<void>()> task) const {
  return schedule_task<void>(std::move(task));
}

Result<Opstamp> SegmentUpdater::commit_task(Opstamp opstamp,
                                            std::optional<std::string> payload) const {
  // Queued before the kill but run after it: the writer is going away, so the commit is
  // refused rather than reported done without a write.
  if (!is_alive()) return std::unexpected(QuarnelError::system_error(kSegmentUpdaterKilledText));
  SegmentManager& manager = inner_->segment_manager;
  // Deletes are applied to copies, so that a failure leaves the registers as they were.
  std::vector<SegmentEntry> entries = manager.segment_entries();
  for (SegmentEntry& entry : entries) {
    VX_RETURN_IF_ERROR(advance_deletes(inner_->index.segment(entry.meta()), entry, opstamp));
    if (entry.meta().has_deletes()) entry.clear_alive_bitset();
  }
  std::optional<SegmentRegisters> before = manager.snapshot();
  manager.commit(std::move(entries));
  auto saved = save_metas(opstamp, std::move(payload));
  if (!saved && !saved.error().replaced) {
    // The old "meta.json" is in force: a later save must not publish these deletes under an
    // older opstamp, so the registers go back too.
    manager.restore(std::move(*before));
    return std::unexpected(std::move(saved).error().error);
  }
  // Its meta handles would keep the files of dropped segments living.
  before.reset();
  // The new commit point is visible but may not survive a crash: nothing may be unlinked yet.
  if (!saved) return std::unexpected(std::move(saved).error().error);
  (void)garbage_collect_files();
  consider_merge_options();
  return opstamp;
}

std::expected<void, SaveMetasFailure> SegmentUpdater::save_metas(
    Opstamp opstamp, std::optional<std::string> payload) const {
  auto metas = make_meta(inner_->index, inner_->segment_manager.committed_segment_metas(), opstamp,
                         std::move(payload));
  auto saved = save_metas_telling_replacement(*metas, inner_->index.directory());
  if (!saved && !saved.error().replaced) return saved;
  std::unique_lock lock(inner_->meta_mu);
  if (saved) {
    inner_->not_yet_durable.clear();
  } else {
    inner_->not_yet_durable.push_back(inner_->active_index_meta);
  }
  inner_->active_index_meta = std::move(metas);
  return saved;
}

void SegmentUpdater::consider_merge_options() const {
  if (!is_alive()) return;
  const std::set<SegmentId> in_merge = inner_->merge_operations.segment_in_merge();
  auto [committed, uncommitted] = inner_->segment_manager.get_mergeable_segments(in_merge);
  const std::shared_ptr<const MergePolicy> policy = get_merge_policy();
  // One stamp per look, whether or not a merge starts.
  const Opstamp fresh_opstamp = inner_->stamper.stamp();
  const Opstamp commit_opstamp = load_meta()->opstamp;
  // Every operation is registered before the first starts.
  std::vector<MergeOperation> operations =
      plan_merge_operations(inner_->merge_operations, *policy, std::move(committed),
                            std::move(uncommitted), fresh_opstamp, commit_opstamp);
  // Nobody waits for a merge; a failure to start leaves the sources as they are.
  for (MergeOperation& operation : operations) (void)start_merge(std::move(operation));
}

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(
    MergeOperation operation) const {
  VX_INVARIANT(!operation.segment_ids().empty(), "a merge needs at least one segment");
  if (auto hook = merge_test_hooks().on_start_merge) hook(operation);
  auto entries = inner_->segment_manager.start_merge(operation.segment_ids());
  if (!entries) {
    return FutureResult<std::optional<SegmentMeta>>::failed(std::move(entries).error());
  }
  auto [future, promise] = FutureResult<std::optional<SegmentMeta>>::create(kMergeFailedText);
  // Refused only by a stopping pool; the dropped promise then reads as the failure text.
  (void)inner_->merge_pool->execute([self = *this, entries = std::move(*entries),
                                     operation = std::move(operation),
                                     promise = std::move(promise)]() mutable {
    start_merge_job(std::move(self), std::move(entries), std::move(operation), std::move(promise));
  });
  return std::move(future);
}

void SegmentUpdater::start_merge_job(SegmentUpdater self, std::vector<SegmentEntry> entries,
                                     MergeOperation operation,
                                     std::promise<Result<std::optional<SegmentMeta>>> promise) {
  Result<std::optional<SegmentMeta>> result = std::nullopt;
  try {
    // Its result could no longer be registered: a writer going away does not wait for it.
    if (!self.is_alive()) {
      promise.set_value(
          std::unexpected(QuarnelError::system_error(kSegmentUpdaterKilledText)));
      return;
    }
    if (auto hook = self.merge_test_hooks().in_merge_job) hook(operation);
    auto merged = merge_segment_entries(self.index(), std::move(entries),
                                        operation.target_opstamp(), operation.excludes_target());
    if (merged) {
      result = self.end_merge(std::move(operation), std::move(*merged));
    } else {
      result = std::unexpected(std::move(merged).error());
    }
  } catch (const std::exception& e) {
    result = std::unexpected(
        QuarnelError::system_error(fmt::format("Merge thread panicked: {}", e.what())));
  } catch (...) {
    result = std::unexpected(QuarnelError::system_error("Merge thread panicked: UNKNOWN"));
  }
  // The receiving end is normally gone already; a failed send changes nothing.
  try {
    promise.set_value(std::move(result));
  } catch (...) {
  }
}

Result<std::optional<SegmentMeta>> SegmentUpdater::end_merge(
    MergeOperation operation, std::optional<SegmentEntry> merged) const {
  std::optional<SegmentMeta> merged_meta;
  if (merged) merged_meta = merged->meta();
  // The task owns the operation, so the sources stay out of other merges until it has run (or
  // until it is dropped unrun by a killed updater).
  auto task = schedule_task<void>(
      [self = *this, operation = std::move(operation), merged = std::move(merged)]() mutable {
        return self.end_merge_task(operation, std::move(merged));
      });
  VX_RETURN_IF_ERROR(std::move(task).wait());
  return merged_meta;
}

Result<void> SegmentUpdater::end_merge_task(const MergeOperation& operation,
                                            std::optional<SegmentEntry> merged) const {
  if (merged) {
    // Deletes committed while the merge ran; those queued since the last commit wait for the
    // next one, which advances every entry. The last commit's own opstamp may belong to an
    // uncommitted delete of a reopened writer, so it is left out.
    const Opstamp committed_opstamp = load_meta()->opstamp;
    DeleteCursor cursor = merged->delete_cursor();
    if (const DeleteOperation* next = cursor.get(); next && next->opstamp < committed_opstamp) {
      VX_RETURN_IF_ERROR(advance_deletes(inner_->index.segment(merged->meta()), *merged,
                                         committed_opstamp, /*excludes_target=*/true));
    }
  }
  std::shared_ptr<const IndexMeta> previous = load_meta();
  VX_ASSIGN_OR_RETURN(const SegmentsStatus status, inner_->segment_manager.end_merge(
                                                       operation.segment_ids(), std::move(merged)));
  // A writer going away saves nothing more, looks for no merge and collects nothing.
  if (!is_alive()) return {};
  if (status == SegmentsStatus::kCommitted) {
    // The registers keep the swap even when this fails; the next successful save publishes it.
    auto saved = save_metas(previous->opstamp, previous->payload);
    if (!saved) return std::unexpected(std::move(saved).error().error);
  }
  consider_merge_options();
  previous.reset();
  (void)garbage_collect_files();
  return {};
}

std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock lock(inner_->policy_mu);
  return inner_->merge_policy;
}

const MergeOperationInventory& SegmentUpdater::merge_operations() const {
  return inner_->merge_operations;
}

void SegmentUpdater::set_merge_test_hooks(MergeTestHooks hooks) const {
  std::lock_guard lock(inner_->hooks_mu);
  inner_->merge_test_hooks = std::move(hooks);
}

MergeTestHooks SegmentUpdater::merge_test_hooks() const {
  std::lock_guard lock(inner_->hooks_mu);
  return inner_->merge_test_hooks;
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(inner_->meta_mu);
  return inner_->active_index_meta;
}

void SegmentUpdater::kill() const { inner_->killed.store(true); }
bool SegmentUpdater::is_alive() const { return !inner_->killed.load(); }

void SegmentUpdater::wait_until_idle() const {
  // Updater tasks first: one of them may still have started a merge.
  inner_->pool->wait_idle();
  inner_->merge_pool->wait_idle();
}

Result<GarbageCollectionResult> SegmentUpdater::garbage_collect_files() const {
  if (!is_alive()) return GarbageCollectionResult{};
  const Index& index = inner_->index;
  return index.directory().garbage_collect([&index] {
    std::unordered_set<std::string> living{std::string(kMetaFilepath)};
    for (const SegmentMeta& meta : index.list_all_segment_metas()) {
      living.merge(meta.list_files());
    }
    return living;
  });
}

const Index& SegmentUpdater::index() const { return inner_->index; }
const SegmentManager& SegmentUpdater::segment_manager() const { return inner_->segment_manager; }

}  // namespace quarnel
