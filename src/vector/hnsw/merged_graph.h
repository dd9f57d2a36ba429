// How a merge builds the graph of its merged segment: a copy of the largest source graph
// extended with the other sources' nodes (one by one for a few, on the pool for more), or one
// graph rebuilt from every vector. Pure functions of their sources: safe on any thread while
// the sources are only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/segment_manager.h"

namespace vorbix::hnsw {

enum class MergeRoad {
  kExtendOneByOne,   // a copy of the largest graph, the others' nodes inserted in order
  kExtendOnThePool,  // the same, the inserts running concurrently on the shared pool
  kRebuild,          // one graph built anew from every vector on the pool
};

// A merged graph whose node records hold record slots, and how it was made.
struct MergedGraph {
  HNSWIndex index;
  std::chrono::nanoseconds build_time{0};
  MergeRoad road = MergeRoad::kRebuild;
};

// The road for merging `inserted` nodes into a full-precision graph of `largest` nodes on a
// pool of `threads` (an SQ8 merge always rebuilds, see extend_largest_segment).
MergeRoad merge_road(uint64_t largest, uint64_t inserted, uint64_t threads);

// The position in `segments` of the one a merge extends: the most nodes, the first of equals.
size_t largest_segment(std::span<const SharedFrozenSegment> segments);

// The largest source copied, and every node of the others (list order, node order) inserted
// with its record slot, by the given extension road. Nullopt when the copy cannot take them
// unchanged (unlike record layouts), and always for SQ8: the largest graph's quantizer was
// trained on its own vectors, and a merged graph's must be trained across all of them.
[[nodiscard]] std::expected<std::optional<HNSWIndex>, HNSWError> extend_largest_segment(
    const SegmentConfig& config, std::span<const SharedFrozenSegment> segments,
    MergeRoad road = MergeRoad::kExtendOneByOne);

// The merged graph of `segments` (at least one node among them), by the road merge_road
// chooses, rebuilt where the extension cannot take the nodes. A rebuild takes its vectors
// from `nodes` when given (collect_from_segments of these segments), else from the segments.
[[nodiscard]] std::expected<MergedGraph, HNSWError> build_merged_graph(
    const SegmentConfig& config, std::span<const SharedFrozenSegment> segments,
    std::optional<CollectedNodes> nodes = std::nullopt);

}  // namespace vorbix::hnsw
