// The store's writes: set, set_batch, set_list, update, delete_batch and
// delete_by_filter. Each validates its vectors before changing anything, then
// applies its steps in a fixed order without rolling back a later failure:
// per record the record table, the old slot's metadata entries, the sparse
// vector's move, the metadata index and the graph (write_record, taken by every
// road; the batch roads build the graph once all their records are in), then
// the log entry and sync, then the checkpoint.
#include <fmt/format.h>

#include "src/util/heap.h"
#include "src/vector/hnsw/parallel_builder.h"
#include "src/vector/store/filter_matches.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

bool log_is_due(const StorageFile& storage) { return storage.wal_len() > kCheckpointAfterEntries; }

// The metadata as its log entry holds it: the record table's compact text when it keeps one,
// else dumped into `scratch`, which the view then points into.
StoreResult<std::string_view> logged_metadata(const StoredMetadata& metadata,
                                              std::string& scratch) {
  if (const std::optional<std::string_view> text = metadata.text()) return *text;
  auto value = metadata.dump();
  if (!value) return store_error(value.error().message);
  scratch = std::move(*value);
  return std::string_view(scratch);
}

}  // namespace

bool VectorStore::text_is_metadata_text(uint32_t slot, const util::Json& metadata,
                                        std::string_view text) const {
  // Text that the metadata holds as its "text" is not logged twice.
  if (!parts_->records.has_metadata(slot) || !metadata.is_object()) return false;
  const auto it = metadata.find("text");
  return it != metadata.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

StoreResult<void> VectorStore::log_insert(std::string_view id, std::span<const float> vector,
                                          const util::Json& metadata) {
  auto json = util::json_dump(metadata);
  if (!json) return store_error(json.error().message);
  VX_RETURN_IF_ERROR(parts_->storage->wal_append_insert(id, vector, *json));
  return parts_->storage->wal_sync();
}

StoreResult<void> VectorStore::log_insert(std::string_view id, std::span<const float> vector,
                                          const StoredMetadata& metadata,
                                          std::optional<std::string_view> indexed_text,
                                          bool text_in_metadata) {
  std::string dumped;
  VX_ASSIGN_OR_RETURN(const std::string_view json, logged_metadata(metadata, dumped));
  if (indexed_text) {
    const std::optional<std::string_view> inline_text =
        text_in_metadata ? std::nullopt : indexed_text;
    VX_RETURN_IF_ERROR(parts_->storage->wal_append_insert_with_text(id, vector, json, inline_text));
  } else {
    VX_RETURN_IF_ERROR(parts_->storage->wal_append_insert(id, vector, json));
  }
  return parts_->storage->wal_sync();
}

StoreResult<void> VectorStore::adopt_segment_manager(hnsw::SegmentManager manager,
                                                     std::string_view failure) {
  auto owned = std::make_unique<hnsw::SegmentManager>(std::move(manager));
  auto attached = attach_segment_dir(*owned, std::nullopt);
  if (!attached) return store_error(fmt::format("{}: {}", failure, attached.error().message()));
  install_segment_manager(std::move(owned));
  return {};
}

StoreResult<void> VectorStore::ensure_segment_manager(uint64_t dims) {
  if (parts_->segments != nullptr) return {};
  // The first vector fixes the dimensions, and they stay fixed even when the manager cannot be
  // made.
  parts_->records.fix_dimensions(static_cast<uint32_t>(dims));
  constexpr std::string_view kFailure = "Failed to create segment manager";
  auto created = hnsw::SegmentManager::with_merge_policy(segment_config(dims), hnsw::MergePolicy());
  if (!created) return store_error(fmt::format("{}: {}", kFailure, created.error()));
  return adopt_segment_manager(std::move(*created), kFailure);
}

StoreResult<void> VectorStore::add_batch_segment(std::vector<std::vector<float>> vectors,
                                                 std::span<const uint32_t> slots) {
  const hnsw::SegmentConfig config = segment_config(parts_->records.dimensions());
  auto index = hnsw::HNSWIndex::build_parallel(config.dimensions, config.params,
                                               config.distance_fn, config.quantization,
                                               std::move(vectors));
  if (!index) return store_error(fmt::format("Batch parallel build failed: {}", index.error()));
  // The segment is in place even when no merge thread could be started; the next freeze or
  // batch tries again.
  (void)parts_->segments->add_frozen_from_index(std::move(*index), slots);
  return {};
}

StoreResult<uint32_t> VectorStore::write_record(std::string_view id, std::span<const float> vector,
                                                const util::Json& metadata, GraphStep graph,
                                                const SparseVector* sparse) {
  const std::optional<uint32_t> old_slot = parts_->records.get_slot(id);
  VX_ASSIGN_OR_RETURN(const uint32_t slot, parts_->records.set(id, vector, metadata));
  if (old_slot) {
    unindex_slot(*old_slot);
    if (parts_->sparse_index) parts_->sparse_index->remap_slot(*old_slot, slot);
  }
  if (sparse != nullptr) parts_->sparse_index->insert(slot, *sparse);
  // The table holds the value as given (a discarded one as none): the index reads the caller's
  // tree, the log the table's text.
  if (parts_->records.has_metadata(slot)) parts_->metadata_index.index_json(slot, metadata);
  // A dense vector given by a write puts the record in the graph, whatever it holds: only
  // set_sparse's placeholder stays out.
  if (graph.gathered == nullptr) {
    auto inserted = parts_->segments->insert_with_slot(vector, slot);
    if (!inserted) return store_error(fmt::format("Segment insert failed: {}", inserted.error()));
  } else {
    graph.gathered->slots.push_back(slot);
    if (graph.owned != nullptr) {
      graph.gathered->vectors.push_back(std::move(*graph.owned));
    } else {
      graph.gathered->vectors.emplace_back(vector.begin(), vector.end());
    }
  }
  return slot;
}

StoreResult<uint32_t> VectorStore::set(std::string_view id, std::span<const float> vector,
                                       util::Json metadata,
                                       std::optional<std::string_view> indexed_text) {
  return set_record(id, vector, std::move(metadata), indexed_text, nullptr);
}

StoreResult<uint32_t> VectorStore::set_record(std::string_view id, std::span<const float> vector,
                                              util::Json metadata,
                                              std::optional<std::string_view> indexed_text,
                                              const SparseVector* sparse) {
  note_change();
  const std::span<const float> one[] = {vector};
  VX_RETURN_IF_ERROR(validate_write_vectors(WriteRoad::kSet, {}, one));
  VX_RETURN_IF_ERROR(check_record_fits(id, vector.size(), &metadata, indexed_text));

  VX_RETURN_IF_ERROR(ensure_segment_manager(vector.size()));
  VX_ASSIGN_OR_RETURN(const uint32_t slot, write_record(id, vector, metadata, {}, sparse));

  if (parts_->storage != nullptr) {
    const bool text_in_metadata =
        indexed_text && text_is_metadata_text(slot, metadata, *indexed_text);
    VX_RETURN_IF_ERROR(
        log_insert(id, vector, parts_->records.get_metadata(slot), indexed_text, text_in_metadata));
    if (log_is_due(*parts_->storage)) VX_RETURN_IF_ERROR(checkpoint_wal());
  }
  check_memory_pressure();
  return slot;
}

StoreResult<std::vector<uint64_t>> VectorStore::set_batch(std::vector<BatchItem> items) {
  std::vector<uint64_t> result;
  if (items.empty()) return result;
  note_change();

  std::vector<std::size_t> existing;
  std::vector<std::size_t> fresh;
  const bool any_ids = parts_->records.has_ids();
  for (std::size_t i = 0; i < items.size(); ++i) {
    (any_ids && parts_->records.get_slot(items[i].id) ? existing : fresh).push_back(i);
  }
  {
    std::vector<std::span<const float>> existing_vectors;
    std::vector<std::span<const float>> fresh_vectors;
    existing_vectors.reserve(existing.size());
    fresh_vectors.reserve(fresh.size());
    for (std::size_t i : existing) existing_vectors.emplace_back(items[i].vector.data);
    for (std::size_t i : fresh) fresh_vectors.emplace_back(items[i].vector.data);
    VX_RETURN_IF_ERROR(
        validate_write_vectors(WriteRoad::kSetBatch, existing_vectors, fresh_vectors));
    for (const BatchItem& item : items) {
      VX_RETURN_IF_ERROR(check_record_fits(item.id, item.vector.data.size(), &item.metadata));
    }
  }
  result.reserve(items.size());

  // Without a manager the existing ids' vectors join the new ids' in the first build: no later
  // build would take them in.
  const bool first_manager = parts_->segments == nullptr;
  GatheredVectors gathered;
  gathered.vectors.reserve(first_manager ? items.size() : fresh.size());
  gathered.slots.reserve(gathered.vectors.capacity());
  for (std::size_t i : existing) {
    BatchItem& item = items[i];
    const GraphStep graph = first_manager ? GraphStep{&gathered, &item.vector.data} : GraphStep{};
    VX_ASSIGN_OR_RETURN(const uint32_t slot,
                        write_record(item.id, item.vector.data, item.metadata, graph));
    util::Json().swap(item.metadata);
    result.push_back(slot);
  }
  for (std::size_t i : fresh) {
    BatchItem& item = items[i];
    VX_ASSIGN_OR_RETURN(const uint32_t slot,
                        write_record(item.id, item.vector.data, item.metadata,
                                     GraphStep{&gathered, &item.vector.data}));
    util::Json().swap(item.metadata);
    result.push_back(slot);
  }

  if (first_manager) {
    constexpr std::string_view kFailure = "Segment parallel build failed";
    auto built = hnsw::SegmentManager::build_parallel_with_slots(
        segment_config(parts_->records.dimensions()), std::move(gathered.vectors),
        std::move(gathered.slots));
    if (!built) return store_error(fmt::format("{}: {}", kFailure, built.error()));
    VX_RETURN_IF_ERROR(adopt_segment_manager(std::move(*built), kFailure));
    if (parts_->pending_quantization && parts_->storage != nullptr)
      parts_->storage->put_quantization_mode();
  } else if (!fresh.empty()) {
    VX_RETURN_IF_ERROR(add_batch_segment(std::move(gathered.vectors), gathered.slots));
  }

  if (parts_->storage != nullptr && log_is_due(*parts_->storage))
    VX_RETURN_IF_ERROR(checkpoint_wal());
  // The batch's input vectors and the build's scratch are freed by now; their pages would
  // otherwise stay resident between the records that remain.
  std::vector<BatchItem>().swap(items);
  util::release_free_heap();
  return result;
}

StoreResult<void> VectorStore::set_list(std::vector<ListItem> items) {
  if (items.empty()) return {};
  note_change();
  VX_RETURN_IF_ERROR(ensure_segment_manager(items.front().vector.size()));

  std::vector<uint32_t> slots;
  slots.reserve(items.size());
  GatheredVectors gathered;
  gathered.vectors.reserve(items.size());
  gathered.slots.reserve(items.size());
  for (ListItem& item : items) {
    VX_ASSIGN_OR_RETURN(const uint32_t slot, write_record(item.id, item.vector, item.metadata,
                                                          GraphStep{&gathered, &item.vector}));
    slots.push_back(slot);
  }
  VX_RETURN_IF_ERROR(index_list_vectors(std::move(gathered.vectors), gathered.slots));

  if (parts_->storage != nullptr) {
    VX_RETURN_IF_ERROR(log_list(items, slots));
    if (log_is_due(*parts_->storage)) VX_RETURN_IF_ERROR(checkpoint_wal());
  }
  check_memory_pressure();
  return {};
}

StoreResult<void> VectorStore::index_list_vectors(std::vector<std::vector<float>> vectors,
                                                  std::span<const uint32_t> slots) {
  const hnsw::MutableSegment& mutable_segment = parts_->segments->mutable_segment();
  // Single inserts would fill the mutable segment: a list that starts it afresh is built there
  // in parallel with the very segments and levels they would give (short lists go one by one,
  // as the builder's sequential start would). Into a segment already begun, a parallel insert
  // would have to copy the whole segment per list; the list becomes a segment of its own.
  const bool starts_mutable = mutable_segment.is_empty() || mutable_segment.is_full();
  if (starts_mutable || vectors.size() <= hnsw::kSequentialPrefix) {
    auto inserted = parts_->segments->insert_batch_with_slots(std::move(vectors), slots);
    if (!inserted) return store_error(fmt::format("Segment insert failed: {}", inserted.error()));
    return {};
  }
  return add_batch_segment(std::move(vectors), slots);
}

StoreResult<void> VectorStore::log_list(std::span<const ListItem> items,
                                        std::span<const uint32_t> slots) {
  std::vector<WalInsert> entries;
  entries.reserve(items.size());
  // Metadata texts the record table does not hold as text; reserved, so views stay valid.
  std::vector<std::string> dumped;
  dumped.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ListItem& item = items[i];
    const uint32_t slot = slots[i];
    WalInsert entry{item.id, *parts_->records.get_vector(slot), {}, false, std::nullopt};
    VX_ASSIGN_OR_RETURN(entry.metadata_json,
                        logged_metadata(parts_->records.get_metadata(slot), dumped.emplace_back()));
    if (item.indexed_text) {
      entry.with_text = true;
      if (!text_is_metadata_text(slot, item.metadata, *item.indexed_text)) {
        entry.inline_text = *item.indexed_text;
      }
    }
    entries.push_back(entry);
  }
  VX_RETURN_IF_ERROR(parts_->storage->wal_append_inserts(entries));
  return parts_->storage->wal_sync();
}

StoreResult<void> VectorStore::update(std::string_view id,
                                      std::optional<std::span<const float>> vector,
                                      std::optional<util::Json> metadata) {
  note_change();
  const std::optional<uint32_t> slot = parts_->records.get_slot(id);
  if (!slot) return store_error(fmt::format("Vector with ID '{}' not found", id));
  if (!parts_->records.is_live(*slot))
    return store_error(fmt::format("Vector with ID '{}' has been deleted", id));

  if (vector) {
    util::Json value;
    if (metadata) {
      value = std::move(*metadata);
    } else if (const StoredMetadata current = parts_->records.get_metadata(*slot)) {
      value = current.value();
    } else {
      value = util::Json::object();
    }
    VX_RETURN_IF_ERROR(set(id, *vector, std::move(value)));
    return {};
  }
  if (!metadata) return {};
  VX_RETURN_IF_ERROR(check_record_fits(id, parts_->records.get_vector(*slot)->size(), &*metadata));

  bool checkpoint_due = false;
  if (parts_->storage != nullptr) {
    // The log entry comes first: a failure leaves memory untouched.
    VX_RETURN_IF_ERROR(log_insert(id, *parts_->records.get_vector(*slot), *metadata));
    checkpoint_due = parts_->storage->wal_len() > kCheckpointAfterEntries;
  }
  unindex_slot(*slot);
  parts_->metadata_index.index_json(*slot, *metadata);
  VX_RETURN_IF_ERROR(parts_->records.update_metadata(*slot, *metadata));
  if (checkpoint_due) VX_RETURN_IF_ERROR(checkpoint_wal());
  return {};
}

StoreResult<uint64_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  note_change();
  std::vector<std::string_view> deleted;
  std::vector<EdgeTriple> removed_edges;
  for (const std::string& id : ids) {
    const std::optional<uint32_t> slot = parts_->records.get_slot(id);
    if (!slot || !parts_->records.is_live(*slot)) continue;
    unindex_slot(*slot);
    (void)parts_->records.remove(id);
    if (parts_->sparse_index) parts_->sparse_index->remove(*slot);
    if (parts_->edge_store) {
      std::vector<EdgeTriple> edges = parts_->edge_store->edges_involving(id);
      removed_edges.insert(removed_edges.end(), std::make_move_iterator(edges.begin()),
                           std::make_move_iterator(edges.end()));
      parts_->edge_store->remove_all_for(id);
    }
    deleted.push_back(id);
  }

  StoreResult<void> logged;
  if (parts_->storage != nullptr) {
    logged = [&]() -> StoreResult<void> {
      for (const EdgeTriple& e : removed_edges) {
        VX_RETURN_IF_ERROR(
            parts_->storage->wal_append_delete_edge(e.from_id, e.to_id, e.edge_type));
      }
      for (std::string_view id : deleted)
        VX_RETURN_IF_ERROR(parts_->storage->wal_append_delete(id));
      if (!deleted.empty()) VX_RETURN_IF_ERROR(parts_->storage->wal_sync());
      return {};
    }();
  }
  // The records are gone from memory whatever the log said, so their text
  // documents go too; otherwise they would outlive them in text searches.
  if (parts_->text_index != nullptr) {
    for (std::string_view id : deleted) parts_->text_index->delete_document(id);
  }
  if (!logged) return std::unexpected(std::move(logged).error());
  return deleted.size();
}

StoreResult<uint64_t> VectorStore::delete_by_filter(const MetadataFilter& filter) {
  std::vector<std::string> matched;
  for (uint32_t slot : slots_matching(parts_->records, parts_->metadata_index, filter)) {
    matched.emplace_back(*parts_->records.get_id(slot));
  }
  if (matched.empty()) return 0;
  return delete_batch(matched);
}

}  // namespace vorbix
