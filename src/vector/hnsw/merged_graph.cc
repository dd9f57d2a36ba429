// The merged graph of a segment merge: extension of the largest source or a full rebuild.
// Runs on the merge's own thread (or the caller's, for tests); the sources are immutable.
#include "src/vector/hnsw/merged_graph.h"

#include <algorithm>
#include <vector>

#include "src/util/pool.h"
#include "src/vector/hnsw/parallel_builder.h"

namespace vorbix::hnsw {

namespace {

// One single insert into a large graph costs about as much as copying this many of its nodes
// (vector and lists) into the parallel builder, which the pool's road does for every node of
// the largest graph before its inserts start (bench/merge_roads measures both roads).
constexpr uint64_t kNodeCopiesPerInsert = 800;

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                  std::chrono::nanoseconds{0});
}

// Every node of the segments but the largest: its vector and slot.
std::expected<CollectedNodes, HNSWError> nodes_to_insert(
    std::span<const SharedFrozenSegment> segments, size_t largest) {
  std::vector<SharedFrozenSegment> others;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i != largest) others.push_back(segments[i]);
  }
  return SegmentManager::collect_from_segments(others);
}

std::expected<std::optional<HNSWIndex>, HNSWError> extend_one_by_one(
    const SegmentConfig& config, std::span<const SharedFrozenSegment> segments, size_t largest,
    uint64_t inserted) {
  HNSWIndex merged = segments[largest]->index().owned_copy(inserted);
  std::vector<float> vector(config.dimensions);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i == largest) continue;
    const NodeStorage& source = segments[i]->index().storage();
    for (uint64_t n = 0; n < source.len(); ++n) {
      const uint32_t node = static_cast<uint32_t>(n);
      if (!source.get_dequantized_into(node, vector)) {
        return std::unexpected(HNSWError::VectorNotFound{node});
      }
      VX_ASSIGN_OR_RETURN(const uint32_t id, merged.insert(vector));
      merged.mutable_storage().set_slot(id, source.slot(node));
    }
  }
  return std::optional<HNSWIndex>(std::move(merged));
}

}  // namespace

MergeRoad merge_road(uint64_t largest, uint64_t inserted, uint64_t threads) {
  if (largest == 0) return MergeRoad::kRebuild;
  if (threads <= 1) return MergeRoad::kExtendOneByOne;
  // One by one: inserted inserts. On the pool: largest / kNodeCopiesPerInsert inserts' worth of
  // copying, then inserted / threads. The pool wins once
  // inserted * (threads - 1) * kNodeCopiesPerInsert > largest * threads.
  const unsigned __int128 pool_side =
      static_cast<unsigned __int128>(inserted) * (threads - 1) * kNodeCopiesPerInsert;
  const unsigned __int128 copy_side = static_cast<unsigned __int128>(largest) * threads;
  return pool_side > copy_side ? MergeRoad::kExtendOnThePool : MergeRoad::kExtendOneByOne;
}

size_t largest_segment(std::span<const SharedFrozenSegment> segments) {
  size_t best = 0;
  for (size_t i = 1; i < segments.size(); ++i) {
    if (segments[i]->len() > segments[best]->len()) best = i;
  }
  return best;
}

std::expected<std::optional<HNSWIndex>, HNSWError> extend_largest_segment(
    const SegmentConfig& config, std::span<const SharedFrozenSegment> segments, MergeRoad road) {
  // A merged SQ8 graph needs a quantizer trained across all its vectors, which the largest
  // graph's is not.
  if (segments.empty() || config.quantization) return std::nullopt;
  const size_t largest = largest_segment(segments);
  const HNSWIndex& base = segments[largest]->index();
  const NodeStorage expected_layout = NodeStorage::create(
      config.dimensions, config.params.m, config.params.max_level, config.quantization);
  if (base.is_empty() || !base.storage().same_geometry(expected_layout) ||
      base.params() != config.params || base.distance_function() != config.distance_fn) {
    return std::nullopt;
  }
  uint64_t inserted = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i != largest) inserted += segments[i]->len();
  }
  if (road != MergeRoad::kExtendOnThePool) {
    return extend_one_by_one(config, segments, largest, inserted);
  }
  VX_ASSIGN_OR_RETURN(auto nodes, nodes_to_insert(segments, largest));
  VX_ASSIGN_OR_RETURN(ParallelBuilder builder,
                      ParallelBuilder::create(config.dimensions, config.params,
                                              config.distance_fn, false));
  VX_ASSIGN_OR_RETURN(HNSWIndex merged,
                      std::move(builder).extend(base, std::move(nodes.first), nodes.second));
  return std::optional<HNSWIndex>(std::move(merged));
}

std::expected<MergedGraph, HNSWError> build_merged_graph(
    const SegmentConfig& config, std::span<const SharedFrozenSegment> segments,
    std::optional<CollectedNodes> nodes) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t total = 0;
  for (const SharedFrozenSegment& s : segments) total += s->len();
  if (total == 0) return std::unexpected(HNSWError::internal("No vectors to merge"));
  const uint64_t largest = segments[largest_segment(segments)]->len();
  const MergeRoad road = config.quantization
                             ? MergeRoad::kRebuild
                             : merge_road(largest, total - largest, util::pool_concurrency());
  if (road != MergeRoad::kRebuild) {
    VX_ASSIGN_OR_RETURN(std::optional<HNSWIndex> extended,
                        extend_largest_segment(config, segments, road));
    if (extended) return MergedGraph{std::move(*extended), since(start), road};
  }
  if (!nodes) {
    VX_ASSIGN_OR_RETURN(nodes, SegmentManager::collect_from_segments(segments));
  }
  VX_ASSIGN_OR_RETURN(auto built, SegmentManager::build_merged_index(
                                      config, std::move(nodes->first), nodes->second));
  return MergedGraph{std::move(built.first), since(start), MergeRoad::kRebuild};
}

}  // namespace vorbix::hnsw
