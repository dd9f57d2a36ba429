// The restore of a store's indexes at an open: the saved graph segments checked against the
// records and completed (or the graph rebuilt), the text index brought up to the log, the
// metadata index, the multi-vector tokens, the sparse index and the edges. Runs on the opening
// thread before the store is shared; the graph checks and builds use the worker pool.
#include "src/vorb/store/store_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/util/pool.h"
#include "src/vector/muvera/encoder.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_replay.h"

namespace vorbix {

namespace {

using vorb::VorbFile;

constexpr uint64_t kTextWriterMb = 50;

// Moves (old slot -> new slot) of replayed records applied to the multi-vector offsets: the
// tokens follow their record.
void apply_moves(MultiVecStorage& storage,
                 const std::vector<std::pair<uint32_t, uint32_t>>& moves) {
  if (moves.empty()) return;
  std::unordered_map<uint32_t, uint32_t> origin_of;  // current slot -> original entry
  for (const auto& [from, to] : moves) {
    uint32_t origin = from;
    if (auto it = origin_of.find(from); it != origin_of.end()) {
      origin = it->second;
      origin_of.erase(it);
    }
    origin_of[to] = origin;
  }
  // An entry at a move's final slot is padding (the storage may already be aligned to the
  // table): only the tokens moved there may land on it.
  std::unordered_map<uint32_t, uint32_t> remap;
  for (uint32_t e = 0; e < storage.entry_count(); ++e) {
    if (!origin_of.contains(e)) remap[e] = e;
  }
  for (const auto& [slot, origin] : origin_of) {
    if (origin < storage.entry_count()) remap[origin] = slot;
  }
  storage.compact(remap);
}

// The live slots whose vector has the store's width, that are not `kept_out` and that no node of
// the manager names, ascending; nullopt when a node names a slot beyond the record table (the
// segments then do not describe these records).
std::optional<std::vector<uint32_t>> slots_missing_from_graph(const hnsw::SegmentManager& manager,
                                                              const RecordStore& records,
                                                              const util::Bitmap& kept_out) {
  const uint64_t slot_count = records.slot_count();
  std::vector<uint8_t> covered(slot_count, 0);
  const auto cover = [&](std::span<const uint32_t> slots) {
    for (uint32_t slot : slots) {
      if (slot >= slot_count) return false;
      covered[slot] = 1;
    }
    return true;
  };
  if (!cover(manager.mutable_segment().slots())) return std::nullopt;
  for (const hnsw::SharedFrozenSegment& segment : manager.frozen_segments()) {
    if (!cover(segment->node_slots())) return std::nullopt;
  }
  std::vector<uint32_t> missing;
  for (uint64_t s = 0; s < slot_count; ++s) {
    const uint32_t slot = static_cast<uint32_t>(s);
    if (covered[slot] || !records.is_live(slot) || kept_out.contains(slot)) continue;
    const std::optional<RecordView> record = records.get_by_slot(slot);
    if (record && record->vector.size() == records.dimensions()) missing.push_back(slot);
  }
  return missing;
}

// Tokens and the encodings in the records are written together, and a record's encoding is its
// tokens' encoding; the token section carries no checksum of its own, so this is what tells
// damaged or foreign token bytes. Records the log replayed since have no tokens yet. Encodings
// are compared with a tolerance: another processor's kernels may round differently.
// The records' vectors come from the vector file when there is one: either file may be the
// damaged one, and the message names both.
StoreResult<void> check_tokens_match_records(const MuveraEncoder& encoder,
                                             const MultiVecStorage& tokens,
                                             const RecordStore& records, const VorbFile& file) {
  std::atomic<uint64_t> bad = UINT64_MAX;
  util::parallel_for(0, tokens.entry_count(), 64, [&](uint64_t e) {
    const uint32_t slot = static_cast<uint32_t>(e);
    if (tokens.offsets()[slot].token_count == 0 || !records.is_live(slot)) return;
    const std::optional<RecordView> record = records.get_by_slot(slot);
    const std::optional<std::vector<TokenView>> views = tokens.get_tokens(slot);
    if (!record || !views) return;
    const std::vector<float> encoded = encoder.encode_document(*views);
    bool same = encoded.size() == record->vector.size();
    for (std::size_t d = 0; same && d < encoded.size(); ++d) {
      const float stored = record->vector[d];
      same = std::abs(encoded[d] - stored) <= 1e-4f * (1.0f + std::abs(stored));
    }
    if (!same) {
      uint64_t seen = bad.load();
      while (e < seen && !bad.compare_exchange_weak(seen, e)) {
      }
    }
  });
  if (bad.load() == UINT64_MAX) return {};
  if (file.has_vec_map()) {
    return store_error(fmt::format(
        "The multi-vector tokens in {} do not match the record at slot {}, whose vector is in "
        "{}: the storage file or the vector file is damaged",
        file.path(), bad.load(), file.vec_path()));
  }
  return store_error(fmt::format(
      "The multi-vector tokens in {} do not match the record at slot {}: the storage file is "
      "damaged",
      file.path(), bad.load()));
}

// Whether a node's stored vector is the record's: the same floats, or codes within two steps of
// the record's floats clamped to the quantizer's range (a merge may quantize them again).
bool node_holds_vector(const hnsw::NodeStorage& nodes, uint32_t node, std::span<const float> v) {
  if (!nodes.sq8()) {
    const auto stored = nodes.vector(node);
    return stored && same_floats(*stored, v);
  }
  const std::optional<compression::ScalarParams>& params = nodes.sq8_params();
  if (!params) return false;
  const uint8_t* codes = nodes.codes_unchecked(node);
  const float low = params->offset, high = params->offset + 255.0f * params->scale;
  const float tolerance = 2.0f * std::abs(params->scale);
  for (std::size_t d = 0; d < v.size(); ++d) {
    const float clamped = std::clamp(v[d], std::min(low, high), std::max(low, high));
    const float decoded = params->offset + static_cast<float>(codes[d]) * params->scale;
    if (!(std::abs(decoded - clamped) <= tolerance + 1e-5f * std::abs(clamped))) return false;
  }
  return true;
}

// Whether the saved segments describe these records: every neighbour id names a node of its
// segment, and every node of a live record holds that record's vector. Segment files carry no
// checksum, so this is what tells a damaged or foreign file (a zeroed page, another store's
// segment) from the store's own; nodes of replaced or deleted records are not compared. Reads
// every node once, on the pool.
bool segments_match_records(const hnsw::SegmentManager& manager, const RecordStore& records) {
  const uint32_t dims = records.dimensions();
  for (const hnsw::SharedFrozenSegment& segment : manager.frozen_segments()) {
    const hnsw::NodeStorage& nodes = segment->index().storage();
    if (nodes.dimensions() != dims) return false;
    const uint64_t len = nodes.len();
    std::atomic<bool> ok = true;
    util::parallel_for(0, len, 1024, [&](uint64_t i) {
      if (!ok.load(std::memory_order_relaxed)) return;
      const uint32_t node = static_cast<uint32_t>(i);
      const hnsw::NeighborView neighbors = nodes.neighbors(node);
      for (uint32_t n = 0; n < neighbors.size(); ++n) {
        if (neighbors[n] >= len) {
          ok = false;
          return;
        }
      }
      const uint32_t slot = nodes.slot(node);
      if (slot >= records.slot_count()) {
        ok = false;
        return;
      }
      if (!records.is_live(slot)) return;
      const std::optional<RecordView> record = records.get_by_slot(slot);
      if (record && record->vector.size() == dims && !node_holds_vector(nodes, node, record->vector)) {
        ok = false;
      }
    });
    if (!ok) return false;
  }
  return true;
}

// Replayed records that moved to new slots take their sparse vector along. A sparse-only record
// stays one when its entry kept its vector: set_sparse of a known id, or a metadata update,
// logs the record's own zeros, which the log cannot tell from a set of the same zeros; any
// other entry gave the record a dense vector.
void follow_sparse_moves(SparseIndex& sparse, const LoadedState& st) {
  auto kept = st.token_moves.begin();  // the moves that kept the vector, a subsequence in order
  for (const std::pair<uint32_t, uint32_t>& move : st.moves) {
    const bool kept_vector = kept != st.token_moves.end() && *kept == move;
    if (kept_vector) ++kept;
    const bool sparse_only = kept_vector && sparse.is_sparse_only(move.first);
    sparse.remap_slot(move.first, move.second);
    if (sparse_only) sparse.mark_sparse_only(move.second);
  }
}

// Step 10, the vector index: the saved segments, with the live records they lack inserted (a
// replaced or deleted record's node stays, as a tombstone, as after a delete in a running
// store), or rebuilt when the segments belong to another state of the storage file. Sparse-only
// records stay out of it, as in the running store. Reads the records and the sparse index only.
StoreResult<void> restore_vector_index(StoreParts& store, const std::vector<uint32_t>& changed,
                                       VorbStorage& storage, std::string_view path,
                                       bool& unchanged) {
  VorbFile& file = storage.file();
  const std::shared_ptr<util::FileSystem>& fs = storage.fs();
  const RecordStore& records = store.records;
  const uint64_t dims = records.dimensions();
  if (records.len() > 0 && dims > 0) {
    const util::Bitmap sparse_only =
        sparse_only_slots(store.sparse_index ? &*store.sparse_index : nullptr);
    const uint64_t expected = file.get_config(vorb::kConfigSegmentsGeneration).value_or(0);
    const std::string dir = segments_dir_for(path);
    std::unique_ptr<hnsw::SegmentManager> manager;
    if (fs->exists(dir).value_or(false)) {
      auto loaded = hnsw::SegmentManager::load_mmap(dir, fs);
      if (loaded) manager = std::make_unique<hnsw::SegmentManager>(std::move(*loaded));
    }
    bool rebuild = manager == nullptr || manager->generation() != expected ||
                   !segments_match_records(*manager, records);
    // The open's own inserts below may start a merge, which reads the records' exact vectors.
    if (manager != nullptr) manager->set_exact_vectors(&records);
    if (!rebuild && !(manager->len() == records.len() && changed.empty())) {
      std::optional<std::vector<uint32_t>> missing =
          slots_missing_from_graph(*manager, records, sparse_only);
      if (!missing) {
        rebuild = true;
      } else if (!missing->empty()) {
        unchanged = false;
        std::vector<std::vector<float>> vectors;
        vectors.reserve(missing->size());
        for (uint32_t slot : *missing) {
          const std::span<const float> v = records.get_by_slot(slot)->vector;
          vectors.emplace_back(v.begin(), v.end());
        }
        // Many missing slots are linked on the pool, as a batch insert would.
        auto inserted = manager->insert_batch_with_slots(std::move(vectors), *missing);
        if (!inserted) {
          return store_error(
              fmt::format("Failed to insert WAL delta vector: {}", inserted.error()));
        }
      }
    }
    if (rebuild) {
      unchanged = false;
      std::vector<std::vector<float>> vectors;
      std::vector<uint32_t> slots;
      vectors.reserve(records.len());
      slots.reserve(records.len());
      for (const auto& [slot, record] : records.iter_live()) {
        if (record.vector.size() != dims || sparse_only.contains(slot)) continue;
        vectors.emplace_back(record.vector.begin(), record.vector.end());
        slots.push_back(slot);
      }
      auto built = hnsw::SegmentManager::build_parallel_with_slots(
          store.segment_config(dims), std::move(vectors), std::move(slots));
      if (!built) return store_error(fmt::format("Segment build failed: {}", built.error()));
      std::optional<hnsw::SegmentIds> previous;
      if (manager) previous = manager->ids();
      manager = std::make_unique<hnsw::SegmentManager>(std::move(*built));
      manager->set_file_system(fs);
      // Nothing this manager writes may be taken for a file of an earlier one.
      if (auto continued = manager->continue_ids(dir, previous); !continued) {
        return store_error(fmt::format("Segment build failed: {}", continued.error()));
      }
    }
    manager->set_pending_merge_dir(dir);
    store.segments = std::move(manager);
  }

  return {};
}

// The metadata index the storage file saved, brought up to the replayed records as the running
// store kept it: the replay's tombstoned slots leave it, then its new live slots join in slot
// (log) order, so that a field's kind is still that of its first indexed value.
void apply_replay_to_metadata_index(MetadataIndex& index, const RecordStore& records,
                                    const LoadedState& st) {
  std::vector<uint32_t> created = st.wal_modified_slots;
  std::sort(created.begin(), created.end());
  const auto was_created = [&](uint32_t slot) {
    return std::binary_search(created.begin(), created.end(), slot);
  };
  for (uint32_t slot : st.wal_tombstoned_slots) {
    if (was_created(slot)) continue;  // never in the saved index
    if (const StoredMetadata metadata = records.get_metadata(slot)) {
      index.remove_indexed(slot, metadata.value());
    }
  }
  for (uint32_t slot : created) {
    if (!records.is_live(slot) || !records.has_metadata(slot)) continue;
    const StoredMetadata metadata = records.get_metadata(slot);
    if (const util::Json* tree = metadata.tree()) {
      index.index_json(slot, *tree);
    } else {
      index.index_json(slot, metadata.value());
    }
  }
}

// Step 11: the text index found in the store's folder, brought up to the log's text changes.
StoreResult<void> restore_text_index(StoreParts& store, const LoadedState& st,
                                     const std::shared_ptr<util::FileSystem>& fs,
                                     std::string_view path) {
  const std::string text_dir = text_index_dir_for(path);
  if (fs->exists(text_dir).value_or(false)) {
    VX_ASSIGN_OR_RETURN(store.text_index,
                        TextIndex::open_with_config(text_dir, kTextWriterMb, fs));
    // The text index is the last commit's: a record deleted since then got its text back, and
    // one written with its text since then lacks it. Nothing later would mend either (deletes
    // reach live records only, and nothing indexes a record's text again), so both are redone
    // now, in log order, and committed before the open returns.
    if (!st.wal_text_changes.empty()) {
      for (auto& [id, text] : st.wal_text_changes) {
        store.text_index->delete_document(id);
        if (text) VX_RETURN_IF_ERROR(store.text_index->index_document(id, *text));
      }
      VX_RETURN_IF_ERROR(store.text_index->commit());
    }
  }
  return {};
}

// Step 13: the multi-vector encoder of the stored settings and its tokens, one entry per slot;
// `unchanged` drops when tokens had to be made anew.
StoreResult<void> restore_multi_vector(StoreParts& store, const vorb::VorbSnapshot& snap,
                                       const VorbFile& file, bool& unchanged) {
  const vorb::PersistedMuveraConfig& pc = *snap.multivec_config;
  MultiVectorConfig config;
  config.repetitions = pc.repetitions;
  config.partition_bits = pc.partition_bits;
  config.seed = pc.seed;
  config.d_proj = pc.d_proj;
  config.pool_factor = pc.pool_factor;
  config.max_tokens = pc.max_tokens;
  auto encoder = MuveraEncoder::create(pc.token_dim, config);
  if (!encoder) return store_error(encoder.error().message);
  store.muvera_encoder = std::move(*encoder);
  std::optional<MultiVecStorage> tokens;
  if (snap.multivec_bytes && snap.multivec_offsets) {
    auto decoded =
        MultiVecStorage::from_bytes(*snap.multivec_bytes, *snap.multivec_offsets, pc.token_dim);
    // Dropped tokens would leave every record searchable by its encoding alone, ranked
    // otherwise: damage that the bytes show fails the open instead.
    if (!decoded) {
      return store_error(fmt::format("The multi-vector tokens in {} cannot be read: {}",
                                     file.path(), decoded.error().message));
    }
    VX_RETURN_IF_ERROR(
        check_tokens_match_records(*store.muvera_encoder, *decoded, store.records, file));
    tokens = std::move(*decoded);
  }
  if (!tokens) {
    tokens.emplace(pc.token_dim);
    unchanged = false;
  }
  // Records without tokens (replayed, or whose tokens were lost) still own an entry, so
  // that no later slot indexes past the table.
  if (!tokens->align_to(store.records.slot_count())) {
    tokens.emplace(pc.token_dim);
    (void)tokens->align_to(store.records.slot_count());
    unchanged = false;
  }
  store.multivec_storage = std::move(*tokens);
  store.distance_metric = Metric::InnerProduct;
  return {};
}

// Step 15: the stored edges with the log's deletions, then its additions.
StoreResult<std::optional<EdgeStore>> restore_edges(const vorb::VorbSnapshot& snap,
                                                    LoadedState& st) {
  std::optional<EdgeStore> loaded_edges;
  if (snap.edge_store_bytes) {
    auto decoded = EdgeStore::from_bytes(*snap.edge_store_bytes);
    if (!decoded) return store_error(decoded.error().message);
    loaded_edges = std::move(*decoded);
  }
  if (loaded_edges) {
    for (const EdgeTriple& e : st.wal_edge_deletes) {
      (void)loaded_edges->remove_edge(e.from_id, e.to_id, e.edge_type);
    }
  }
  if (st.wal_edge_store) {
    if (!loaded_edges) loaded_edges.emplace();
    for (Edge& e : st.wal_edge_store->all_edges()) loaded_edges->add_edge(std::move(e));
  }
  return loaded_edges;
}

}  // namespace

StoreResult<void> restore_indexes(StoreParts& store, LoadedState& st, VorbStorage& storage,
                                  std::string_view path, bool& unchanged) {
  const std::shared_ptr<util::FileSystem>& fs = storage.fs();
  RecordStore& records = store.records;

  // 9. Changed slots: the snapshot's dirty list and the replayed slots, live ones, ascending.
  std::vector<uint32_t> changed = st.dirty_list;
  changed.insert(changed.end(), st.wal_modified_slots.begin(), st.wal_modified_slots.end());
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  std::erase_if(changed, [&](uint32_t s) { return !records.is_live(s); });

  // 10 and 12. A metadata index that the load made stale is rebuilt beside the graph work: both
  // only read the records, and neither fails. The loaded id map, which the record table has
  // replaced, is freed meanwhile too.
  vorb::VorbSnapshot& snap = st.snapshot;
  // The saved bytes describe the storage file's records; a records snapshot replaces those
  // records, while a replay only adds to them, which the index can follow.
  const bool stale_metadata = st.snapshot_used || !snap.metadata_index_bytes;
  // 14 ahead of 10: the graph leaves the sparse-only records out, which the sparse index
  // lists (bytes without the list leave them to the dense vectors, as their writer did). A
  // failure to decode it still ends the open at step 14.
  std::optional<StoreError> sparse_failure;
  if (snap.sparse_index_bytes) {
    auto decoded = SparseIndex::from_bytes(*snap.sparse_index_bytes);
    if (decoded) {
      store.sparse_index = std::move(*decoded);
      if (!store.sparse_index->lists_sparse_only()) {
        mark_zero_vector_records(records, *store.sparse_index);
      }
    } else {
      sparse_failure = StoreError(
          fmt::format("Failed to deserialize SparseIndex: {}", decoded.error().message));
    }
  }
  // Replayed records that moved to new slots take their sparse vector along; the vectors of
  // records the replay deleted go, as a running store's delete drops them: left at their dead
  // slots they would outlive their records, and a record written again under the same id
  // would look as if it still had its old vector, then lose it to a compaction.
  if (store.sparse_index) {
    follow_sparse_moves(*store.sparse_index, st);
    for (uint32_t slot : st.wal_tombstoned_slots) {
      if (!records.is_live(slot)) store.sparse_index->remove(slot);
    }
  }
  std::optional<MetadataIndex> rebuilt_index;
  StoreResult<void> vector_index;
  if (stale_metadata || !changed.empty()) {
    util::fork_join(2, [&](std::size_t task) {
      if (task == 0) {
        vector_index = restore_vector_index(store, changed, storage, path, unchanged);
      } else {
        if (stale_metadata) rebuilt_index = rebuild_metadata_index(records);
        vorb::IdViews().swap(snap.id_to_slot);
      }
    });
  } else {
    vector_index = restore_vector_index(store, changed, storage, path, unchanged);
  }
  VX_RETURN_IF_ERROR(vector_index);

  // 11. Text index.
  VX_RETURN_IF_ERROR(restore_text_index(store, st, fs, path));

  // 12. Metadata index: decoded bytes describe the storage file, so a records snapshot makes
  // them stale, and a replay is applied on top of them.
  bool rebuilt_metadata = stale_metadata;
  if (!rebuilt_metadata) {
    auto decoded = MetadataIndex::from_bytes(*snap.metadata_index_bytes);
    if (decoded) {
      store.metadata_index = std::move(*decoded);
      apply_replay_to_metadata_index(store.metadata_index, records, st);
    } else {
      rebuilt_metadata = true;
      unchanged = false;
    }
  }
  if (rebuilt_metadata) {
    store.metadata_index =
        rebuilt_index ? std::move(*rebuilt_index) : rebuild_metadata_index(records);
  }

  // 13. Multi-vector state.
  if (snap.multivec_config) {
    VX_RETURN_IF_ERROR(restore_multi_vector(store, snap, storage.file(), unchanged));
  }

  // 14. Sparse index (decoded before step 10).
  if (sparse_failure) return std::unexpected(std::move(*sparse_failure));

  // Replayed records that moved to new slots take their tokens along.
  if (store.multivec_storage) {
    apply_moves(*store.multivec_storage, st.token_moves);
    (void)store.multivec_storage->align_to(records.slot_count());
  }

  // 15. Edges: the log's deletions first, then its additions.
  VX_ASSIGN_OR_RETURN(store.edge_store, restore_edges(snap, st));
  return {};
}

void follow_replay(StoreParts& parts, LoadedState& st, uint64_t first_slot) {
  if (parts.sparse_index) follow_sparse_moves(*parts.sparse_index, st);
  for (uint32_t s = 0; s < first_slot; ++s) {
    if (!parts.records.is_live(s) && parts.sparse_index) parts.sparse_index->remove(s);
  }
  if (parts.multivec_storage) {
    apply_moves(*parts.multivec_storage, st.token_moves);
    (void)parts.multivec_storage->align_to(parts.records.slot_count());
  }
  if (!st.wal_edge_deletes.empty() || st.wal_edge_store) {
    if (!parts.edge_store) parts.edge_store.emplace();
    for (const EdgeTriple& e : st.wal_edge_deletes) {
      (void)parts.edge_store->remove_edge(e.from_id, e.to_id, e.edge_type);
    }
    if (st.wal_edge_store) {
      for (Edge& e : st.wal_edge_store->all_edges()) parts.edge_store->add_edge(std::move(e));
    }
  }
  parts.metadata_index = rebuild_metadata_index(parts.records);
  parts.segments.reset();
}

}  // namespace vorbix
