// VectorStore construction, configuration, write validation, reads,
// statistics and the graph rebuild.
#include "src/vector/store/vector_store.h"

#include <fmt/format.h>

#include "src/vector/store/filter_matches.h"

#include <algorithm>
#include <cmath>

namespace vorbix {
namespace {

// Finiteness as the graph tests it: exponent bits not all ones.
bool all_finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

std::string invalid_vector_text() {
  return hnsw::HNSWError(hnsw::HNSWError::InvalidVector{}).to_string();
}

// What `set` refuses of its vector with the store at `dims` dimensions (0: not fixed yet) and
// `slots` slots. Every set takes a new slot, a replacement too.
StoreResult<void> check_set_vector(std::span<const float> v, uint64_t dims, uint64_t slots,
                                   uint64_t slot_limit, const std::string& invalid) {
  if (dims != 0 && v.size() != dims) {
    return store_error(
        fmt::format("Vector dimension mismatch: store expects {}, got {}", dims, v.size()));
  }
  if (!all_finite(v)) return store_error("Segment insert failed: " + invalid);
  if (slots >= slot_limit) return store_error("slot index exceeds u32::MAX");
  return {};
}

}  // namespace

StoreResult<VectorStore> VectorStoreOptions::build(const VectorStoreOptions& options) {
  // The same rules as the Python open applies to its arguments, so that no
  // road from options hands the graph builder an m it cannot serve.
  if (options.m && (*options.m < 4 || *options.m > 64)) {
    return store_error(fmt::format("m must be between 4 and 64, got {}", *options.m));
  }
  if (options.m && options.ef_construction && *options.ef_construction < *options.m) {
    return store_error(fmt::format("ef_construction ({}) must be >= m ({})",
                                   *options.ef_construction, *options.m));
  }
  if (options.dimensions > UINT32_MAX) {
    return store_error(fmt::format("dimensions {} exceeds u32::MAX", options.dimensions));
  }

  StoreParts store;
  if (options.text_search_config) {
    VX_ASSIGN_OR_RETURN(store.text_index,
                        TextIndex::open_in_memory_with_config(*options.text_search_config));
  }
  store.records = RecordStore(static_cast<uint32_t>(options.dimensions));
  store.hnsw_m = options.m.value_or(16);
  store.hnsw_ef_construction = options.ef_construction.value_or(100);
  store.hnsw_ef_search = options.ef_search.value_or(100);
  store.text_search_config = options.text_search_config;
  store.pending_quantization = options.quantization;
  store.rescore = options.rescore.value_or(options.quantization);
  store.distance_metric = options.metric.value_or(Metric::L2);
  store.oversample = options.oversample.value_or(3.0f);
  store.max_memory_bytes = options.max_memory_bytes;
  store.auto_compact_threshold = 0.25f;
  return VectorStore::from_parts(std::move(store));
}

StoreResult<VectorStore> VectorStore::from_parts(StoreParts parts) {
  if (parts.segments != nullptr && parts.records.dimensions() == 0) {
    return store_error("Invariant violation: a graph over a record table without dimensions");
  }
  if (parts.multivec_storage &&
      parts.multivec_storage->entry_count() > parts.records.slot_count()) {
    return store_error(fmt::format(
        "Invariant violation: multi-vector tokens for {} slots over a record table of {}",
        parts.multivec_storage->entry_count(), parts.records.slot_count()));
  }
  VectorStore store;
  static_cast<StoreParts&>(store) = std::move(parts);
  return store;
}

StoreParts VectorStore::into_parts() && { return std::move(static_cast<StoreParts&>(*this)); }

void VectorStore::fix_dimensions(uint32_t dimensions) {
  note_change();
  records.fix_dimensions(dimensions);
}

void VectorStore::apply_run_time_options(const RunTimeOptions& options) {
  if (options.ef_search) hnsw_ef_search = *options.ef_search;
  if (options.rescore) rescore = *options.rescore;
  if (options.oversample) oversample = *options.oversample;
  max_memory_bytes = options.max_memory_bytes;
}

void VectorStore::adopt_text_index(std::unique_ptr<TextIndex> index) {
  if (text_index == nullptr) text_index = std::move(index);
}

StoreResult<void> VectorStore::attach_storage(std::unique_ptr<StorageFile> storage_file,
                                              std::string path,
                                              std::shared_ptr<util::FileSystem> fs,
                                              const std::string& segments_dir) {
  storage = std::move(storage_file);
  storage_path = std::move(path);
  if (segments == nullptr) return {};
  segments->set_file_system(std::move(fs));
  segments->set_pending_merge_dir(segments_dir);
  if (auto continued = segments->continue_ids(segments_dir); !continued) {
    return store_error(continued.error().to_string());
  }
  return {};
}

void VectorStore::drain_pending_merge() {
  if (segments != nullptr) segments->drain_pending_merge();
}

std::expected<std::optional<uint64_t>, hnsw::HNSWError> VectorStore::save_segments(
    const std::string& dir, const std::shared_ptr<util::FileSystem>* fs) {
  if (segments == nullptr) return std::nullopt;
  segments->set_pending_merge_dir(dir);
  if (fs != nullptr) segments->set_file_system(*fs);
  if (auto saved = segments->save(dir); !saved) return std::unexpected(std::move(saved).error());
  return segments->generation();
}

util::Bitmap VectorStore::take_dirty_slots() { return records.take_dirty_slots(); }

void VectorStore::restore_dirty_slots(const util::Bitmap& slots) {
  records.restore_dirty_slots(slots);
}

util::Result<SideIndexBytes> VectorStore::encode_side_indexes() {
  SideIndexBytes out;
  VX_ASSIGN_OR_RETURN(out.metadata_index, metadata_index.encode());
  if (sparse_index) {
    VX_ASSIGN_OR_RETURN(out.sparse_index, sparse_index->encode());
  }
  if (edge_store) {
    VX_ASSIGN_OR_RETURN(out.edge_store, edge_store->encode());
  }
  return out;
}

StoreResult<void> VectorStore::commit_text_index() {
  if (text_index == nullptr) return {};
  VX_RETURN_IF_ERROR(restore_lost_texts());
  return text_index->commit();
}

hnsw::SegmentConfig StoreParts::segment_config(uint64_t dimensions) const {
  return hnsw::SegmentConfig::create(dimensions)
      .with_params(hnsw::HNSWParams::for_store(hnsw_m, hnsw_ef_construction))
      .with_distance(distance_metric)
      .with_quantization(pending_quantization)
      .with_capacity(segment_capacity.value_or(kStoreSegmentCapacity));
}

std::optional<RefusedSet> VectorStore::first_refused_set(
    std::span<const std::span<const float>> vectors) const {
  const std::string invalid = invalid_vector_text();
  uint64_t dims = records.dimensions();
  uint64_t slots = records.slot_count();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    StoreResult<void> checked =
        check_set_vector(vectors[i], dims, slots, records.slot_limit(), invalid);
    if (!checked) return RefusedSet{i, std::move(checked).error()};
    if (dims == 0) dims = vectors[i].size();
    ++slots;
  }
  return std::nullopt;
}

StoreResult<void> VectorStore::validate_write_vectors(
    WriteRoad road, std::span<const std::span<const float>> existing,
    std::span<const std::span<const float>> fresh) const {
  const std::string invalid = invalid_vector_text();
  uint64_t dims = records.dimensions();

  if (road == WriteRoad::kSet) {
    for (std::span<const float> v : fresh) {
      VX_RETURN_IF_ERROR(check_set_vector(v, dims, records.slot_count(), records.slot_limit(),
                                          invalid));
    }
    return {};
  }

  // Existing ids go through the record table one by one, which fixes the
  // dimensions while they are 0, then into the mutable segment.
  for (std::span<const float> v : existing) {
    if (dims == 0) {
      dims = v.size();
    } else if (v.size() != dims) {
      return store_error(
          fmt::format("Vector dimension mismatch: expected {}, got {}", dims, v.size()));
    }
    if (!all_finite(v)) return store_error("Segment insert failed: " + invalid);
  }
  if (fresh.empty()) return {};

  if (segments == nullptr) {
    if (dims != 0 && fresh.front().size() != dims) {
      return store_error(fmt::format("Vector dimension mismatch: store expects {}, got {}", dims,
                                     fresh.front().size()));
    }
    if (dims == 0) dims = fresh.front().size();
    for (std::span<const float> v : fresh) {
      if (v.size() != dims) {
        return store_error(
            fmt::format("Vector dimension mismatch: expected {}, got {}", dims, v.size()));
      }
    }
    for (std::span<const float> v : fresh) {
      if (!all_finite(v)) return store_error("Segment parallel build failed: " + invalid);
    }
    return {};
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (fresh[i].size() != dims) {
      return store_error(fmt::format("Vector {} dimension mismatch: expected {}, got {}", i, dims,
                                     fresh[i].size()));
    }
  }
  for (std::span<const float> v : fresh) {
    if (!all_finite(v)) return store_error("Batch parallel build failed: " + invalid);
  }
  return {};
}

StoreResult<void> VectorStore::attach_segment_dir(hnsw::SegmentManager& manager,
                                                  std::optional<hnsw::SegmentIds> previous) const {
  if (!storage_path) return {};
  const std::string dir = segments_dir_for(*storage_path);
  manager.set_pending_merge_dir(dir);
  // Segment ids and generations are never reused within one directory, so
  // that no stale file or pending merge of an earlier manager can match.
  auto continued = manager.continue_ids(dir, previous);
  if (!continued) return store_error(continued.error().to_string());
  return {};
}

void VectorStore::unindex_slot(uint32_t slot) {
  if (const StoredMetadata metadata = records.get_metadata(slot)) {
    metadata_index.remove_indexed(slot, metadata.value());
  }
}

StoreResult<void> VectorStore::checkpoint_wal() {
  if (storage == nullptr) return {};
  return storage->checkpoint(*this);
}

StoreResult<void> VectorStore::restore_lost_texts() {
  if (text_index == nullptr || !text_index->lost_changes() || storage == nullptr) return {};
  // Read before the restart, which drops the queued changes: a log that cannot be read leaves
  // the index as it is, still refusing to commit.
  VX_ASSIGN_OR_RETURN(std::vector<LoggedTextChange> changes, storage->logged_text_changes());
  VX_RETURN_IF_ERROR(text_index->restart());
  for (const LoggedTextChange& change : changes) {
    text_index->delete_document(change.id);
    if (change.text) VX_RETURN_IF_ERROR(text_index->index_document(change.id, *change.text));
  }
  return {};
}

void VectorStore::check_memory_pressure() {
  if (!max_memory_bytes || segments == nullptr) return;
  if (segments->total_memory() > *max_memory_bytes && !segments->mutable_segment().is_empty()) {
    (void)segments->freeze_mutable();
  }
}

bool VectorStore::needs_index_rebuild() const {
  return segments == nullptr && records.len() >= kIndexRebuildMinLive;
}

StoreResult<void> VectorStore::ensure_index_ready() {
  if (!needs_index_rebuild()) return {};
  return rebuild_index();
}

bool is_sparse_only(const RecordStore& records, const SparseIndex* sparse, uint32_t slot) {
  if (sparse == nullptr || sparse->get(slot) == nullptr || !records.is_live(slot)) return false;
  const std::optional<std::span<const float>> vector = records.get_vector(slot);
  return vector && std::all_of(vector->begin(), vector->end(), [](float x) { return x == 0.0f; });
}

util::Bitmap sparse_only_slots(const RecordStore& records, const SparseIndex* sparse) {
  util::Bitmap slots;
  if (sparse == nullptr) return slots;
  for (const auto& [slot, vector] : sparse->vectors()) {
    if (is_sparse_only(records, sparse, slot)) slots.add(slot);
  }
  return slots;
}

StoreResult<void> VectorStore::rebuild_index() {
  return rebuild_index_without(sparse_only_slots(records, sparse_index ? &*sparse_index : nullptr));
}

StoreResult<void> VectorStore::rebuild_index_without(const util::Bitmap& kept_out) {
  if (records.is_empty()) return {};
  note_change();
  std::vector<std::vector<float>> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(records.len());
  slots.reserve(records.len());
  for (const auto& [slot, record] : records.iter_live()) {
    if (kept_out.contains(slot)) continue;
    vectors.emplace_back(record.vector.begin(), record.vector.end());
    slots.push_back(slot);
  }
  auto built = hnsw::SegmentManager::build_parallel_with_slots(
      segment_config(records.dimensions()), std::move(vectors), std::move(slots));
  if (!built) return store_error(fmt::format("Segment rebuild failed: {}", built.error()));
  auto manager = std::make_unique<hnsw::SegmentManager>(std::move(*built));
  std::optional<hnsw::SegmentIds> previous;
  if (segments != nullptr) previous = segments->ids();
  auto attached = attach_segment_dir(*manager, previous);
  if (!attached) {
    return store_error(fmt::format("Segment rebuild failed: {}", attached.error().message()));
  }
  // The old manager's running merge, if any, is left to finish on its own.
  segments = std::move(manager);
  return {};
}

std::optional<std::pair<std::vector<float>, util::Json>> VectorStore::get(
    std::string_view id) const {
  const std::optional<RecordView> record = records.get(id);
  if (!record) return std::nullopt;
  return std::pair{std::vector<float>(record->vector.begin(), record->vector.end()),
                   record->metadata.value_or(util::Json::object())};
}

std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  out.reserve(records.len());
  for (const auto& [slot, record] : records.iter_live()) out.emplace_back(record.id);
  return out;
}

std::vector<StoreItem> VectorStore::items() const {
  std::vector<StoreItem> out;
  out.reserve(records.len());
  for (const auto& [slot, record] : records.iter_live()) {
    out.push_back(StoreItem{std::string(record.id),
                            std::vector<float>(record.vector.begin(), record.vector.end()),
                            record.metadata.value_or(util::Json())});
  }
  return out;
}

uint64_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  return slots_matching(records, metadata_index, filter).size();
}

StoreInfo VectorStore::info() const {
  StoreInfo info;
  info.vector_count = records.len();
  info.deleted_count = records.deleted_count();
  info.dimensions = records.dimensions();
  info.metric = distance_metric;
  info.vector_bytes = 4 * records.live_vector_floats();
  if (segments != nullptr) {
    info.frozen_segment_count = segments->frozen_count();
    info.mutable_segment_vectors = segments->mutable_segment().len();
    const uint64_t graph_memory = segments->total_memory();
    info.graph_bytes = graph_memory > info.vector_bytes ? graph_memory - info.vector_bytes : 0;
    info.segment_capacity = segments->config().segment_capacity;
  } else {
    info.segment_capacity = segment_capacity.value_or(kStoreSegmentCapacity);
  }
  info.total_memory_bytes = info.vector_bytes + info.graph_bytes;
  info.wal_entries = storage != nullptr ? storage->wal_len() : 0;
  info.is_persistent = storage != nullptr;
  info.hnsw_m = hnsw_m;
  info.hnsw_ef_construction = hnsw_ef_construction;
  info.hnsw_ef_search = hnsw_ef_search;
  info.quantization = pending_quantization;
  return info;
}

}  // namespace vorbix
