// The three checkpoints of a storage file family (vector rows plus rewrite, a new vector file
// switched with the rewrite, and the log-only checkpoint), the switch marker and the open-time
// completion of an interrupted switch. Used by one thread at a time (the store's exclusive lock).
#include <cstring>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/error.h"
#include "src/vorb/footer.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {

namespace {

// The magic and version open every encoded marker. decode() demands an exact match on both, so a
// marker in any other layout is discarded at open rather than rolled forward.
constexpr std::uint8_t kSwitchMagic[4] = {'V', 'S', 'W', 'T'};
constexpr std::uint32_t kSwitchVersion = 1;
constexpr std::size_t kCrcChunk = 1 << 20;

// Each row takes dims * 4 bytes: 1000 slots of 384 dimensions need 1000 * 1536 = 1,536,000. The
// inner product cannot overflow 64 bits, but the outer one can. A length past INT64_MAX is refused
// too, since file offsets are signed; both cases report EFBIG as a failed ftruncate would.
StorageResult<std::uint64_t> row_bytes(std::uint32_t slot_count, std::uint32_t dims,
                                       const std::string& path) {
  std::uint64_t length = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(slot_count),
                             static_cast<std::uint64_t>(dims) * 4, &length) ||
      length > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(StorageError::os(util::IoError(EFBIG, "ftruncate", path)));
  }
  return length;
}

// Length and CRC-32 of a whole file, read in pieces.
util::IoResult<std::pair<std::uint64_t, std::uint32_t>> file_checksum(util::File& file) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t size, file.size());
  std::vector<std::uint8_t> buf(kCrcChunk);
  util::Crc32 crc;
  for (std::uint64_t at = 0; at < size;) {
    // The last piece is cut to what remains: 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB. An empty
    // file skips the loop and yields the checksum of no bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCrcChunk, size - at));
    VX_RETURN_IF_ERROR(file.pread_exact(std::span(buf).first(n), at));
    crc.update(std::span(buf).first(n));
    at += n;
  }
  return std::pair{size, crc.value()};
}

// Whether an open storage file is the one the marker names: length, footer and manifest CRC.
bool vorb_matches(util::File& file, const SwitchMarker& marker) {
  auto size = file.size();
  // The minimum size is tested before the footer's offset is computed, because that unsigned
  // subtraction would wrap on a file shorter than a footer.
  if (!size || *size != marker.vorb_length || *size < kMinFileSize) return false;
  std::uint8_t footer_bytes[kFooterSize];
  if (!file.pread_exact(footer_bytes, *size - kFooterSize)) return false;
  const VorbFooter footer = VorbFooter::from_bytes(footer_bytes);
  if (!footer.verify() || footer.crc != marker.vorb_footer_crc) return false;
  // The offset comes from the file itself, so it is bounded before it is used. Comparing against
  // size minus prefix avoids an addition that a huge offset could overflow.
  if (footer.manifest_offset > *size - kManifestPrefixSize) return false;
  std::uint8_t prefix_bytes[kManifestPrefixSize];
  if (!file.pread_exact(prefix_bytes, footer.manifest_offset)) return false;
  return ManifestHeader::from_bytes(prefix_bytes).crc == marker.vorb_manifest_crc;
}

// The length is compared first, so a file of the wrong size is rejected without reading all of it.
// A read failure counts as a mismatch.
bool vecs_match(util::File& file, const SwitchMarker& marker) {
  auto size = file.size();
  if (!size || *size != marker.vecs_length) return false;
  auto sum = file_checksum(file);
  return sum && sum->second == marker.vecs_crc;
}

}  // namespace

std::string compute_switch_path(std::string_view path) { return std::string(path) + ".switch"; }

std::vector<std::string> family_paths(std::string_view path) {
  const std::string vorb = compute_vorb_path(path);
  const std::string wal = compute_wal_path(path);
  const std::string vecs = compute_vecs_path(path);
  const std::string records = compute_records_path(path);
  const std::string marker = compute_switch_path(path);
  return {vorb,          vorb + ".tmp",   wal,           wal + ".meta",
          vecs,          vecs + ".tmp",   records,       records + ".tmp",
          marker,        marker + ".tmp", std::string(path) + ".segments"};
}

// ---- the switch marker ----

std::vector<std::uint8_t> SwitchMarker::encode() const {
  std::vector<std::uint8_t> out(std::begin(kSwitchMagic), std::end(kSwitchMagic));
  util::write_u32(out, kSwitchVersion);
  util::write_u64(out, vorb_length);
  util::write_u32(out, vorb_footer_crc);
  util::write_u32(out, vorb_manifest_crc);
  util::write_u64(out, vecs_length);
  util::write_u32(out, vecs_crc);
  // The checksum argument is computed before write_u32 appends to `out`, so it covers the 36 bytes
  // of magic, version and fields ahead of it. The whole marker is then 40 bytes.
  util::write_u32(out, util::crc32(out));
  return out;
}

std::optional<SwitchMarker> SwitchMarker::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize || std::memcmp(bytes.data(), kSwitchMagic, 4) != 0) {
    return std::nullopt;
  }
  std::size_t pos = 4;
  SwitchMarker m;
  // Fields are read in the order encode() writes them, each read moving `pos` on; changing one
  // side's order means changing the other.
  auto version = util::read_u32(bytes, pos);
  auto vorb_length = util::read_u64(bytes, pos);
  auto footer_crc = util::read_u32(bytes, pos);
  auto manifest_crc = util::read_u32(bytes, pos);
  auto vecs_length = util::read_u64(bytes, pos);
  auto vecs_crc = util::read_u32(bytes, pos);
  // Taken before the stored checksum is read, so the CRC below covers just the bytes encode()
  // summed.
  const std::size_t body = pos;
  auto crc = util::read_u32(bytes, pos);
  if (!version || !vorb_length || !footer_crc || !manifest_crc || !vecs_length || !vecs_crc ||
      !crc || *version != kSwitchVersion || *crc != util::crc32(bytes.first(body))) {
    return std::nullopt;
  }
  m.vorb_length = *vorb_length;
  m.vorb_footer_crc = *footer_crc;
  m.vorb_manifest_crc = *manifest_crc;
  m.vecs_length = *vecs_length;
  m.vecs_crc = *vecs_crc;
  return m;
}

// Finishes a switch only if both the storage file and the vector file can be matched to the
// marker; otherwise the marker is dropped and nothing is renamed. The caller passes its locked
// P.vorb, which is replaced by the new file's handle when that file is renamed into place. An
// error return from the renames or their sync leaves the marker, so a later call can try again.
StorageResult<SwitchOutcome> roll_forward_switch(util::FileSystem& fs, std::string_view path,
                                                 LockedFile& vorb_file) {
  const std::string marker_path = compute_switch_path(path);
  auto exists = fs.exists(marker_path);
  if (!exists || !*exists) return SwitchOutcome::kNone;
  const std::string vorb = compute_vorb_path(path);
  const std::string dir = util::parent_path(vorb);
  const auto discard = [&]() -> StorageResult<SwitchOutcome> {
    (void)fs.unlink(marker_path);
    (void)fs.sync_dir(dir);
    return SwitchOutcome::kDiscarded;
  };
  auto bytes = fs.read_file(marker_path);
  if (!bytes) return discard();
  const std::optional<SwitchMarker> marker = SwitchMarker::decode(*bytes);
  if (!marker) return discard();

  // Each side is proven by its temporary (still to rename) or by its target (renamed already).
  const std::string vorb_tmp = vorb + ".tmp";
  const std::string vecs = compute_vecs_path(path);
  const std::string vecs_tmp = vecs + ".tmp";
  LockedFile new_vorb;
  bool vorb_proven = false;
  // Opened through LockedFile, read-write, because this handle becomes the caller's storage file:
  // its lock must already be held when the rename makes the file visible as P.vorb.
  if (auto tmp = LockedFile::open(fs, vorb_tmp, util::OpenOptions::read_write())) {
    if (vorb_matches(tmp->file(), *marker)) {
      new_vorb = std::move(*tmp);
      vorb_proven = true;
    }
  } else if (tmp.error().kind() == StorageErrorKind::kWouldBlock) {
    // Nobody else may hold the temporary: its writers hold P.vorb's lock, which we hold.
    return std::unexpected(tmp.error());
  }
  // If an earlier run stopped after both renames but before removing the marker, no temporaries
  // remain; both targets match here and below, no rename is done, and only the marker is cleared.
  if (!vorb_proven) vorb_proven = vorb_matches(vorb_file.file(), *marker);
  bool vecs_from_tmp = false;
  bool vecs_proven = false;
  if (auto tmp = fs.open(vecs_tmp, util::OpenOptions::read_only());
      tmp && vecs_match(**tmp, *marker)) {
    vecs_from_tmp = true;
    vecs_proven = true;
  }
  if (!vecs_proven) {
    if (auto target = fs.open(vecs, util::OpenOptions::read_only())) {
      vecs_proven = vecs_match(**target, *marker);
    }
  }
  // Both sides must be proven before the first rename, or a new manifest could end up beside old
  // vector rows.
  if (!vorb_proven || !vecs_proven) return discard();

  // A stop between the two renames is recoverable: the next run proves the vector file by its
  // target and the storage file by its temporary.
  if (vecs_from_tmp) VX_TRY_IO(fs.rename(vecs_tmp, vecs));
  if (new_vorb) VX_TRY_IO(fs.rename(vorb_tmp, vorb));
  // The renames must be durable before the marker goes, since after that nothing would tell the
  // next open to complete them. A file system that cannot sync directories is tolerated.
  if (auto synced = fs.sync_dir(dir); !synced && !util::is_sync_unsupported(synced.error())) {
    return std::unexpected(StorageError::os(synced.error()));
  }
  // The old handle refers to the file the rename has just displaced.
  if (new_vorb) vorb_file = std::move(new_vorb);
  (void)fs.unlink(marker_path);
  (void)fs.sync_dir(dir);
  return SwitchOutcome::kRolledForward;
}

// ---- checkpoints ----

StorageResult<void> VorbFile::trim_vector_file(const RecordSource& records) {
  if (!vec_file_ || header_.dimensions == 0) return {};
  VX_ASSIGN_OR_RETURN(const std::uint64_t length,
                      row_bytes(records.slot_count(), header_.dimensions, vec_path_));
  return truncate_vector_file(length);
}

void VorbFile::remove_records_snapshot() {
  if (!records_snapshot_present_) return;
  auto removed = fs_->unlink(records_path_);
  // A file already gone counts as removed. After any other failure the flag stays set, so the next
  // checkpoint tries again.
  if (removed || removed.error().errno_value() == ENOENT) {
    (void)fs_->sync_dir(util::parent_path(records_path_));
    records_snapshot_present_ = false;
  }
}

StorageResult<VorbFile::RowWrite> VorbFile::write_dirty_rows_in_place(
    const RecordSource& records, const util::Bitmap& dirty) {
  if (!vec_file_) return std::unexpected(StorageError::not_found(".vecs file not open"));
  // Returns before touching the file; checkpoint_incremental then falls back to a full rewrite,
  // while checkpoint_vectors_only reports an error.
  if (!rows_writable_in_place(records, dirty)) return RowWrite::kRenumbered;
  const std::uint32_t dims = header_.dimensions;
  VX_ASSIGN_OR_RETURN(const std::uint64_t length,
                      row_bytes(records.slot_count(), dims, vec_path_));
  VX_RETURN_IF_ERROR(ensure_vector_file(length));
  // Rows below the durable extent are already what they must be (checked above); a
  // tombstoned row keeps its vector for any older state that still names the slot.
  util::Bitmap rows = dirty - records.deleted();
  // With a durable extent of 100, dirty rows {40, 100, 101} and row 101 deleted, only row 100 is
  // written.
  if (durable_slot_extent_ > 0) rows -= util::Bitmap::from_range(0, durable_slot_extent_);
  VX_RETURN_IF_ERROR(vorb::write_vector_rows(*vec_file_, dims, records, rows));
  // Rows reach the disk before the caller writes the manifest or snapshot that relies on them.
  VX_TRY_IO(vec_file_->data_sync());
  return RowWrite::kWritten;
}

StorageResult<void> VorbFile::checkpoint_incremental(const RecordSource& records,
                                                     const util::Bitmap& dirty,
                                                     const CheckpointOptions& options) {
  VX_RETURN_IF_ERROR(check_writable());
  if (pending_switch_) VX_RETURN_IF_ERROR(finish_pending_switch());
  const std::uint32_t n = records.slot_count();
  const std::uint32_t dims = header_.dimensions;
  if (n == 0) {
    // The old storage file still names rows of P.vecs until the new one is durable, so the
    // file is emptied only afterwards; the new manifest does not announce it.
    vec_mmap_.reset();
    VX_RETURN_IF_ERROR(write_vorb_manifest(records, options));
    durable_slot_extent_ = 0;
    remove_records_snapshot();
    if (vec_file_) VX_TRY_IO(vec_file_->truncate(0));
    return {};
  }
  if (dims != 0) {
    VX_ASSIGN_OR_RETURN(const RowWrite rows, write_dirty_rows_in_place(records, dirty));
    // Rows that moved cannot be overwritten while the old manifest still names them, so the full
    // checkpoint writes them to a separate file.
    if (rows == RowWrite::kRenumbered) return checkpoint_full(records, options);
  }
  VX_RETURN_IF_ERROR(write_vorb_manifest(records, options));
  durable_slot_extent_ = n;
  remove_records_snapshot();
  // Trimming comes last: until the new manifest is written, the old one may name rows past the new
  // end.
  return trim_vector_file(records);
}

StorageResult<void> VorbFile::checkpoint_full(const RecordSource& records,
                                              const CheckpointOptions& options) {
  VX_RETURN_IF_ERROR(check_writable());
  if (pending_switch_) VX_RETURN_IF_ERROR(finish_pending_switch());
  const std::uint32_t n = records.slot_count();
  if (header_.dimensions == 0 || n == 0) {
    VX_RETURN_IF_ERROR(write_vorb_manifest(records, options));
    durable_slot_extent_ = n;
    remove_records_snapshot();
    return {};
  }
  VX_ASSIGN_OR_RETURN(PreparedVectorFile prepared, prepare_vector_file(records));
  auto written = write_vorb_manifest(records, options, &prepared);
  if (!written) {
    // The temporary is deleted only while `prepared` still holds its file.
    if (prepared.file) (void)fs_->unlink(prepared.temp_path);
    return written;
  }
  durable_slot_extent_ = n;
  remove_records_snapshot();
  return {};
}

// Leaves the storage file as it is: new rows are synced, the changed records go to a snapshot, and
// only then is the log cut. With no dimensions or no slots it succeeds without touching the log.
StorageResult<void> VorbFile::checkpoint_vectors_only(const RecordSource& records,
                                                      const util::Bitmap& dirty) {
  VX_RETURN_IF_ERROR(check_writable());
  if (pending_switch_) VX_RETURN_IF_ERROR(finish_pending_switch());
  const std::uint32_t n = records.slot_count();
  const std::uint32_t dims = header_.dimensions;
  if (dims == 0 || n == 0) return {};
  VX_ASSIGN_OR_RETURN(const RowWrite rows, write_dirty_rows_in_place(records, dirty));
  if (rows == RowWrite::kRenumbered) {
    return std::unexpected(
        StorageError::other("vector rows were renumbered; a full checkpoint is needed"));
  }

  // The snapshot covers rows dirtied by earlier calls as well: {3} then {7} gives {3, 7}. The
  // union stays local until the write succeeds, so a failure leaves the member unchanged.
  util::Bitmap accumulated = accumulated_dirty_ | dirty;
  const std::uint64_t epoch = wal_.truncation_epoch();
  // Set before the write, so that a snapshot left by a failed attempt is still removed by the next
  // checkpoint that rewrites the manifest.
  records_snapshot_present_ = true;
  VX_RETURN_IF_ERROR(write_records_snapshot(records, accumulated, epoch));
  accumulated_dirty_ = std::move(accumulated);
  // Never lowered here, because the unchanged storage file may still name the higher rows: an
  // extent of 100 stays 100 when n is 90.
  durable_slot_extent_ = std::max(durable_slot_extent_, n);
  VX_RETURN_IF_ERROR(check_folder());
  return wal_.truncate();
}

}  // namespace vorbix::vorb
