// The store's text and hybrid operations.
#include "src/text/text_search.h"

#include <fmt/format.h>

#include <unordered_set>

#include "src/util/error.h"
#include "src/vector/store/search_order.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_search.h"

namespace vorbix::text {
StoreResult<void> enable_text_search_with_config(VectorStore& store,
                                                 std::optional<TextSearchConfig> config) {
  if (store.has_text_index()) return {};
  TextSearchConfig chosen{kDefaultWriterBufferMb};
  if (config) {
    chosen = *config;
  } else if (store.parts().text_search_config) {
    chosen = *store.parts().text_search_config;
  }
  std::unique_ptr<TextIndex> index;
  if (const StorageFile* storage = store.storage_file(); storage == nullptr) {
    VX_ASSIGN_OR_RETURN(index, TextIndex::open_in_memory_with_config(chosen));
  } else {
    VX_RETURN_IF_ERROR(storage->check_folder());
    VX_ASSIGN_OR_RETURN(
        index, TextIndex::open_with_config(storage->text_index_dir(), chosen.writer_buffer_mb,
                                           storage->file_system()));
  }
  store.adopt_text_index(std::move(index));
  return {};
}

namespace {

StoreError text_id_too_long(std::string_view id) {
  return StoreError(fmt::format("Record id is too long for text search: {} bytes (at most {})",
                                id.size(), kMaxTextIdBytes));
}

// The first item that the one-by-one loop would refuse, with its error: set's checks of the
// vector first, then, for an item with text, the id's length, then what the log could not read
// back.
std::optional<RefusedSet> first_refused_item(const VectorStore& store,
                                             std::span<const ListItem> items) {
  std::vector<std::span<const float>> vectors;
  vectors.reserve(items.size());
  for (const ListItem& item : items) vectors.emplace_back(item.vector);
  std::optional<RefusedSet> refused = store.first_refused_set(vectors);
  const std::size_t checked = refused ? refused->position : items.size();
  for (std::size_t i = 0; i < checked; ++i) {
    const ListItem& item = items[i];
    if (item.indexed_text && item.id.size() > kMaxTextIdBytes) {
      return RefusedSet{i, text_id_too_long(item.id)};
    }
    std::optional<std::string_view> text;
    if (item.indexed_text) text = *item.indexed_text;
    if (auto fits = store.check_record_fits(item.id, item.vector.size(), &item.metadata, text);
        !fits) {
      return RefusedSet{i, std::move(fits).error()};
    }
  }
  return refused;
}

}  // namespace

StoreResult<void> set_list_with_text(VectorStore& store, std::vector<ListItem> items) {
  if (!store.has_text_index()) return store_error(kTextSearchNotEnabled);
  std::optional<RefusedSet> refused = first_refused_item(store, items);
  std::size_t limit = refused ? refused->position : items.size();

  std::vector<TextDocument> documents;
  std::vector<std::size_t> positions;  // of each document's item
  for (std::size_t i = 0; i < limit; ++i) {
    if (!items[i].indexed_text) continue;
    documents.push_back(TextDocument{items[i].id, *items[i].indexed_text});
    positions.push_back(i);
  }
  VX_RETURN_IF_ERROR(store.restore_lost_texts());
  TextQueueOutcome queued = store.writable_text_index()->replace_documents(documents);
  if (queued.error) {
    // That item is refused as index_document's failure refuses it in set_with_text.
    limit = positions[queued.queued];
    refused = RefusedSet{limit, std::move(*queued.error)};
  }

  items.resize(limit);
  VX_RETURN_IF_ERROR(store.set_list(std::move(items)));
  if (refused) return std::unexpected(std::move(refused->error));
  return {};
}

StoreResult<uint32_t> set_with_text(VectorStore& store, std::string_view id,
                                    std::span<const float> vector, std::string_view text,
                                    util::Json metadata) {
  if (!store.has_text_index()) return store_error(kTextSearchNotEnabled);
  // A record that `set` would refuse must not leave its text queued for the next commit.
  const std::span<const float> one[] = {vector};
  VX_RETURN_IF_ERROR(store.validate_write_vectors(WriteRoad::kSet, {}, one));
  if (id.size() > kMaxTextIdBytes) return std::unexpected(text_id_too_long(id));
  VX_RETURN_IF_ERROR(store.check_record_fits(id, vector.size(), &metadata, text));
  VX_RETURN_IF_ERROR(store.restore_lost_texts());
  store.writable_text_index()->delete_document(id);
  VX_RETURN_IF_ERROR(store.writable_text_index()->index_document(id, text));
  // The log entry carries the text's mark: a crash before the next commit must not lose it.
  return store.set(id, vector, std::move(metadata), text);
}

namespace {

// The text index follows the records, but an index restored from elsewhere or left by a lost
// storage file may name ids that no record has: such a hit is never an answer.
void drop_hits_without_record(const VectorStore& store, std::vector<TextHit>& hits) {
  std::erase_if(hits, [&](const TextHit& hit) { return !store.parts().records.get(hit.id); });
}

}  // namespace

bool has_text_search(const VectorStore& store) { return store.has_text_index(); }

StoreResult<std::vector<TextHit>> search_text(const VectorStore& store, std::string_view query,
                                              uint64_t k) {
  if (!has_text_search(store)) return store_error(kTextSearchNotEnabled);
  VX_ASSIGN_OR_RETURN(std::vector<TextHit> hits, store.parts().text_index->search(query, k));
  drop_hits_without_record(store, hits);
  return hits;
}

StoreResult<void> validate_hybrid_search_preconditions(const VectorStore& store,
                                                       std::span<const float> query) {
  const uint64_t dims = store.parts().records.dimensions();
  if (query.size() != dims) {
    return store_error(fmt::format("Query vector dimension {} does not match store dimension {}",
                                   query.size(), dims));
  }
  if (!store.has_text_index()) return store_error(kTextSearchNotEnabled);
  return {};
}

StoreResult<HybridCandidates> fetch_hybrid_candidates(const VectorStore& store,
                                                      std::span<const float> query,
                                                      std::string_view query_text, uint64_t k,
                                                      const MetadataFilter* filter) {
  if (!store.has_text_index()) return store_error(kTextSearchNotEnabled);
  HybridCandidates out;
  if (filter != nullptr) {
    const uint64_t fetch = saturating_mul(4, k);
    VX_ASSIGN_OR_RETURN(std::vector<SearchResult> hits,
                        store.knn_search_with_filter(query, fetch, *filter));
    out.vector_list.reserve(hits.size());
    for (SearchResult& hit : hits) out.vector_list.emplace_back(std::move(hit.id), hit.distance);
    VX_ASSIGN_OR_RETURN(std::vector<TextHit> text_hits,
                        store.parts().text_index->search(query_text, fetch));
    for (TextHit& hit : text_hits) {
      const std::optional<RecordView> record = store.parts().records.get(hit.id);
      // A record without metadata matches nothing here, even a filter that {} would satisfy.
      if (!record || !record->metadata || !filter->matches(record->metadata.value())) continue;
      out.text_list.emplace_back(std::move(hit.id), hit.score);
    }
    return out;
  }
  const uint64_t fetch = saturating_mul(2, k);
  // The graph keeps the slots of rewritten and deleted records until a merge drops them: only
  // live slots may stand for their ids, or one record would gain a rank per rewrite. These are
  // the hits of an unfiltered search for 2k.
  VX_ASSIGN_OR_RETURN(std::vector<CandidatePair> pairs,
                      store.search_live_slots(query, fetch, std::nullopt, std::nullopt));
  out.vector_list.reserve(pairs.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(pairs.size());
  for (const CandidatePair& pair : pairs) {
    const std::optional<RecordView> record = live_record(store.parts().records, pair);
    // Nearest first, so an id met again has its best rank already.
    if (!record || !seen.insert(record->id).second) continue;
    out.vector_list.emplace_back(std::string(record->id), pair.distance);
  }
  VX_ASSIGN_OR_RETURN(std::vector<TextHit> text_hits,
                      store.parts().text_index->search(query_text, fetch));
  drop_hits_without_record(store, text_hits);
  out.text_list.reserve(text_hits.size());
  for (TextHit& hit : text_hits) out.text_list.emplace_back(std::move(hit.id), hit.score);
  return out;
}

util::Json live_metadata(const VectorStore& store, std::string_view id) {
  // The record table's own view: no copy of the vector.
  const std::optional<RecordView> record = store.parts().records.get(id);
  if (!record) return util::Json::object();
  return record->metadata.value_or(util::Json::object());
}

std::vector<HybridRow> attach_metadata(const VectorStore& store, std::vector<FusedHit> hits) {
  std::vector<HybridRow> rows;
  rows.reserve(hits.size());
  for (FusedHit& hit : hits) {
    util::Json metadata = live_metadata(store, hit.id);
    rows.push_back(HybridRow{std::move(hit.id), hit.score, std::move(metadata)});
  }
  return rows;
}

std::vector<std::pair<HybridResult, util::Json>> attach_metadata_to_hybrid_results(
    const VectorStore& store, std::vector<HybridResult> results) {
  std::vector<std::pair<HybridResult, util::Json>> rows;
  rows.reserve(results.size());
  for (HybridResult& result : results) {
    util::Json metadata = live_metadata(store, result.id);
    rows.emplace_back(std::move(result), std::move(metadata));
  }
  return rows;
}

StoreResult<std::vector<HybridRow>> search_hybrid(const VectorStore& store,
                                                  std::span<const float> query,
                                                  std::string_view query_text, uint64_t k,
                                                  const MetadataFilter* filter,
                                                  std::optional<float> alpha,
                                                  std::optional<uint64_t> rrf_k) {
  VX_RETURN_IF_ERROR(validate_hybrid_search_preconditions(store, query));
  VX_ASSIGN_OR_RETURN(HybridCandidates candidates,
                      fetch_hybrid_candidates(store, query, query_text, k, filter));
  return attach_metadata(store, weighted_reciprocal_rank_fusion(
                                    candidates.vector_list, candidates.text_list, k, alpha, rrf_k));
}

StoreResult<std::vector<std::pair<HybridResult, util::Json>>> search_hybrid_with_subscores(
    const VectorStore& store, std::span<const float> query, std::string_view query_text,
    uint64_t k, const MetadataFilter* filter, std::optional<float> alpha,
    std::optional<uint64_t> rrf_k) {
  VX_RETURN_IF_ERROR(validate_hybrid_search_preconditions(store, query));
  VX_ASSIGN_OR_RETURN(HybridCandidates candidates,
                      fetch_hybrid_candidates(store, query, query_text, k, filter));
  return attach_metadata_to_hybrid_results(
      store, weighted_reciprocal_rank_fusion_with_subscores(candidates.vector_list,
                                                            candidates.text_list, k, alpha,
                                                            rrf_k));
}

}  // namespace vorbix::text
