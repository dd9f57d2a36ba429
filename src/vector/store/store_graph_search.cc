// The unfiltered graph walk of the store's searches: the plain walk, or, with tombstones, the
// walk past them that keeps only live slots in its beam. Kept apart from store_search.cc because
// it instantiates the graph search, the costliest part of that compile. Only reads the store.
#include <fmt/format.h>

#include <vector>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_search.h"

namespace vorbix {
namespace {

// The slots an unfiltered search may return.
struct LiveSlotTest {
  static constexpr bool kCheapTest = true;
  const RecordStore* records;
  bool operator()(uint32_t slot) const { return records->is_live(slot); }
};

}  // namespace

StoreResult<std::vector<CandidatePair>> VectorStore::graph_candidates(std::span<const float> query,
                                                                      uint64_t k,
                                                                      uint64_t ef) const {
  const uint64_t nodes = parts_->segments->len();
  const uint64_t graph_k = cap_at_nodes(k, nodes);
  const uint64_t graph_ef = cap_at_nodes(ef, nodes);
  StoreSearchCounters& counters = store_search_counters();
  ++counters.graph_searches;
  counters.last_fetch = graph_k;
  counters.last_ef = graph_ef;
  // Without tombstones every node is a live record's: the plain walk finds what the walk past
  // tombstones would, at no test per node.
  auto hits = parts_->records.deleted_count() == 0
                  ? parts_->segments->search(query, graph_k, graph_ef)
                  : parts_->segments->search_among(query, graph_k, graph_ef,
                                                   LiveSlotTest{&parts_->records});
  if (!hits) return store_error(fmt::format("Segment search failed: {}", hits.error()));
  std::vector<CandidatePair> candidates;
  candidates.reserve(hits->size());
  for (const hnsw::SegmentSearchResult& hit : *hits) {
    // Only a table restored from disk can hold a node whose slot has no record.
    if (parts_->records.is_live(hit.slot)) candidates.push_back({hit.slot, hit.distance});
  }
  return candidates;
}

}  // namespace vorbix
