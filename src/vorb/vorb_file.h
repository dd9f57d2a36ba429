// `VorbFile`: a store's handle on its storage file family P.vorb, P.wal, P.wal.meta, P.vecs and
// P.records. It derives the paths, creates or opens and validates the storage file, holds its
// exclusive lock for its whole life, keeps header, configuration and manifest in memory, maps
// the storage and vector files read-only, owns the log, serves the open-time snapshots and
// rewrites the storage file. No internal locking: the owning store serialises every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/background_release.h"
#include "src/util/bitmap.h"
#include "src/util/fs.h"
#include "src/util/mmap.h"
#include "src/vorb/header.h"
#include "src/vorb/locked_file.h"
#include "src/vorb/manifest.h"
#include "src/vorb/record_source.h"
#include "src/vorb/snapshot.h"
#include "src/vorb/storage_error.h"
#include "src/vorb/wal.h"

namespace vorbix::vorb {

// P itself when its last component's extension is exactly "vorb" (case-sensitive; a component
// whose only dot is its first character, and "..", have none), otherwise P + ".vorb".
std::string compute_vorb_path(std::string_view path);
// P + ".wal", P + ".vecs", P + ".records": appended to P as given.
std::string compute_wal_path(std::string_view path);
std::string compute_vecs_path(std::string_view path);
std::string compute_records_path(std::string_view path);
// P + ".switch": the marker that a vector file and a storage file are being replaced together.
std::string compute_switch_path(std::string_view path);
// Every file name of the family of P (the storage file, its log and meta file, vector file,
// records snapshot, switch marker and their temporaries), then the segment directory
// P.segments; the text index directory P/"text_index" is not included.
std::vector<std::string> family_paths(std::string_view path);

// A complete vector file written beside P.vecs, which a rewrite commits together with the new
// storage file (renamed into place just before it, under one directory sync).
struct PreparedVectorFile {
  std::unique_ptr<util::File> file;
  std::string temp_path;
  // Length and CRC-32 of the whole file: what the switch marker records as proof.
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
};

class VorbFile {
 public:
  // Makes a new, empty storage file (4188 bytes) and returns its handle. The file is written
  // and synced under a temporary name and linked into place, so a short P.vorb is never
  // visible; when P.vorb appears meanwhile, opens it instead. The directory is synced before
  // returning. The family is the one resolve_family_path chooses (its refusals write nothing).
  [[nodiscard]] static StorageResult<std::unique_ptr<VorbFile>> create(util::FileSystem& fs,
                                                                       std::string_view path,
                                                                       std::uint32_t dimensions);
  [[nodiscard]] static StorageResult<std::unique_ptr<VorbFile>> create(std::string_view path,
                                                                       std::uint32_t dimensions);
  // Opens and validates an existing storage file: the lock, the family (resolve_family_path),
  // its size and footer, the header magic, the map, the log, the manifest's bounds, CRC and
  // decoding, in that order. The only writes it makes are creating a missing log or meta file
  // and cutting a torn log tail.
  [[nodiscard]] static StorageResult<std::unique_ptr<VorbFile>> open(util::FileSystem& fs,
                                                                     std::string_view path);
  [[nodiscard]] static StorageResult<std::unique_ptr<VorbFile>> open(std::string_view path);

  ~VorbFile();
  VorbFile(const VorbFile&) = delete;
  VorbFile& operator=(const VorbFile&) = delete;

  // ---- paths ----
  // The path whose family the handle uses (the given one or its other spelling): the files
  // beside the storage file are named after it, and so is the segment folder.
  const std::string& family_path() const { return family_path_; }
  const std::string& path() const { return path_; }
  const std::string& wal_path() const { return wal_.path(); }
  const std::string& vec_path() const { return vec_path_; }
  const std::string& records_path() const { return records_path_; }
  std::string temp_path() const { return path_ + ".tmp"; }

  // ---- header and configuration (memory only; the next rewrite writes them) ----
  const VorbHeader& header() const { return header_; }
  const ConfigMap& config() const { return config_; }
  std::optional<std::uint64_t> get_config(std::string_view key) const;
  void put_config(std::string_view key, std::uint64_t value);
  void erase_config(std::string_view key);
  // "quantization" = mode and the header's code Sq8.
  void put_quantization_mode(std::uint64_t mode);
  std::optional<std::uint64_t> get_quantization_mode() const;
  bool is_quantized() const { return get_quantization_mode() == 1; }
  void set_dimensions(std::uint32_t dimensions) { header_.dimensions = dimensions; }
  // Stored unchanged (callers saturate wider values to 32 bits).
  void set_hnsw_params(std::uint32_t m, std::uint32_t ef_construction, std::uint32_t ef_search);
  void set_metric(Metric metric) { header_.metric = metric; }

  const VorbManifest& manifest() const { return manifest_; }
  // Drops the manifest's per-record lists (ids and metadata texts, views of the map) and its
  // side-index blobs once a store has taken what it needs from them: nothing after the open or
  // a rewrite reads them. The other fields stay. They go on the handle's release thread, after
  // what it was handed before and with `leftovers` (whatever else the caller is done with), and
  // the free heap pages are then returned to the system.
  void release_manifest_records(util::BackgroundRelease::Drop leftovers = nullptr);
  // Runs `drop` on the handle's release thread, after what it was handed before.
  void release_in_background(util::BackgroundRelease::Drop drop) { release_.run(std::move(drop)); }
  // The first IndexMetadata section found at open.
  const std::optional<Blob>& hnsw_index_bytes() const { return hnsw_index_bytes_; }
  bool has_storage_map() const { return mmap_.has_value(); }

  // ---- the log ----
  Wal& wal() { return wal_; }
  const Wal& wal() const { return wal_; }
  [[nodiscard]] StorageResult<void> wal_append_insert(std::string_view id,
                                                      std::span<const float> vector,
                                                      std::string_view metadata_json);
  // The entry of a record written with its text (WalEntry::insert_node_with_text).
  [[nodiscard]] StorageResult<void> wal_append_insert_with_text(
      std::string_view id, std::span<const float> vector, std::string_view metadata_json,
      std::optional<std::string_view> inline_text);
  [[nodiscard]] StorageResult<void> wal_append_delete(std::string_view id);
  // Built entries in order, in one write (Wal::append_all).
  [[nodiscard]] StorageResult<void> wal_append_entries(std::span<const WalEntry> entries);
  [[nodiscard]] StorageResult<void> wal_append_insert_edge(
      std::string_view from_id, std::string_view to_id, std::string_view edge_type, float weight,
      std::optional<std::string_view> metadata_json);
  [[nodiscard]] StorageResult<void> wal_append_delete_edge(std::string_view from_id,
                                                           std::string_view to_id,
                                                           std::string_view edge_type);
  [[nodiscard]] StorageResult<void> wal_sync();
  std::uint64_t wal_len() const { return wal_.entry_count(); }
  std::uint64_t wal_truncation_epoch() const { return wal_.truncation_epoch(); }
  // Entries after the log's last Checkpoint entry (see Wal::pending_entries).
  [[nodiscard]] StorageResult<std::vector<WalEntry>> pending_wal_entries();

  // ---- the vector file ----
  // Whether the manifest read at open (or written by the last rewrite) announces P.vecs.
  bool vec_file_announced() const;
  bool has_vec_file() const { return vec_file_ != nullptr; }
  bool has_vec_map() const { return vec_mmap_.has_value(); }
  // Whole rows of `dimensions` floats in the mapped vector file; 0 without a map or dimension.
  std::uint64_t vec_row_count() const;
  util::File* vec_file() { return vec_file_.get(); }
  const util::Mmap* vec_map() const { return vec_mmap_ ? &*vec_mmap_ : nullptr; }
  // Opens P.vecs (creating it when missing) if it is not open, grows it to at least `length`
  // bytes with allocated blocks and maps it again. A longer file is not shortened.
  [[nodiscard]] StorageResult<void> ensure_vector_file(std::uint64_t length);
  // Writes the rows of `slots` into P.vecs by the row rule (see write_vector_rows).
  [[nodiscard]] StorageResult<void> write_vector_rows(const RecordSource& records,
                                                      const util::Bitmap& slots);
  // fdatasync of P.vecs.
  [[nodiscard]] StorageResult<void> sync_vector_file();
  // Unmaps P.vecs and, when it is open, truncates it to 0 bytes.
  [[nodiscard]] StorageResult<void> clear_vector_file();
  // Writes every row of the records into P.vecs.tmp and syncs it, for a rewrite to commit. The
  // row of a tombstoned slot keeps the current P.vecs row where the map has one, so that an
  // older storage file naming the slot as live still finds its vector.
  [[nodiscard]] StorageResult<PreparedVectorFile> prepare_vector_file(const RecordSource& records);
  // Shrinks P.vecs to `length` bytes (when longer) and maps it again.
  [[nodiscard]] StorageResult<void> truncate_vector_file(std::uint64_t length);
  // The slot count of the last durable state that names slots (the storage file or the records
  // snapshot): rows below it are read by the next open and must not change in place.
  std::uint32_t durable_slot_extent() const { return durable_slot_extent_; }
  void set_durable_slot_extent(std::uint32_t extent) { durable_slot_extent_ = extent; }
  // Whether writing the rows of the dirty live slots in place changes no row below the durable
  // extent (false after a renumbering, or when such a row lies beyond the map).
  bool rows_writable_in_place(const RecordSource& records, const util::Bitmap& dirty) const;
  // Slots written to P.vecs by log-only checkpoints since the last rewrite.
  util::Bitmap& accumulated_dirty() { return accumulated_dirty_; }
  const util::Bitmap& accumulated_dirty() const { return accumulated_dirty_; }

  // ---- snapshots ----
  // ("manifest_wal_epoch", "manifest_wal_max_ts") of the configuration; nothing without the
  // epoch key.
  std::optional<WalReplayCutoff> manifest_wal_replay_cutoff() const;
  // P.records's modification time is the same as or later than P.vorb's; false when either
  // cannot be read.
  bool records_newer_than_vorb();
  // Nothing when P.records is missing, foreign, of another version or announces counts or
  // lengths beyond the limits; an error when it cannot be read (naming it), fails its checksum,
  // ends early, holds a non-UTF-8 id, a malformed bitmap or bytes after its epoch.
  [[nodiscard]] StorageResult<std::optional<SlimRecordsSnapshot>> load_records_snapshot();
  // The epoch of P.records without decoding its records (nothing when it would not load).
  std::optional<std::uint64_t> records_snapshot_epoch();
  // Writes P.records through P.records.tmp: ids, tombstones, the metadata of every slot that
  // holds a record with metadata (tombstoned slots included), the changed slots and the epoch.
  [[nodiscard]] StorageResult<void> write_records_snapshot(const RecordSource& records,
                                                           const util::Bitmap& dirty_since_flush,
                                                           std::uint64_t wal_truncation_epoch);
  // Everything a store open takes from P.vorb and P.vecs. Never fails: rows past the map,
  // tombstoned slots and zero rows of slots outside the live set give absent vectors. Its ids
  // and metadata texts are views of the storage file's map (or of the texts it holds itself),
  // valid until the storage file is rewritten or the handle goes. With
  // `naming_replaced` (a records snapshot supplies the ids, tombstones and metadata) the id map,
  // the tombstone list and the metadata are left empty rather than decoded to be dropped; the
  // rows are read as without it.
  VorbSnapshot load_persisted_snapshot_with_live_slots(
      const util::Bitmap* extra_live_slots = nullptr, bool naming_replaced = false) const;
  // The same, except that the rows of an announced P.vecs stay in its map (`mapped_rows` and
  // `row_is_vector` instead of `vectors`), so that a caller copies each row once, straight
  // from the map; it calls drop_map_pages once it has copied the rows, ids and texts.
  VorbSnapshot load_persisted_snapshot_rows_in_place(
      const util::Bitmap* extra_live_slots = nullptr, bool naming_replaced = false) const;
  // Lets the kernel drop the resident pages of the P.vecs map (a later read faults them in
  // again from the file).
  void drop_vector_map_pages() const;
  // The same for the P.vecs map and the storage file's map.
  void drop_map_pages() const;

  // ---- the folder ----
  // Fails unless the folder at the storage file's path is still the one it was opened in
  // (same device and inode): a folder moved or replaced while the store is open would take a
  // rewrite, while the log, written through its open descriptor, stays in the old one and is
  // emptied. Called before anything is written by path and again before the log is emptied.
  [[nodiscard]] StorageResult<void> check_folder() const;

  // ---- the rewrite ----
  // Replaces P.vorb by a new file holding the records and the side data, then empties the log.
  // The lock never lapses: the temporary file is locked before it is written and becomes the
  // handle's file at the rename. On failure before the rename P.vorb and the handle are
  // unchanged; after it the handle owns the new file, and the log keeps its entries (which the
  // new manifest marks as covered) unless the directory sync succeeded.
  // `new_vector_file`, when given, is renamed over P.vecs just before the storage file.
  //
  // With `new_vector_file` the two files switch together: once both temporaries are durable a
  // marker P.switch records their lengths and checksums; the renames follow, and an open that
  // finds a durable marker completes them (see roll_forward_switch).
  //
  // The files it replaced close on a thread of the handle's after it returns.
  [[nodiscard]] StorageResult<void> write_vorb_manifest(
      const RecordSource& records, const CheckpointOptions& options,
      PreparedVectorFile* new_vector_file = nullptr);
  // Returns once the files the last rewrite replaced are closed.
  void wait_for_replaced_files() { release_.wait(); }
  // A switch whose storage-file rename failed after the vector file was renamed: the next
  // rewrite first completes it.
  bool has_pending_switch() const { return pending_switch_ != nullptr; }

  // ---- checkpoints (checkpoint.cc) ----
  // The rows of the dirty live slots into P.vecs (grown first), synced, then the rewrite. Rows
  // of tombstoned slots stay as they are. When the rows cannot be written in place (a
  // renumbering) the vector file is replaced together with the storage file. A slot count of 0
  // empties P.vecs after the rewrite.
  [[nodiscard]] StorageResult<void> checkpoint_incremental(const RecordSource& records,
                                                           const util::Bitmap& dirty,
                                                           const CheckpointOptions& options);
  // A new P.vecs (through P.vecs.tmp) and the rewrite, switched together.
  [[nodiscard]] StorageResult<void> checkpoint_full(const RecordSource& records,
                                                    const CheckpointOptions& options);
  // The log-only checkpoint: the dirty live rows in place, P.records, an emptied log. Needs
  // rows_writable_in_place; fails with ".vecs file not open" without a vector file.
  [[nodiscard]] StorageResult<void> checkpoint_vectors_only(const RecordSource& records,
                                                            const util::Bitmap& dirty);
  // Whether P.records may be on disk (written by this handle, or present at open).
  bool records_snapshot_present() const { return records_snapshot_present_; }
  void set_records_snapshot_present(bool present) { records_snapshot_present_ = present; }
  // Removes P.records and syncs the directory (errors ignored: a stale snapshot is never used,
  // its epoch being below the storage file's).
  void remove_records_snapshot();

 private:
  VorbFile(util::FileSystem& fs, std::string_view family_path, Wal wal);
  // The locked temporary of a rewrite whose rename failed after the vector file had been
  // renamed: what the new P.vecs pairs with.
  struct PendingSwitch {
    LockedFile file;
    VorbManifest manifest;
    std::uint64_t count = 0;
    std::uint64_t length = 0;
  };
  StorageResult<void> check_owner() const;
  // check_owner, then check_folder.
  StorageResult<void> check_writable() const;
  // Completes a switch left by a failed rename; see has_pending_switch.
  StorageResult<void> finish_pending_switch();
  // Truncates P.vecs to the slot count's rows when it is longer (after a durable rewrite).
  StorageResult<void> trim_vector_file(const RecordSource& records);
  // What write_dirty_rows_in_place did; each checkpoint reacts to kRenumbered its own way.
  enum class RowWrite { kWritten, kRenumbered };
  // The dirty live rows at or above the durable extent, written into P.vecs and synced; nothing
  // is written, and kRenumbered returned, when rows_writable_in_place says no. ".vecs file not
  // open" without a vector file.
  StorageResult<RowWrite> write_dirty_rows_in_place(const RecordSource& records,
                                                    const util::Bitmap& dirty);
  StorageResult<void> open_vector_file_if_announced();
  StorageResult<void> remap_vector_file();
  // The snapshot's vectors: rows of P.vecs, or the Vectors sections of the storage file.
  std::vector<std::uint32_t> load_vectors(VorbSnapshot& snap,
                                          std::span<const std::uint8_t> file_bytes,
                                          bool rows_in_place) const;
  VorbSnapshot load_persisted_snapshot(const util::Bitmap* extra_live_slots, bool rows_in_place,
                                       bool naming_replaced) const;

  util::FileSystem* fs_;
  std::string family_path_;
  std::string path_;
  std::string vec_path_;
  std::string records_path_;
  std::string switch_path_;
  LockedFile file_;  // P.vorb under its exclusive lock; absent only after a failure
  std::optional<util::Mmap> mmap_;
  VorbHeader header_;
  ConfigMap config_;
  Wal wal_;
  std::optional<Blob> hnsw_index_bytes_;
  VorbManifest manifest_;
  std::unique_ptr<util::File> vec_file_;
  std::optional<util::Mmap> vec_mmap_;
  util::Bitmap accumulated_dirty_;
  std::uint32_t durable_slot_extent_ = 0;
  bool records_snapshot_present_ = false;
  std::unique_ptr<PendingSwitch> pending_switch_;
  pid_t owner_pid_;
  // The identity of the storage file's folder when the handle was made; absent when it could
  // not be read then.
  std::optional<util::FileStat> folder_;
  // Closes the files a rewrite replaced; last, so the handle waits for it before anything else
  // of it goes.
  util::BackgroundRelease release_;
};

// Row primitives of the vector file, on any target file. Row s of dimension D lies at
// s × D × 4 and holds D little-endian floats.
//
// Grows `file` to at least `length` bytes with allocated blocks (posix_fallocate, so a full
// disk is an error here, never a fault later); a longer file is kept.
[[nodiscard]] StorageResult<void> extend_vector_file(util::File& file, std::uint64_t length);
// Writes the row of every slot in `slots` by the row rule: zeros for a tombstoned slot, the
// record's vector when it has exactly D values, zeros otherwise. Consecutive slots share writes.
[[nodiscard]] StorageResult<void> write_vector_rows(util::File& file, std::uint32_t dimensions,
                                                    const RecordSource& records,
                                                    const util::Bitmap& slots);
// Writes the rows of slots [0, slot_count).
[[nodiscard]] StorageResult<void> write_all_vector_rows(util::File& file,
                                                        std::uint32_t dimensions,
                                                        const RecordSource& records,
                                                        std::uint32_t slot_count);
// The first min(dimension, size / 4) little-endian floats of the bytes.
std::vector<float> read_vector_from_bytes(ByteView bytes, std::uint32_t dimension);

// The switch marker P.switch (40 bytes, little-endian): "VSWT", version u32 1, the storage
// file temporary's length u64, its footer CRC u32 and manifest CRC u32, the vector file
// temporary's length u64 and CRC-32 u32, and the CRC-32 of the 36 bytes before it.
struct SwitchMarker {
  std::uint64_t vorb_length = 0;
  std::uint32_t vorb_footer_crc = 0;
  std::uint32_t vorb_manifest_crc = 0;
  std::uint64_t vecs_length = 0;
  std::uint32_t vecs_crc = 0;

  static constexpr std::size_t kSize = 40;
  std::vector<std::uint8_t> encode() const;
  // Nothing for bytes of another size, magic, version or checksum (a torn write).
  static std::optional<SwitchMarker> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const SwitchMarker&, const SwitchMarker&) = default;
};

// What an open did about a switch marker.
enum class SwitchOutcome {
  kNone,         // no marker
  kDiscarded,    // a torn marker, or temporaries it does not prove: removed, nothing renamed
  kRolledForward // proven temporaries renamed into place
};

// Completes a switch that a crash interrupted: with a readable marker P.switch, each of
// P.vecs.tmp and P.vorb.tmp that matches the marker (length and checksums) is renamed over its
// target once both sides are proven (the temporary or the target itself matching), the
// directory is synced and the marker removed. `vorb_file` is the locked P.vorb; when P.vorb.tmp
// is adopted it becomes the locked new file. Called by VorbFile::open before it reads anything.
[[nodiscard]] StorageResult<SwitchOutcome> roll_forward_switch(util::FileSystem& fs,
                                                               std::string_view path,
                                                               LockedFile& vorb_file);

// Sets "manifest_wal_epoch" to the log's epoch and "manifest_wal_max_ts" to its last timestamp
// when it holds entries (removing the key otherwise).
void set_manifest_wal_replay_cutoff(ConfigMap& config, const Wal& wal);

}  // namespace vorbix::vorb
