// The merge policy of a segment manager: when its frozen segments are merged
// into one. A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <span>

namespace vorbix::hnsw {

struct MergePolicy {
  // Fewer frozen segments than this are never merged (unless max_segments is reached).
  uint64_t min_segments = 2;
  // This many frozen segments or more are always merged.
  uint64_t max_segments = 8;
  // Frozen segments holding this many nodes together are merged.
  uint64_t min_vectors = 1000;
  // Otherwise merged when the largest is more than this many times the smallest.
  float size_ratio_threshold = 4.0f;
  // False switches background merging off; the synchronous merge ignores it.
  bool enabled = true;

  // The decision over the node counts of the frozen segments, in list order.
  bool should_merge(std::span<const uint64_t> segment_sizes) const;

  friend bool operator==(const MergePolicy&, const MergePolicy&) = default;
};

}  // namespace vorbix::hnsw
