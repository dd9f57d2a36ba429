// Filtered graph search: k nearest nodes whose slot field passes a predicate.
// Chooses from a sampled selectivity between a two-hop filtered graph walk
// and an oversampled plain search whose hits are then tested. Templates over
// the predicate type; reads the index only and uses the thread's QueryBuffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/layer_search.h"

namespace vorbix::hnsw {

// Which path the filtered searches of this thread took; tests read it.
struct FilterPathCounters {
  uint64_t graph = 0;
  uint64_t post_filter = 0;
  uint64_t exhaustive_fallback = 0;
  uint64_t last_fetch = 0;  // the first post-filter request of the last search
};
inline FilterPathCounters& filter_path_counters() {
  thread_local FilterPathCounters counters;
  return counters;
}

// The matching neighbours of `node` at `level`, at most m of them: matching
// neighbours directly, and through each non-matching neighbour its matching
// neighbours. Marks nothing visited. Ids at or beyond the node count are
// skipped at both hops.
template <SlotPredicate P>
void collect_matching_neighbors(const NodeStorage& storage, uint32_t node, uint8_t level,
                                const VisitedList& visited, const P& predicate, uint64_t m,
                                std::vector<uint32_t>& out) {
  out.clear();
  const uint64_t len = storage.len();
  for (uint32_t x : storage.neighbors_at_level_cow(node, level)) {
    if (x >= len || visited.contains(x)) continue;
    if (predicate(storage.slot(x))) {
      out.push_back(x);
      if (out.size() >= m) return;
      continue;
    }
    for (uint32_t y : storage.neighbors_at_level_cow(x, level)) {
      if (y >= len || visited.contains(y)) continue;
      if (predicate(storage.slot(y)) && std::find(out.begin(), out.end(), y) == out.end()) {
        out.push_back(y);
        if (out.size() >= m) return;
      }
    }
  }
}

// The neighbour source of the filtered layer search.
template <SlotPredicate P>
class AcornCollector {
 public:
  AcornCollector(const NodeStorage& storage, const P& filter, uint64_t m)
      : storage_(storage), filter_(filter), m_(m) {}

  // A matching entry point is kept; a failing one is replaced by its matching
  // one- and two-hop neighbours.
  void prepare_entry_points(std::span<const uint32_t> entry_points, uint8_t level,
                            QueryBuffers& b) const {
    b.entry_points.clear();
    const uint64_t len = storage_.len();
    for (uint32_t e : entry_points) {
      if (e >= len || b.visited.contains(e)) continue;
      b.visited.insert(e);
      if (filter_(storage_.slot(e))) {
        b.entry_points.push_back(e);
        continue;
      }
      collect_matching_neighbors(storage_, e, level, b.visited, filter_, m_, b.expansion);
      for (uint32_t x : b.expansion) {
        if (b.visited.contains(x)) continue;
        b.visited.insert(x);
        b.entry_points.push_back(x);
      }
    }
  }

  void collect(uint32_t node, uint8_t level, QueryBuffers& b) const {
    collect_matching_neighbors(storage_, node, level, b.visited, filter_, m_, b.unvisited);
  }

 private:
  const NodeStorage& storage_;
  const P& filter_;
  uint64_t m_;
};

namespace detail {

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// NaN and negatives give 0, values past the range the maximum.
inline uint64_t saturating_u64(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace detail

template <SlotPredicate P>
float HNSWIndex::estimate_selectivity(const P& predicate) const {
  const uint64_t n = storage_.len();
  if (n == 0) return 1.0f;
  const uint64_t samples = std::min<uint64_t>(n, 100);
  const uint64_t step = std::max<uint64_t>(n / samples, 1);
  uint64_t count = 0;
  for (uint64_t i = 0; i < samples; ++i) {
    if (predicate(storage_.slot(static_cast<uint32_t>(i * step)))) ++count;
  }
  return static_cast<float>(count) / static_cast<float>(samples);
}

template <SlotPredicate P>
std::expected<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_with_filter(
    std::span<const float> query, std::span<const uint32_t> entry_points, uint8_t level,
    uint64_t ef, const P& predicate) const {
  return with_distance(distance_fn_, [&]<typename D>(D) {
    const DistanceContext<D> ctx(query, storage_, false);
    const AcornCollector<P> collector(storage_, predicate, params_.m);
    return run_layer_search(storage_, ctx, entry_points, ef, level, collector,
                            ResultOrder::kDistanceOnly);
  });
}

template <SlotPredicate P>
std::expected<std::vector<SearchResult>, HNSWError> HNSWIndex::search_with_filter(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const {
  VX_ASSIGN_OR_RETURN(const SearchValidation validation, validate_search_params(query, k, ef));
  if (validation == SearchValidation::kEmpty || !entry_point_) {
    return std::vector<SearchResult>{};
  }
  const uint64_t n = storage_.len();
  const float selectivity = estimate_selectivity(predicate);
  FilterPathCounters& counters = filter_path_counters();
  const auto keep_passing = [&](std::vector<SearchResult>& hits) {
    std::erase_if(hits, [&](const SearchResult& h) { return !predicate(h.id); });
  };

  // In f32: 40/100 is above the double 0.4, and an estimate of exactly 0.4
  // takes the graph path.
  if (n >= 1001 && selectivity <= 0.4f) {
    ++counters.graph;
    const uint32_t ep = *entry_point_;
    const uint8_t top = storage_.level(ep);
    const uint64_t ef0 = std::max(ef, k);
    std::vector<uint32_t> entries = {ep};
    for (int l = top; l >= 1; --l) {
      VX_ASSIGN_OR_RETURN(auto step, search_layer_with_filter(query, entries, static_cast<uint8_t>(l),
                                                              1, predicate));
      if (step.empty()) continue;  // nothing matched here: same entries below
      entries.clear();
      for (const Candidate& c : step) entries.push_back(c.node_id);
    }
    VX_ASSIGN_OR_RETURN(auto found, search_layer_with_filter(query, entries, 0, ef0, predicate));
    if (found.size() >= k) {
      std::vector<SearchResult> hits;
      hits.reserve(k);
      for (size_t i = 0; i < k; ++i) {
        hits.push_back({storage_.slot(found[i].node_id),
                        distance_fn_.comparison_to_actual(found[i].distance)});
      }
      return hits;
    }
    // Too few: discard them and search everything.
    ++counters.exhaustive_fallback;
    VX_ASSIGN_OR_RETURN(auto all, search(query, n, n));
    keep_passing(all);
    if (all.size() > k) all.resize(k);
    return all;
  }

  ++counters.post_filter;
  const float oversample = 1.0f / std::max(selectivity, 0.01f);
  uint64_t wanted = detail::saturating_u64(std::ceil(oversample * static_cast<float>(k)));
  wanted = std::max(wanted, detail::saturating_mul(10, k));
  uint64_t fetch = std::min(wanted, n);
  const uint64_t first_ef = std::max(std::min<uint64_t>(n, 500), std::max(ef, fetch));
  counters.last_fetch = fetch;
  VX_ASSIGN_OR_RETURN(auto hits, search(query, fetch, first_ef));
  keep_passing(hits);
  while (hits.size() < k && fetch < n) {
    fetch = std::min(detail::saturating_mul(2, fetch), n);
    VX_ASSIGN_OR_RETURN(hits, search(query, fetch, fetch));
    keep_passing(hits);
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace vorbix::hnsw
