// The store's sparse operations: storing sparse vectors beside (or instead
// of) dense ones, sparse search with metadata filters, and the fusion of a
// dense and a sparse ranking by weighted reciprocal ranks. Writes need the
// exclusive store lock; the searches only read and share it.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

// Rank r (from 0) contributes weight / ((r + 60) + 1), each step in f32.
constexpr float kRankOffset = 60.0f;

StoreError sparse_not_enabled() {
  return StoreError("Sparse index not enabled. Call enable_sparse() first");
}

std::vector<SearchResult> sparse_hits_to_results(const RecordStore& records,
                                                 std::span<const SparseHit> hits) {
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (const auto& [slot, score] : hits) {
    const std::optional<RecordView> record = records.get_by_slot(slot);
    if (!record) continue;
    results.push_back(
        SearchResult{std::string(record->id), -score,
                     record->metadata.value_or(util::Json::object())});
  }
  return results;
}

}  // namespace

void VectorStore::enable_sparse() {
  if (parts_->sparse_index) return;
  note_change();
  parts_->sparse_index.emplace();
}

StoreResult<void> VectorStore::set_sparse(std::string_view id, const SparseVector& vector,
                                          util::Json metadata) {
  note_change();
  const std::optional<uint32_t> existing = parts_->records.get_slot(id);
  // A sparse-only record carries a zero dense vector of the store's length;
  // with no length fixed yet it would be a vector of none, which scans and
  // rebuilds cannot use. Refused before anything changes.
  if (!existing && parts_->records.dimensions() == 0) {
    return store_error("Cannot create sparse-only record: store dimension is not set (0)");
  }
  VX_RETURN_IF_ERROR(check_record_fits(id, parts_->records.dimensions(), &metadata));
  enable_sparse();

  uint32_t slot = 0;
  if (existing) {
    slot = *existing;
    unindex_slot(slot);
    VX_RETURN_IF_ERROR(parts_->records.update_metadata(slot, metadata));
    if (parts_->records.has_metadata(slot)) parts_->metadata_index.index_json(slot, metadata);
    if (parts_->storage != nullptr) {
      if (const std::optional<RecordView> record = parts_->records.get_by_slot(slot)) {
        VX_RETURN_IF_ERROR(log_insert(id, record->vector, record->metadata));
      }
    }
  } else {
    const std::vector<float> zeros(parts_->records.dimensions(), 0.0f);
    VX_ASSIGN_OR_RETURN(slot, parts_->records.set(id, zeros, metadata));
    if (parts_->records.has_metadata(slot)) parts_->metadata_index.index_json(slot, metadata);
    if (parts_->storage != nullptr)
      VX_RETURN_IF_ERROR(log_insert(id, zeros, parts_->records.get_metadata(slot)));
  }
  parts_->sparse_index->insert(slot, vector);
  // The zeros of a new id's record are a placeholder, kept out of every graph; a known id keeps
  // its dense vector and its place.
  if (!existing) parts_->sparse_index->mark_sparse_only(slot);
  return {};
}

StoreResult<void> VectorStore::set_hybrid_sparse(std::string_view id,
                                                 std::span<const float> dense,
                                                 const SparseVector& sparse, util::Json metadata) {
  note_change();
  enable_sparse();
  // The dense vector puts the record in the graph whatever it holds, zeros included.
  VX_RETURN_IF_ERROR(set_record(id, dense, std::move(metadata), std::nullopt, &sparse));
  return {};
}

StoreResult<std::vector<SearchResult>> VectorStore::sparse_search(
    const SparseVector& query, uint64_t k, const MetadataFilter* filter) const {
  if (!parts_->sparse_index) return std::unexpected(sparse_not_enabled());
  if (filter == nullptr) {
    return sparse_hits_to_results(parts_->records, parts_->sparse_index->search(query, k));
  }
  if (const std::optional<util::Bitmap> bitmap = filter->evaluate_bitmap(parts_->metadata_index)) {
    return sparse_hits_to_results(parts_->records,
                                  parts_->sparse_index->search_in(query, k, *bitmap));
  }
  // The index cannot answer the filter: test the best 4 x k candidates, so
  // fewer than k may pass although more matching records exist.
  const std::vector<SparseHit> candidates =
      parts_->sparse_index->search(query, saturating_mul(4, k));
  std::vector<SparseHit> kept;
  kept.reserve(std::min<uint64_t>(k, candidates.size()));
  for (const SparseHit& hit : candidates) {
    if (kept.size() >= k) break;
    if (!parts_->records.is_live(hit.first)) continue;
    const StoredMetadata metadata = parts_->records.get_metadata(hit.first);
    if (filter->matches(metadata ? metadata.value() : DEFAULT_METADATA)) kept.push_back(hit);
  }
  return sparse_hits_to_results(parts_->records, kept);
}

StoreResult<std::vector<SearchResult>> VectorStore::hybrid_sparse_search(
    std::span<const float> dense_query, const SparseVector& sparse_query, uint64_t k, float alpha,
    const MetadataFilter* filter) const {
  // A NaN alpha stays NaN: neither search runs and nothing is fused.
  if (alpha < 0.0f) alpha = 0.0f;
  if (alpha > 1.0f) alpha = 1.0f;
  const uint64_t fetch = saturating_mul(4, k);

  std::vector<SearchResult> dense;
  if (alpha > 0.0f) {
    VX_ASSIGN_OR_RETURN(dense, search_with_options(dense_query, fetch, filter, std::nullopt,
                                                   std::nullopt));
  }
  std::vector<SearchResult> sparse;
  if (alpha < 1.0f) {
    VX_ASSIGN_OR_RETURN(sparse, sparse_search(sparse_query, fetch, filter));
  }

  // Fused entries in the order their ids first appear (dense before
  // sparse); that order is what equal fused scores keep.
  std::vector<SearchResult> fused;
  std::vector<float> scores;
  fused.reserve(dense.size() + sparse.size());
  scores.reserve(dense.size() + sparse.size());
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(dense.size() + sparse.size());
  auto add = [&](std::vector<SearchResult>& ranking, float weight) {
    for (std::size_t r = 0; r < ranking.size(); ++r) {
      SearchResult& hit = ranking[r];
      auto [it, inserted] = position.try_emplace(hit.id, fused.size());
      if (inserted) {
        fused.push_back(SearchResult{std::move(hit.id), 0.0f, std::move(hit.metadata)});
        scores.push_back(0.0f);
      }
      scores[it->second] += weight / ((static_cast<float>(r) + kRankOffset) + 1.0f);
    }
  };
  add(dense, alpha);
  add(sparse, 1.0f - alpha);

  for (std::size_t i = 0; i < fused.size(); ++i) fused[i].distance = -scores[i];
  std::stable_sort(fused.begin(), fused.end(), [](const SearchResult& a, const SearchResult& b) {
    return float_total_less(a.distance, b.distance);
  });
  if (fused.size() > k) fused.resize(k);
  return fused;
}

}  // namespace vorbix
