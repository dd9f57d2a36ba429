// MergeOperation: the shared handle of one running merge (its sources and the opstamp their
// deletes are brought up to), registered in the updater's MergeOperationInventory for as long
// as any copy lives, so that its sources are offered to no other merge. Copies travel from the
// updater thread into the merge job and into its end-merge task; the last may die on either
// thread. Both types are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "quarnel/src/index/segment_id.h"
#include "quarnel/src/index/segment_meta.h"
#include "quarnel/src/indexer/merge_policy.h"
#include "quarnel/src/indexer/stamper.h"

namespace quarnel {

struct InnerMergeOperation {
  Opstamp target_opstamp = 0;
  std::vector<SegmentId> segment_ids;
  // Deletes stamped exactly target_opstamp are left out. Merges of committed segments target
  // the last commit's opstamp, which a reopened writer hands to its first operation again.
  bool excludes_target = false;
};

class MergeOperationInventory {
 public:
  MergeOperationInventory() = default;
  MergeOperationInventory(const MergeOperationInventory&) = delete;
  MergeOperationInventory& operator=(const MergeOperationInventory&) = delete;

  // The sources of every operation some handle still holds.
  std::set<SegmentId> segment_in_merge() const;
  // The operations still held; dropped ones are pruned.
  std::vector<std::shared_ptr<const InnerMergeOperation>> list() const;

 private:
  friend class MergeOperation;
  void track(const std::shared_ptr<const InnerMergeOperation>& operation);

  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const InnerMergeOperation>> operations_;  // guarded by mu_
};

class MergeOperation {
 public:
  // Registers the operation in `inventory`, which must outlive every copy.
  MergeOperation(MergeOperationInventory& inventory, Opstamp target_opstamp,
                 std::vector<SegmentId> segment_ids, bool excludes_target = false);

  Opstamp target_opstamp() const { return inner_->target_opstamp; }
  const std::vector<SegmentId>& segment_ids() const { return inner_->segment_ids; }
  bool excludes_target() const { return inner_->excludes_target; }

 private:
  std::shared_ptr<const InnerMergeOperation> inner_;
};

// The merges one look starts, in start order, each already registered in `inventory`: the
// policy's candidates among the uncommitted segments with `fresh_opstamp` as target, then those
// among the committed segments with the last commit's opstamp, excluding deletes stamped with it.
// A list holding one segment without deletes is not offered: merging it alone gains nothing.
std::vector<MergeOperation> plan_merge_operations(MergeOperationInventory& inventory,
                                                  const MergePolicy& policy,
                                                  std::vector<SegmentMeta> committed,
                                                  std::vector<SegmentMeta> uncommitted,
                                                  Opstamp fresh_opstamp, Opstamp commit_opstamp);

}  // namespace quarnel
