// The store's text and hybrid operations, free functions over a VectorStore whose text index is
// its `text_index` seam: enabling the index, writing a record with its text, the text search,
// and the hybrid search that fuses the vector ranking with the BM25 ranking. The caller holds
// the store lock: exclusively for enable and set_with_text, and for the searches as the Python
// layer decides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/text/rank_fusion.h"
#include "src/util/json.h"
#include "src/vector/store/vector_store.h"

namespace vorbix::text {

inline constexpr const char* kTextSearchNotEnabled =
    "Text search not enabled. Call enable_text_search() first.";
// Longer ids get no "id" term in the text index, so their documents could never be deleted.
inline constexpr uint64_t kMaxTextIdBytes = 65530;
inline constexpr uint64_t kDefaultWriterBufferMb = 50;

// Creates the store's text index unless it has one (then the config is ignored): in memory for
// a store without storage, else in the storage's text folder, which is refused (nothing made)
// when the storage file's folder was moved or replaced since the open. The budget is the
// config's, else the store's text_search_config's, else 50 megabytes. A failure leaves the
// store without one.
[[nodiscard]] StoreResult<void> enable_text_search_with_config(
    VectorStore& store, std::optional<TextSearchConfig> config);

// Validates the record as `set` does, refuses an id too long for the text index, queues the
// replacement of the id's text document, then `set`s the record, whose log entry (on a path)
// carries the text for the open after a crash. Nothing is queued when the record is refused; a
// failure of `set` after its own validation rolls nothing back.
[[nodiscard]] StoreResult<uint32_t> set_with_text(VectorStore& store, std::string_view id,
                                                  std::span<const float> vector,
                                                  std::string_view text, util::Json metadata);

// The items in list order as set_with_text (an item with text) and `set` (one without) would
// store them one by one, at the speed of one batch: every check of those calls runs first, the
// texts of the items before the first refused one are queued in the text index in batches
// (each a deletion of the id's documents, then the new document), and those items are stored
// by VectorStore::set_list. The refused item's error is returned then, as the one-by-one loop
// would end; an item whose text cannot be queued ends the list there in the same way.
[[nodiscard]] StoreResult<void> set_list_with_text(VectorStore& store,
                                                   std::vector<ListItem> items);

// Whether the store has a text index.
bool has_text_search(const VectorStore& store);

// The best `k` hits of a query string as of the last commit, best first; fails with
// kTextSearchNotEnabled when the store has no text index.
[[nodiscard]] StoreResult<std::vector<TextHit>> search_text(const VectorStore& store,
                                                            std::string_view query, uint64_t k);

// The query vector's length against the store's dimensions, then the text index's presence.
[[nodiscard]] StoreResult<void> validate_hybrid_search_preconditions(const VectorStore& store,
                                                                     std::span<const float> query);

struct HybridCandidates {
  std::vector<Candidate> vector_list;  // (id, distance), nearest first
  std::vector<Candidate> text_list;    // (id, BM25 score), best first
};

// 4k candidates of each kind with a filter (the text hits kept only for live records whose
// metadata matches), 2k without one (the text hits unchecked; the vector hits are those of an
// unfiltered search, live records only, each id once). The vector search runs first; either
// error ends the call.
[[nodiscard]] StoreResult<HybridCandidates> fetch_hybrid_candidates(
    const VectorStore& store, std::span<const float> query, std::string_view query_text,
    uint64_t k, const MetadataFilter* filter);

struct HybridRow {
  std::string id;
  float score = 0.0f;
  util::Json metadata;
};

// A copy of the live record's metadata, or {} (no live record, or none of its own).
util::Json live_metadata(const VectorStore& store, std::string_view id);
// The same for each hit.
std::vector<HybridRow> attach_metadata(const VectorStore& store, std::vector<FusedHit> hits);
std::vector<std::pair<HybridResult, util::Json>> attach_metadata_to_hybrid_results(
    const VectorStore& store, std::vector<HybridResult> results);

// The `k` best records by fused rank, best first (k at least 1).
[[nodiscard]] StoreResult<std::vector<HybridRow>> search_hybrid(
    const VectorStore& store, std::span<const float> query, std::string_view query_text,
    uint64_t k, const MetadataFilter* filter, std::optional<float> alpha,
    std::optional<uint64_t> rrf_k);
[[nodiscard]] StoreResult<std::vector<std::pair<HybridResult, util::Json>>>
search_hybrid_with_subscores(const VectorStore& store, std::span<const float> query,
                             std::string_view query_text, uint64_t k,
                             const MetadataFilter* filter, std::optional<float> alpha,
                             std::optional<uint64_t> rrf_k);

}  // namespace vorbix::text
