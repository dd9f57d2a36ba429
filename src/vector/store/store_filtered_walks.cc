// The filtered graph walks of the store's filtered search, one per slot predicate. Each
// instantiates the graph search, the costliest compile of the store, so they sit apart from the
// choice between them (store_filtered_search.cc), which is edited far more often. Only read the
// segments.
#include "src/vector/store/store_search.h"

namespace vorbix {

SegmentHits filtered_walk(const hnsw::SegmentManager& segments, std::span<const float> query,
                          uint64_t k, uint64_t ef, const RecordSlotFilter& accepts) {
  return segments.search_with_filter(query, k, ef, accepts);
}

SegmentHits filtered_walk(const hnsw::SegmentManager& segments, std::span<const float> query,
                          uint64_t k, uint64_t ef, const LiveSlotBits& accepts) {
  return segments.search_with_filter(query, k, ef, accepts);
}

SegmentHits filtered_walk(const hnsw::SegmentManager& segments, std::span<const float> query,
                          uint64_t k, uint64_t ef, const BitmapSlotFilter& accepts) {
  return segments.search_with_filter(query, k, ef, accepts);
}

}  // namespace vorbix
