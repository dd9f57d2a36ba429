// The inventory keeps weak references only: a merge ends by dropping its handles, never by
// telling the inventory.
#include "quarnel/src/indexer/merge_operation.h"

#include <algorithm>

namespace quarnel {

// Creates the handles of merges and answers which segments they hold. A handle owns an immutable
// shared record, and its constructor gives the inventory a weak reference to it, so a record
// expires with its last handle and is pruned by the next track or list. The planner builds its
// operations through the same constructor, so their sources count as in merge as soon as the plan
// exists.
MergeOperation::MergeOperation(MergeOperationInventory& inventory, Opstamp target_opstamp,
                               std::vector<SegmentId> segment_ids, bool excludes_target)
    : inner_(std::make_shared<const InnerMergeOperation>(
          InnerMergeOperation{target_opstamp, std::move(segment_ids), excludes_target})) {
  inventory.track(inner_);
}

void MergeOperationInventory::track(const std::shared_ptr<const InnerMergeOperation>& operation) {
  std::lock_guard lock(mu_);
  // Pruning here as well keeps the vector from growing when nobody asks for the list.
  std::erase_if(operations_, [](const auto& weak) { return weak.expired(); });
  operations_.push_back(operation);
}

std::vector<std::shared_ptr<const InnerMergeOperation>> MergeOperationInventory::list() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const InnerMergeOperation>> live;
  std::erase_if(operations_, [&](const auto& weak) {
    // One lock() both tests and pins the record; after a separate expired() check, another thread
    // could still drop the last handle.
    auto operation = weak.lock();
    if (!operation) return true;
    live.push_back(std::move(operation));
    return false;
  });
  return live;
}

std::set<SegmentId> MergeOperationInventory::segment_in_merge() const {
  std::set<SegmentId> ids;
  // The handles are released outside the lock: the last one may be among them.
  const auto live = list();
  for (const auto& operation : live)
    ids.insert(operation->segment_ids.begin(), operation->segment_ids.end());
  return ids;
}

// Does not consult the inventory for segments already in a merge, so the lists passed in must
// leave those out.
std::vector<MergeOperation> plan_merge_operations(MergeOperationInventory& inventory,
                                                  const MergePolicy& policy,
                                                  std::vector<SegmentMeta> committed,
                                                  std::vector<SegmentMeta> uncommitted,
                                                  Opstamp fresh_opstamp, Opstamp commit_opstamp) {
  // Each list is judged alone: one plain committed and one plain uncommitted segment give no
  // merge, though they are two together.
  for (std::vector<SegmentMeta>* list : {&committed, &uncommitted}) {
    if (list->size() == 1 && !list->front().has_deletes()) list->clear();
  }
  std::vector<MergeOperation> operations;
  for (MergeCandidate& candidate : policy.compute_merge_candidates(uncommitted)) {
    operations.emplace_back(inventory, fresh_opstamp, std::move(candidate.segment_ids));
  }
  for (MergeCandidate& candidate : policy.compute_merge_candidates(committed)) {
    operations.emplace_back(inventory, commit_opstamp, std::move(candidate.segment_ids),
                            /*excludes_target=*/true);
  }
  return operations;
}

}  // namespace quarnel
