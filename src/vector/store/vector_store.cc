// VectorStore construction, configuration, write validation, reads,
// statistics and the graph rebuild.
#include "src/vector/store/vector_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "src/vector/store/filter_matches.h"
#include "src/vector/store/store_parts.h"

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
  // The order of the checks decides which message a vector with several faults gets: length first,
  // then finiteness, then the slot limit.
  if (dims != 0 && v.size() != dims) {
    return store_error(
        fmt::format("Vector dimension mismatch: store expects {}, got {}", dims, v.size()));
  }
  if (!all_finite(v)) return store_error("Segment insert failed: " + invalid);
  // Slots count from 0, so the next one would have the number `slots`; once that equals the limit
  // there is none left to give.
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
  // Must come before the cast to uint32_t below, which would cut larger values: 4294967296 would
  // become 0, which means that the first vector fixes the dimensions.
  if (options.dimensions > UINT32_MAX) {
    return store_error(fmt::format("dimensions {} exceeds u32::MAX", options.dimensions));
  }

  StoreParts store;
  if (options.text_search_config) {
    // A failed open returns from here through the macro, and the partly filled parts are dropped
    // with it.
    VX_ASSIGN_OR_RETURN(store.text_index,
                        TextIndex::open_in_memory_with_config(*options.text_search_config));
  }
  store.records = RecordStore(static_cast<uint32_t>(options.dimensions));
  store.hnsw_m = options.m.value_or(16);
  store.hnsw_ef_construction = options.ef_construction.value_or(100);
  store.hnsw_ef_search = options.ef_search.value_or(100);
  store.text_search_config = options.text_search_config;
  store.pending_quantization = options.quantization;
  // Without an explicit choice rescoring follows quantization: a quantized store rescores its
  // candidates, a plain one does not.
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
  // Fewer token entries than slots is accepted, as is an equal count; an entry past the last slot
  // would belong to no record.
  if (parts.multivec_storage &&
      parts.multivec_storage->entry_count() > parts.records.slot_count()) {
    return store_error(fmt::format(
        "Invariant violation: multi-vector tokens for {} slots over a record table of {}",
        parts.multivec_storage->entry_count(), parts.records.slot_count()));
  }
  // The parts go to the heap so that their address survives a move of the VectorStore: the graph
  // holds a raw pointer to the record table inside them, and moving the store only hands over the
  // unique_ptr.
  return VectorStore(std::make_unique<StoreParts>(std::move(parts)));
}

StoreParts VectorStore::into_parts() && {
  // The record table moves out from under the graph; from_parts binds them again.
  if (parts_->segments != nullptr) parts_->segments->set_exact_vectors(nullptr);
  return std::move(*parts_);
}

VectorStore::VectorStore() : parts_(std::make_unique<StoreParts>()) {}
VectorStore::VectorStore(std::unique_ptr<StoreParts> parts) : parts_(std::move(parts)) {
  // Binds the graph to the table at its final address. It has to happen after the parts have
  // reached the heap, because an address taken earlier would point into the moved-from object.
  if (parts_->segments != nullptr) parts_->segments->set_exact_vectors(&parts_->records);
}

void VectorStore::install_segment_manager(std::unique_ptr<hnsw::SegmentManager> manager) {
  // The table stays where it is while the store lives (compaction swaps its contents), so the
  // graph may keep reading it.
  manager->set_exact_vectors(&parts_->records);
  // This assignment destroys the manager it replaces, so anything still needed from the old one,
  // such as its segment ids, must be read before the call.
  parts_->segments = std::move(manager);
}
// Defaulted here rather than in the header, where StoreParts is only declared: destroying the
// unique_ptr needs the complete type. A moved-from store has a null parts_, so nearly every
// accessor would dereference null.
VectorStore::VectorStore(VectorStore&&) noexcept = default;
VectorStore& VectorStore::operator=(VectorStore&&) noexcept = default;
VectorStore::~VectorStore() = default;

bool VectorStore::has_text_index() const { return parts_->text_index != nullptr; }
TextIndex* VectorStore::writable_text_index() { return parts_->text_index.get(); }
StorageFile* VectorStore::storage_file() { return parts_->storage.get(); }
const StorageFile* VectorStore::storage_file() const { return parts_->storage.get(); }
void VectorStore::close_text_index() { parts_->text_index.reset(); }
Metric VectorStore::metric() const { return parts_->distance_metric; }
uint64_t VectorStore::ef_search() const { return parts_->hnsw_ef_search; }

void VectorStore::set_ef_search(uint64_t value) {
  note_change();
  parts_->hnsw_ef_search = value;
}

bool VectorStore::has_sparse() const { return parts_->sparse_index.has_value(); }
bool VectorStore::is_multi_vector() const { return parts_->muvera_encoder.has_value(); }
bool VectorStore::contains(std::string_view id) const { return parts_->records.contains(id); }
uint64_t VectorStore::len() const { return parts_->records.len(); }
bool VectorStore::is_empty() const { return parts_->records.is_empty(); }
uint64_t VectorStore::dimensions() const { return parts_->records.dimensions(); }

hnsw::SegmentConfig VectorStore::segment_config(uint64_t dimensions) const {
  return parts_->segment_config(dimensions);
}

void VectorStore::fix_dimensions(uint32_t dimensions) {
  note_change();
  parts_->records.fix_dimensions(dimensions);
}

void VectorStore::apply_run_time_options(const RunTimeOptions& options) {
  if (options.ef_search) parts_->hnsw_ef_search = *options.ef_search;
  if (options.rescore) parts_->rescore = *options.rescore;
  if (options.oversample) parts_->oversample = *options.oversample;
  // Assigned even when absent, unlike the three options above: leaving out max_memory_bytes
  // removes a limit set earlier, while leaving out the others keeps their current values.
  parts_->max_memory_bytes = options.max_memory_bytes;
}

void VectorStore::adopt_text_index(std::unique_ptr<TextIndex> index) {
  // When the store already has a text index, the one passed in stays with the parameter and is
  // destroyed as the call ends.
  if (parts_->text_index == nullptr) parts_->text_index = std::move(index);
}

StoreResult<void> VectorStore::attach_storage(std::unique_ptr<StorageFile> storage_file,
                                              std::string path,
                                              std::shared_ptr<util::FileSystem> fs,
                                              const std::string& segments_dir) {
  parts_->storage = std::move(storage_file);
  parts_->storage_path = std::move(path);
  // The storage file and path are set before this return, so a store without a graph is attached
  // too; a manager built later finds its folder through storage_path in attach_segment_dir.
  if (parts_->segments == nullptr) return {};
  parts_->segments->set_file_system(std::move(fs));
  parts_->segments->set_pending_merge_dir(segments_dir);
  if (auto continued = parts_->segments->continue_ids(segments_dir); !continued) {
    return store_error(continued.error().to_string());
  }
  return {};
}

void VectorStore::drain_pending_merge() {
  if (parts_->segments != nullptr) parts_->segments->drain_pending_merge();
}

std::expected<std::optional<uint64_t>, hnsw::HNSWError> VectorStore::save_segments(
    const std::string& dir, const std::shared_ptr<util::FileSystem>* fs) {
  // An empty optional means there was nothing to save, which callers must keep apart from the
  // error case of the expected.
  if (parts_->segments == nullptr) return std::nullopt;
  parts_->segments->set_pending_merge_dir(dir);
  if (fs != nullptr) parts_->segments->set_file_system(*fs);
  if (auto saved = parts_->segments->save(dir); !saved)
    return std::unexpected(std::move(saved).error());
  // Read after the save, so that it names the generation the save left behind rather than the one
  // before it.
  return parts_->segments->generation();
}

util::Bitmap VectorStore::take_dirty_slots() { return parts_->records.take_dirty_slots(); }

void VectorStore::restore_dirty_slots(const util::Bitmap& slots) {
  parts_->records.restore_dirty_slots(slots);
}

util::Result<SideIndexBytes> VectorStore::encode_side_indexes() {
  SideIndexBytes out;
  VX_ASSIGN_OR_RETURN(out.metadata_index, parts_->metadata_index.encode());
  // An index the store does not have leaves its field in the result at the default value, which is
  // how the caller sees that there is nothing to write for it.
  if (parts_->sparse_index) {
    VX_ASSIGN_OR_RETURN(out.sparse_index,
                        parts_->sparse_index->encode(
                            sparse_only_needs_listing(parts_->records, *parts_->sparse_index)));
  }
  if (parts_->edge_store) {
    VX_ASSIGN_OR_RETURN(out.edge_store, parts_->edge_store->encode());
  }
  return out;
}

StoreResult<void> VectorStore::commit_text_index() {
  if (parts_->text_index == nullptr) return {};
  // Has to precede the commit, which refuses while changes are lost. For an in-memory store this
  // step does nothing, so the refusal of the commit reaches the caller.
  VX_RETURN_IF_ERROR(restore_lost_texts());
  return parts_->text_index->commit();
}

hnsw::SegmentConfig StoreParts::segment_config(uint64_t dimensions) const {
  return hnsw::SegmentConfig::create(dimensions)
      .with_params(hnsw::HNSWParams::for_store(hnsw_m, hnsw_ef_construction))
      .with_distance(distance_metric)
      .with_quantization(pending_quantization)
      .with_capacity(segment_capacity.value_or(kStoreSegmentCapacity));
}

// Plays the sets through on local copies of the dimensions and slot count, leaving the store
// untouched. With no dimensions fixed and vectors of lengths 3, 3 and 4, the first sets dims to 3
// and the result is position 2 with "store expects 3, got 4".
std::optional<RefusedSet> VectorStore::first_refused_set(
    std::span<const std::span<const float>> vectors) const {
  const std::string invalid = invalid_vector_text();
  uint64_t dims = parts_->records.dimensions();
  uint64_t slots = parts_->records.slot_count();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    StoreResult<void> checked =
        check_set_vector(vectors[i], dims, slots, parts_->records.slot_limit(), invalid);
    if (!checked) return RefusedSet{i, std::move(checked).error()};
    if (dims == 0) dims = vectors[i].size();
    // Each accepted vector uses up a slot, replacements included, so a long list can reach the
    // slot limit part-way even though every vector would pass alone.
    ++slots;
  }
  return std::nullopt;
}

StoreResult<void> VectorStore::validate_write_vectors(
    WriteRoad road, std::span<const std::span<const float>> existing,
    std::span<const std::span<const float>> fresh) const {
  const std::string invalid = invalid_vector_text();
  uint64_t dims = parts_->records.dimensions();

  if (road == WriteRoad::kSet) {
    for (std::span<const float> v : fresh) {
      VX_RETURN_IF_ERROR(check_set_vector(v, dims, parts_->records.slot_count(),
                                          parts_->records.slot_limit(), invalid));
    }
    return {};
  }

  // Existing ids go through the record table one by one, which fixes the
  // dimensions while they are 0, then into the mutable segment.
  for (std::span<const float> v : existing) {
    // The first existing vector fixes the dimensions for the rest of the batch, the new ids
    // included, because dims is carried on into the checks below.
    if (dims == 0) {
      dims = v.size();
    } else if (v.size() != dims) {
      return store_error(
          fmt::format("Vector dimension mismatch: expected {}, got {}", dims, v.size()));
    }
    if (!all_finite(v)) return store_error("Segment insert failed: " + invalid);
  }
  if (fresh.empty()) return {};

  // Without a graph the first new vector is held against the dimensions on its own, with the
  // "store expects" wording; the later ones get "expected". If nothing has fixed the dimensions
  // yet, the first new vector does.
  if (parts_->segments == nullptr) {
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
    // A second pass, so length errors win over non-finite values wherever they stand: a NaN in the
    // first vector and a wrong length in the second report the length.
    for (std::span<const float> v : fresh) {
      if (!all_finite(v)) return store_error("Segment parallel build failed: " + invalid);
    }
    return {};
  }
  // The number in this message is the position among the new ids, not in the caller's whole batch.
  // There is no case for dims 0, since a graph requires fixed dimensions.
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
  // An in-memory store has no folder, so its manager keeps its own ids and gets no merge
  // directory.
  if (!parts_->storage_path) return {};
  const std::string dir = segments_dir_for(*parts_->storage_path);
  manager.set_pending_merge_dir(dir);
  // Segment ids and generations are never reused within one directory, so
  // that no stale file or pending merge of an earlier manager can match.
  auto continued = manager.continue_ids(dir, previous);
  if (!continued) return store_error(continued.error().to_string());
  return {};
}

void VectorStore::unindex_slot(uint32_t slot) {
  // The index entry is removed using the metadata the record table holds for the slot, so this
  // must run while the table still has it. A slot without metadata leaves the index alone.
  if (const StoredMetadata metadata = parts_->records.get_metadata(slot)) {
    parts_->metadata_index.remove_indexed(slot, metadata.value());
  }
}

StoreResult<void> VectorStore::checkpoint_wal() {
  if (parts_->storage == nullptr) return {};
  return parts_->storage->checkpoint(*this);
}

StoreResult<void> VectorStore::restore_lost_texts() {
  if (parts_->text_index == nullptr || !parts_->text_index->lost_changes() ||
      parts_->storage == nullptr)
    return {};
  // Read before the restart, which drops the queued changes: a log that cannot be read leaves
  // the index as it is, still refusing to commit.
  VX_ASSIGN_OR_RETURN(std::vector<LoggedTextChange> changes,
                      parts_->storage->logged_text_changes());
  // From here the index stands at its last commit and everything queued since is gone; the loop
  // below has to bring all of it back from the log.
  VX_RETURN_IF_ERROR(parts_->text_index->restart());
  for (const LoggedTextChange& change : changes) {
    // Deleting first makes each logged change replace what came before, so the last one for an id
    // wins, and replaying a change the commit already holds does not duplicate it. A change
    // without text ends here as a plain deletion.
    parts_->text_index->delete_document(change.id);
    if (change.text)
      VX_RETURN_IF_ERROR(parts_->text_index->index_document(change.id, *change.text));
  }
  return {};
}

void VectorStore::check_memory_pressure() {
  if (!parts_->max_memory_bytes || parts_->segments == nullptr) return;
  // Freezing needs usage strictly above the limit and something in the mutable segment, so an
  // empty segment is not frozen again and again while memory stays high. The limit is soft: the
  // result is dropped and no write is refused here.
  if (parts_->segments->total_memory() > *parts_->max_memory_bytes &&
      !parts_->segments->mutable_segment().is_empty()) {
    (void)parts_->segments->freeze_mutable();
  }
}

bool VectorStore::needs_index_rebuild() const {
  // Looks only at whether a manager exists, so a store that has one is not rebuilt from here
  // however many records it gains. The count is of live records: 100 give false, 101 true.
  return parts_->segments == nullptr && parts_->records.len() >= kIndexRebuildMinLive;
}

StoreResult<void> VectorStore::ensure_index_ready() {
  if (!needs_index_rebuild()) return {};
  return rebuild_index();
}

namespace {

bool all_zero(std::optional<std::span<const float>> vector) {
  // A slot without a vector gives false, so it is not mistaken for a zero vector. Negative zero
  // compares equal to 0.0f and counts as zero.
  return vector && std::all_of(vector->begin(), vector->end(), [](float x) { return x == 0.0f; });
}

}  // namespace

util::Bitmap sparse_only_slots(const SparseIndex* sparse) {
  // No sparse index gives an empty set, with which a rebuild keeps no record out of the graph.
  return sparse != nullptr ? sparse->sparse_only_slots() : util::Bitmap();
}

void mark_zero_vector_records(const RecordStore& records, SparseIndex& sparse) {
  // The slots are collected first and marked afterwards, so that the sparse index is not changed
  // while its vectors are being walked.
  std::vector<uint32_t> slots;
  for (const auto& [slot, vector] : sparse.vectors()) {
    if (all_zero(records.get_vector(slot))) slots.push_back(slot);
  }
  for (const uint32_t slot : slots) sparse.mark_sparse_only(slot);
}

// Looks for a live record that the zero test of mark_zero_vector_records would take for
// sparse-only although the index does not mark it so, such as a hybrid record whose dense vector
// is all zeros. One is enough, and encode_side_indexes passes the answer to the sparse encoder.
bool sparse_only_needs_listing(const RecordStore& records, const SparseIndex& sparse) {
  for (const auto& [slot, vector] : sparse.vectors()) {
    if (records.is_live(slot) && !sparse.is_sparse_only(slot) &&
        all_zero(records.get_vector(slot))) {
      return true;
    }
  }
  return false;
}

StoreResult<void> VectorStore::rebuild_index() {
  // Sparse-only records carry an all-zero placeholder as their dense vector; in the graph they
  // would turn up as neighbours in dense searches.
  return rebuild_index_without(
      sparse_only_slots(parts_->sparse_index ? &*parts_->sparse_index : nullptr));
}

StoreResult<void> VectorStore::rebuild_index_without(const util::Bitmap& kept_out) {
  // With no live record there is nothing to build from, and an existing manager stays in place.
  if (parts_->records.is_empty()) return {};
  note_change();
  std::vector<std::vector<float>> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(parts_->records.len());
  slots.reserve(parts_->records.len());
  // Both lists grow together, so node i belongs to slots[i]. With live slots 0, 2 and 5 and slot 2
  // kept out, node 0 maps to slot 0 and node 1 to slot 5.
  for (const auto& [slot, record] : parts_->records.iter_live()) {
    if (kept_out.contains(slot)) continue;
    vectors.emplace_back(record.vector.begin(), record.vector.end());
    slots.push_back(slot);
  }
  auto built = hnsw::SegmentManager::build_parallel_with_slots(
      segment_config(parts_->records.dimensions()), std::move(vectors), std::move(slots));
  if (!built) return store_error(fmt::format("Segment rebuild failed: {}", built.error()));
  auto manager = std::make_unique<hnsw::SegmentManager>(std::move(*built));
  std::optional<hnsw::SegmentIds> previous;
  // Taken while the old manager still exists, so the new one can continue after its ids, including
  // any not yet seen in the folder.
  if (parts_->segments != nullptr) previous = parts_->segments->ids();
  auto attached = attach_segment_dir(*manager, previous);
  // The new graph is still separate at this point, so a failed build or attach returns with the
  // old one in service.
  if (!attached) {
    return store_error(fmt::format("Segment rebuild failed: {}", attached.error().message()));
  }
  // The old manager's running merge, if any, is left to finish on its own.
  install_segment_manager(std::move(manager));
  return {};
}

std::optional<std::pair<std::vector<float>, util::Json>> VectorStore::get(
    std::string_view id) const {
  const std::optional<RecordView> record = parts_->records.get(id);
  if (!record) return std::nullopt;
  // The floats are copied out because the record is a view into the table, which a later write may
  // change once the lock is released.
  return std::pair{std::vector<float>(record->vector.begin(), record->vector.end()),
                   record->metadata.value_or(util::Json::object())};
}

std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  out.reserve(parts_->records.len());
  // Walks the live records as items does, so with no write in between, position i names the same
  // record in both results.
  for (const auto& [slot, record] : parts_->records.iter_live()) out.emplace_back(record.id);
  return out;
}

std::vector<StoreItem> VectorStore::items() const {
  std::vector<StoreItem> out;
  out.reserve(parts_->records.len());
  for (const auto& [slot, record] : parts_->records.iter_live()) {
    // A record without metadata yields JSON null here, whereas get yields an empty object; only
    // this form keeps the two cases apart.
    out.push_back(StoreItem{std::string(record.id),
                            std::vector<float>(record.vector.begin(), record.vector.end()),
                            record.metadata.value_or(util::Json())});
  }
  return out;
}

uint64_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  return slots_matching(parts_->records, parts_->metadata_index, filter).size();
}

StoreInfo VectorStore::info() const {
  StoreInfo info;
  info.vector_count = parts_->records.len();
  info.deleted_count = parts_->records.deleted_count();
  info.dimensions = parts_->records.dimensions();
  info.metric = parts_->distance_metric;
  // Four bytes for each float of the live vectors: 1,000 records of 128 dimensions give 512,000
  // bytes.
  info.vector_bytes = 4 * parts_->records.live_vector_floats();
  if (parts_->segments != nullptr) {
    info.frozen_segment_count = parts_->segments->frozen_count();
    info.mutable_segment_vectors = parts_->segments->mutable_segment().len();
    const uint64_t graph_memory = parts_->segments->total_memory();
    // The vector bytes are taken out of the manager's total so that they are not counted twice in
    // the sum below. The values are unsigned, hence the test: 700 against 512 gives 188, while 400
    // against 512 gives 0 instead of wrapping round.
    info.graph_bytes = graph_memory > info.vector_bytes ? graph_memory - info.vector_bytes : 0;
    // The running manager's own capacity is reported, which is the one in force; the store's
    // setting or the default stands in only while there is no graph.
    info.segment_capacity = parts_->segments->config().segment_capacity;
  } else {
    info.segment_capacity = parts_->segment_capacity.value_or(kStoreSegmentCapacity);
  }
  info.total_memory_bytes = info.vector_bytes + info.graph_bytes;
  info.wal_entries = parts_->storage != nullptr ? parts_->storage->wal_len() : 0;
  info.is_persistent = parts_->storage != nullptr;
  info.hnsw_m = parts_->hnsw_m;
  info.hnsw_ef_construction = parts_->hnsw_ef_construction;
  info.hnsw_ef_search = parts_->hnsw_ef_search;
  info.quantization = parts_->pending_quantization;
  return info;
}

}  // namespace vorbix
