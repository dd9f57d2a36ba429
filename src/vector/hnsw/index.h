// One HNSW graph over float32 or SQ8 vectors: creation, single inserts,
// plain and filtered k-nearest-neighbour search, and the parallel batch build.
// Searches only read and may run on any number of threads at once; inserts
// and slot writes need exclusive access (the index has no lock of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "src/types/metric.h"
#include "src/util/bitmap.h"
#include "src/vector/hnsw/candidate.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/params.h"

namespace vorbix::hnsw {

enum class SearchValidation { kContinue = 0, kEmpty = 1 };

// A read-only, concurrency-safe test of the value in a node record's slot
// field. Borrowed for one search; it may be called from several threads.
template <typename P>
concept SlotPredicate = requires(const P& p, uint32_t slot) {
  { p(slot) } -> std::convertible_to<bool>;
};

// A predicate whose test costs less than looking up a remembered verdict (a
// bit in a dense array): the filtered walk tests it afresh every time.
template <typename P>
concept CheapSlotPredicate = SlotPredicate<P> && requires { requires P::kCheapTest; };

// A predicate that can name the record slots it accepts (null when it cannot): a segment then
// counts its passing nodes exactly, and the filtered search takes its road from that count
// instead of from a sample, which a field assigned in rotation would fool.
template <typename P>
concept SlotSetPredicate = SlotPredicate<P> && requires(const P& p) {
  { p.accepted_slots() } -> std::convertible_to<const util::Bitmap*>;
};

// Where the filtered walk finds the value of a node's slot field without
// reading the node's record: a table holding those values, or the knowledge
// that every record holds its own node id (a mutable segment's). The caller
// vouches for it; with neither, the records are read.
struct SlotFields {
  const uint32_t* table = nullptr;  // entry n equals node n's slot field; n below the node count
  bool node_ids = false;            // node n's slot field holds n
};

class HNSWIndex {
 public:
  // Index creation (`new`): validates the params; SQ8 serves L2 only.
  [[nodiscard]] static std::expected<HNSWIndex, HNSWError> create(uint64_t dimensions,
                                                                  const HNSWParams& params,
                                                                  Metric distance_fn,
                                                                  bool use_quantization);
  [[nodiscard]] static std::expected<HNSWIndex, HNSWError> new_with_sq8(uint64_t dimensions,
                                                                        const HNSWParams& params,
                                                                        Metric distance_fn);
  // An index around the given storage: no entry point, generator at the seed.
  static HNSWIndex build(NodeStorage storage, const HNSWParams& params, Metric distance_fn);
  // A finished graph (a segment read back, or the parallel builder's output).
  HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric distance_fn,
            std::optional<uint32_t> entry_point, uint64_t rng_state);

  // Builds one graph from a whole batch on the shared pool; node i is
  // vectors[i] with slot i. Defined with the parallel builder.
  [[nodiscard]] static std::expected<HNSWIndex, HNSWError> build_parallel(
      uint64_t dimensions, const HNSWParams& params, Metric distance_fn, bool use_quantization,
      std::vector<std::vector<float>> vectors);

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;

  // An owned copy of this graph (nodes, levels, links, slots, entry point) with room for
  // `extra` more nodes, whose generator continues where a graph of this many nodes leaves it.
  HNSWIndex owned_copy(uint64_t extra) const;

  // ---- accessors ----
  uint64_t len() const { return storage_.len(); }
  bool is_empty() const { return storage_.is_empty(); }
  uint64_t dimensions() const { return storage_.dimensions(); }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  Metric distance_function() const { return distance_fn_; }
  const HNSWParams& params() const { return params_; }
  uint64_t rng_state() const { return rng_state_; }
  const NodeStorage& storage() const { return storage_; }
  // For slot rewrites and SQ8 training at freeze; never on a mapped storage.
  NodeStorage& mutable_storage() { return storage_; }
  // Writes slots[i] into node record i, for every node.
  void remap_slots(std::span<const uint32_t> slots);

  // ---- construction ----
  // Adds one vector; returns its node id. Exclusive access.
  [[nodiscard]] std::expected<uint32_t, HNSWError> insert(std::span<const float> vector);
  uint8_t random_level();
  [[nodiscard]] std::expected<std::vector<Candidate>, HNSWError> search_layer_for_construction(
      std::span<const float> query, std::span<const uint32_t> entry_points, uint64_t ef,
      uint8_t level) const;
  [[nodiscard]] std::expected<std::vector<uint32_t>, HNSWError>
  select_neighbors_heuristic_with_distances(std::span<const Candidate> candidates,
                                            uint64_t m) const;
  [[nodiscard]] std::expected<std::vector<uint32_t>, HNSWError> select_neighbors_heuristic(
      std::span<const uint32_t> candidates, uint64_t m, std::span<const float> query) const;
  [[nodiscard]] std::expected<float, HNSWError> distance_cmp(std::span<const float> query,
                                                             uint32_t id) const;
  [[nodiscard]] std::expected<float, HNSWError> distance_between_cmp(uint32_t a,
                                                                     uint32_t b) const;

  // ---- search ----
  [[nodiscard]] std::expected<SearchValidation, HNSWError> validate_search_params(
      std::span<const float> query, uint64_t k, uint64_t ef) const;
  // At most k hits, nearest first; hit ids are slot-field values.
  [[nodiscard]] std::expected<std::vector<SearchResult>, HNSWError> search(
      std::span<const float> query, uint64_t k, uint64_t ef) const;
  // One layer, SQ8 prepared query allowed / never (construction).
  [[nodiscard]] std::expected<std::vector<Candidate>, HNSWError> search_layer(
      std::span<const float> query, std::span<const uint32_t> entry_points, uint64_t ef,
      uint8_t level) const;
  [[nodiscard]] std::expected<std::vector<Candidate>, HNSWError> search_layer_full_precision(
      std::span<const float> query, std::span<const uint32_t> entry_points, uint64_t ef,
      uint8_t level) const;

  // ---- filtered search (defined in filtered_search.h) ----
  // `passing`, when given, is the exact number of nodes that pass: it replaces the sampled
  // selectivity, and with none passing the search returns no hits at once.
  template <SlotPredicate P>
  [[nodiscard]] std::expected<std::vector<SearchResult>, HNSWError> search_with_filter(
      std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate,
      SlotFields fields = {}, std::optional<uint64_t> passing = std::nullopt) const;
  template <SlotPredicate P>
  [[nodiscard]] std::expected<std::vector<Candidate>, HNSWError> search_layer_with_filter(
      std::span<const float> query, std::span<const uint32_t> entry_points, uint8_t level,
      uint64_t ef, const P& predicate) const;
  template <SlotPredicate P>
  float estimate_selectivity(const P& predicate, SlotFields fields = {}) const;
  // At most k hits among the nodes whose slot field passes `predicate`, as
  // search finds them: the nodes that fail (tombstones) are walked through, so
  // the nodes behind them stay reachable, but never take a place in the beam,
  // which fills with up to max(ef, k) passing nodes.
  template <SlotPredicate P>
  [[nodiscard]] std::expected<std::vector<SearchResult>, HNSWError> search_among(
      std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate,
      SlotFields fields = {}) const;

 private:
  std::expected<void, HNSWError> insert_into_graph(uint32_t id, std::span<const float> vector,
                                                   uint8_t level);
  std::expected<void, HNSWError> reconcile_node_neighbors(uint32_t id,
                                                          std::span<const uint32_t> neighbors,
                                                          uint8_t level);
  std::expected<std::vector<Candidate>, HNSWError> search_layer_dispatch(
      std::span<const float> query, std::span<const uint32_t> entry_points, uint64_t ef,
      uint8_t level, bool full_precision) const;
  // The first k of a layer-0 list as hits: slot fields, reported distances.
  std::vector<SearchResult> first_hits(std::span<const Candidate> found, uint64_t k) const;
  // The two roads of search_with_filter over n nodes: a filtered walk of the graph when few
  // nodes pass, else a plain search widened until k of its hits pass.
  template <SlotPredicate P>
  std::expected<std::vector<SearchResult>, HNSWError> search_filtered_graph(
      std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate,
      SlotFields fields, uint64_t n) const;
  template <SlotPredicate P>
  std::expected<std::vector<SearchResult>, HNSWError> search_post_filtered(
      std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate,
      float selectivity, uint64_t n) const;

  NodeStorage storage_;
  std::optional<uint32_t> entry_point_;
  HNSWParams params_;
  uint64_t rng_state_ = 0;
  Metric distance_fn_;
};

// The level draw shared by single inserts and the parallel builder: the
// state after one generator step gives the level.
uint64_t next_rng_state(uint64_t state);
// The state after `steps` calls of next_rng_state, in O(log steps).
uint64_t rng_state_after(uint64_t state, uint64_t steps);
uint8_t level_from_state(uint64_t state, float ml, uint8_t max_level);

}  // namespace vorbix::hnsw
