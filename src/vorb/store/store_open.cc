// Opening a store on a path: the storage file, the records snapshot or the storage file's
// records, the log entries the loaded state lacks, then the graph, text index, metadata index,
// multi-vector state, sparse index and edges; and the option entry points around it. Runs on
// the calling thread before the store is shared (the record table and the graph rebuild use
// the worker pool).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>

#include "src/util/json.h"
#include "src/util/pool.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/family_path.h"
#include "src/vorb/replay.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix {

namespace {

using vorb::VorbFile;

constexpr uint64_t kTextWriterMb = 50;

// The open's failures name the file: the system's text alone ("Is a directory") would not say
// which of the family's files is the wrong kind or refused.
StoreError storage_error(const vorb::StorageError& e) {
  if (e.kind() == vorb::StorageErrorKind::kOs && !e.io_error().path().empty()) {
    return StoreError(e.io_error().describe());
  }
  return to_store_error(e);
}

// A store's files that the system refused to open or create: the bare system text would name
// neither the store nor the file.
StoreError open_failure(std::string_view path, const util::IoError& io) {
  return StoreError(fmt::format("Cannot open database at {}: {}", path, io.describe()));
}

StoreError open_failure(std::string_view path, const vorb::StorageError& e) {
  if (e.kind() != vorb::StorageErrorKind::kOs) return storage_error(e);
  return open_failure(path, e.io_error());
}

// What the records and the log give, before the indexes are restored.
struct LoadedState {
  RecordStore records;
  vorb::VorbSnapshot snapshot;  // its blobs; vectors moved out
  bool snapshot_used = false;
  uint64_t slim_wal_epoch = 0;
  std::optional<vorb::WalReplayCutoff> cutoff;
  vorb::ReplayPlan plan;
  std::vector<uint32_t> dirty_list;
  std::vector<uint32_t> wal_modified_slots;  // replay order
  std::vector<std::pair<uint32_t, uint32_t>> moves;  // (old slot, new slot), replay order
  // The moves whose entry kept the record's vector (a metadata update). Token sets are not
  // logged, so a multi-vector record keeps its tokens across these moves only: any other entry
  // wrote tokens that are lost.
  std::vector<std::pair<uint32_t, uint32_t>> token_moves;
  // Slots the replay tombstoned (replaced or deleted records), replay order.
  std::vector<uint32_t> wal_tombstoned_slots;
  std::optional<EdgeStore> wal_edge_store;
  std::vector<EdgeTriple> wal_edge_deletes;
  // The replayed changes of texts, in log order: a set with text (the text) or a record delete
  // (none). The text index holds its last commit, which may lack any of them.
  std::vector<std::pair<std::string, std::optional<std::string>>> wal_text_changes;
  std::size_t replayed_entries = 0;
  bool salvaged = false;
  // The slots the loaded naming state covers (1 + the largest slot it names or tombstones).
  uint32_t extent = 0;
  // The same for the storage file's own naming state, whatever the records snapshot says.
  uint32_t vorb_extent = 0;
  // P.records exists but could not be read: its rows are kept on disk.
  bool records_unreadable = false;
  // The records snapshot's bytes, when it was used: the loaded ids and texts view them.
  util::Mmap records_map;
};

// The loaded vectors by slot: owned by the snapshot, or rows left in the vector file's map that
// the record table copies straight into its arena.
class LoadedRows {
 public:
  explicit LoadedRows(vorb::VorbSnapshot& snap)
      : snap_(snap), in_place_(!snap.row_is_vector.empty()) {}

  std::size_t size() const {
    return in_place_ ? snap_.row_is_vector.size() : snap_.vectors.size();
  }
  bool has(std::size_t slot) const {
    if (slot >= size()) return false;
    return in_place_ ? snap_.row_is_vector[slot] != 0 : snap_.vectors[slot].has_value();
  }
  // Floats of the slot's vector; 0 when it has none.
  std::size_t length(std::size_t slot) const {
    if (!has(slot)) return 0;
    return in_place_ ? snap_.dimensions : snap_.vectors[slot]->size();
  }
  void reset(std::size_t slot) {
    if (in_place_) {
      snap_.row_is_vector[slot] = 0;
    } else {
      snap_.vectors[slot].reset();
    }
  }
  void shrink_to(std::size_t count) {
    if (count >= size()) return;
    if (in_place_) {
      snap_.row_is_vector.resize(count);
    } else {
      snap_.vectors.resize(count);
    }
  }
  // What the slot's record carries: an owned vector moves out; a row in place stays, and the
  // record carries none.
  std::vector<float> take(std::size_t slot) {
    if (in_place_ || !has(slot)) return {};
    return std::move(*snap_.vectors[slot]);
  }
  SnapshotRows rows() const {
    return {snap_.mapped_rows, snap_.row_is_vector};
  }
  // Whether the rows are left in the vector file's map (and records carry no vectors).
  bool in_place() const { return in_place_; }

 private:
  vorb::VorbSnapshot& snap_;
  bool in_place_;
};

// Bit for bit: a logged metadata update repeats the stored vector exactly.
bool same_floats(std::optional<std::span<const float>> stored, std::span<const float> logged) {
  return stored && stored->size() == logged.size() &&
         std::memcmp(stored->data(), logged.data(), logged.size_bytes()) == 0;
}

// A log insert, verified and decoded off the replay's order.
struct DecodedInsert {
  std::optional<vorb::WalInsertData> data;
  std::optional<util::Json> metadata;
  std::optional<std::string> text;  // of a record written with its text
  std::optional<std::string> fault;  // why it does not verify or decode
};

// An entry that the log's framing kept but that fails its checksum or does not decode: the
// writer writes neither, so the log is damaged, and skipping it would open the store as less.
StoreError damaged_entry(const VorbFile& file, const vorb::WalEntry& entry, std::string_view why) {
  return StoreError(fmt::format(
      "The write-ahead log {} is damaged: its entry with timestamp {} {}: the database was not "
      "opened and the log was left as it is",
      file.wal().path(), entry.header.timestamp, why));
}

std::string decode_fault(const vorb::StorageError& e) {
  return fmt::format("does not decode ({})", e.message());
}

// Inserts, nearly all of a log, are verified and decoded on the pool; an entry that is not an
// insert has no data, one that does not verify or parse has its fault.
std::vector<DecodedInsert> decode_inserts(std::span<const vorb::WalEntry> entries) {
  std::vector<DecodedInsert> inserts(entries.size());
  util::parallel_for(0, entries.size(), 256, [&](std::size_t i) {
    const vorb::WalEntry& entry = entries[i];
    if (entry.header.entry_type != vorb::WalEntryType::InsertNode) return;
    if (!entry.verify()) {
      inserts[i].fault = "fails its checksum";
      return;
    }
    auto data = vorb::parse_wal_insert(entry.data);
    if (!data) {
      inserts[i].fault = decode_fault(data.error());
      return;
    }
    inserts[i].metadata = parse_logged_metadata(data->metadata);
    if (data->with_text) inserts[i].text = logged_text(*data, inserts[i].metadata);
    inserts[i].data = std::move(*data);
  });
  return inserts;
}

// One decoded insert into the table, its slot's moves and text change noted.
StoreResult<void> replay_insert(DecodedInsert& insert, RecordStore& records, LoadedState& st) {
  // The first vector of a table without dimensions fixes them, and the
  // records loaded or replayed without a vector take zeros of that length.
  const std::optional<uint32_t> old_slot = records.get_slot(insert.data->id);
  const bool same_vector = old_slot && records.is_live(*old_slot) &&
                           same_floats(records.get_vector(*old_slot), insert.data->vector);
  VX_ASSIGN_OR_RETURN(const uint32_t slot, records.set(insert.data->id, insert.data->vector,
                                                       std::move(insert.metadata)));
  st.wal_modified_slots.push_back(slot);
  if (old_slot) {
    st.moves.emplace_back(*old_slot, slot);
    st.wal_tombstoned_slots.push_back(*old_slot);
  }
  if (same_vector) st.token_moves.emplace_back(*old_slot, slot);
  if (insert.text) st.wal_text_changes.emplace_back(insert.data->id, std::move(insert.text));
  ++st.replayed_entries;
  return {};
}

// One verified entry that is not an insert: a delete, or an edge added or deleted; the fault
// of one that does not decode.
template <typename Data>
std::optional<std::string> replay_decoded(vorb::StorageResult<Data> data,
                                          const std::function<void(Data&)>& apply) {
  if (!data) return decode_fault(data.error());
  apply(*data);
  return std::nullopt;
}

std::optional<std::string> replay_other(const vorb::WalEntry& entry, RecordStore& records,
                                        LoadedState& st) {
  switch (entry.header.entry_type) {
    case vorb::WalEntryType::DeleteNode:
      return replay_decoded<vorb::WalDeleteData>(
          vorb::parse_wal_delete(entry.data), [&](vorb::WalDeleteData& data) {
            if (const std::optional<uint32_t> removed = records.remove(data.id)) {
              st.wal_tombstoned_slots.push_back(*removed);
            }
            st.wal_text_changes.emplace_back(std::move(data.id), std::nullopt);
            ++st.replayed_entries;
          });
    case vorb::WalEntryType::InsertEdge:
      return replay_decoded<vorb::WalInsertEdgeData>(
          vorb::parse_wal_insert_edge(entry.data), [&](vorb::WalInsertEdgeData& data) {
            if (!st.wal_edge_store) st.wal_edge_store.emplace();
            st.wal_edge_store->add_edge(Edge{std::move(data.from_id), std::move(data.to_id),
                                             std::move(data.edge_type), data.weight,
                                             parse_logged_metadata(data.metadata)});
            ++st.replayed_entries;
          });
    case vorb::WalEntryType::DeleteEdge:
      return replay_decoded<vorb::WalDeleteEdgeData>(
          vorb::parse_wal_delete_edge(entry.data), [&](vorb::WalDeleteEdgeData& data) {
            if (st.wal_edge_store) {
              (void)st.wal_edge_store->remove_edge(data.from_id, data.to_id, data.edge_type);
            }
            st.wal_edge_deletes.push_back(EdgeTriple{std::move(data.from_id),
                                                     std::move(data.to_id),
                                                     std::move(data.edge_type)});
            ++st.replayed_entries;
          });
    case vorb::WalEntryType::InsertNode:  // replay_insert's
      return std::nullopt;
    case vorb::WalEntryType::Checkpoint:  // the log's walk keeps none
      break;
  }
  return std::string("is of a kind the writer never writes");
}

// Steps 7 and 8: the entries the loaded state lacks, replayed into `records` in log order.
StoreResult<void> replay_log(VorbFile& file, RecordStore& records, LoadedState& st) {
  const uint64_t log_epoch = file.wal_truncation_epoch();
  // Pending entries.
  st.plan = vorb::plan_replay(st.snapshot_used, st.slim_wal_epoch, log_epoch, st.cutoff);
  if (st.plan.scope == vorb::ReplayScope::kAllCovered) return {};
  auto pending = file.pending_wal_entries();
  if (!pending) return std::unexpected(storage_error(pending.error()));
  std::vector<vorb::WalEntry> scratch;
  const std::span<const vorb::WalEntry> entries =
      vorb::entries_to_replay(st.plan, *pending, scratch);

  std::vector<DecodedInsert> inserts = decode_inserts(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const vorb::WalEntry& entry = entries[i];
    if (inserts[i].fault) return std::unexpected(damaged_entry(file, entry, *inserts[i].fault));
    if (entry.header.entry_type == vorb::WalEntryType::InsertNode) {
      VX_RETURN_IF_ERROR(replay_insert(inserts[i], records, st));
      continue;
    }
    if (!entry.verify()) return std::unexpected(damaged_entry(file, entry, "fails its checksum"));
    if (auto fault = replay_other(entry, records, st)) {
      return std::unexpected(damaged_entry(file, entry, *fault));
    }
  }
  return {};
}

// The record table of the loaded rows: every slot that is not deleted, under its id or, for a
// vector without one, under a name made from its slot (the load is then salvaged).
void build_record_table(LoadedState& st, LoadedRows& rows, uint32_t dims) {
  vorb::VorbSnapshot& snap = st.snapshot;
  uint64_t slot_count = std::max<uint64_t>(rows.size(), st.extent);
  std::vector<const std::string_view*> id_of(slot_count, nullptr);
  for (const auto& [id, slot] : snap.id_to_slot) id_of[slot] = &id;
  util::Bitmap deleted(std::span<const uint32_t>(snap.deleted));
  // A vector without an id keeps its record under a name made from its slot.
  const auto salvaged_name = [](uint64_t s) { return fmt::format("__slot_{}", s); };
  std::atomic<bool> salvaged = false;
  if (rows.in_place()) {
    // The rows stay in the map and the table copies them itself: the slots need their ids only.
    constexpr uint8_t kNamed = 1, kNameless = 2;
    std::vector<std::string_view> ids(slot_count);
    std::vector<uint8_t> present(slot_count, 0);
    util::parallel_for(0, slot_count, 4096, [&](uint64_t s) {
      if (deleted.contains(static_cast<uint32_t>(s))) return;
      if (id_of[s] != nullptr) {
        ids[s] = *id_of[s];
        present[s] = kNamed;
      } else if (rows.has(s)) {
        present[s] = kNameless;
        salvaged = true;
      }
    });
    std::deque<std::string> names;  // never moves what it holds
    if (salvaged) {
      for (uint64_t s = 0; s < slot_count; ++s) {
        if (present[s] == kNameless) ids[s] = names.emplace_back(salvaged_name(s));
      }
    }
    st.records = RecordStore::from_ids(ids, present, std::move(deleted), dims,
                                       &snap.metadata.entries(), rows.rows());
  } else {
    std::vector<std::optional<Record>> slots(slot_count);
    // Each slot reads and moves out only its own entries, so the slots are filled on the pool.
    util::parallel_for(0, slot_count, 4096, [&](uint64_t s) {
      if (deleted.contains(static_cast<uint32_t>(s))) return;
      const bool has_vector = rows.has(s);
      // The metadata texts go into the table as they are, below.
      if (id_of[s] != nullptr) {
        slots[s] = Record{std::string(*id_of[s]), rows.take(s), std::nullopt};
      } else if (has_vector) {
        slots[s] = Record{salvaged_name(s), rows.take(s), std::nullopt};
        salvaged = true;
      }
    });
    st.records = RecordStore::from_snapshot(std::move(slots), std::move(deleted), dims,
                                            &snap.metadata.entries(), rows.rows());
  }
  if (salvaged) st.salvaged = true;
}

// A records snapshot the open needs but cannot use: the log was emptied after it was written,
// so opening without it would lose every write since the last flush.
StoreError records_failure(const VorbFile& file, std::string_view what) {
  return StoreError(fmt::format(
      "The records snapshot {} is {}, and the log was emptied after it was written: the "
      "database was not opened and the files were left as they are",
      file.records_path(), what));
}

StoreError needed_records_missing(
    const VorbFile& file,
    const vorb::StorageResult<std::optional<vorb::SlimRecordsSnapshot>>& loaded) {
  if (!loaded) return records_failure(file, fmt::format("damaged ({})", loaded.error().message()));
  if (!file.records_snapshot_present()) return records_failure(file, "missing");
  return records_failure(file, "damaged (not a records snapshot this version reads)");
}

// Steps 2 to 8: records, then the log replay.
StoreResult<LoadedState> load_and_replay(VorbFile& file) {
  LoadedState st;
  st.cutoff = file.manifest_wal_replay_cutoff();

  // Records snapshot: used when it was written after the storage file. One that the log was
  // emptied after holds writes that nothing else holds: it must be there, whole and new enough.
  std::optional<vorb::SlimRecordsSnapshot> slim;
  const std::optional<uint64_t> records_epoch = file.records_snapshot_epoch();
  if (file.wal().epoch_lost()) {
    // A power loss tore the meta file's record while a truncation wrote it, right after the
    // log was emptied: the epoch was one above that of the newest state that records one.
    const uint64_t newest = std::max(st.cutoff ? st.cutoff->epoch : 0, records_epoch.value_or(0));
    if (auto restored = file.wal().restore_epoch(newest + 1); !restored) {
      return std::unexpected(storage_error(restored.error()));
    }
  }
  const uint64_t log_epoch = file.wal_truncation_epoch();
  const bool needed = vorb::records_snapshot_needed(log_epoch, st.cutoff);
  if (needed ||
      vorb::prefer_records_snapshot(records_epoch, st.cutoff, file.records_newer_than_vorb())) {
    auto loaded = file.load_records_snapshot();
    if (loaded && *loaded) {
      slim = std::move(**loaded);
    } else if (needed) {
      return std::unexpected(needed_records_missing(file, loaded));
    } else {
      st.records_unreadable = true;
    }
    if (needed && !vorb::records_snapshot_covers(slim->wal_truncation_epoch, log_epoch)) {
      return std::unexpected(records_failure(file, "older than the log"));
    }
  } else if (!records_epoch && file.records_snapshot_present()) {
    st.records_unreadable = true;
  }
  util::Bitmap live_slots;
  if (slim) {
    for (const auto& [id, slot] : slim->id_to_slot) live_slots.add(slot);
  }
  // A records snapshot's naming replaces the storage file's, which is then not decoded at all.
  st.snapshot = file.load_persisted_snapshot_rows_in_place(
      live_slots.empty() ? nullptr : &live_slots, slim.has_value());
  vorb::VorbSnapshot& snap = st.snapshot;
  LoadedRows rows(snap);
  st.vorb_extent = slim ? vorb::manifest_naming_extent(file.manifest())
                        : vorb::naming_extent(snap.id_to_slot, snap.deleted);
  if (slim) {
    st.snapshot_used = true;
    st.slim_wal_epoch = slim->wal_truncation_epoch;
    st.dirty_list = slim->dirty_since_flush.to_vector();
    snap.id_to_slot = std::move(slim->id_to_slot);
    snap.deleted = std::move(slim->deleted);
    snap.metadata = std::move(slim->metadata);
    st.records_map = std::move(slim->map);
  } else if (vorb::log_emptied_since_storage_file(false, log_epoch, st.cutoff)) {
    std::vector<bool> named(rows.size(), false);
    for (const auto& [id, slot] : snap.id_to_slot) {
      if (slot < named.size()) named[slot] = true;
    }
    for (std::size_t s = 0; s < rows.size(); ++s) {
      if (!named[s]) rows.reset(s);
    }
    snap.metadata.erase_if([&](uint32_t slot) { return slot < named.size() && !named[slot]; });
  }

  // Rows of P.vecs beyond what the loaded state names were written by a checkpoint whose
  // naming file never became durable: they belong to no record.
  st.extent = vorb::naming_extent(snap.id_to_slot, snap.deleted);
  const bool vec_file = file.vec_file_announced();
  if (vec_file) rows.shrink_to(st.extent);

  const uint32_t dims = snap.dimensions;
  // An announced vector file must hold the whole row of every live loaded slot; a missing or
  // short file would otherwise hand empty or zero vectors to the graph and the next rewrite.
  if (vec_file && dims > 0) {
    for (const auto& [id, slot] : snap.id_to_slot) {
      if (rows.length(slot) != dims) {
        return store_error(
            fmt::format("Vector file {} is missing or truncated", file.vec_path()));
      }
    }
  }

  build_record_table(st, rows, dims);
  // The loaded copies are freed off the open's path; what they held goes with the drop.
  // The load's own map of the rows goes the same way: unmapping what the copy faulted in takes
  // a while.
  file.release_in_background([metadata = std::exchange(snap.metadata, {}),
                              vectors = std::exchange(snap.vectors, {}),
                              flags = std::exchange(snap.row_is_vector, {}),
                              rows = std::exchange(snap.rows_map, {})]() mutable {});
  snap.mapped_rows = {};
  // Every row, id and text is copied out by now: the mapped pages need not stay resident.
  file.drop_map_pages();

  VX_RETURN_IF_ERROR(replay_log(file, st.records, st));
  return st;
}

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

// Steps 9 to 15 on a store whose records, settings and storage are in place.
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

// The settings of a store opened from its storage file.
void apply_stored_settings(StoreParts& store, const VorbFile& file) {
  const vorb::VorbHeader& h = file.header();
  store.hnsw_m = h.hnsw_m == 0 ? 16 : h.hnsw_m;
  store.hnsw_ef_construction = h.hnsw_ef_construction == 0 ? 100 : h.hnsw_ef_construction;
  store.hnsw_ef_search = h.hnsw_ef_search == 0 ? 100 : h.hnsw_ef_search;
  store.distance_metric = h.metric;
  store.pending_quantization = file.is_quantized();
  store.rescore = store.pending_quantization;
  store.oversample = 3.0f;
  store.auto_compact_threshold = 0.25f;
}

// The last steps of every open road: the log emptied when it holds nothing new, timestamps
// lifted above what the storage file covers, leftover rows cut off, the durable state noted.
StoreResult<void> finish_open(VectorStore& store, LoadedState& st, VorbStorage& storage,
                              std::string_view path, bool unchanged) {
  VorbFile& file = storage.file();
  // New entries must never be taken for covered ones at the next open.
  if (vorb::log_needs_truncation(st.snapshot_used, st.slim_wal_epoch, file.wal_truncation_epoch(),
                                 st.cutoff, st.plan, st.replayed_entries, file.wal_len())) {
    if (auto truncated = file.wal().truncate(); !truncated) {
      return std::unexpected(storage_error(truncated.error()));
    }
  }
  if (st.cutoff && st.cutoff->max_ts) file.wal().raise_next_timestamp(*st.cutoff->max_ts + 1);

  const uint32_t dims = static_cast<uint32_t>(file.header().dimensions);
  if (file.has_vec_file() && dims > 0 && !st.records_unreadable) {
    if (auto cut = file.truncate_vector_file(uint64_t{st.extent} * dims * 4); !cut) {
      return std::unexpected(storage_error(cut.error()));
    }
  }
  // Temporaries of writes that a crash interrupted: the switch marker, if any, has been acted
  // on by now, and only the holder of the lock writes these names.
  util::FileSystem& fs = *storage.fs();
  for (const std::string& temp : {file.temp_path(), file.vec_path() + ".tmp",
                                  file.records_path() + ".tmp",
                                  std::string(path) + ".switch.tmp"}) {
    if (fs.exists(temp).value_or(false)) (void)fs.unlink(temp);
  }

  // The loaded snapshot's changed slots are still unsaved in the segments and unwritten to the
  // storage file: the next records snapshot must list them too.
  if (st.snapshot_used) {
    file.accumulated_dirty() = util::Bitmap(std::span<const uint32_t>(st.dirty_list));
  }

  file.set_durable_slot_extent(std::max(st.extent, st.vorb_extent));

  storage.note_durable(store, unchanged && !st.snapshot_used && st.replayed_entries == 0 &&
                                  !st.salvaged && store.parts().records.dirty_slots().empty());
  return {};
}

// What a replay into the record table of an in-memory store's parts leaves the other parts to
// follow: sparse vectors and tokens move with their records and go with the deleted ones (of the
// slots below `first_slot`, those the store had), the logged edges apply, the metadata index is
// rebuilt and the graph dropped, for a rebuild.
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

// Opens or creates the handle, loads and replays, restores; `configure` sets the store's
// settings between the load and the index restore.
template <typename Configure>
StoreResult<VectorStore> open_family(std::unique_ptr<VorbFile> file, const PersistEnv& env,
                                     Configure&& configure) {
  // The family the handle found, which may be the other spelling's: the segment folder and
  // every later flush follow it.
  const std::string path = file->family_path();
  VX_ASSIGN_OR_RETURN(LoadedState st, load_and_replay(*file));
  StoreParts parts;
  parts.records = std::move(st.records);
  auto storage = std::make_unique<VorbStorage>(std::move(file), env.fs, segments_dir_for(path),
                                               text_index_dir_for(path));
  VorbStorage& handle = *storage;
  VX_RETURN_IF_ERROR(configure(parts, handle.file()));
  bool unchanged = true;
  VX_RETURN_IF_ERROR(restore_indexes(parts, st, handle, path, unchanged));
  parts.storage = std::move(storage);
  parts.storage_path = std::string(path);
  VX_ASSIGN_OR_RETURN(VectorStore store, VectorStore::from_parts(std::move(parts)));
  VX_RETURN_IF_ERROR(finish_open(store, st, handle, path, unchanged));
  // What the load decoded is in the store now; the copies and their scratch go, and so do the
  // heap pages they held, off the open's path.
  handle.file().release_manifest_records(
      [leftover = std::make_unique<LoadedState>(std::move(st))]() mutable { leftover.reset(); });
  return store;
}

StoreResult<void> set_dimensions_once(VectorStore& store, uint64_t dimensions) {
  if (store.dimensions() != 0 || dimensions == 0) return {};
  if (dimensions > UINT32_MAX) return store_error("dimensions overflow u32");
  store.fix_dimensions(static_cast<uint32_t>(dimensions));
  if (VorbStorage* storage = vorb_storage(store)) {
    storage->file().put_config(vorb::kConfigDimensions, dimensions);
    storage->file().set_dimensions(static_cast<uint32_t>(dimensions));
  }
  return {};
}

}  // namespace

std::string text_index_dir_for(std::string_view path) {
  // "db.vorb" names the storage file itself, so its text folder cannot live inside it: "db"
  // and "db.vorb" share one storage file and one text folder.
  return util::join_path(vorb::store_directory(path), "text_index");
}

std::vector<std::string> store_family_paths(std::string_view path) {
  return vorb::family_paths(path);
}

StoreResult<VectorStore> open_store(std::string_view path, const PersistEnv& env) {
  util::FileSystem& fs = *env.fs;
  const std::string vorb_path = vorb::compute_vorb_path(path);
  auto exists = fs.exists(vorb_path);
  if (!exists) return std::unexpected(open_failure(path, exists.error()));
  auto file = *exists ? VorbFile::open(fs, path) : VorbFile::create(fs, path, 0);
  if (!file) return std::unexpected(open_failure(path, file.error()));
  return open_family(std::move(*file), env, [](StoreParts& store, const VorbFile& f) {
    apply_stored_settings(store, f);
    return StoreResult<void>();
  });
}

StoreResult<VectorStore> open_store_with_options(std::string_view path,
                                                 const VectorStoreOptions& options,
                                                 const PersistEnv& env) {
  util::FileSystem& fs = *env.fs;
  const std::string vorb_path = vorb::compute_vorb_path(path);
  auto exists = fs.exists(vorb_path);
  if (!exists) return std::unexpected(open_failure(path, exists.error()));
  if (*exists) {
    VX_ASSIGN_OR_RETURN(VectorStore store, open_store(path, env));
    VX_RETURN_IF_ERROR(set_dimensions_once(store, options.dimensions));
    store.apply_run_time_options({.ef_search = options.ef_search,
                                  .rescore = options.rescore,
                                  .oversample = options.oversample,
                                  .max_memory_bytes = options.max_memory_bytes});
    return store;
  }

  // A new store whenever the storage file does not exist, also inside an existing directory.
  if (options.dimensions > UINT32_MAX) return store_error("dimensions overflow u32");
  VectorStoreOptions base = options;
  base.text_search_config.reset();
  VX_ASSIGN_OR_RETURN(const VectorStore built, VectorStoreOptions::build(base));
  const StoreParts& settings = built.parts();
  auto file = VorbFile::create(fs, path, static_cast<uint32_t>(options.dimensions));
  if (!file) return std::unexpected(open_failure(path, file.error()));
  VorbFile& f = **file;
  const VorbFile* handle = &f;
  if (options.dimensions != 0) {
    f.put_config(vorb::kConfigDimensions, options.dimensions);
    f.set_dimensions(static_cast<uint32_t>(options.dimensions));
  }
  if (options.quantization) f.put_quantization_mode(1);
  // A log left on the path is replayed into the new store like any open does.
  auto opened = open_family(std::move(*file), env,
                            [&](StoreParts& store, const VorbFile&) -> StoreResult<void> {
                              store.hnsw_m = settings.hnsw_m;
                              store.hnsw_ef_construction = settings.hnsw_ef_construction;
                              store.hnsw_ef_search = settings.hnsw_ef_search;
                              store.distance_metric = settings.distance_metric;
                              store.pending_quantization = settings.pending_quantization;
                              store.rescore = settings.rescore;
                              store.oversample = settings.oversample;
                              store.auto_compact_threshold = settings.auto_compact_threshold;
                              store.text_search_config = options.text_search_config;
                              store.max_memory_bytes = options.max_memory_bytes;
                              return StoreResult<void>();
                            });
  if (!opened) return opened;
  // After the family's open, which reopens a text folder left on the path: a second writer on
  // it would find its lock taken.
  if (options.text_search_config && !opened->has_text_index()) {
    VX_ASSIGN_OR_RETURN(
        std::unique_ptr<TextIndex> index,
        TextIndex::open_with_config(text_index_dir_for(path),
                                    options.text_search_config->writer_buffer_mb, env.fs));
    opened->adopt_text_index(std::move(index));
  }
  opened->note_change();
  // The new file holds the default settings; a crash before the first flush would reopen
  // the store with those, under records logged for the chosen ones. Write them now.
  const vorb::VorbHeader& h = handle->header();
  const StoreParts& now = opened->parts();
  if (now.hnsw_m != h.hnsw_m || now.hnsw_ef_construction != h.hnsw_ef_construction ||
      now.hnsw_ef_search != h.hnsw_ef_search || now.distance_metric != h.metric ||
      options.quantization) {
    VX_RETURN_IF_ERROR(flush_store_internal(*opened, true));
  }
  return opened;
}

StoreResult<VectorStore> open_store_with_dimensions(std::string_view path, uint64_t dimensions,
                                                    const PersistEnv& env) {
  VX_ASSIGN_OR_RETURN(VectorStore store, open_store(path, env));
  VX_RETURN_IF_ERROR(set_dimensions_once(store, dimensions));
  return store;
}

StoreResult<VectorStore> persist_store(VectorStore store, std::string_view path,
                                       const PersistEnv& env) {
  if (store.storage_file() != nullptr) {
    return store_error("Store already has persistence enabled");
  }
  util::FileSystem& fs = *env.fs;
  const std::string vorb_path = vorb::compute_vorb_path(path);
  auto exists = fs.exists(vorb_path);
  if (!exists) return std::unexpected(open_failure(path, exists.error()));
  const bool existed = *exists;
  auto file = existed ? VorbFile::open(fs, path)
                      : VorbFile::create(fs, path, static_cast<uint32_t>(store.dimensions()));
  if (!file) return std::unexpected(open_failure(path, file.error()));
  VorbFile& f = **file;
  // The family the handle found, which may be the other spelling's.
  const std::string family = f.family_path();
  {
    const StoreParts& parts = store.parts();
    f.set_metric(parts.distance_metric);
    const auto sat = [](uint64_t v) {
      return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
    };
    f.set_hnsw_params(sat(parts.hnsw_m), sat(parts.hnsw_ef_construction),
                      sat(parts.hnsw_ef_search));
  }

  if (!existed) {
    // A log left on the path: its changes join the store through the open's own replay.
    LoadedState st;
    StoreParts parts = std::move(store).into_parts();
    const uint64_t first_slot = parts.records.slot_count();
    VX_RETURN_IF_ERROR(replay_log(f, parts.records, st));
    const bool replayed = st.replayed_entries > 0;
    if (replayed) follow_replay(parts, st, first_slot);
    VX_ASSIGN_OR_RETURN(store, VectorStore::from_parts(std::move(parts)));
    if (replayed) VX_RETURN_IF_ERROR(store.rebuild_index());
  }
  auto storage =
      std::make_unique<VorbStorage>(std::move(*file), env.fs, segments_dir_for(family),
                                    text_index_dir_for(family));
  VX_RETURN_IF_ERROR(
      store.attach_storage(std::move(storage), family, env.fs, segments_dir_for(family)));
  // A multi-vector store is told apart by the encoder settings in its storage file, which the
  // new file lacks: killed before its first flush, it would reopen as a single-vector store of
  // its encoded width, under records logged as encodings. They are written now.
  if (!existed && store.parts().muvera_encoder) {
    VX_RETURN_IF_ERROR(flush_store_internal(store, true));
  }
  return store;
}

}  // namespace vorbix
