// The records snapshot P.records (format in doc/records-snapshot.md): writer, reader and the
// cheap epoch read. Used by one thread at a time; metadata JSON is written and parsed on the
// worker pool.
#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/error.h"
#include "src/util/pool.h"
#include "src/vorb/id_entries.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {

namespace {

constexpr std::uint8_t kRecordsMagic[4] = {'V', 'R', 'E', 'C'};
// What ends a snapshot: "VCRC", then the CRC-32 of every byte before it. The version stays 2,
// so that a reader without it still takes the snapshot (it ignores bytes after the epoch), and
// a snapshot that ends at its epoch, written before snapshots had it, is read unchecked.
constexpr std::uint8_t kChecksumMagic[4] = {'V', 'C', 'R', 'C'};
constexpr std::size_t kChecksumSize = 8;
constexpr std::uint32_t kRecordsVersion = 2;
constexpr std::uint32_t kMaxRecordCount = 100'000'000;
constexpr std::uint32_t kMaxIdLen = 65'536;
constexpr std::uint32_t kMaxBlobLen = 16'777'216;
// Ids or metadata entries per piece of the file, encoded as one pool task.
constexpr std::size_t kChunk = 1 << 15;

// Writes `count` pieces to the end of `file` in order, adding them to `crc`: the pool encodes a
// batch of pieces (`encode(i, out)` appends piece i to an empty `out`, or fails) while the batch
// before it is written, so the file is never in memory whole.
template <typename Encode>
StorageResult<void> write_pieces(util::File& file, std::size_t count, const Encode& encode,
                                 util::Crc32& crc) {
  const std::size_t batch =
      std::clamp<std::size_t>(static_cast<std::size_t>(util::pool_concurrency()), 1, 8);
  std::array<std::vector<std::vector<std::uint8_t>>, 2> buffers;
  std::array<std::vector<StorageResult<void>>, 2> encoded;
  const auto in_batch = [&](std::size_t first) { return std::min(batch, count - first); };
  const auto encode_batch = [&](std::size_t first, std::size_t set) {
    buffers[set].resize(batch);
    encoded[set].assign(batch, StorageResult<void>());
    util::parallel_for(0, in_batch(first), 1, [&](std::size_t i) {
      buffers[set][i].clear();
      encoded[set][i] = encode(first + i, buffers[set][i]);
    });
  };
  if (count > 0) encode_batch(0, 0);
  for (std::size_t first = 0; first < count; first += batch) {
    const std::size_t set = first / batch % 2;
    StorageResult<void> written;
    util::fork_join(2, [&](std::size_t task) {
      if (task == 0) {
        for (std::size_t i = 0; i < in_batch(first) && written; ++i) {
          written = encoded[set][i];
          if (written) written = from_io(file.write_all(buffers[set][i]));
          crc.update(buffers[set][i]);
        }
      } else if (first + batch < count) {
        encode_batch(first + batch, 1 - set);
      }
    });
    VX_RETURN_IF_ERROR(written);
  }
  return {};
}

StorageResult<std::uint32_t> checked_len(std::size_t n, std::string_view what) {
  if (n > UINT32_MAX) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("{} exceeds u32::MAX: {}", what, n)));
  }
  return static_cast<std::uint32_t>(n);
}

// The outcome of reading P.records: absent, an error, or the decoded parts.
enum class Outcome { kOk, kAbsent, kError };

struct Decoded {
  Outcome outcome = Outcome::kOk;
  StorageError error;
  SlimRecordsSnapshot snapshot;
  std::vector<std::pair<std::string_view, std::uint32_t>> ids;
  std::vector<std::pair<std::uint32_t, std::string_view>> texts;
};

// Reads one u32 into `out`; false at the end of the bytes.
bool read_records_u32(util::ByteReader& r, std::uint32_t& out) {
  auto v = r.read_u32();
  if (!v) return false;
  out = *v;
  return true;
}

Outcome records_eof(Decoded& d) {
  d.error = StorageError::unexpected_eof();
  return Outcome::kError;
}

// The id count and the (id, slot) entries; `full` keeps them in d.ids.
Outcome read_records_ids(util::ByteReader& r, bool full, Decoded& d) {
  std::uint32_t n = 0;
  if (!read_records_u32(r, n)) return records_eof(d);
  if (n > kMaxRecordCount) return Outcome::kAbsent;
  // Each entry takes at least 8 bytes, which bounds what the count may reserve.
  if (full) d.ids.reserve(std::min<std::size_t>(n, r.remaining() / 8));
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t len = 0;
    if (!read_records_u32(r, len)) return records_eof(d);
    if (len > kMaxIdLen) return Outcome::kAbsent;
    auto id = r.read_bytes(len);
    if (!id) return records_eof(d);
    if (!util::is_valid_utf8(*id)) {
      d.error = StorageError::invalid_data("stream did not contain valid UTF-8");
      return Outcome::kError;
    }
    std::uint32_t slot = 0;
    if (!read_records_u32(r, slot)) return records_eof(d);
    if (full) {
      d.ids.emplace_back(std::string_view(reinterpret_cast<const char*>(id->data()), id->size()),
                         slot);
    }
  }
  return Outcome::kOk;
}

// A bitmap field: its length, then its bytes. `target` receives it when decoding fully; without
// one the bytes are only validated.
Outcome read_records_bitmap(util::ByteReader& r, util::Bitmap* target, Decoded& d) {
  std::uint32_t len = 0;
  if (!read_records_u32(r, len)) return records_eof(d);
  if (len > kMaxBlobLen) return Outcome::kAbsent;
  auto raw = r.read_bytes(len);
  if (!raw) return records_eof(d);
  if (target == nullptr) {
    if (auto valid = util::Bitmap::validate_portable(*raw); !valid) {
      d.error = StorageError::invalid_data(valid.error().message());
      return Outcome::kError;
    }
    return Outcome::kOk;
  }
  auto decoded = util::Bitmap::deserialize(*raw);
  if (!decoded) {
    d.error = StorageError::invalid_data(decoded.error().message());
    return Outcome::kError;
  }
  *target = std::move(*decoded);
  return Outcome::kOk;
}

// The metadata count and the (slot, text) entries; `full` keeps them in d.texts.
Outcome read_records_texts(util::ByteReader& r, bool full, Decoded& d) {
  std::uint32_t m = 0;
  if (!read_records_u32(r, m)) return records_eof(d);
  if (m > kMaxRecordCount) return Outcome::kAbsent;
  if (full) d.texts.reserve(std::min<std::size_t>(m, r.remaining() / 8));
  for (std::uint32_t i = 0; i < m; ++i) {
    std::uint32_t slot = 0;
    std::uint32_t len = 0;
    if (!read_records_u32(r, slot) || !read_records_u32(r, len)) return records_eof(d);
    if (len > kMaxBlobLen) return Outcome::kAbsent;
    auto text = r.read_bytes(len);
    if (!text) return records_eof(d);
    if (full) {
      d.texts.emplace_back(slot,
                           std::string_view(reinterpret_cast<const char*>(text->data()), len));
    }
  }
  return Outcome::kOk;
}

// The fields in file order; the first that is not kOk ends the decode.
Outcome decode_records_fields(std::span<const std::uint8_t> bytes, bool full, Decoded& d) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kRecordsMagic, 4) != 0) {
    return Outcome::kAbsent;
  }
  util::ByteReader r(bytes, 4);
  if (*r.read_u32() != kRecordsVersion) return Outcome::kAbsent;
  if (const Outcome o = read_records_ids(r, full, d); o != Outcome::kOk) return o;
  util::Bitmap deleted;
  if (const Outcome o = read_records_bitmap(r, full ? &deleted : nullptr, d); o != Outcome::kOk) {
    return o;
  }
  if (full) d.snapshot.deleted = deleted.to_vector();
  if (const Outcome o = read_records_texts(r, full, d); o != Outcome::kOk) return o;
  if (const Outcome o = read_records_bitmap(r, full ? &d.snapshot.dirty_since_flush : nullptr, d);
      o != Outcome::kOk) {
    return o;
  }
  d.snapshot.wal_truncation_epoch = r.remaining() >= 8 ? *r.read_u64() : 0;
  // Nothing else follows the epoch: the checksum was taken off before the fields were read.
  if (!r.at_end()) {
    d.error = StorageError::invalid_data("it holds bytes after its epoch");
    return Outcome::kError;
  }
  return Outcome::kOk;
}

bool ends_in_checksum(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kChecksumSize &&
         std::memcmp(bytes.data() + bytes.size() - kChecksumSize, kChecksumMagic, 4) == 0;
}

// Decodes the bytes of P.records. With `full` false only the epoch is produced: ids, bitmaps
// and texts are stepped over, but every check that decides absent or error still runs, except
// the checksum, which only the full read compares.
Decoded decode(std::span<const std::uint8_t> bytes, bool full) {
  Decoded d;
  if (ends_in_checksum(bytes)) {
    const std::span<const std::uint8_t> fields = bytes.first(bytes.size() - kChecksumSize);
    std::size_t at = fields.size() + 4;
    if (full && util::crc32(fields) != *util::read_u32(bytes, at)) {
      d.error = StorageError::invalid_data("it fails its checksum");
      d.outcome = Outcome::kError;
      return d;
    }
    bytes = fields;
  }
  d.outcome = decode_records_fields(bytes, full, d);
  return d;
}

}  // namespace

StorageResult<void> VorbFile::write_records_snapshot(const RecordSource& records,
                                                     const util::Bitmap& dirty_since_flush,
                                                     std::uint64_t wal_truncation_epoch) {
  VX_RETURN_IF_ERROR(check_owner());
  const std::string temp = records_path_ + ".tmp";
  // Only the holder of the storage file's lock writes this name.
  VX_ASSIGN_IO(auto file, fs_->open(temp, util::OpenOptions::create_truncate()));

  // The ids in the source's order and the slots whose metadata goes in (tombstoned slots keep
  // theirs here, unlike the storage file's manifest), then the file in pieces: the head, the
  // ids in chunks, the tombstones, the metadata in chunks and the tail.
  std::vector<std::pair<std::string_view, std::uint32_t>> ids;
  ids.reserve(records.id_count());
  records.for_each_id([&](std::string_view id, std::uint32_t slot) { ids.emplace_back(id, slot); });
  VX_ASSIGN_OR_RETURN(const std::uint32_t n, checked_len(ids.size(), "id count"));
  std::vector<std::uint32_t> slots;
  for (std::uint32_t s = 0; s < records.slot_count(); ++s) {
    if (records.has_record(s) && records.has_metadata(s)) slots.push_back(s);
  }
  VX_ASSIGN_OR_RETURN(const std::uint32_t m, checked_len(slots.size(), "metadata count"));
  const std::vector<std::uint8_t> deleted = records.deleted().serialize();
  VX_ASSIGN_OR_RETURN(const std::uint32_t deleted_len, checked_len(deleted.size(), "tombstones"));
  const std::vector<std::uint8_t> dirty = dirty_since_flush.serialize();
  VX_ASSIGN_OR_RETURN(const std::uint32_t dirty_len, checked_len(dirty.size(), "changed slots"));

  const std::size_t id_chunks = (ids.size() + kChunk - 1) / kChunk;
  const std::size_t metadata_chunks = (slots.size() + kChunk - 1) / kChunk;
  const auto encode = [&](std::size_t piece,
                          std::vector<std::uint8_t>& out) -> StorageResult<void> {
    if (piece == 0) {
      out.insert(out.end(), std::begin(kRecordsMagic), std::end(kRecordsMagic));
      util::write_u32(out, kRecordsVersion);
      util::write_u32(out, n);
      return {};
    }
    if (piece <= id_chunks) {
      const std::size_t begin = (piece - 1) * kChunk;
      for (std::size_t i = begin; i < std::min(ids.size(), begin + kChunk); ++i) {
        VX_ASSIGN_OR_RETURN(const std::uint32_t len, checked_len(ids[i].first.size(), "id length"));
        util::write_u32(out, len);
        util::write_bytes(out, ids[i].first);
        util::write_u32(out, ids[i].second);
      }
      return {};
    }
    if (piece == id_chunks + 1) {
      util::write_u32(out, deleted_len);
      util::write_bytes(out, deleted);
      util::write_u32(out, m);
      return {};
    }
    if (piece <= id_chunks + 1 + metadata_chunks) {
      const std::size_t begin = (piece - id_chunks - 2) * kChunk;
      for (std::size_t i = begin; i < std::min(slots.size(), begin + kChunk); ++i) {
        // The table's own text where it holds one (what writing it would give), else written.
        std::string written;
        std::string_view text;
        if (auto stored = records.stored_metadata_text(slots[i])) {
          text = *stored;
        } else if (auto made = records.metadata_text(slots[i])) {
          written = std::move(*made);
          text = written;
        } else {
          return std::unexpected(StorageError::invalid_data(fmt::format(
              "Failed to serialize metadata of slot {}: {}", slots[i], made.error().message)));
        }
        VX_ASSIGN_OR_RETURN(const std::uint32_t len, checked_len(text.size(), "metadata"));
        util::write_u32(out, slots[i]);
        util::write_u32(out, len);
        util::write_bytes(out, text);
      }
      return {};
    }
    util::write_u32(out, dirty_len);
    util::write_bytes(out, dirty);
    util::write_u64(out, wal_truncation_epoch);
    return {};
  };
  util::Crc32 crc;
  VX_RETURN_IF_ERROR(write_pieces(*file, id_chunks + metadata_chunks + 3, encode, crc));
  std::vector<std::uint8_t> checksum(std::begin(kChecksumMagic), std::end(kChecksumMagic));
  util::write_u32(checksum, crc.value());
  VX_TRY_IO(file->write_all(checksum));
  VX_TRY_IO(file->sync());
  file.reset();

  if (auto renamed = fs_->rename(temp, records_path_); !renamed) {
    (void)fs_->unlink(temp);
    return std::unexpected(StorageError::os(renamed.error()));
  }
  // The caller empties the log next; that must not happen while the rename may still be lost.
  if (auto synced = fs_->sync_dir(util::parent_path(records_path_));
      !synced && !util::is_sync_unsupported(synced.error())) {
    return std::unexpected(StorageError::os(synced.error()));
  }
  return {};
}

StorageResult<std::optional<SlimRecordsSnapshot>> VorbFile::load_records_snapshot() {
  VX_RETURN_IF_ERROR(check_owner());
  auto map = fs_->map_file(records_path_, util::MapAdvice::kSequential);
  if (!map) {
    // A file that is there but cannot be read (a FIFO, a refused permission) says why.
    if (map.error().errno_value() == ENOENT) return std::optional<SlimRecordsSnapshot>();
    return std::unexpected(StorageError::os_naming_file(map.error()));
  }
  Decoded d = decode(map->bytes(), true);
  if (d.outcome == Outcome::kAbsent) return std::optional<SlimRecordsSnapshot>();
  if (d.outcome == Outcome::kError) return std::unexpected(std::move(d.error));
  // The id map and the metadata are built side by side, both views of the map, which the
  // snapshot keeps.
  util::fork_join(2, [&](std::size_t task) {
    if (task == 0) {
      d.snapshot.id_to_slot = last_entry_per_id(d.ids);
    } else {
      d.snapshot.metadata = SlotMetadata::from_stored(d.texts);
    }
  });
  d.snapshot.map = std::move(*map);
  return std::optional<SlimRecordsSnapshot>(std::move(d.snapshot));
}

std::optional<std::uint64_t> VorbFile::records_snapshot_epoch() {
  if (!check_owner()) return std::nullopt;
  auto map = fs_->map_file(records_path_, util::MapAdvice::kSequential);
  if (!map) return std::nullopt;
  Decoded d = decode(map->bytes(), false);
  if (d.outcome != Outcome::kOk) return std::nullopt;
  return d.snapshot.wal_truncation_epoch;
}

bool VorbFile::records_newer_than_vorb() {
  auto records = fs_->stat(records_path_);
  auto vorb = fs_->stat(path_);
  if (!records || !vorb) return false;
  return records->mtime_ns >= vorb->mtime_ns;
}

}  // namespace vorbix::vorb
