// The one-layer best-first search shared by plain search, filtered search and
// construction: the per-query distance context, the standard neighbour
// collector and the search loop, templated on the distance marker and on which
// nodes the loop may return.
// Reads the index only; uses the calling thread's QueryBuffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "src/compression/scalar.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/candidate.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/grouped_distance.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/search_buffers.h"
#include "src/vector/hnsw/types.h"

namespace vorbix::hnsw {

// The distance state of one query: the query, its norm, and the SQ8 prepared
// query unless full precision is asked for (or the storage is not trained).
template <Distance D>
class DistanceContext {
 public:
  DistanceContext(std::span<const float> query, const NodeStorage& storage, bool full_precision)
      : query_(query),
        query_norm_(std::sqrt(distance::dot_product(query.data(), query.data(), query.size()))),
        storage_(&storage),
        sq8_storage_(storage.sq8()) {
    if (!full_precision) sq8_prep_ = storage.prepare_query(query);
  }

  float query_norm() const { return query_norm_; }
  bool has_batch() const { return sq8_prep_.has_value(); }
  const std::optional<compression::QueryPrep>& sq8_prep() const { return sq8_prep_; }

  // Absent only when an SQ8 node has no dequantized vector; `scratch` holds
  // one dequantized vector so that no distance allocates.
  std::optional<float> compute(uint32_t id, std::vector<float>& scratch) const {
    if (sq8_prep_) {
      if (auto d = storage_->distance_sq8(*sq8_prep_, id)) return *d;
    }
    const size_t dims = query_.size();
    if (sq8_storage_) {
      scratch.resize(dims);
      if (!storage_->get_dequantized_into(id, scratch)) return std::nullopt;
      return D::distance_precomputed(query_, scratch, query_norm_);
    }
    return D::distance_precomputed(
        query_, std::span<const float>(storage_->float_vector_unchecked(id), dims), query_norm_);
  }

  void compute_batch(std::span<const uint32_t> ids, std::span<float> out) const {
    storage_->distance_sq8_batch(*sq8_prep_, ids, out);
  }

  // Float vectors under L2 or the negated dot product: distances can be taken
  // a group at a time (compute_group).
  static constexpr bool kGroups = !std::is_same_v<D, Cosine>;
  bool has_group() const { return kGroups && !sq8_storage_; }
  // out[i] = compute(ids[i]) for i < count <= kDistanceGroup; float storage only.
  void compute_group(const uint32_t* ids, size_t count, float* out) const {
    const float* vectors[kDistanceGroup] = {};
    for (size_t i = 0; i < count; ++i) vectors[i] = storage_->float_vector_unchecked(ids[i]);
    if constexpr (std::is_same_v<D, L2>) {
      l2_squared_group(query_.data(), vectors, count, query_.size(), out);
    } else {
      dot_product_group(query_.data(), vectors, count, query_.size(), out);
      for (size_t i = 0; i < count; ++i) out[i] = -out[i];
    }
  }

  // Warms every cache line of a node's vector before its distance is taken:
  // into the second-level cache, which leaves the first level's few fill
  // buffers to the loads of the distances being summed meanwhile (measured
  // faster than prefetching into the first level).
  void prefetch(uint32_t id) const {
    if (id >= storage_->len()) return;
    const auto* start =
        sq8_storage_ ? reinterpret_cast<const std::byte*>(storage_->codes_unchecked(id))
                     : reinterpret_cast<const std::byte*>(storage_->float_vector_unchecked(id));
    const size_t bytes = sq8_storage_ ? query_.size() : sizeof(float) * query_.size();
    const auto first = reinterpret_cast<uintptr_t>(start) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(start) + bytes;
    for (uintptr_t line = first; line < end; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 2);
    }
  }

 private:
  std::span<const float> query_;
  float query_norm_;
  const NodeStorage* storage_;
  bool sq8_storage_;
  std::optional<compression::QueryPrep> sq8_prep_;
};

// The neighbour source of the plain layer search: a node's list at the layer.
// Ids at or beyond the node count (a damaged mapped file) are skipped before
// they touch the visited list.
class StandardCollector {
 public:
  explicit StandardCollector(const NodeStorage& storage) : storage_(storage) {}

  void prepare_entry_points(std::span<const uint32_t> entry_points, uint8_t /*level*/,
                            QueryBuffers& b) const {
    const uint64_t len = storage_.len();
    for (uint32_t e : entry_points) {
      if (e >= len || b.visited.contains(e)) continue;
      b.visited.insert(e);
      b.entry_points.push_back(e);
    }
  }

  // Fills b.unvisited; marks nothing visited.
  void collect(uint32_t node, uint8_t level, QueryBuffers& b) const {
    b.unvisited.clear();
    const uint64_t len = storage_.len();
    for (uint32_t x : storage_.neighbors_at_level_cow(node, level)) {
      if (x < len && !b.visited.contains(x)) b.unvisited.push_back(x);
    }
  }

 private:
  const NodeStorage& storage_;
};

enum class ResultOrder { kDistanceThenId, kDistanceOnly };

// Which nodes a layer search may return: every node.
struct KeepEveryNode {
  static constexpr bool kEveryNode = true;
  bool operator()(uint32_t /*node*/) const { return true; }
};

// Records and visited stamps are prefetched this many neighbours ahead.
inline constexpr size_t kPrefetchAhead = 4;

namespace detail {

inline void push_to_beam(QueryBuffers& b, float d, uint32_t n) {
  b.working.push_back({d, n});
  std::push_heap(b.working.begin(), b.working.end(), CandidateLess{});
}

inline void push_candidate(QueryBuffers& b, float d, uint32_t n) {
  b.candidates.push_back({d, n});
  std::push_heap(b.candidates.begin(), b.candidates.end(), CandidateGreater{});
}

// A node nearer than the beam's farthest (or met while the beam is short of ef) is expanded
// later; it takes a place in the beam only if `keep` accepts it.
template <typename Keep>
inline void admit_node(QueryBuffers& b, uint64_t ef, const Keep& keep, float d, uint32_t n) {
  if (b.working.size() < ef || distance_less(d, b.working.front().distance)) {
    push_candidate(b, d, n);
    if (!Keep::kEveryNode && !keep(n)) return;
    push_to_beam(b, d, n);
    if (b.working.size() > ef) {
      std::pop_heap(b.working.begin(), b.working.end(), CandidateLess{});
      b.working.pop_back();
    }
  }
}

// The entry points the collector lets in become the first candidates; they enter the beam
// whatever ef is.
template <Distance D, typename Collector, typename Keep>
inline std::expected<void, HNSWError> seed_layer_search(const DistanceContext<D>& ctx,
                                                        std::span<const uint32_t> entry_points,
                                                        uint8_t level, const Collector& collector,
                                                        const Keep& keep, QueryBuffers& b) {
  collector.prepare_entry_points(entry_points, level, b);
  for (uint32_t e : b.entry_points) {
    const std::optional<float> d = ctx.compute(e, b.dequantized);
    if (!d) return std::unexpected(HNSWError::VectorNotFound{e});
    push_candidate(b, *d, e);
    if (Keep::kEveryNode || keep(e)) push_to_beam(b, *d, e);
  }
  return {};
}

// b.batch_distances[i] = the distance of b.unvisited[i], for every i. Every distance is taken
// before any admission: the distances do not depend on the heaps, so the loads and sums of
// consecutive vectors overlap instead of waiting on each admission's branches.
template <Distance D>
inline std::expected<void, HNSWError> unvisited_distances(const DistanceContext<D>& ctx,
                                                          QueryBuffers& b) {
  const size_t count = b.unvisited.size();
  if (ctx.has_batch()) {
    b.batch_distances.assign(count, 0.0f);
    ctx.compute_batch(b.unvisited, b.batch_distances);
    return {};
  }
  b.batch_distances.resize(count);
  const uint32_t* ids = b.unvisited.data();
  float* out = b.batch_distances.data();
  const auto prefetch = [&](size_t i) {
    ctx.prefetch(ids[i]);
    b.visited.prefetch(ids[i]);
  };
  for (size_t i = 0; i < std::min<size_t>(count, kPrefetchAhead); ++i) prefetch(i);
  if (ctx.has_group()) {
    for (size_t i = 0; i < count; i += kDistanceGroup) {
      const size_t group = std::min<size_t>(kDistanceGroup, count - i);
      for (size_t j = i + kPrefetchAhead; j < std::min(count, i + group + kPrefetchAhead); ++j) {
        prefetch(j);
      }
      ctx.compute_group(ids + i, group, out + i);
    }
    return {};
  }
  for (size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count) prefetch(i + kPrefetchAhead);
    const std::optional<float> d = ctx.compute(ids[i], b.dequantized);
    if (!d) return std::unexpected(HNSWError::VectorNotFound{ids[i]});
    out[i] = *d;
  }
  return {};
}

inline std::vector<Candidate> sorted_beam(const QueryBuffers& b, ResultOrder order) {
  std::vector<Candidate> results(b.working.begin(), b.working.end());
  if (order == ResultOrder::kDistanceOnly) {
    std::sort(results.begin(), results.end(), DistanceOnlyLess{});
  } else {
    std::sort(results.begin(), results.end(), CandidateLess{});
  }
  return results;
}

}  // namespace detail

// Best-first search of one layer from the given entry points with beam ef.
// Entry points are not capped by ef. Returns (node, comparison distance)
// pairs nearest first, NaN last.
//
// A node that `keep` refuses is walked like any other (it is expanded, so the
// nodes behind it stay reachable) but takes no place in the beam, and the walk
// goes on until the beam holds ef kept nodes: a beam of tombstones would stop
// the walk short of the live nodes behind them. With KeepEveryNode the loop is
// the plain one.
template <Distance D, typename Collector, typename Keep = KeepEveryNode>
std::expected<std::vector<Candidate>, HNSWError> run_layer_search(
    const NodeStorage& storage, const DistanceContext<D>& ctx,
    std::span<const uint32_t> entry_points, uint64_t ef, uint8_t level,
    const Collector& collector, ResultOrder order, const Keep& keep = {}) {
  QueryBuffersLease lease;
  QueryBuffers& b = lease.get();
  b.clear();
  b.visited.reserve_nodes(storage.len());

  VX_RETURN_IF_ERROR(detail::seed_layer_search(ctx, entry_points, level, collector, keep, b));
  if (b.candidates.empty()) return std::vector<Candidate>{};

  // The walk stops at a candidate farther than the farthest node of the beam.
  // Every node kept, a beam short of ef still holds every admitted node, so
  // that candidate cannot occur before the beam is full; with refused nodes it
  // can, and the walk then goes on.
  const uint64_t stop_from = Keep::kEveryNode ? 1 : ef;
  while (!b.candidates.empty()) {
    std::pop_heap(b.candidates.begin(), b.candidates.end(), CandidateGreater{});
    const Candidate c = b.candidates.back();
    b.candidates.pop_back();
    // A NaN candidate stops the search; a NaN top never does.
    if (b.working.size() >= stop_from &&
        distance_greater(c.distance, b.working.front().distance)) {
      break;
    }
    // The likely next candidate's list loads while this one's distances run.
    if (level == 0 && !b.candidates.empty()) storage.prefetch_list(b.candidates.front().node_id);

    collector.collect(c.node_id, level, b);
    const size_t count = b.unvisited.size();
    if (count == 0) continue;
    VX_RETURN_IF_ERROR(detail::unvisited_distances(ctx, b));
    for (size_t i = 0; i < count; ++i) {
      const uint32_t n = b.unvisited[i];
      if (b.visited.contains(n)) continue;  // listed twice: taken once
      b.visited.insert(n);
      detail::admit_node(b, ef, keep, b.batch_distances[i], n);
    }
  }
  return detail::sorted_beam(b, order);
}

// The plain layer search of one metric (explicitly instantiated per marker).
template <Distance D>
std::expected<std::vector<Candidate>, HNSWError> search_layer_mono(
    const NodeStorage& storage, const DistanceContext<D>& ctx,
    std::span<const uint32_t> entry_points, uint64_t ef, uint8_t level);

extern template std::expected<std::vector<Candidate>, HNSWError> search_layer_mono<L2>(
    const NodeStorage&, const DistanceContext<L2>&, std::span<const uint32_t>, uint64_t, uint8_t);
extern template std::expected<std::vector<Candidate>, HNSWError> search_layer_mono<Cosine>(
    const NodeStorage&, const DistanceContext<Cosine>&, std::span<const uint32_t>, uint64_t,
    uint8_t);
extern template std::expected<std::vector<Candidate>, HNSWError> search_layer_mono<NegDot>(
    const NodeStorage&, const DistanceContext<NegDot>&, std::span<const uint32_t>, uint64_t,
    uint8_t);

// The descent of a search: from the entry point through the layers above 0,
// beam 1 on each. Returns the entry list of layer 0.
template <Distance D>
std::expected<std::vector<uint32_t>, HNSWError> descend_to_layer_zero(
    const NodeStorage& storage, const DistanceContext<D>& ctx, uint32_t entry_point) {
  std::vector<uint32_t> entries = {entry_point};
  for (int l = storage.level(entry_point); l >= 1; --l) {
    auto step = search_layer_mono<D>(storage, ctx, entries, 1, static_cast<uint8_t>(l));
    if (!step) return std::unexpected(std::move(step.error()));
    entries.clear();
    for (const Candidate& c : *step) entries.push_back(c.node_id);
  }
  return entries;
}

}  // namespace vorbix::hnsw
