// The merge policy interface and its proposals. A policy is shared read-only between the writer's
// threads: both operations are const and must be safe to call concurrently.
#pragma once

#include <string>
#include <vector>

#include "quarnel/src/index/segment_meta.h"

namespace quarnel {

// The segments to merge into one.
struct MergeCandidate {
  std::vector<SegmentId> segment_ids;

  friend bool operator==(const MergeCandidate&, const MergeCandidate&) = default;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  // The policy's debug text.
  virtual std::string fmt() const = 0;
  // Proposals for merges among `segments`; never fails, changes nothing.
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>& segments) const = 0;
};

}  // namespace quarnel
