// The merge policy of a segment manager: which of its frozen segments are merged into one.
// A plain value; safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorbix::hnsw {

// Segments merge by size tiers: the smallest segments merge among themselves, and a segment
// joins them only when they together hold a fair share of it, so that a vector is rewritten
// a logarithmic number of times over a store's life, and a large graph is never rewritten for
// the sake of a few added nodes. The fields and their defaults are those the segment manifest
// records.
struct MergePolicy {
  // Fewer frozen segments than this are never merged (unless max_segments is reached).
  uint64_t min_segments = 2;
  // With this many frozen segments or more a merge always takes place: the smallest segments
  // merge first, at least as many as bring the count below this.
  uint64_t max_segments = 8;
  // Recorded in the segment manifest and read back; the tiers do not depend on it (a total
  // alone says nothing about whether a merge rewrites much for little).
  uint64_t min_vectors = 1000;
  // A segment joins the smaller ones when it holds at most this many times their nodes
  // together (a fair share: with 4, the smaller ones are at least a quarter of it).
  float size_ratio_threshold = 4.0f;
  // False switches background merging off; the synchronous merge ignores it.
  bool enabled = true;

  // The positions (ascending) of the frozen segments to merge, given their node counts in
  // list order; empty when no merge should take place. Taken from the smallest up: the
  // smallest segment, then each next larger one while the ones taken hold together at least
  // its node count divided by size_ratio_threshold, and, when max_segments forces a merge,
  // at least the smallest n - max_segments + 2. Equal counts are taken in list order.
  std::vector<std::size_t> select_merge(std::span<const uint64_t> segment_sizes) const;
  // Whether select_merge chooses a merge.
  bool should_merge(std::span<const uint64_t> segment_sizes) const;

  friend bool operator==(const MergePolicy&, const MergePolicy&) = default;
};

}  // namespace vorbix::hnsw
