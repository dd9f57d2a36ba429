// The vector file P.vecs: row primitives on any target file, the handle's own vector file, and
// the open-time snapshot that reads rows through the read-only map. Used by one thread at a
// time, except the snapshot's row and JSON work, which runs on the worker pool.
#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "src/util/crc32.h"
#include "src/util/error.h"
#include "src/util/pool.h"
#include "src/vorb/id_entries.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {

namespace {

// Rows are gathered into writes of about this size.
constexpr std::size_t kRowWriteBytes = 1 << 20;

// Appends the row of `slot` by the row rule.
void append_row(std::vector<std::uint8_t>& out, std::uint32_t dimensions,
                const RecordSource& records, std::uint32_t slot) {
  const std::size_t n = static_cast<std::size_t>(dimensions) * 4;
  const std::size_t at = out.size();
  out.resize(at + n, 0);
  if (records.deleted().contains(slot)) return;
  const std::span<const float> v = records.vector(slot);
  if (v.size() != dimensions) return;
  // Little-endian floats: the host order on every supported target.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(out.data() + at, v.data(), n);
}

// Writes rows for ascending slots produced by `next`, coalescing runs of consecutive slots.
template <typename Next>
StorageResult<void> write_rows(util::File& file, std::uint32_t dimensions,
                               const RecordSource& records, Next&& next) {
  if (dimensions == 0) return {};
  const std::uint64_t row = static_cast<std::uint64_t>(dimensions) * 4;
  std::vector<std::uint8_t> buf;
  std::uint64_t run_start = 0;
  std::uint64_t run_end = 0;  // slots [run_start, run_end) are in buf
  const auto flush = [&]() -> StorageResult<void> {
    if (buf.empty()) return {};
    VX_TRY_IO(file.pwrite_all(buf, run_start * row));
    buf.clear();
    return {};
  };
  std::uint32_t slot;
  while (next(slot)) {
    if (slot != run_end || buf.size() + row > kRowWriteBytes) {
      VX_RETURN_IF_ERROR(flush());
      run_start = slot;
      run_end = slot;
    }
    append_row(buf, dimensions, records, slot);
    ++run_end;
  }
  return flush();
}

}  // namespace

StorageResult<void> extend_vector_file(util::File& file, std::uint64_t length) {
  VX_ASSIGN_IO(const std::uint64_t size, file.size());
  if (size >= length) return {};
  if (length > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(StorageError::os(util::IoError(EFBIG, "ftruncate", file.path())));
  }
  // Blocks are allocated up front: a full disk is an error now, not a fault on a later write.
  auto allocated = file.allocate(size, length - size);
  if (!allocated) {
    (void)file.truncate(size);
    return std::unexpected(StorageError::os(allocated.error()));
  }
  VX_ASSIGN_IO(const std::uint64_t grown, file.size());
  if (grown < length) VX_TRY_IO(file.truncate(length));
  return {};
}

StorageResult<void> write_vector_rows(util::File& file, std::uint32_t dimensions,
                                      const RecordSource& records, const util::Bitmap& slots) {
  auto it = slots.begin();
  const auto end = slots.end();
  return write_rows(file, dimensions, records, [&](std::uint32_t& slot) {
    if (it == end) return false;
    slot = *it;
    ++it;
    return true;
  });
}

StorageResult<void> write_all_vector_rows(util::File& file, std::uint32_t dimensions,
                                          const RecordSource& records, std::uint32_t slot_count) {
  std::uint64_t i = 0;
  return write_rows(file, dimensions, records, [&](std::uint32_t& slot) {
    if (i >= slot_count) return false;
    slot = static_cast<std::uint32_t>(i++);
    return true;
  });
}

std::vector<float> read_vector_from_bytes(ByteView bytes, std::uint32_t dimension) {
  const std::size_t n = std::min<std::size_t>(dimension, bytes.size() / 4);
  std::vector<float> out(n);
  std::memcpy(out.data(), bytes.data(), n * 4);
  return out;
}

// ---- the handle's vector file ----

StorageResult<void> VorbFile::ensure_vector_file(std::uint64_t length) {
  VX_RETURN_IF_ERROR(check_owner());
  if (!vec_file_) {
    VX_ASSIGN_IO(vec_file_, fs_->open(vec_path_, util::OpenOptions::create_or_open()));
  }
  VX_ASSIGN_IO(const std::uint64_t size, vec_file_->size());
  if (size < length) {
    vec_mmap_.reset();
    VX_RETURN_IF_ERROR(extend_vector_file(*vec_file_, length));
  } else if (vec_mmap_ && vec_mmap_->size() == size) {
    return {};
  }
  return remap_vector_file();
}

StorageResult<void> VorbFile::write_vector_rows(const RecordSource& records,
                                                const util::Bitmap& slots) {
  VX_RETURN_IF_ERROR(check_owner());
  if (!vec_file_) return std::unexpected(StorageError::not_found(".vecs file not open"));
  return vorb::write_vector_rows(*vec_file_, header_.dimensions, records, slots);
}

StorageResult<void> VorbFile::sync_vector_file() {
  VX_RETURN_IF_ERROR(check_owner());
  if (!vec_file_) return std::unexpected(StorageError::not_found(".vecs file not open"));
  VX_TRY_IO(vec_file_->data_sync());
  return {};
}

StorageResult<void> VorbFile::clear_vector_file() {
  VX_RETURN_IF_ERROR(check_owner());
  vec_mmap_.reset();
  if (vec_file_) VX_TRY_IO(vec_file_->truncate(0));
  return {};
}

StorageResult<PreparedVectorFile> VorbFile::prepare_vector_file(const RecordSource& records) {
  VX_RETURN_IF_ERROR(check_owner());
  PreparedVectorFile out;
  out.temp_path = vec_path_ + ".tmp";
  // Only the holder of the storage file's lock writes this name.
  VX_ASSIGN_IO(out.file, fs_->open(out.temp_path, util::OpenOptions::create_or_open()));
  VX_TRY_IO(out.file->truncate(0));
  const std::uint32_t dims = header_.dimensions;
  const std::uint64_t row = static_cast<std::uint64_t>(dims) * 4;
  const std::uint32_t n = records.slot_count();
  std::uint64_t length = 0;
  if (row != 0 && __builtin_mul_overflow(static_cast<std::uint64_t>(n), row, &length)) {
    return std::unexpected(StorageError::os(util::IoError(EFBIG, "ftruncate", out.temp_path)));
  }
  VX_RETURN_IF_ERROR(extend_vector_file(*out.file, length));
  const std::span<const std::uint8_t> old_rows =
      vec_mmap_ ? vec_mmap_->bytes() : std::span<const std::uint8_t>();
  std::vector<std::uint8_t> buf;
  std::uint64_t offset = 0;
  util::Crc32 crc;
  for (std::uint32_t slot = 0; slot < n && row != 0; ++slot) {
    const std::size_t at = buf.size();
    if (records.deleted().contains(slot) && (slot + 1) * row <= old_rows.size()) {
      const auto old = old_rows.subspan(slot * row, row);
      buf.insert(buf.end(), old.begin(), old.end());
    } else {
      buf.resize(at + row, 0);
      const std::span<const float> v = records.vector(slot);
      if (!records.deleted().contains(slot) && v.size() == dims) {
        std::memcpy(buf.data() + at, v.data(), row);
      }
    }
    if (buf.size() + row > kRowWriteBytes || slot + 1 == n) {
      crc.update(buf);
      VX_TRY_IO(out.file->pwrite_all(buf, offset));
      offset += buf.size();
      buf.clear();
    }
  }
  VX_TRY_IO(out.file->data_sync());
  out.length = length;
  out.crc = crc.value();
  return out;
}

StorageResult<void> VorbFile::truncate_vector_file(std::uint64_t length) {
  VX_RETURN_IF_ERROR(check_owner());
  if (!vec_file_) return {};
  VX_ASSIGN_IO(const std::uint64_t size, vec_file_->size());
  if (size <= length) return {};
  // The map must go first: touching mapped pages past the new end would fault.
  vec_mmap_.reset();
  VX_TRY_IO(vec_file_->truncate(length));
  VX_TRY_IO(vec_file_->data_sync());
  return remap_vector_file();
}

bool VorbFile::rows_writable_in_place(const RecordSource& records,
                                      const util::Bitmap& dirty) const {
  const std::uint32_t dims = header_.dimensions;
  if (dims == 0) return true;
  const std::uint64_t row = static_cast<std::uint64_t>(dims) * 4;
  const std::span<const std::uint8_t> rows =
      vec_mmap_ ? vec_mmap_->bytes() : std::span<const std::uint8_t>();
  for (std::uint32_t slot : dirty) {
    if (slot >= durable_slot_extent_) break;
    if (records.deleted().contains(slot)) continue;
    const std::span<const float> v = records.vector(slot);
    if ((slot + 1) * row > rows.size()) return false;
    const auto stored = rows.subspan(slot * row, row);
    if (v.size() != dims) {
      // The row rule gives zeros; anything else stored there would change.
      for (std::uint8_t b : stored) {
        if (b != 0) return false;
      }
      continue;
    }
    if (std::memcmp(stored.data(), v.data(), row) != 0) return false;
  }
  return true;
}

// ---- the open-time snapshot ----

// Rows of tombstoned slots are skipped. A zero row is a vector only for a live slot; as zero
// rows are rare, their slots are returned for the caller to decide once the id map is known.
std::vector<std::uint32_t> VorbFile::load_vectors(VorbSnapshot& snap,
                                                  std::span<const std::uint8_t> file_bytes,
                                                  bool rows_in_place) const {
  const std::uint32_t dims = header_.dimensions;
  const util::Bitmap& deleted = manifest_.deleted;
  std::vector<std::uint32_t> zero_slots;
  if (vec_file_announced()) {
    if (!vec_mmap_ || dims == 0) return zero_slots;
    const std::uint64_t row = static_cast<std::uint64_t>(dims) * 4;
    std::span<const std::uint8_t> rows = vec_mmap_->bytes();
    if (rows_in_place && vec_file_) {
      // A map of the load's own, over the same bytes; without one the handle's serves.
      if (auto own = vec_file_->map_range(0, rows.size(), util::MapAdvice::kSequential)) {
        snap.rows_map = std::move(*own);
        rows = snap.rows_map.bytes();
      }
    }
    const std::size_t n = static_cast<std::size_t>(rows.size() / row);
    if (rows_in_place) {
      // Whole rows of floats at a page-aligned start, so the floats are aligned.
      snap.mapped_rows = std::span(reinterpret_cast<const float*>(rows.data()), n * dims);
      snap.row_is_vector.assign(n, 0);
    } else {
      snap.vectors.resize(n);
    }
    std::mutex mu;
    util::parallel_for(0, n, 4096, [&](std::size_t s) {
      const auto slot = static_cast<std::uint32_t>(s);
      if (deleted.contains(slot)) return;
      const auto bytes = rows.subspan(s * row, row);
      // The writer leaves zeros for a slot without a vector; -0.0 counts as zero.
      bool zero = true;
      for (std::size_t i = 0; i < bytes.size() && zero; i += 4) {
        zero = bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 &&
               (bytes[i + 3] & 0x7F) == 0;
      }
      if (zero) {
        std::lock_guard lock(mu);
        zero_slots.push_back(slot);
        return;
      }
      if (rows_in_place) {
        snap.row_is_vector[s] = 1;
      } else {
        snap.vectors[s] = read_vector_from_bytes(bytes, dims);
      }
    });
  } else if (mmap_) {
    for (std::size_t i = 0; i < manifest_.nodes.size(); ++i) {
      const NodeLocation& node = manifest_.nodes[i];
      if (node.segment_type != SegmentType::Vectors) continue;
      if (snap.vectors.size() < i + 1) snap.vectors.resize(i + 1);
      if (i <= UINT32_MAX && deleted.contains(static_cast<std::uint32_t>(i))) continue;
      if (!node.within(file_bytes.size())) continue;
      snap.vectors[i] = read_vector_from_bytes(file_bytes.subspan(node.offset, node.length), dims);
    }
  }
  return zero_slots;
}

VorbSnapshot VorbFile::load_persisted_snapshot_with_live_slots(
    const util::Bitmap* extra_live_slots, bool naming_replaced) const {
  return load_persisted_snapshot(extra_live_slots, false, naming_replaced);
}

VorbSnapshot VorbFile::load_persisted_snapshot_rows_in_place(const util::Bitmap* extra_live_slots,
                                                             bool naming_replaced) const {
  return load_persisted_snapshot(extra_live_slots, true, naming_replaced);
}

void VorbFile::drop_vector_map_pages() const {
  if (vec_mmap_) (void)vec_mmap_->advise(util::MapAdvice::kDontNeed);
}

void VorbFile::drop_map_pages() const {
  drop_vector_map_pages();
  if (mmap_) (void)mmap_->advise(util::MapAdvice::kDontNeed);
}

VorbSnapshot VorbFile::load_persisted_snapshot(const util::Bitmap* extra_live_slots,
                                               bool rows_in_place, bool naming_replaced) const {
  VorbSnapshot snap;
  const std::uint32_t dims = header_.dimensions;
  snap.dimensions = dims;
  const util::Bitmap& deleted = manifest_.deleted;

  const std::span<const std::uint8_t> file_bytes =
      mmap_ ? mmap_->bytes() : std::span<const std::uint8_t>();
  // Three independent pieces run side by side: the rows, the id map and the metadata.
  std::vector<std::uint32_t> zero_slots;
  util::fork_join(3, [&](std::size_t task) {
    if (task == 0) {
      zero_slots = load_vectors(snap, file_bytes, rows_in_place);
    } else if (naming_replaced) {
      return;
    } else if (task == 1) {
      snap.id_to_slot = last_entry_per_id(manifest_.id_to_index);
      snap.deleted = deleted.to_vector();
    } else {
      snap.metadata = SlotMetadata::from_stored(manifest_.metadata);
    }
  });

  if (!zero_slots.empty()) {
    util::Bitmap live;
    // A zero row is a vector for the slots the storage file names, whoever names them now.
    const IdViews file_ids =
        naming_replaced ? last_entry_per_id(manifest_.id_to_index) : IdViews();
    for (const auto& [id, slot] : naming_replaced ? file_ids : snap.id_to_slot) live.add(slot);
    if (extra_live_slots != nullptr) live |= *extra_live_slots;
    const std::size_t row = std::size_t{dims} * 4;
    for (std::uint32_t slot : zero_slots) {
      if (!live.contains(slot)) continue;
      if (rows_in_place) {
        snap.row_is_vector[slot] = 1;
      } else {
        snap.vectors[slot] =
            read_vector_from_bytes(vec_mmap_->bytes().subspan(slot * row, row), dims);
      }
    }
  }

  // Every row is copied out by now: the mapped pages need not stay resident. The storage file's
  // pages hold what the ids and texts view.
  if (!rows_in_place) drop_vector_map_pages();

  const auto first_section = [&](SegmentType type) -> std::optional<Blob> {
    if (!mmap_) return std::nullopt;
    for (const NodeLocation& node : manifest_.nodes) {
      if (node.segment_type == type && node.within(file_bytes.size())) {
        const auto section = file_bytes.subspan(node.offset, node.length);
        return Blob(section.begin(), section.end());
      }
    }
    return std::nullopt;
  };
  snap.hnsw_bytes = first_section(SegmentType::IndexMetadata);
  snap.multivec_bytes = first_section(SegmentType::MultiVectors);
  snap.metadata_index_bytes = manifest_.metadata_index;
  snap.multivec_offsets = manifest_.multivec_offsets;
  snap.sparse_index_bytes = manifest_.sparse_index_bytes;
  snap.edge_store_bytes = manifest_.edge_store_bytes;
  snap.multivec_config = get_muvera_config(config_);
  return snap;
}

}  // namespace vorbix::vorb
