// The search building blocks of the vector store: query checks, exact scans, the slot filters of
// the filtered graph walk, and the filtered search over a store's parts (store_search.cc, the
// filtered road store_filtered_search.cc). Stateless functions over parts the caller holds under
// the store's shared lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/types/metric.h"
#include "src/util/bitmap.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/search_order.h"
#include "src/vector/store/store_error.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {

// Runs task(i) for every i < count, one task of the shared pool each, and
// returns the outcomes in order; an exception becomes that task's error and
// leaves the others alone. The caller holds whatever lock the tasks need.
std::vector<StoreResult<void>> run_query_tasks(
    std::size_t count, const std::function<StoreResult<void>(std::size_t)>& task);
// k = 0, the query's length, non-finite components, a zero query under cosine.
[[nodiscard]] StoreResult<void> validate_search_query(Metric metric, std::span<const float> query,
                                                      uint64_t dimensions, uint64_t k);
// max(ef or ef_search, k).
uint64_t compute_effective_ef(std::optional<uint64_t> ef, uint64_t ef_search, uint64_t k);
// The exact distance of a stored vector (L2 the Euclidean distance).
float compute_distance(Metric metric, std::span<const float> query, std::span<const float> vector,
                       float query_norm);
// Exact scan of the live records: the k nearest, ascending.
std::vector<CandidatePair> brute_force_search(const RecordStore& records,
                                              std::span<const float> query, uint64_t k,
                                              Metric metric);
// The live record of a pair's slot, or nullopt.
std::optional<RecordView> live_record(const RecordStore& records, const CandidatePair& pair);
// Pairs to hits, in order, skipping slots without a live record.
std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  std::span<const CandidatePair> pairs);

// The slot predicate when the metadata index answers the filter. A bitmap of live slots only
// is the set of slots it accepts, which the graphs then count their passing nodes in.
struct BitmapSlotFilter {
  const RecordStore* records;
  const util::Bitmap* bitmap;
  bool operator()(uint32_t slot) const { return records->is_live(slot) && bitmap->contains(slot); }
  const util::Bitmap* accepted_slots() const { return bitmap; }
};

// The same test, answered from one bit per slot: the bitmap's live slots,
// spread out once per query. Built when the bitmap is small enough that the
// spreading costs less than the walk's lookups save. Borrows the bitmap.
class LiveSlotBits {
 public:
  static constexpr bool kCheapTest = true;
  LiveSlotBits(const RecordStore& records, const util::Bitmap& bitmap);
  bool operator()(uint32_t slot) const {
    const uint64_t word = slot >> 6;
    return word < words_.size() && ((words_[word] >> (slot & 63)) & 1) != 0;
  }
  const util::Bitmap* accepted_slots() const { return bitmap_; }

 private:
  std::vector<uint64_t> words_;
  const util::Bitmap* bitmap_;
};

// The slot predicate when it does not: the filter on the record's metadata,
// or on the empty object for a record without.
struct RecordSlotFilter {
  const RecordStore* records;
  const MetadataFilter* filter;
  // filter->field_names(): only these fields of a record are parsed.
  std::vector<std::string> fields;
  bool operator()(uint32_t slot) const {
    if (!records->is_live(slot)) return false;
    const StoredMetadata metadata = records->get_metadata(slot);
    return filter->matches(metadata ? metadata.value_of_fields(fields) : DEFAULT_METADATA);
  }
};

// The filtered graph walk with one of the slot predicates above: every hit's slot passes it. In
// store_filtered_walks.cc, apart from the choice of predicate, since each walk instantiates the
// graph search.
using SegmentHits = std::expected<std::vector<hnsw::SegmentSearchResult>, hnsw::HNSWError>;
[[nodiscard]] SegmentHits filtered_walk(const hnsw::SegmentManager& segments,
                                        std::span<const float> query, uint64_t k, uint64_t ef,
                                        const RecordSlotFilter& accepts);
[[nodiscard]] SegmentHits filtered_walk(const hnsw::SegmentManager& segments,
                                        std::span<const float> query, uint64_t k, uint64_t ef,
                                        const LiveSlotBits& accepts);
[[nodiscard]] SegmentHits filtered_walk(const hnsw::SegmentManager& segments,
                                        std::span<const float> query, uint64_t k, uint64_t ef,
                                        const BitmapSlotFilter& accepts);

// The filtered search's live (slot, distance) pairs; knn_search_filtered_core gives them as
// results.
[[nodiscard]] StoreResult<std::vector<CandidatePair>> knn_search_filtered_slots(
    const RecordStore& records, const MetadataIndex& metadata_index,
    const hnsw::SegmentManager* segments, std::span<const float> query, uint64_t k, uint64_t ef,
    const MetadataFilter& filter, Metric metric);
[[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_filtered_core(
    const RecordStore& records, const MetadataIndex& metadata_index,
    const hnsw::SegmentManager* segments, std::span<const float> query, uint64_t k, uint64_t ef,
    const MetadataFilter& filter, Metric metric);
// Exact scan of the live records the bitmap admits, or, without one, that
// the filter accepts.
std::vector<CandidatePair> brute_force_filtered_slots(const RecordStore& records,
                                                      std::span<const float> query, uint64_t k,
                                                      const util::Bitmap* bitmap,
                                                      const MetadataFilter& filter, Metric metric);
// The exact scan of the live records among `candidates` that the filter accepts (tested on the
// record's metadata, or on the empty object for a record without): what the predicate's scan
// above gives when every record the filter accepts is a candidate.
std::vector<CandidatePair> brute_force_filtered_candidates(const RecordStore& records,
                                                           std::span<const float> query, uint64_t k,
                                                           const util::Bitmap& candidates,
                                                           const MetadataFilter& filter,
                                                           Metric metric);
// The most admitted records a filtered search with beam ef answers by the
// exact scan instead of the graph walk on these segments: the scan costs less.
double exact_scan_bound(uint64_t ef, const hnsw::SegmentManager& segments);
std::vector<SearchResult> brute_force_filtered(const RecordStore& records,
                                               std::span<const float> query, uint64_t k,
                                               const util::Bitmap* bitmap,
                                               const MetadataFilter& filter, Metric metric);

}  // namespace vorbix
