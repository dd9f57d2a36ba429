// Writing a store back: compaction before a flush, the flush itself (segments, text commit,
// vector file and storage file rewrite) and the log checkpoint. Every call needs the store
// exclusively.
#include <fmt/format.h>

#include <algorithm>

#include "src/vector/store/store_parts.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix {

namespace {

uint32_t saturate_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

bool has_side_data(const VectorStore& store) {
  return (store.parts().sparse_index && store.parts().sparse_index->vector_count() > 0) ||
         (store.parts().multivec_storage && !store.parts().multivec_storage->vectors().empty()) ||
         (store.parts().edge_store && store.parts().edge_store->edge_count() > 0);
}

// Nothing in memory differs from what the last durable write left on disk: no call changed the
// store since, and nothing of that write is still pending (log entries, rows of a log-only
// checkpoint, a switch, a merge, settings the header lacks).
bool is_clean(const VectorStore& store, const VorbStorage& storage) {
  const DurableState& d = storage.durable();
  const vorb::VorbFile& file = storage.file();
  if (!d.valid || store.change_count() != d.change_count) return false;
  if (!store.parts().records.dirty_slots().empty() || file.wal().entry_count() != 0) return false;
  if (!file.accumulated_dirty().empty() || file.records_snapshot_present() ||
      file.has_pending_switch()) {
    return false;
  }
  if (store.should_auto_compact()) return false;
  const vorb::VorbHeader& h = file.header();
  if (store.parts().records.dimensions() != 0 && h.dimensions != store.parts().records.dimensions())
    return false;
  if (h.hnsw_m != saturate_u32(store.parts().hnsw_m) ||
      h.hnsw_ef_construction != saturate_u32(store.parts().hnsw_ef_construction) ||
      h.hnsw_ef_search != saturate_u32(store.parts().hnsw_ef_search) ||
      h.metric != store.parts().distance_metric) {
    return false;
  }
  const hnsw::SegmentManager* m = store.parts().segments.get();
  if (m != d.manager) return false;
  if (m != nullptr && (!m->mutable_segment().is_empty() || m->has_pending_merge() ||
                       file.get_config(vorb::kConfigSegmentsGeneration) != m->generation())) {
    return false;
  }
  return store.parts().text_index == nullptr ||
         !store.parts().text_index->has_uncommitted_changes();
}


// The drained merge and the segments saved beside the store's path, their generation noted in
// the storage file; a failed save leaves the durable state stale. Nothing without segments; an
// in-memory store without a path only drains.
StoreResult<void> save_segments_of(VectorStore& store, VorbStorage* storage) {
  if (!store.parts().segments) return {};
  store.drain_pending_merge();
  const std::optional<std::string>& path = store.parts().storage_path;
  if (!path) return {};
  auto saved =
      store.save_segments(segments_dir_for(*path), storage != nullptr ? &storage->fs() : nullptr);
  if (!saved) {
    if (storage != nullptr) storage->durable().valid = false;
    return store_error(fmt::format("Failed to save segments: {}", saved.error()));
  }
  if (storage != nullptr && *saved) {
    storage->file().put_config(vorb::kConfigSegmentsGeneration, **saved);
  }
  return {};
}

// The store's dimensions (once fixed), graph parameters and metric into the file's header.
void write_settings(const StoreParts& parts, vorb::VorbFile& file) {
  if (parts.records.dimensions() != 0) {
    file.set_dimensions(static_cast<uint32_t>(parts.records.dimensions()));
  }
  file.set_hnsw_params(saturate_u32(parts.hnsw_m), saturate_u32(parts.hnsw_ef_construction),
                       saturate_u32(parts.hnsw_ef_search));
  file.set_metric(parts.distance_metric);
}

// What the rewrite writes beside the records: the side indexes' bytes and the multi-vector
// tokens with their encoder's settings.
vorb::CheckpointOptions checkpoint_options(const StoreParts& parts, SideIndexBytes side_bytes) {
  vorb::CheckpointOptions options;
  options.metadata_index_bytes = std::move(side_bytes.metadata_index);
  if (parts.multivec_storage && parts.muvera_encoder) {
    options.multivec_bytes = vorb::ByteView(parts.multivec_storage->vector_bytes());
    options.multivec_offsets = util::ByteChain(parts.multivec_storage->offset_bytes());
    const MultiVectorConfig& c = parts.muvera_encoder->config();
    options.multivec_config = vorb::PersistedMuveraConfig{
        c.repetitions, c.partition_bits, c.seed, parts.muvera_encoder->token_dimension(),
        c.d_proj, c.pool_factor, c.max_tokens};
  }
  if (side_bytes.sparse_index) options.sparse_index_bytes = std::move(*side_bytes.sparse_index);
  if (side_bytes.edge_store) options.edge_store_bytes = std::move(*side_bytes.edge_store);
  return options;
}

}  // namespace

StoreResult<void> flush_store(VectorStore& store) {
  if (store.should_auto_compact()) VX_RETURN_IF_ERROR(store.compact());
  return flush_store_internal(store, false);
}

StoreResult<void> flush_store_internal(VectorStore& store, bool skip_segments) {
  VorbStorage* storage = vorb_storage(store);
  if (storage != nullptr && !skip_segments && is_clean(store, *storage)) return {};
  // Before the segment save, which would make the store's folder anew at its old path.
  if (storage != nullptr) VX_RETURN_IF_ERROR(storage->check_folder());

  if (!skip_segments) VX_RETURN_IF_ERROR(save_segments_of(store, storage));
  if (storage == nullptr) return store.commit_text_index();

  vorb::VorbFile& file = storage->file();
  storage->durable().valid = false;
  // The text commit goes before the rewrite, which empties the log: the open deletes the texts
  // of the log's deletes again, so those deletes must stay in the log until the text index has
  // them. A failed commit leaves the storage files as they were; the next flush retries both.
  VX_RETURN_IF_ERROR(store.commit_text_index());
  // Segments saved by an earlier manager no longer describe this one's slots: without a save
  // now, the next open must rebuild rather than take them.
  if (skip_segments && store.parts().segments.get() != storage->durable().manager) {
    file.erase_config(vorb::kConfigSegmentsGeneration);
  }
  write_settings(store.parts(), file);

  util::Bitmap dirty = store.take_dirty_slots();
  const auto fail = [&](std::string message) -> StoreResult<void> {
    store.restore_dirty_slots(dirty);
    return store_error(std::move(message));
  };

  // Each side index hands its byte form in pieces it keeps between flushes, re-encoding only
  // what changed since the last one; the pieces stay valid until the store changes again.
  auto side_bytes = store.encode_side_indexes();
  if (!side_bytes) return fail(side_bytes.error().message);
  const vorb::CheckpointOptions options =
      checkpoint_options(store.parts(), std::move(*side_bytes));

  const StoreRecordSource source(store.parts().records);
  auto written = file.has_vec_map() ? file.checkpoint_incremental(source, dirty, options)
                                    : file.checkpoint_full(source, options);
  if (!written) return fail(written.error().message());
  if (!skip_segments || store.parts().segments == nullptr) storage->note_durable(store);
  // The rewrite's manifest copies every id and metadata text, and its buffers are freed now.
  file.release_manifest_records();
  return {};
}

StoreResult<void> checkpoint_store_wal(VectorStore& store) {
  VorbStorage* storage = vorb_storage(store);
  if (storage == nullptr) return {};
  vorb::VorbFile& file = storage->file();
  if (!file.has_vec_map()) return flush_store_internal(store, true);
  VX_RETURN_IF_ERROR(storage->check_folder());
  if (has_side_data(store)) return flush_store_internal(store, false);
  // The checkpoint empties the log, whose deletes the open would delete from the text again.
  VX_RETURN_IF_ERROR(store.commit_text_index());
  util::Bitmap dirty = store.take_dirty_slots();
  if (dirty.empty()) return {};
  const StoreRecordSource source(store.parts().records);
  if (!file.rows_writable_in_place(source, dirty)) {
    // Renumbered rows (a compaction) switch with a new storage file instead.
    store.restore_dirty_slots(dirty);
    return flush_store_internal(store, false);
  }
  storage->durable().valid = false;
  if (auto written = file.checkpoint_vectors_only(source, dirty); !written) {
    store.restore_dirty_slots(dirty);
    return store_error(written.error().message());
  }
  return {};
}

}  // namespace vorbix
