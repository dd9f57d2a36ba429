// The family's files at an open: where a store's files are, and its records loaded from the
// records snapshot or the storage file into a record table. Runs on the opening thread before
// the store is shared; the record table is filled on the worker pool.
#include "src/vorb/store/store_family.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "src/util/pool.h"
#include "src/vorb/family_path.h"
#include "src/vorb/replay.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix {

namespace {

using vorb::VorbFile;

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

}  // namespace

StoreError storage_error(const vorb::StorageError& e) {
  if (e.kind() == vorb::StorageErrorKind::kOs && !e.io_error().path().empty()) {
    return StoreError(e.io_error().describe());
  }
  return to_store_error(e);
}

StoreResult<LoadedState> load_records(VorbFile& file) {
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
  return st;
}

std::string text_index_dir_for(std::string_view path) {
  // "db.vorb" names the storage file itself, so its text folder cannot live inside it: "db"
  // and "db.vorb" share one storage file and one text folder.
  return util::join_path(vorb::store_directory(path), "text_index");
}

std::vector<std::string> store_family_paths(std::string_view path) {
  return vorb::family_paths(path);
}

}  // namespace vorbix
