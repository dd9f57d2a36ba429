// SegmentUpdater: tasks on a one-thread FIFO pool, the active metadata behind a read-write lock,
// and the commit ordered so that nothing is published or unlinked before it is durable.
#include "quarnel/src/indexer/segment_updater.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarnel/src/core/named_thread_pool.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/index/writer_sizing.h"
#include "quarnel/src/indexer/delete_application.h"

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
  // Last, so that the threads stop before anything they use goes away.
  std::unique_ptr<NamedThreadPool> merge_pool;
  std::unique_ptr<NamedThreadPool> pool;
};

namespace {

std::shared_ptr<const IndexMeta> make_meta(const Index& index, std::vector<SegmentMeta> metas,
                                           Opstamp opstamp, std::optional<std::string> payload) {
  // Largest first; equal sizes keep the register's order.
  std::ranges::stable_sort(metas, [](const SegmentMeta& a, const SegmentMeta& b) {
    return a.max_doc() > b.max_doc();
  });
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
  VX_ASSIGN_OR_RETURN(
      inner->pool,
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

FutureResult<void> SegmentUpdater::schedule_task_for_test(std::function<Result<void>()> task) const {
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

  auto metas = make_meta(inner_->index, manager.committed_segment_metas(), opstamp,
                         std::move(payload));
  auto saved = save_metas_telling_replacement(*metas, inner_->index.directory());
  if (!saved && !saved.error().replaced) {
    // The old "meta.json" is in force: a later save must not publish these deletes under an
    // older opstamp, so the registers go back too.
    manager.restore(std::move(*before));
    return std::unexpected(std::move(saved).error().error);
  }
  // Its meta handles would keep the files of dropped segments living.
  before.reset();
  {
    std::unique_lock lock(inner_->meta_mu);
    if (saved) {
      inner_->not_yet_durable.clear();
    } else {
      inner_->not_yet_durable.push_back(inner_->active_index_meta);
    }
    inner_->active_index_meta = metas;
  }
  // The new commit point is visible but may not survive a crash: nothing may be unlinked yet.
  if (!saved) return std::unexpected(std::move(saved).error().error);
  (void)garbage_collect_files();
  consider_merge_options();
  return opstamp;
}

void SegmentUpdater::consider_merge_options() const {
  if (!is_alive()) return;
  // Merging comes later; the look already takes its opstamp, so opstamps stay as final.
  (void)inner_->stamper.stamp();
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(inner_->meta_mu);
  return inner_->active_index_meta;
}

void SegmentUpdater::kill() const { inner_->killed.store(true); }
bool SegmentUpdater::is_alive() const { return !inner_->killed.load(); }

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
