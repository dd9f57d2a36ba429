// Store-wide operations over every slot-keyed structure: compaction (the
// tombstoned slots dropped, live records renumbered densely), the merge of
// another store's records, and optimize. All need the exclusive store lock;
// a merge also reads the other store under its shared lock.
#include <fmt/format.h>

#include <unordered_map>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

// The live records packed into slots 0, 1, ... in their slot order, and the
// map from each kept old slot to its new one. Reads the table only.
struct CompactedTable {
  RecordStore records;
  std::unordered_map<uint32_t, uint32_t> remap;
};

CompactedTable compacted_table(const RecordStore& records) {
  std::vector<std::optional<Record>> slots;
  slots.reserve(records.len());
  CompactedTable out;
  out.remap.reserve(records.len());
  for (const auto& [slot, record] : records.iter_live()) {
    out.remap.emplace(slot, static_cast<uint32_t>(slots.size()));
    slots.emplace_back(record.to_record());
  }
  const uint32_t count = static_cast<uint32_t>(slots.size());
  out.records = RecordStore::from_snapshot(std::move(slots), util::Bitmap(),
                                           static_cast<uint32_t>(records.dimensions()));
  // Every slot moved, so the next checkpoint must rewrite every vector.
  util::Bitmap all;
  if (count > 0) all.add_range(0, count);
  out.records.restore_dirty_slots(all);
  return out;
}

}  // namespace

bool VectorStore::should_auto_compact() const {
  const uint64_t tombstones = parts_->records.deleted_count();
  if (tombstones == 0) return false;
  return static_cast<float>(tombstones) / static_cast<float>(parts_->records.slot_count()) >
         parts_->auto_compact_threshold;
}

StoreResult<uint64_t> VectorStore::compact() {
  const uint64_t tombstones = parts_->records.deleted_count();
  if (tombstones == 0) return 0;
  note_change();

  // Nothing of the store changes until the new graph exists: the graph is
  // built over the renumbered table while the old one waits beside it, and
  // every step after the build cannot fail.
  CompactedTable table = compacted_table(parts_->records);
  // The sparse index is renumbered only once the graph stands: its sparse-only records are
  // found under their old slots.
  util::Bitmap sparse_only;
  for (const uint32_t slot :
       sparse_only_slots(parts_->sparse_index ? &*parts_->sparse_index : nullptr)) {
    if (const auto it = table.remap.find(slot); it != table.remap.end()) sparse_only.add(it->second);
  }
  std::swap(parts_->records, table.records);
  if (parts_->records.is_empty()) {
    parts_->segments.reset();
  } else if (auto rebuilt = rebuild_index_without(sparse_only); !rebuilt) {
    std::swap(parts_->records, table.records);
    return std::unexpected(std::move(rebuilt).error());
  }

  if (parts_->multivec_storage) parts_->multivec_storage->compact(table.remap);
  if (parts_->sparse_index) parts_->sparse_index->compact(table.remap);
  // Edges are keyed by id, not slot, and are left as they are: an edge may name ids without a
  // record, and the edges of deleted records went (logged) with their delete. Dropping any here
  // would lose edges that no call removed, and unlogged, a crash would bring them back.
  parts_->metadata_index = rebuild_metadata_index(parts_->records);
  return tombstones;
}

StoreResult<uint64_t> VectorStore::merge_from_with_prefix(
    const VectorStore& other, std::optional<std::string_view> key_prefix) {
  if (parts_->records.dimensions() != other.parts_->records.dimensions()) {
    return store_error(fmt::format("Dimension mismatch: self={}, other={}",
                                   parts_->records.dimensions(),
                                   other.parts_->records.dimensions()));
  }
  if (other.parts_->records.is_empty()) return 0;
  note_change();

  // Tokens come along only when both stores encode alike; otherwise the
  // copied records get empty token entries, so later inserts stay in line.
  const bool copy_tokens =
      parts_->muvera_encoder && other.parts_->muvera_encoder && parts_->multivec_storage &&
      other.parts_->multivec_storage &&
      parts_->muvera_encoder->token_dimension() ==
          other.parts_->muvera_encoder->token_dimension() &&
      parts_->muvera_encoder->config() == other.parts_->muvera_encoder->config();

  // Slots first: `other` may be this very store, whose table grows below.
  std::vector<uint32_t> source_slots;
  source_slots.reserve(other.parts_->records.len());
  for (const auto& [slot, record] : other.parts_->records.iter_live()) source_slots.push_back(slot);

  // Every copy is checked before the first is made.
  for (uint32_t source : source_slots) {
    const std::optional<RecordView> view = other.parts_->records.get_by_slot(source);
    if (!view) continue;
    const std::string new_id = key_prefix ? std::string(*key_prefix) + std::string(view->id)
                                          : std::string(view->id);
    VX_RETURN_IF_ERROR(check_record_fits(new_id, view->vector.size(), view->metadata));
  }

  std::vector<std::pair<uint32_t, uint32_t>> copied;  // (other's slot, new slot)
  copied.reserve(source_slots.size());
  for (uint32_t source : source_slots) {
    const std::optional<RecordView> view = other.parts_->records.get_by_slot(source);
    if (!view) continue;
    std::string new_id = key_prefix ? std::string(*key_prefix) + std::string(view->id)
                                    : std::string(view->id);
    if (parts_->records.get_slot(new_id)) continue;
    Record record = view->to_record();
    VX_ASSIGN_OR_RETURN(const uint32_t slot,
                        parts_->records.set(new_id, record.vector, std::move(record.metadata)));
    if (record.metadata && parts_->records.has_metadata(slot)) {
      parts_->metadata_index.index_json(slot, *record.metadata);
    }
    if (parts_->multivec_storage) {
      if (auto aligned = parts_->multivec_storage->align_to(slot); !aligned) {
        return store_error(aligned.error().message);
      }
      if (copy_tokens) {
        std::optional<std::vector<TokenView>> tokens =
            other.parts_->multivec_storage->get_tokens(source);
        if (tokens && !tokens->empty()) {
          // A copy: `other` may be this storage, which add appends to.
          TokenList owned;
          owned.reserve(tokens->size());
          for (const TokenView& t : *tokens) owned.emplace_back(t.begin(), t.end());
          auto added = parts_->multivec_storage->add(token_views(owned));
          if (!added) return store_error(added.error().message);
        }
      }
    }
    copied.emplace_back(source, slot);
  }
  if (parts_->multivec_storage) {
    if (auto aligned = parts_->multivec_storage->align_to(parts_->records.slot_count()); !aligned) {
      return store_error(aligned.error().message);
    }
  }

  if (other.parts_->sparse_index && other.parts_->sparse_index->vector_count() > 0) {
    enable_sparse();
    for (const auto& [source, slot] : copied) {
      if (const SparseVector* v = other.parts_->sparse_index->get(source)) {
        const SparseVector copy = *v;  // `other` may be this index
        parts_->sparse_index->insert(slot, copy);
        // A placeholder copied stays one: its zeros are no dense vector here either.
        if (other.parts_->sparse_index->is_sparse_only(source)) {
          parts_->sparse_index->mark_sparse_only(slot);
        }
      }
    }
  }

  VX_RETURN_IF_ERROR(rebuild_index());
  return copied.size();
}

StoreResult<uint64_t> VectorStore::optimize() {
  note_change();
  if (parts_->records.deleted_count() > 0) VX_RETURN_IF_ERROR(compact());
  if (parts_->segments == nullptr) return 0;
  if (auto flushed = parts_->segments->flush(); !flushed) {
    return std::unexpected(optimize_error(flushed.error()));
  }
  auto merged = parts_->segments->merge_all_frozen();
  if (!merged) return std::unexpected(optimize_error(merged.error()));
  // A segment that grew by single sets has the quantizer of its first vectors, a merge's or a
  // build's one trained across them all: optimize gives every segment the latter.
  if (auto retrained = parts_->segments->retrain_frozen(); !retrained) {
    return std::unexpected(optimize_error(retrained.error()));
  }
  return merged->has_value() ? (*merged)->vectors_merged : 0;
}

StoreError VectorStore::optimize_error(const hnsw::HNSWError& error) {
  return StoreError(error.to_string());
}

}  // namespace vorbix
