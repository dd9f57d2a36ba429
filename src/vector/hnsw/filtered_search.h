// Filtered graph search: k nearest nodes whose slot field passes a predicate.
// Chooses from the share of passing nodes (counted by the caller where it can,
// else sampled) between a two-hop filtered graph walk and an oversampled plain
// search whose hits are then tested. Templates over
// the predicate type; reads the index only and uses the thread's QueryBuffers
// and NodeVerdicts.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "src/util/error.h"
#include "src/util/pool.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/layer_search.h"

namespace vorbix::hnsw {

// Which path the filtered searches of this thread took; tests read it.
struct FilterPathCounters {
  uint64_t graph = 0;
  uint64_t post_filter = 0;
  uint64_t exhaustive_fallback = 0;
  uint64_t restarts = 0;  // graph walks that ran dry and started again
  uint64_t last_fetch = 0;  // the first post-filter request of the last search
  uint64_t counted = 0;     // searches told the exact number of passing nodes
};
inline FilterPathCounters& filter_path_counters() {
  thread_local FilterPathCounters counters;
  return counters;
}

// The verdicts of one filtered search, per node id. A walk meets the same
// nodes again and again through its two-hop expansions, most of them
// failing; a test would read the node's record and run the predicate each
// time. The predicate is pure for the length of a search, so the first
// answer stands. One byte per node, generation-stamped like the visited list
// (a wipe every 127 searches); one per thread, lent to one search at a time.
class NodeVerdicts {
 public:
  enum class Verdict : uint8_t { kUnknown, kFails, kPasses };

  // Forgets every verdict and makes room for n nodes.
  void begin(uint64_t n) {
    if (stamps_.size() < n) stamps_.resize(n, 0);
    if (++generation_ > kMaxGeneration) {
      std::fill(stamps_.begin(), stamps_.end(), uint8_t{0});
      generation_ = 1;
    }
  }
  // For ids below the n of begin.
  Verdict get(uint32_t id) const {
    const uint8_t stamp = stamps_[id];
    if ((stamp >> 1) != generation_) return Verdict::kUnknown;
    return (stamp & 1) != 0 ? Verdict::kPasses : Verdict::kFails;
  }
  void set(uint32_t id, bool passes) {
    stamps_[id] = static_cast<uint8_t>((generation_ << 1) | (passes ? 1 : 0));
  }
  uint8_t generation() const { return generation_; }

  bool borrowed = false;

 private:
  static constexpr uint8_t kMaxGeneration = 127;
  std::vector<uint8_t> stamps_;  // (generation << 1) | passes; generation 0 is never current
  uint8_t generation_ = 0;
};

// Exclusive loan of this thread's NodeVerdicts for one filtered search; a
// second loan on the same thread throws InvariantViolation. Like the search
// buffers' loan, it forbids waiting on the pool while held.
class NodeVerdictsLease {
 public:
  explicit NodeVerdictsLease(uint64_t n) : verdicts_(&thread_node_verdicts()) {
    VX_INVARIANT(!verdicts_->borrowed, "Node verdicts are already borrowed on this thread");
    verdicts_->borrowed = true;
    verdicts_->begin(n);
  }
  ~NodeVerdictsLease() { verdicts_->borrowed = false; }
  NodeVerdictsLease(const NodeVerdictsLease&) = delete;
  NodeVerdictsLease& operator=(const NodeVerdictsLease&) = delete;

  NodeVerdicts& get() { return *verdicts_; }
  static NodeVerdicts& thread_node_verdicts() {
    thread_local NodeVerdicts verdicts;
    return verdicts;
  }

 private:
  NodeVerdicts* verdicts_;
  util::ScratchHold hold_;
};

// The node test of one expansion: the predicate over a node's slot field,
// remembered in `verdicts` when given. The slot field's value comes from
// `fields` when it offers one, so that a test touches no record.
template <SlotPredicate P>
class NodeTest {
 public:
  using Verdict = NodeVerdicts::Verdict;

  NodeTest(const NodeStorage& storage, const P& predicate, NodeVerdicts* verdicts,
           SlotFields fields = {})
      : storage_(storage),
        predicate_(predicate),
        verdicts_(verdicts),
        records_(storage.is_empty() ? nullptr : storage.as_bytes().data()),
        fields_(fields) {}

  Verdict known(uint32_t id) const {
    return verdicts_ != nullptr ? verdicts_->get(id) : Verdict::kUnknown;
  }
  // For ids below the node count, which every caller has checked: the slot
  // field is read in place, without the bounds-checked record lookup.
  bool evaluate(uint32_t id) const {
    const bool passes = predicate_(slot_value(id));
    if (verdicts_ != nullptr) verdicts_->set(id, passes);
    return passes;
  }
  bool passes(uint32_t id) const {
    const Verdict v = known(id);
    return v == Verdict::kUnknown ? evaluate(id) : v == Verdict::kPasses;
  }
  // Starts fetching a node's neighbour list and, when its verdict is still
  // open, its slot field.
  void warm(uint32_t id) const {
    warm_list(id);
    warm_slot(id);
  }
  void warm_list(uint32_t id) const {
    const std::byte* record = records_ + static_cast<uint64_t>(id) * storage_.node_size();
    const uint64_t list_end = storage_.neighbors_offset() + 4 * storage_.max_neighbors();
    for (uint64_t off = 0; off < list_end; off += 64) __builtin_prefetch(record + off, 0, 3);
  }
  // Starts fetching the slot field of a node whose verdict is still open.
  void warm_slot(uint32_t id) const {
    if (fields_.node_ids || known(id) != Verdict::kUnknown) return;
    __builtin_prefetch(fields_.table != nullptr ? static_cast<const void*>(fields_.table + id)
                                                : static_cast<const void*>(slot_field(id)),
                       0, 3);
  }
  // Whether a test reads the node's record.
  bool reads_records() const { return !fields_.node_ids && fields_.table == nullptr; }
  // Whether a test is the cheap predicate over the node id itself, with no
  // verdict to remember: cheaper than any lookup by node.
  bool tests_node_ids() const {
    return CheapSlotPredicate<P> && fields_.node_ids && verdicts_ == nullptr;
  }
  // The test of node n when tests_node_ids(): the predicate of n itself.
  const P& predicate() const { return predicate_; }

 private:
  uint32_t slot_value(uint32_t id) const {
    if (fields_.node_ids) return id;
    if (fields_.table != nullptr) return fields_.table[id];
    uint32_t slot;
    std::memcpy(&slot, slot_field(id), sizeof slot);
    return slot;
  }
  const std::byte* slot_field(uint32_t id) const {
    return records_ + static_cast<uint64_t>(id) * storage_.node_size() + storage_.metadata_offset();
  }

  const NodeStorage& storage_;
  const P& predicate_;
  NodeVerdicts* verdicts_;
  const std::byte* records_;
  SlotFields fields_;
};

namespace detail {

// collect_matching_neighbors with a NodeTest. A failing first-hop node's
// list is read next, so every first-hop record is fetched up front. At the
// second hop a node already known to fail is passed over before the visited
// list is consulted: both only skip, so the order of the two changes nothing.
template <SlotPredicate P>
void collect_matching(const NodeStorage& storage, uint32_t node, uint8_t level,
                      const VisitedList& visited, const NodeTest<P>& test, uint64_t m,
                      std::vector<uint32_t>& out) {
  using Verdict = NodeVerdicts::Verdict;
  out.clear();
  const uint64_t len = storage.len();
  const NeighborView first = storage.neighbors_at_level_cow(node, level);
  if (level == 0) {
    if (test.reads_records()) {
      for (uint32_t x : first) {
        if (x < len) test.warm(x);
      }
    } else {
      // The test touches no record: only the lists that will be looked
      // through, those of unvisited failing nodes, are fetched.
      for (uint32_t x : first) {
        if (x < len && !visited.contains(x) && !test.passes(x)) test.warm_list(x);
      }
    }
  }
  for (uint32_t x : first) {
    if (x >= len || visited.contains(x)) continue;
    if (test.passes(x)) {
      out.push_back(x);
      if (out.size() >= m) return;
      continue;
    }
    const NeighborView second = storage.neighbors_at_level_cow(x, level);
    if (test.tests_node_ids()) {
      // The test reads nothing but the predicate's own data, and most
      // second-hop nodes fail it: the list is first narrowed to its passing
      // nodes without a branch on the verdict, and only those meet the
      // visited list, a load from an array as long as the graph. Both only
      // skip, so the order of the two changes nothing.
      constexpr std::size_t kChunk = 64;
      std::array<uint32_t, kChunk> passing;
      const P& predicate = test.predicate();
      for (std::size_t at = 0; at < second.size(); at += kChunk) {
        const std::size_t end = std::min<std::size_t>(second.size(), at + kChunk);
        std::size_t count = 0;
        for (std::size_t i = at; i < end; ++i) {
          const uint32_t y = second[i];
          const bool inside = y < len;
          passing[count] = y;
          count += static_cast<std::size_t>(inside & predicate(inside ? y : 0));
        }
        for (std::size_t i = 0; i < count; ++i) {
          const uint32_t y = passing[i];
          if (visited.contains(y) || std::find(out.begin(), out.end(), y) != out.end()) continue;
          out.push_back(y);
          if (out.size() >= m) return;
        }
      }
      continue;
    }
    // The second hop's slot fields lie one per record, far apart: their loads
    // start together instead of one test after another.
    for (uint32_t y : second) {
      if (y < len) test.warm_slot(y);
    }
    for (uint32_t y : second) {
      if (y >= len) continue;
      const Verdict v = test.known(y);
      if (v == Verdict::kFails || visited.contains(y)) continue;
      const bool passes = v == Verdict::kPasses || test.evaluate(y);
      if (passes && std::find(out.begin(), out.end(), y) == out.end()) {
        out.push_back(y);
        if (out.size() >= m) return;
      }
    }
  }
}

}  // namespace detail

// The matching neighbours of `node` at `level`, at most m of them: matching
// neighbours directly, and through each non-matching neighbour its matching
// neighbours. Marks nothing visited. Ids at or beyond the node count are
// skipped at both hops.
template <SlotPredicate P>
void collect_matching_neighbors(const NodeStorage& storage, uint32_t node, uint8_t level,
                                const VisitedList& visited, const P& predicate, uint64_t m,
                                std::vector<uint32_t>& out) {
  detail::collect_matching(storage, node, level, visited, NodeTest<P>(storage, predicate, nullptr),
                           m, out);
}

// The neighbour source of the filtered layer search. With `verdicts`, each
// node's test is remembered for the rest of the search.
template <SlotPredicate P>
class AcornCollector {
 public:
  AcornCollector(const NodeStorage& storage, const P& filter, uint64_t m,
                 NodeVerdicts* verdicts = nullptr, SlotFields fields = {})
      : storage_(storage), test_(storage, filter, verdicts, fields), m_(m) {}

  bool passes(uint32_t id) const { return test_.passes(id); }
  const NodeTest<P>& test() const { return test_; }

  // A matching entry point is kept; a failing one is replaced by its matching
  // one- and two-hop neighbours.
  void prepare_entry_points(std::span<const uint32_t> entry_points, uint8_t level,
                            QueryBuffers& b) const {
    b.entry_points.clear();
    const uint64_t len = storage_.len();
    for (uint32_t e : entry_points) {
      if (e >= len || b.visited.contains(e)) continue;
      b.visited.insert(e);
      if (test_.passes(e)) {
        b.entry_points.push_back(e);
        continue;
      }
      detail::collect_matching(storage_, e, level, b.visited, test_, m_, b.expansion);
      for (uint32_t x : b.expansion) {
        if (b.visited.contains(x)) continue;
        b.visited.insert(x);
        b.entry_points.push_back(x);
      }
    }
  }

  void collect(uint32_t node, uint8_t level, QueryBuffers& b) const {
    detail::collect_matching(storage_, node, level, b.visited, test_, m_, b.unvisited);
  }

 private:
  const NodeStorage& storage_;
  NodeTest<P> test_;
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

// The k nearest nodes that pass, by one pass over every node id: the
// predicate first, a distance only for a passing node. Nearest first under
// the candidate order (distance, then id): what a plain search with a beam
// of every node lists, filtered, without its heaps of n entries.
template <Distance D, SlotPredicate P>
std::expected<std::vector<Candidate>, HNSWError> nearest_passing_nodes(
    const NodeStorage& storage, const DistanceContext<D>& ctx, const NodeTest<P>& test,
    uint64_t k) {
  const uint64_t n = storage.len();
  if (n == 0) return std::vector<Candidate>{};
  std::vector<Candidate> heap;  // max-heap: the farthest kept on top
  heap.reserve(std::min(k, n));
  std::vector<float> scratch;
  // A test that reads one line of a record (its slot field) fetches them
  // well ahead, since records are too far apart for the hardware to follow.
  constexpr uint64_t kAhead = 16;
  const std::byte* slot_fields = storage.as_bytes().data() + storage.metadata_offset();
  const uint64_t stride = storage.node_size();
  const bool ahead = test.reads_records();
  for (uint64_t i = 0; i < n; ++i) {
    if (ahead && i + kAhead < n) __builtin_prefetch(slot_fields + (i + kAhead) * stride, 0, 0);
    const auto id = static_cast<uint32_t>(i);
    if (!test.passes(id)) continue;
    const std::optional<float> d = ctx.compute(id, scratch);
    if (!d) return std::unexpected(HNSWError::VectorNotFound{id});
    const Candidate c{*d, id};
    if (heap.size() < k) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end(), CandidateLess{});
    } else if (candidate_less(c, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), CandidateLess{});
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end(), CandidateLess{});
    }
  }
  std::sort_heap(heap.begin(), heap.end(), CandidateLess{});
  return heap;
}

}  // namespace detail

namespace detail {

// The nodes a search_among may return: those whose test passes.
template <SlotPredicate P>
struct KeepPassing {
  static constexpr bool kEveryNode = false;
  const NodeTest<P>* test;
  bool operator()(uint32_t node) const { return test->passes(node); }
};

}  // namespace detail

template <SlotPredicate P>
std::expected<std::vector<SearchResult>, HNSWError> HNSWIndex::search_among(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate,
    SlotFields fields) const {
  VX_ASSIGN_OR_RETURN(const SearchValidation validation, validate_search_params(query, k, ef));
  if (validation == SearchValidation::kEmpty || !entry_point_) {
    return std::vector<SearchResult>{};
  }
  return with_distance(distance_fn_, [&]<typename D>(D)
                                         -> std::expected<std::vector<SearchResult>, HNSWError> {
    const DistanceContext<D> ctx(query, storage_, false);
    // The upper layers only route: a failing node serves there as well as any.
    VX_ASSIGN_OR_RETURN(const std::vector<uint32_t> entries,
                        descend_to_layer_zero(storage_, ctx, *entry_point_));
    const NodeTest<P> test(storage_, predicate, nullptr, fields);
    VX_ASSIGN_OR_RETURN(
        const std::vector<Candidate> found,
        run_layer_search(storage_, ctx, entries, std::max(ef, k), 0, StandardCollector(storage_),
                         ResultOrder::kDistanceThenId, detail::KeepPassing<P>{&test}));
    return first_hits(found, k);
  });
}

template <SlotPredicate P>
float HNSWIndex::estimate_selectivity(const P& predicate, SlotFields fields) const {
  const uint64_t n = storage_.len();
  if (n == 0) return 1.0f;
  const uint64_t samples = std::min<uint64_t>(n, 100);
  const uint64_t step = std::max<uint64_t>(n / samples, 1);
  const NodeTest<P> test(storage_, predicate, nullptr, fields);
  uint64_t count = 0;
  for (uint64_t i = 0; i < samples; ++i) {
    if (test.passes(static_cast<uint32_t>(i * step))) ++count;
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

namespace detail {

// The second walk of a filtered graph search whose first walk ran dry before its beam was full:
// the matching nodes it reached have no unvisited matching node within two hops, which at low
// selectivity happens on every island of the filter, however wide the beam. It starts again
// from what it found and from the nearest nodes of an unfiltered beam as wide as its own, each
// failing one replaced by its matching one- and two-hop neighbours: islands near the query are
// joined, and a wider ef reaches further. What it found stays in the beam, so no hit gets
// farther.
template <Distance D, SlotPredicate P>
std::expected<std::vector<Candidate>, HNSWError> restart_dry_walk(
    const NodeStorage& storage, const DistanceContext<D>& ctx, std::span<const uint32_t> entries,
    std::span<const Candidate> found, uint64_t ef0, const AcornCollector<P>& collector) {
  VX_ASSIGN_OR_RETURN(const std::vector<Candidate> beam,
                      search_layer_mono<D>(storage, ctx, entries, ef0, 0));
  std::vector<uint32_t> restart;
  restart.reserve(found.size() + beam.size());
  for (const Candidate& c : found) restart.push_back(c.node_id);
  for (const Candidate& c : beam) restart.push_back(c.node_id);
  return run_layer_search(storage, ctx, restart, ef0, 0, collector, ResultOrder::kDistanceOnly);
}

}  // namespace detail

template <SlotPredicate P>
std::expected<std::vector<SearchResult>, HNSWError> HNSWIndex::search_with_filter(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate, SlotFields fields,
    std::optional<uint64_t> passing) const {
  VX_ASSIGN_OR_RETURN(const SearchValidation validation, validate_search_params(query, k, ef));
  if (validation == SearchValidation::kEmpty || !entry_point_) {
    return std::vector<SearchResult>{};
  }
  const uint64_t n = storage_.len();
  if (passing) ++filter_path_counters().counted;
  if (passing && *passing == 0) return std::vector<SearchResult>{};
  const float selectivity =
      passing ? static_cast<float>(std::min(*passing, n)) / static_cast<float>(n)
              : estimate_selectivity(predicate, fields);
  // In f32: 40/100 is above the double 0.4, and an estimate of exactly 0.4
  // takes the graph path.
  if (n >= 1001 && selectivity <= 0.4f) {
    ++filter_path_counters().graph;
    return search_filtered_graph(query, k, ef, predicate, fields, n);
  }
  ++filter_path_counters().post_filter;
  return search_post_filtered(query, k, ef, predicate, selectivity, n);
}

template <SlotPredicate P>
std::expected<std::vector<SearchResult>, HNSWError> HNSWIndex::search_filtered_graph(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate,
    SlotFields fields, uint64_t n) const {
  return with_distance(distance_fn_, [&]<typename D>(D)
                                         -> std::expected<std::vector<SearchResult>, HNSWError> {
    const DistanceContext<D> ctx(query, storage_, false);
    const uint64_t ef0 = std::max(ef, k);
    // The upper layers route as in the plain search. A filtered descent
    // would see only the matching share of their few nodes (a handful for
    // a 1 % filter), stall beside the entry point, and start layer 0 in a
    // region its filtered walk cannot leave: hits from the wrong cluster.
    VX_ASSIGN_OR_RETURN(const std::vector<uint32_t> entries,
                        descend_to_layer_zero(storage_, ctx, *entry_point_));
    // A failing entry is replaced by its matching one- and two-hop
    // neighbours; only matching nodes enter the walk. A cheap predicate is
    // asked again rather than remembered.
    std::optional<NodeVerdictsLease> verdicts;
    if constexpr (!CheapSlotPredicate<P>) verdicts.emplace(n);
    const AcornCollector<P> collector(storage_, predicate, params_.m,
                                      verdicts ? &verdicts->get() : nullptr, fields);
    VX_ASSIGN_OR_RETURN(std::vector<Candidate> found,
                        run_layer_search(storage_, ctx, entries, ef0, 0, collector,
                                         ResultOrder::kDistanceOnly));
    // With fewer than k found, the exhaustive pass below answers exactly.
    if (found.size() >= k && found.size() < ef0) {
      ++filter_path_counters().restarts;
      VX_ASSIGN_OR_RETURN(found,
                          detail::restart_dry_walk(storage_, ctx, entries, found, ef0, collector));
    }
    if (found.size() < k) {
      // Too few: discard them and take the nearest of every passing node.
      ++filter_path_counters().exhaustive_fallback;
      VX_ASSIGN_OR_RETURN(found,
                          detail::nearest_passing_nodes(storage_, ctx, collector.test(), k));
    }
    return first_hits(found, k);
  });
}

template <SlotPredicate P>
std::expected<std::vector<SearchResult>, HNSWError> HNSWIndex::search_post_filtered(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate, float selectivity,
    uint64_t n) const {
  const auto keep_passing = [&](std::vector<SearchResult>& hits) {
    std::erase_if(hits, [&](const SearchResult& h) { return !predicate(h.id); });
  };
  const float oversample = 1.0f / std::max(selectivity, 0.01f);
  uint64_t wanted = detail::saturating_u64(std::ceil(oversample * static_cast<float>(k)));
  wanted = std::max(wanted, detail::saturating_mul(10, k));
  uint64_t fetch = std::min(wanted, n);
  const uint64_t first_ef = std::max(std::min<uint64_t>(n, 500), std::max(ef, fetch));
  filter_path_counters().last_fetch = fetch;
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
