// HNSW index creation, the level draw, single inserts with the diversity
// heuristic and back-links, and the plain k-nearest-neighbour search.
// Inserts need exclusive access; searches only read.
#include "src/vector/hnsw/index.h"

#include <algorithm>
#include <cmath>

#include "src/distance/ops.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/types.h"

namespace vorbix::hnsw {
namespace {

// An empty span passes. insert and validate_search_params run this before any distance is
// computed, because a NaN or infinite component can turn a distance into NaN, which has no place
// in an ordering.
bool all_finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Keeps the order of the candidates, so a list sorted nearest first stays that way once its
// distances are dropped.
std::vector<uint32_t> ids_of(std::span<const Candidate> candidates) {
  std::vector<uint32_t> ids;
  ids.reserve(candidates.size());
  for (const Candidate& c : candidates) ids.push_back(c.node_id);
  return ids;
}

// Distances from one stored node to others, with the node's vector (and, on
// trained SQ8 storage, its prepared query) fetched once for the whole
// selection instead of once per pair.
class PairDistances {
 public:
  // Holds a reference to the storage, which must outlive this object. Call from() successfully
  // before to(): until then there is no source vector to read.
  PairDistances(const NodeStorage& storage, Metric metric) : storage_(storage), metric_(metric) {}

  // Makes `a` the node the next distances are measured from.
  std::expected<void, HNSWError> from(uint32_t a) {
    // Float storage needs no copy: a_float_ points straight at the stored vector. On SQ8 it points
    // into a_vector_, which the next from() overwrites.
    if (!storage_.sq8()) {
      a_float_ = storage_.float_vector_unchecked(a);
      return {};
    }
    a_vector_.resize(storage_.dimensions());
    if (!storage_.get_dequantized_into(a, a_vector_)) {
      return std::unexpected(HNSWError::VectorNotFound{a});
    }
    // Taken only after the resize above, which may move the buffer.
    a_float_ = a_vector_.data();
    prep_ = storage_.prepare_query(a_vector_);
    return {};
  }

  std::expected<float, HNSWError> to(uint32_t b) {
    const size_t d = storage_.dimensions();
    const std::span<const float> a(a_float_, d);
    if (!storage_.sq8()) {
      return metric_.distance_for_comparison(
          a, std::span<const float>(storage_.float_vector_unchecked(b), d));
    }
    // Two cases fall through to the slower path below: no prepared query, or no value from
    // distance_sq8. Then b is dequantized and measured as floats, so a missing quantized distance
    // is not an error by itself.
    if (prep_) {
      if (auto dist = storage_.distance_sq8(*prep_, b)) return *dist;
    }
    b_vector_.resize(d);
    if (!storage_.get_dequantized_into(b, b_vector_)) {
      return std::unexpected(HNSWError::VectorNotFound{b});
    }
    return metric_.distance_for_comparison(a, b_vector_);
  }

 private:
  const NodeStorage& storage_;
  Metric metric_;
  const float* a_float_ = nullptr;
  std::vector<float> a_vector_;
  std::vector<float> b_vector_;
  std::optional<compression::QueryPrep> prep_;
};

// Distances from one float query to stored nodes, the query prepared once.
class QueryDistances {
 public:
  // Keeps a view of the query, not a copy, so the caller's floats must stay alive and unchanged as
  // long as this object is used.
  QueryDistances(const NodeStorage& storage, Metric metric, std::span<const float> query)
      : storage_(storage), metric_(metric), query_(query) {
    if (storage_.sq8()) prep_ = storage_.prepare_query(query);
  }

  std::expected<float, HNSWError> to(uint32_t id) {
    const size_t d = storage_.dimensions();
    if (!storage_.sq8()) {
      return metric_.distance_for_comparison(
          query_, std::span<const float>(storage_.float_vector_unchecked(id), d));
    }
    // Same fallback as in PairDistances: without a quantized distance the stored vector is
    // dequantized into scratch_, whose memory is reused from call to call.
    if (prep_) {
      if (auto dist = storage_.distance_sq8(*prep_, id)) return *dist;
    }
    scratch_.resize(d);
    if (!storage_.get_dequantized_into(id, scratch_)) {
      return std::unexpected(HNSWError::VectorNotFound{id});
    }
    return metric_.distance_for_comparison(query_, scratch_);
  }

 private:
  const NodeStorage& storage_;
  Metric metric_;
  std::span<const float> query_;
  std::optional<compression::QueryPrep> prep_;
  std::vector<float> scratch_;
};

}  // namespace

// The product wraps modulo 2^64, which is defined for unsigned integers and is part of the
// sequence. From state 0 the next states are 1 and 6364136223846793006.
uint64_t next_rng_state(uint64_t state) { return state * 6364136223846793005ULL + 1; }

uint64_t rng_state_after(uint64_t state, uint64_t steps) {
  // x -> a x + c applied `steps` times is x -> A x + C; squaring the map halves the steps.
  uint64_t a = 6364136223846793005ULL, c = 1;
  uint64_t total_a = 1, total_c = 0;
  // Walks the bits of `steps` from the lowest, with (a, c) as the map for the current power of
  // two. For steps = 3 the first pass gives the total (a, 1) and squares the map to (a^2, a + 1);
  // the second gives (a^3, a^2 + a + 1), which is three single steps. Zero steps leave the
  // identity, so the state comes back unchanged.
  while (steps != 0) {
    if (steps & 1) {
      total_a *= a;
      total_c = total_c * a + c;
    }
    // Must come before the squaring of a, since it needs the multiplier of the map being doubled:
    // a(ax + c) + c = a^2 x + c(a + 1).
    c = c * (a + 1);
    a *= a;
    steps >>= 1;
  }
  return total_a * state + total_c;
}

// Gives floor(-ln(u) * ml), capped at max_level - 1, so higher levels get exponentially rarer.
// With ml = 0.36, u = 0.5 gives 0.25 and level 0, while u = 0.001 gives about 2.49 and level 2.
// max_level must be at least 1, or the cap wraps to 255.
uint8_t level_from_state(uint64_t state, float ml, uint8_t max_level) {
  // The high half rounds to a float; 2^32 is possible and gives u = 1.
  const float u = static_cast<float>(static_cast<uint32_t>(state >> 32)) * 2.3283064e-10f;
  float x = -std::log(u) * ml;
  // Clamp while still a float: -ln 0 is +inf, and converting that (or NaN)
  // to an integer is undefined.
  x = std::max(0.0f, x);
  // The argument order of the max above matters: std::max(0.0f, x) returns its first argument when
  // x is NaN, so NaN is already 0 here. This line brings +inf down to 255, the largest value a
  // uint8_t holds.
  x = std::min(255.0f, x);
  const uint8_t t = static_cast<uint8_t>(x);
  const uint8_t top = static_cast<uint8_t>(max_level - 1);
  return std::min(top, t);
}

std::expected<HNSWIndex, HNSWError> HNSWIndex::create(uint64_t dimensions,
                                                      const HNSWParams& params,
                                                      Metric distance_fn, bool use_quantization) {
  // Checked before the storage is created, since m and max_level are handed to it.
  if (auto valid = params.validate(); !valid) {
    return std::unexpected(HNSWError::InvalidParams{valid.error()});
  }
  if (use_quantization && distance_fn != Metric::L2) {
    return std::unexpected(
        HNSWError::InvalidParams{"SQ8 quantization only supports L2 distance function"});
  }
  return build(NodeStorage::create(dimensions, params.m, params.max_level, use_quantization),
               params, distance_fn);
}

// Still goes through the checks of create, so any metric other than L2 comes back as
// InvalidParams.
std::expected<HNSWIndex, HNSWError> HNSWIndex::new_with_sq8(uint64_t dimensions,
                                                            const HNSWParams& params,
                                                            Metric distance_fn) {
  return create(dimensions, params, distance_fn, true);
}

// Does not validate the params; create does that first, and a direct caller must do the same.
HNSWIndex HNSWIndex::build(NodeStorage storage, const HNSWParams& params, Metric distance_fn) {
  return HNSWIndex(std::move(storage), params, distance_fn, std::nullopt, params.seed);
}

// Pass no entry point only for a graph without nodes: insert makes the next node the entry point
// without linking it to anything already stored.
HNSWIndex::HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric distance_fn,
                     std::optional<uint32_t> entry_point, uint64_t rng_state)
    : storage_(std::move(storage)),
      entry_point_(entry_point),
      params_(params),
      rng_state_(rng_state),
      distance_fn_(distance_fn) {}

// With three nodes stored, the copy's state is the seed advanced three times, so its next insert
// draws the fourth level of the sequence.
HNSWIndex HNSWIndex::owned_copy(uint64_t extra) const {
  // Every graph draws one level per node from the seed, whether built by single inserts or in
  // parallel; a graph read back from a file restarts at the seed, so its state is recomputed.
  const uint64_t state = rng_state_after(params_.seed, storage_.len());
  return HNSWIndex(storage_.owned_copy(extra), params_, distance_fn_, entry_point_, state);
}

// Changes only the value reported for a node. Links and the entry point use node ids and are
// unaffected, while search returns the new slot from then on.
void HNSWIndex::remap_slots(std::span<const uint32_t> slots) {
  VX_INVARIANT(slots.size() == storage_.len(), "remap_slots needs one slot per node");
  for (size_t i = 0; i < slots.size(); ++i) storage_.set_slot(static_cast<uint32_t>(i), slots[i]);
}

// Steps the generator first and reads the level from the new state, so the seed itself never
// yields a level and rng_state_ is the state of the latest draw.
uint8_t HNSWIndex::random_level() {
  rng_state_ = next_rng_state(rng_state_);
  return level_from_state(rng_state_, params_.ml, params_.max_level);
}

// ---- distances of construction ----

std::expected<float, HNSWError> HNSWIndex::distance_cmp(std::span<const float> query,
                                                        uint32_t id) const {
  // Prepares the query anew on each call. Loops over many nodes should hold one QueryDistances
  // instead, as select_neighbors_heuristic does.
  QueryDistances d(storage_, distance_fn_, query);
  return d.to(id);
}

std::expected<float, HNSWError> HNSWIndex::distance_between_cmp(uint32_t a, uint32_t b) const {
  PairDistances d(storage_, distance_fn_);
  VX_RETURN_IF_ERROR(d.from(a));
  return d.to(b);
}

std::expected<std::vector<uint32_t>, HNSWError>
HNSWIndex::select_neighbors_heuristic_with_distances(std::span<const Candidate> candidates,
                                                     uint64_t m) const {
  // With no more than m candidates there is nothing to choose, so the diversity test is skipped
  // and even clustered nodes are all kept.
  if (candidates.size() <= m) return ids_of(candidates);
  std::vector<uint32_t> selected;
  selected.reserve(m);
  std::vector<uint32_t> pruned;
  PairDistances pair(storage_, distance_fn_);
  // Expects candidates nearest first. Example on a line with squared L2, query at 0, m = 3,
  // candidates at 1, 2, 2.5 and -3: 1 is kept; 2 (4 from the query, 1 from the kept node) and 2.5
  // (6.25 against 2.25) are pruned; -3 (9 against 16) is kept, though farther away, because it
  // opens another direction.
  for (const Candidate& c : candidates) {
    // Once m are kept, no further pair distances are measured.
    if (selected.size() >= m) {
      pruned.push_back(c.node_id);
      continue;
    }
    // The candidate is the fixed side of the inner loop, so its vector is fetched and prepared
    // once, however many selected nodes it is compared with.
    VX_RETURN_IF_ERROR(pair.from(c.node_id));
    bool keep = true;
    for (uint32_t s : selected) {
      VX_ASSIGN_OR_RETURN(const float d, pair.to(s));
      // Strictly closer to a selected node than to the query; a comparison
      // with NaN never prunes.
      if (c.distance > d) {
        keep = false;
        break;
      }
    }
    (keep ? selected : pruned).push_back(c.node_id);
  }
  // Fills free places with the earliest pruned candidates, so exactly m ids come back here. In the
  // example above the result is 1, -3, 2: the order is no longer by distance.
  for (size_t i = 0; i < pruned.size() && selected.size() < m; ++i) selected.push_back(pruned[i]);
  return selected;
}

std::expected<std::vector<uint32_t>, HNSWError> HNSWIndex::select_neighbors_heuristic(
    std::span<const uint32_t> candidates, uint64_t m, std::span<const float> query) const {
  // This early return keeps the caller's order and measures nothing.
  if (candidates.size() <= m) return std::vector<uint32_t>(candidates.begin(), candidates.end());
  QueryDistances dist(storage_, distance_fn_, query);
  std::vector<Candidate> scored;
  scored.reserve(candidates.size());
  for (uint32_t c : candidates) {
    VX_ASSIGN_OR_RETURN(const float d, dist.to(c));
    scored.push_back({d, c});
  }
  // The selection below favours whatever comes first, so the ids must be put in distance order.
  // std::sort is not stable: candidates that compare equal may end up in either order.
  std::sort(scored.begin(), scored.end(), DistanceOnlyLess{});
  return select_neighbors_heuristic_with_distances(scored, m);
}

// ---- insert ----

std::expected<uint32_t, HNSWError> HNSWIndex::insert(std::span<const float> vector) {
  // Both input checks come before allocate_node, so a rejected vector uses up neither a node id
  // nor a level draw.
  if (vector.size() != storage_.dimensions()) {
    return std::unexpected(HNSWError::DimensionMismatch{storage_.dimensions(), vector.size()});
  }
  if (!all_finite(vector)) return std::unexpected(HNSWError::InvalidVector{});

  // Keep the allocation and the draw together, with no return between them: owned_copy recomputes
  // the generator state from the node count, counting one draw per node.
  const uint32_t id = storage_.allocate_node();
  const uint8_t level = random_level();
  if (auto stored = storage_.set_vector(id, vector); !stored) {
    return std::unexpected(HNSWError::storage(stored.error()));
  }
  // The slot starts out equal to the node id; remap_slots can replace it later.
  storage_.set_slot(id, id);
  storage_.set_level(id, level);
  // Must precede insert_into_graph, which writes neighbour lists on the levels above 0.
  if (level > 0) storage_.allocate_upper_levels(id, level);

  // The first node has nothing to link to; it only becomes the place where later searches start.
  if (!entry_point_) {
    entry_point_ = id;
    return id;
  }
  VX_RETURN_IF_ERROR(insert_into_graph(id, vector, level));

  if (!entry_point_) {
    return std::unexpected(HNSWError::internal("Entry point should exist after first insert"));
  }
  // Done after linking, because insert_into_graph has to start from the old entry point. Only a
  // strictly higher level replaces it, so on a tie the older node stays.
  if (level > storage_.level(*entry_point_)) entry_point_ = id;
  return id;
}

std::expected<void, HNSWError> HNSWIndex::insert_into_graph(uint32_t id,
                                                            std::span<const float> vector,
                                                            uint8_t level) {
  if (!entry_point_) return std::unexpected(HNSWError::EmptyIndex{});
  const uint32_t ep = *entry_point_;
  const uint8_t ep_level = storage_.level(ep);
  std::vector<uint32_t> current = {ep};

  // Layers above the new node's level are only crossed, with a beam of 1, to get close to the
  // vector. With the entry point on level 3 and the new node on level 1, layers 3 and 2 are
  // crossed here and layers 1 and 0 are linked below.
  for (int lc = ep_level; lc > level; --lc) {
    VX_ASSIGN_OR_RETURN(auto result, search_layer_for_construction(vector, current, 1,
                                                                   static_cast<uint8_t>(lc)));
    current = ids_of(result);
  }
  // The counter is a signed int so that the loop can end after layer 0; an unsigned one would wrap
  // and stay at or above 0 forever.
  for (int lc = level; lc >= 0; --lc) {
    const uint8_t layer = static_cast<uint8_t>(lc);
    VX_ASSIGN_OR_RETURN(auto candidates, search_layer_for_construction(
                                             vector, current, params_.ef_construction, layer));
    VX_ASSIGN_OR_RETURN(auto neighbors, select_neighbors_heuristic_with_distances(
                                            candidates, params_.m_for_level(layer)));
    VX_RETURN_IF_ERROR(reconcile_node_neighbors(id, neighbors, layer));
    // The layer below starts from the whole candidate list, not just the chosen neighbours, which
    // gives its search more starting points.
    current = ids_of(candidates);
  }
  return {};
}

// Writes the new node's own list, then adds the node to the list of each neighbour, keeping those
// lists within the level's budget.
std::expected<void, HNSWError> HNSWIndex::reconcile_node_neighbors(
    uint32_t id, std::span<const uint32_t> neighbors, uint8_t level) {
  const uint64_t budget = params_.m_for_level(level);
  storage_.set_neighbors_at_level(id, level, neighbors);
  std::vector<float> scratch(storage_.dimensions());
  for (uint32_t n : neighbors) {
    const NeighborView current = storage_.neighbors_at_level_cow(n, level);
    // A link that is already there is left alone, so the id is not entered twice.
    if (current.contains(id)) continue;
    std::vector<uint32_t> list = current.to_vector();
    list.push_back(id);
    // With a budget of 32, a full list grows to 33 here and is cut back to 32. The new id competes
    // like the rest and may be the one dropped, so links are not guaranteed to run both ways.
    if (list.size() > budget) {
      // The neighbour's own vector serves as the query, so its list is chosen by distance from the
      // neighbour and not from the inserted node.
      if (!storage_.get_dequantized_into(n, scratch)) {
        return std::unexpected(HNSWError::VectorNotFound{n});
      }
      VX_ASSIGN_OR_RETURN(list, select_neighbors_heuristic(list, budget, scratch));
    }
    storage_.set_neighbors_at_level(n, level, list);
  }
  return {};
}

// ---- search ----

std::expected<SearchValidation, HNSWError> HNSWIndex::validate_search_params(
    std::span<const float> query, uint64_t k, uint64_t ef) const {
  // Arguments are checked before emptiness, so a bad query is an error even on an index without
  // nodes.
  if (k == 0) return std::unexpected(HNSWError::InvalidSearchParams{0, ef});
  if (ef < k) return std::unexpected(HNSWError::InvalidSearchParams{k, ef});
  if (query.size() != storage_.dimensions()) {
    return std::unexpected(HNSWError::DimensionMismatch{storage_.dimensions(), query.size()});
  }
  if (!all_finite(query)) return std::unexpected(HNSWError::InvalidVector{});
  // Compares the squared norm, so components small enough for their squares to underflow to 0 are
  // rejected as well. The length check above has to come first, because dot_product takes bare
  // pointers and one length.
  if (distance_fn_ == Metric::Cosine &&
      distance::dot_product(query.data(), query.data(), query.size()) == 0.0f) {
    return std::unexpected(
        HNSWError::InvalidParams{"Cosine query vector must have non-zero norm"});
  }
  if (storage_.is_empty() || !entry_point_) return SearchValidation::kEmpty;
  return SearchValidation::kContinue;
}

std::expected<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_dispatch(
    std::span<const float> query, std::span<const uint32_t> entry_points, uint64_t ef,
    uint8_t level, bool full_precision) const {
  // Selects the distance type once per call, so the layer search runs on a fixed type D instead of
  // testing the metric at each distance. The context is built per call too; search avoids
  // repeating that by sharing one across layers.
  return with_distance(distance_fn_, [&]<typename D>(D) {
    const DistanceContext<D> ctx(query, storage_, full_precision);
    return search_layer_mono<D>(storage_, ctx, entry_points, ef, level);
  });
}

std::expected<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer(
    std::span<const float> query, std::span<const uint32_t> entry_points, uint64_t ef,
    uint8_t level) const {
  return search_layer_dispatch(query, entry_points, ef, level, false);
}

std::expected<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_full_precision(
    std::span<const float> query, std::span<const uint32_t> entry_points, uint64_t ef,
    uint8_t level) const {
  return search_layer_dispatch(query, entry_points, ef, level, true);
}

std::expected<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_for_construction(
    std::span<const float> query, std::span<const uint32_t> entry_points, uint64_t ef,
    uint8_t level) const {
  // Quantized distances need both SQ8 storage and the parameter; in the other cases, float storage
  // included, full precision is requested.
  const bool quantized = storage_.sq8() && params_.use_quantized_construction;
  return search_layer_dispatch(query, entry_points, ef, level, !quantized);
}

std::expected<std::vector<SearchResult>, HNSWError> HNSWIndex::search(
    std::span<const float> query, uint64_t k, uint64_t ef) const {
  VX_ASSIGN_OR_RETURN(const SearchValidation validation, validate_search_params(query, k, ef));
  if (validation == SearchValidation::kEmpty) return std::vector<SearchResult>{};
  if (!entry_point_) return std::unexpected(HNSWError::EmptyIndex{});
  const uint32_t ep = *entry_point_;
  const uint64_t ef0 = std::max(ef, k);

  // The return type is spelled out because the body returns a plain vector on success and an error
  // through the macros, which a deduced type could not reconcile.
  return with_distance(distance_fn_, [&]<typename D>(D)
                                         -> std::expected<std::vector<SearchResult>, HNSWError> {
    // One context for every layer: the query is prepared once.
    const DistanceContext<D> ctx(query, storage_, false);
    VX_ASSIGN_OR_RETURN(const std::vector<uint32_t> current,
                        descend_to_layer_zero(storage_, ctx, ep));
    // The beam holds ef0 candidates, not k, so a larger ef examines more of layer 0 before
    // first_hits cuts the list to k.
    VX_ASSIGN_OR_RETURN(auto hits, search_layer_mono<D>(storage_, ctx, current, ef0, 0));
    return first_hits(hits, k);
  });
}

std::vector<SearchResult> HNSWIndex::first_hits(std::span<const Candidate> found,
                                                uint64_t k) const {
  // Takes a prefix without sorting, so `found` must already be nearest first. With k = 10 and four
  // candidates found, four hits are returned.
  const size_t n = std::min<uint64_t>(k, found.size());
  std::vector<SearchResult> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Up to this point distances are in the form used for comparing; they are turned into the
    // metric's actual values only for the hits returned.
    out.push_back(
        {storage_.slot(found[i].node_id), distance_fn_.comparison_to_actual(found[i].distance)});
  }
  return out;
}

}  // namespace vorbix::hnsw
