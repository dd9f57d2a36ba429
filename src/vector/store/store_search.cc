// The store's searches: query validation, ef, the unfiltered graph search
// with oversampled exact rescoring (of the filtered search's candidates too),
// the exact scans and batch search; the graph walk itself is in
// store_graph_search.cc, the filtered graph road in store_filtered_search.cc.
// Everything here only reads the store.
#include "src/vector/store/store_search.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <exception>
#include <functional>

#include "src/distance/ops.h"
#include "src/util/pool.h"
#include "src/vector/store/store_parts.h"

namespace vorbix {
namespace {

// The oversample factor as used: a value that is not finite or below 1
// counts as 1, so that it never shrinks or explodes the candidate list.
float effective_oversample(float oversample) {
  return std::isfinite(oversample) && oversample >= 1.0f ? oversample : 1.0f;
}

float query_norm_of(std::span<const float> query) {
  return std::sqrt(distance::norm_squared(query));
}

// How many candidates a rescored search of k asks for.
uint64_t rescore_fetch(uint64_t k, float oversample) {
  return std::max(k, ceil_scaled_count(k, effective_oversample(oversample)));
}

// The exact distances of the candidates' live records, nearest first (stable, so equal
// distances keep the candidates' order), the first k kept.
std::vector<CandidatePair> rescore_candidates(const RecordStore& records, Metric metric,
                                              std::span<const float> query,
                                              std::span<const CandidatePair> candidates,
                                              uint64_t k) {
  ++store_search_counters().rescored;
  const float query_norm = query_norm_of(query);
  std::vector<CandidatePair> rescored;
  rescored.reserve(candidates.size());
  for (const CandidatePair& c : candidates) {
    const std::optional<RecordView> record = live_record(records, c);
    if (!record || record->vector.size() != query.size()) continue;
    rescored.push_back({c.slot, compute_distance(metric, query, record->vector, query_norm)});
  }
  std::stable_sort(rescored.begin(), rescored.end(), PairDistanceLess{});
  if (rescored.size() > k) rescored.resize(k);
  return rescored;
}

// The k nearest by exact distance of the live records whose slot `accepts`,
// among the slots of `slots` or, without it, all of them. Candidates arrive
// in ascending slot order, so equal distances keep it. The scan is bound by
// fetching vectors far apart in the table: a block of them is fetched
// together before their distances are taken.
template <typename Accepts>
std::vector<CandidatePair> exact_scan(const RecordStore& records, std::span<const float> query,
                                      uint64_t k, Metric metric, const util::Bitmap* slots,
                                      const Accepts& accepts) {
  constexpr std::size_t kBlock = 16;
  const float query_norm = query_norm_of(query);
  const uint64_t slot_count = records.slot_count();
  std::vector<CandidatePair> candidates;
  std::array<uint32_t, kBlock> block_slots{};
  std::array<std::span<const float>, kBlock> block_vectors{};
  std::size_t held = 0;
  const auto take_block = [&] {
    for (std::size_t i = 0; i < held; ++i) {
      candidates.push_back(
          {block_slots[i], compute_distance(metric, query, block_vectors[i], query_norm)});
    }
    held = 0;
  };
  const auto offer = [&](uint32_t slot) {
    if (!records.is_live(slot) || !accepts(slot)) return;
    const std::span<const float> vector =
        records.get_vector(slot).value_or(std::span<const float>());
    // Only a record restored from disk can differ in length; it cannot be
    // compared with this query.
    if (vector.size() != query.size()) return;
    const auto first = reinterpret_cast<uintptr_t>(vector.data()) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(vector.data() + vector.size());
    for (uintptr_t line = first; line < end; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 0);
    }
    block_slots[held] = slot;
    block_vectors[held] = vector;
    if (++held == kBlock) take_block();
  };
  if (slots != nullptr) {
    for (uint32_t slot : *slots) {
      if (slot >= slot_count) break;
      offer(slot);
    }
  } else {
    for (uint64_t slot = 0; slot < slot_count; ++slot) offer(static_cast<uint32_t>(slot));
  }
  take_block();
  select_top_k(candidates, k);
  return candidates;
}

}  // namespace

StoreSearchCounters& store_search_counters() {
  thread_local StoreSearchCounters counters;
  return counters;
}

StoreResult<void> validate_search_query(Metric metric, std::span<const float> query,
                                        uint64_t dimensions, uint64_t k) {
  if (k == 0) return store_error("Invalid search parameters: k=0. Requirement: k > 0");
  if (query.size() != dimensions) {
    return store_error(
        fmt::format("Query dimension mismatch: expected {}, got {}", dimensions, query.size()));
  }
  for (float x : query) {
    if (!std::isfinite(x)) {
      return store_error("Query vector contains invalid values (NaN or Infinity)");
    }
  }
  if (metric == Metric::Cosine && distance::norm_squared(query) == 0.0f) {
    return store_error("Cannot search cosine index with zero vector query");
  }
  return {};
}

uint64_t compute_effective_ef(std::optional<uint64_t> ef, uint64_t ef_search, uint64_t k) {
  return std::max(ef.value_or(ef_search), k);
}

float compute_distance(Metric metric, std::span<const float> query, std::span<const float> vector,
                       float query_norm) {
  switch (metric) {
    case Metric::Cosine:
      return distance::cosine_distance_precomputed(query, vector, query_norm);
    case Metric::InnerProduct:
      return -distance::dot_product(query, vector);
    case Metric::L2:
      break;
  }
  return distance::l2_distance(query, vector);
}

std::vector<CandidatePair> brute_force_search(const RecordStore& records,
                                              std::span<const float> query, uint64_t k,
                                              Metric metric) {
  if (records.is_empty()) return {};
  ++store_search_counters().exact_scans;
  return exact_scan(records, query, k, metric, nullptr, [](uint32_t) { return true; });
}

std::optional<RecordView> live_record(const RecordStore& records, const CandidatePair& pair) {
  if (pair.slot > UINT32_MAX) return std::nullopt;
  return records.get_by_slot(static_cast<uint32_t>(pair.slot));
}

std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const CandidatePair> pairs) {
  std::vector<SearchResult> results;
  results.reserve(pairs.size());
  for (const CandidatePair& pair : pairs) {
    const std::optional<RecordView> record = live_record(records, pair);
    if (!record) continue;
    results.push_back(
        SearchResult{std::string(record->id), pair.distance,
                     record->metadata.value_or(util::Json::object())});
  }
  return results;
}

StoreResult<std::vector<CandidatePair>> VectorStore::knn_search_ef(std::span<const float> query,
                                                                   uint64_t k, uint64_t ef) const {
  VX_RETURN_IF_ERROR(
      validate_search_query(parts_->distance_metric, query, parts_->records.dimensions(), k));
  const bool rescoring = parts_->pending_quantization && parts_->rescore;
  const uint64_t fetch = rescoring ? rescore_fetch(k, parts_->oversample) : k;

  std::vector<CandidatePair> candidates;
  if (parts_->records.is_empty() && (parts_->segments == nullptr || parts_->segments->is_empty()))
    return candidates;
  if (parts_->segments == nullptr) {
    candidates = brute_force_search(parts_->records, query, fetch, parts_->distance_metric);
  } else {
    VX_ASSIGN_OR_RETURN(candidates, graph_candidates(query, fetch, std::max(ef, fetch)));
    // Fewer than k live hits while k live records exist: the graph cannot reach them (a
    // graph of tombstones, records kept out of it), the exact scan can.
    if (candidates.size() < std::min(k, parts_->records.len())) {
      candidates = brute_force_search(parts_->records, query, fetch, parts_->distance_metric);
    }
  }
  if (!rescoring) return candidates;
  return rescore_candidates(parts_->records, parts_->distance_metric, query, candidates, k);
}

StoreResult<std::vector<CandidatePair>> VectorStore::filtered_candidates(
    std::span<const float> query, uint64_t k, uint64_t ef, const MetadataFilter& filter) const {
  if (!(parts_->pending_quantization && parts_->rescore)) {
    return knn_search_filtered_slots(parts_->records, parts_->metadata_index,
                                     parts_->segments.get(), query, k, ef, filter,
                                     parts_->distance_metric);
  }
  // As the unfiltered search: the graph's quantized distances only choose the candidates.
  const uint64_t fetch = rescore_fetch(k, parts_->oversample);
  VX_ASSIGN_OR_RETURN(const std::vector<CandidatePair> candidates,
                      knn_search_filtered_slots(
                          parts_->records, parts_->metadata_index, parts_->segments.get(), query,
                          fetch, std::max(ef, fetch), filter, parts_->distance_metric));
  return rescore_candidates(parts_->records, parts_->distance_metric, query, candidates, k);
}

StoreResult<std::vector<CandidatePair>> VectorStore::search_live_slots(
    std::span<const float> query, uint64_t k, std::optional<uint64_t> ef,
    std::optional<float> max_distance) const {
  return search_live_slots(query, k, nullptr, ef, max_distance);
}

StoreResult<std::vector<CandidatePair>> VectorStore::search_live_slots(
    std::span<const float> query, uint64_t k, const MetadataFilter* filter,
    std::optional<uint64_t> ef, std::optional<float> max_distance) const {
  const uint64_t effective_ef = compute_effective_ef(ef, parts_->hnsw_ef_search, k);
  std::vector<CandidatePair> pairs;
  if (filter != nullptr) {
    VX_RETURN_IF_ERROR(
        validate_search_query(parts_->distance_metric, query, parts_->records.dimensions(), k));
    VX_ASSIGN_OR_RETURN(pairs, filtered_candidates(query, k, effective_ef, *filter));
  } else {
    VX_ASSIGN_OR_RETURN(pairs, knn_search_ef(query, k, effective_ef));
  }
  if (max_distance) {
    const float limit = *max_distance;
    // A NaN distance or limit never passes: the comparison is false.
    std::erase_if(pairs, [limit](const CandidatePair& p) { return !(p.distance <= limit); });
  }
  return pairs;
}

StoreResult<std::vector<SearchResult>> VectorStore::search_with_options(
    std::span<const float> query, uint64_t k, const MetadataFilter* filter,
    std::optional<uint64_t> ef, std::optional<float> max_distance) const {
  VX_ASSIGN_OR_RETURN(std::vector<CandidatePair> pairs,
                      search_live_slots(query, k, filter, ef, max_distance));
  return slots_to_search_results(parts_->records, pairs);
}

std::vector<StoreResult<void>> run_query_tasks(
    std::size_t count, const std::function<StoreResult<void>(std::size_t)>& task) {
  std::vector<StoreResult<void>> outcomes(count);
  util::fork_join(count, [&](std::size_t i) {
    try {
      outcomes[i] = task(i);
    } catch (const std::exception& e) {
      // One failing query must not cost the others their results.
      outcomes[i] = store_error(e.what());
    }
  });
  return outcomes;
}

std::vector<StoreResult<std::vector<SearchResult>>> VectorStore::search_batch_with_filter(
    std::span<const Vector> queries, uint64_t k, const MetadataFilter* filter,
    std::optional<uint64_t> ef, std::optional<float> max_distance) const {
  std::vector<std::vector<SearchResult>> hits(queries.size());
  std::vector<StoreResult<void>> ran =
      run_query_tasks(queries.size(), [&](std::size_t i) -> StoreResult<void> {
        VX_ASSIGN_OR_RETURN(hits[i],
                            search_with_options(queries[i].data, k, filter, ef, max_distance));
        return {};
      });
  std::vector<StoreResult<std::vector<SearchResult>>> outcomes;
  outcomes.reserve(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (ran[i]) {
      outcomes.emplace_back(std::move(hits[i]));
    } else {
      outcomes.emplace_back(std::unexpected(std::move(ran[i]).error()));
    }
  }
  return outcomes;
}

std::vector<CandidatePair> brute_force_filtered_slots(const RecordStore& records,
                                                      std::span<const float> query, uint64_t k,
                                                      const util::Bitmap* bitmap,
                                                      const MetadataFilter& filter,
                                                      Metric metric) {
  ++store_search_counters().filtered_exact_scans;
  // Ascending slot order either way; with a bitmap only the admitted slots
  // are touched.
  if (bitmap != nullptr) {
    return exact_scan(records, query, k, metric, bitmap, [](uint32_t) { return true; });
  }
  return exact_scan(records, query, k, metric, nullptr,
                    RecordSlotFilter{&records, &filter, filter.field_names()});
}

std::vector<CandidatePair> brute_force_filtered_candidates(const RecordStore& records,
                                                           std::span<const float> query,
                                                           uint64_t k,
                                                           const util::Bitmap& candidates,
                                                           const MetadataFilter& filter,
                                                           Metric metric) {
  ++store_search_counters().filtered_exact_scans;
  return exact_scan(records, query, k, metric, &candidates,
                    RecordSlotFilter{&records, &filter, filter.field_names()});
}

std::vector<SearchResult> brute_force_filtered(const RecordStore& records,
                                               std::span<const float> query, uint64_t k,
                                               const util::Bitmap* bitmap,
                                               const MetadataFilter& filter, Metric metric) {
  return slots_to_search_results(
      records, brute_force_filtered_slots(records, query, k, bitmap, filter, metric));
}

}  // namespace vorbix
