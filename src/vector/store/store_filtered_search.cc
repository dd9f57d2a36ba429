// The store's filtered search: the metadata index's bitmap or the per-record predicate, the
// choice between the exact scan of the admitted records and the filtered graph walk, and the
// walk's result. Kept apart from store_search.cc; the walks themselves, which instantiate the
// graph search once per slot predicate, are in store_filtered_walks.cc. Everything here only
// reads the store.
#include <algorithm>
#include <cmath>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_search.h"

namespace vorbix {
namespace {

// A graph walks a filter only when at most this share of its sampled nodes
// pass; a wider filter takes its post-filter path.
constexpr double kWalkShare = 0.4;

// Whether a filter bitmap is worth spreading into one bit per slot. A wider
// bitmap than a walk takes goes to the post-filter path, which tests a few
// hundred hits, fewer than the spreading would touch.
bool spread_pays(const util::Bitmap& bitmap, uint64_t slot_count) {
  return static_cast<double>(bitmap.cardinality()) <= kWalkShare * static_cast<double>(slot_count);
}

// Drops the bitmap's slots that hold no live record: tombstones (a record's metadata entries
// leave the index with it, so there are seldom any) and slots past the table.
void keep_live_slots(const RecordStore& records, util::Bitmap& bitmap) {
  if (records.deleted_count() > 0 && bitmap.intersects(records.deleted())) {
    bitmap -= records.deleted();
  }
  if (!bitmap.empty() && bitmap.maximum() >= records.slot_count()) {
    bitmap &= util::Bitmap::from_range(0, records.slot_count());
  }
}

}  // namespace

double exact_scan_bound(uint64_t ef, const hnsw::SegmentManager& segments) {
  // Measured by bench/filter_rule_bench (clustered sets of 64 and 384
  // dimensions, 10,000 to 160,000 records, one and four segments): a walk
  // of one graph of 10,000 nodes costs what the exact scan of 1,000 + 50 ef
  // admitted records of 64 dimensions costs. A larger graph costs an eighth
  // more per doubling, a smaller one less in proportion, and each segment
  // is walked on its own; the scan's cost follows the dimensions.
  const auto walks = [](uint64_t nodes) {
    const double share = static_cast<double>(nodes) / 10000.0;
    return share <= 1.0 ? share : 1.0 + std::log2(share) / 8.0;
  };
  double graphs = walks(segments.mutable_segment().len());
  for (const hnsw::SharedFrozenSegment& frozen : segments.frozen_segments()) {
    graphs += walks(frozen->len());
  }
  const double dims = static_cast<double>(segments.config().dimensions);
  return (1000.0 + 50.0 * static_cast<double>(ef)) * graphs * 256.0 / (dims + 192.0);
}

LiveSlotBits::LiveSlotBits(const RecordStore& records, const util::Bitmap& bitmap)
    : words_((records.slot_count() + 63) / 64, 0), bitmap_(&bitmap) {
  const uint64_t slot_count = records.slot_count();
  for (const uint32_t slot : bitmap.to_vector()) {
    if (slot >= slot_count) break;
    if (records.is_live(slot)) words_[slot >> 6] |= uint64_t{1} << (slot & 63);
  }
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search_with_filter(
    std::span<const float> query, uint64_t k, const MetadataFilter& filter) const {
  return knn_search_with_filter_ef(query, k, std::nullopt, filter);
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search_with_filter_ef(
    std::span<const float> query, uint64_t k, std::optional<uint64_t> ef,
    const MetadataFilter& filter) const {
  VX_RETURN_IF_ERROR(
      validate_search_query(parts_->distance_metric, query, parts_->records.dimensions(), k));
  VX_ASSIGN_OR_RETURN(
      const std::vector<CandidatePair> pairs,
      filtered_candidates(query, k, compute_effective_ef(ef, parts_->hnsw_ef_search, k), filter));
  return slots_to_search_results(parts_->records, pairs);
}

StoreResult<std::vector<CandidatePair>> knn_search_filtered_slots(
    const RecordStore& records, const MetadataIndex& metadata_index,
    const hnsw::SegmentManager* segments, std::span<const float> query, uint64_t k, uint64_t ef,
    const MetadataFilter& filter, Metric metric) {
  std::optional<util::Bitmap> bitmap = filter.evaluate_bitmap(metadata_index);
  // Narrowed to the live slots, the bitmap admits what its slot filter accepts, so its
  // cardinality is the exact number of admitted records.
  if (bitmap) keep_live_slots(records, *bitmap);
  // An answered empty bitmap admits nothing: the graph and the exact scan
  // would both come back empty, the graph only after an exhaustive pass.
  if (bitmap && bitmap->empty()) return std::vector<CandidatePair>{};

  if (segments != nullptr && !segments->is_empty()) {
    const uint64_t nodes = segments->len();
    // Few admitted records: their exact scan costs less than a walk, and is
    // exact. Without a bitmap, the index may still bound the records the
    // predicate can accept; the scan then tests only those. A filter that
    // admits more than the graphs' share for a walk stays on the graphs'
    // oversampled plain search.
    const double bound =
        std::min(exact_scan_bound(ef, *segments), kWalkShare * static_cast<double>(nodes));
    if (bitmap && static_cast<double>(bitmap->cardinality()) <= bound) {
      return brute_force_filtered_slots(records, query, k, &*bitmap, filter, metric);
    }
    std::optional<MetadataFilter::IndexCandidates> candidates;
    if (!bitmap) candidates = filter.index_candidates(metadata_index);
    if (candidates && static_cast<double>(candidates->slots.cardinality()) <= bound) {
      return brute_force_filtered_candidates(records, query, k, candidates->slots, filter, metric);
    }
    const uint64_t graph_k = cap_at_nodes(k, nodes);
    const uint64_t graph_ef = cap_at_nodes(ef, nodes);
    ++store_search_counters().graph_searches;
    SegmentHits hits;
    if (!bitmap) {
      hits = filtered_walk(*segments, query, graph_k, graph_ef,
                           RecordSlotFilter{&records, &filter, filter.field_names()});
    } else if (spread_pays(*bitmap, records.slot_count())) {
      hits = filtered_walk(*segments, query, graph_k, graph_ef, LiveSlotBits(records, *bitmap));
    } else {
      hits =
          filtered_walk(*segments, query, graph_k, graph_ef, BitmapSlotFilter{&records, &*bitmap});
    }
    if (!hits) return store_error(hits.error().to_string());
    std::vector<CandidatePair> pairs;
    pairs.reserve(hits->size());
    for (const hnsw::SegmentSearchResult& hit : *hits) pairs.push_back({hit.slot, hit.distance});
    std::erase_if(pairs, [&](const CandidatePair& p) { return !live_record(records, p); });
    // Fewer than k hits while more records match: the graphs cannot reach them (records kept
    // out of every graph, a graph its walks do not cover), the exact scan can. Without a
    // bitmap the number that match is unknown, so fewer than k hits always call for the scan.
    const uint64_t admitted = bitmap ? bitmap->cardinality() : UINT64_MAX;
    if (pairs.size() >= std::min(k, admitted)) return pairs;
  }
  return brute_force_filtered_slots(records, query, k, bitmap ? &*bitmap : nullptr, filter, metric);
}

StoreResult<std::vector<SearchResult>> knn_search_filtered_core(
    const RecordStore& records, const MetadataIndex& metadata_index,
    const hnsw::SegmentManager* segments, std::span<const float> query, uint64_t k, uint64_t ef,
    const MetadataFilter& filter, Metric metric) {
  VX_ASSIGN_OR_RETURN(const std::vector<CandidatePair> pairs,
                      knn_search_filtered_slots(records, metadata_index, segments, query, k, ef,
                                                filter, metric));
  return slots_to_search_results(records, pairs);
}

}  // namespace vorbix
