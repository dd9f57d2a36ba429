// The records snapshot P.records (format in doc/records-snapshot.md): writer, reader and the
// cheap epoch read. Used by one thread at a time; metadata JSON is written and parsed on the
// worker pool.
#include <cstring>

#include <fmt/format.h>

#include "src/util/coding.h"
#include "src/util/error.h"
#include "src/util/pool.h"
#include "src/vorb/id_entries.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {

namespace {

constexpr std::uint8_t kRecordsMagic[4] = {'V', 'R', 'E', 'C'};
constexpr std::uint32_t kRecordsVersion = 2;
constexpr std::uint32_t kMaxRecordCount = 100'000'000;
constexpr std::uint32_t kMaxIdLen = 65'536;
constexpr std::uint32_t kMaxBlobLen = 16'777'216;
constexpr std::size_t kWriteBuffer = 1 << 20;
// Slots whose metadata texts are produced together on the pool.
constexpr std::size_t kTextBatch = 1 << 16;

// Appends to a file through a fixed buffer.
class BufferedWriter {
 public:
  explicit BufferedWriter(util::File& file) : file_(file) { buf_.reserve(kWriteBuffer); }

  StorageResult<void> put(std::span<const std::uint8_t> bytes) {
    if (buf_.size() + bytes.size() > kWriteBuffer) VX_RETURN_IF_ERROR(flush());
    if (bytes.size() >= kWriteBuffer) {
      VX_TRY_IO(file_.write_all(bytes));
      return {};
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  StorageResult<void> put(std::string_view s) {
    return put(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  StorageResult<void> put_u32(std::uint32_t v) {
    std::vector<std::uint8_t> b;
    util::write_u32(b, v);
    return put(b);
  }
  StorageResult<void> put_u64(std::uint64_t v) {
    std::vector<std::uint8_t> b;
    util::write_u64(b, v);
    return put(b);
  }
  StorageResult<void> flush() {
    if (buf_.empty()) return {};
    VX_TRY_IO(file_.write_all(buf_));
    buf_.clear();
    return {};
  }

 private:
  util::File& file_;
  std::vector<std::uint8_t> buf_;
};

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

// Decodes the bytes of P.records. With `full` false only the epoch is produced: ids, bitmaps
// and texts are stepped over, but every check that decides absent or error still runs.
Decoded decode(std::span<const std::uint8_t> bytes, bool full) {
  Decoded d;
  const auto absent = [&] {
    d.outcome = Outcome::kAbsent;
    return std::move(d);
  };
  const auto fail = [&](StorageError e) {
    d.outcome = Outcome::kError;
    d.error = std::move(e);
    return std::move(d);
  };
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kRecordsMagic, 4) != 0) return absent();
  util::ByteReader r(bytes, 4);
  if (*r.read_u32() != kRecordsVersion) return absent();

  const auto u32 = [&](std::uint32_t& out) {
    auto v = r.read_u32();
    if (!v) return false;
    out = *v;
    return true;
  };
  std::uint32_t n = 0;
  if (!u32(n)) return fail(StorageError::unexpected_eof());
  if (n > kMaxRecordCount) return absent();
  // Each entry takes at least 8 bytes, which bounds what the count may reserve.
  if (full) d.ids.reserve(std::min<std::size_t>(n, r.remaining() / 8));
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t len = 0;
    if (!u32(len)) return fail(StorageError::unexpected_eof());
    if (len > kMaxIdLen) return absent();
    auto id = r.read_bytes(len);
    if (!id) return fail(StorageError::unexpected_eof());
    if (!util::is_valid_utf8(*id)) {
      return fail(StorageError::invalid_data("stream did not contain valid UTF-8"));
    }
    std::uint32_t slot = 0;
    if (!u32(slot)) return fail(StorageError::unexpected_eof());
    if (full) {
      d.ids.emplace_back(std::string_view(reinterpret_cast<const char*>(id->data()), id->size()),
                         slot);
    }
  }

  // A bitmap field: its length, then its bytes; `target` receives it when decoding fully.
  const auto bitmap = [&](util::Bitmap* target) -> Outcome {
    std::uint32_t len = 0;
    if (!u32(len)) {
      d.error = StorageError::unexpected_eof();
      return Outcome::kError;
    }
    if (len > kMaxBlobLen) return Outcome::kAbsent;
    auto raw = r.read_bytes(len);
    if (!raw) {
      d.error = StorageError::unexpected_eof();
      return Outcome::kError;
    }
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
  };

  util::Bitmap deleted;
  if (const Outcome o = bitmap(full ? &deleted : nullptr); o != Outcome::kOk) {
    d.outcome = o;
    return d;
  }
  if (full) d.snapshot.deleted = deleted.to_vector();

  std::uint32_t m = 0;
  if (!u32(m)) return fail(StorageError::unexpected_eof());
  if (m > kMaxRecordCount) return absent();
  if (full) d.texts.reserve(std::min<std::size_t>(m, r.remaining() / 8));
  for (std::uint32_t i = 0; i < m; ++i) {
    std::uint32_t slot = 0;
    std::uint32_t len = 0;
    if (!u32(slot) || !u32(len)) return fail(StorageError::unexpected_eof());
    if (len > kMaxBlobLen) return absent();
    auto text = r.read_bytes(len);
    if (!text) return fail(StorageError::unexpected_eof());
    if (full) {
      d.texts.emplace_back(slot,
                           std::string_view(reinterpret_cast<const char*>(text->data()), len));
    }
  }

  if (const Outcome o = bitmap(full ? &d.snapshot.dirty_since_flush : nullptr);
      o != Outcome::kOk) {
    d.outcome = o;
    return d;
  }
  d.snapshot.wal_truncation_epoch = r.remaining() >= 8 ? *r.read_u64() : 0;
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
  BufferedWriter w(*file);

  VX_RETURN_IF_ERROR(w.put(std::span<const std::uint8_t>(kRecordsMagic)));
  VX_RETURN_IF_ERROR(w.put_u32(kRecordsVersion));
  VX_ASSIGN_OR_RETURN(const std::uint32_t n, checked_len(records.id_count(), "id count"));
  VX_RETURN_IF_ERROR(w.put_u32(n));
  StorageResult<void> status;
  records.for_each_id([&](std::string_view id, std::uint32_t slot) {
    if (!status) return;
    auto len = checked_len(id.size(), "id length");
    if (!len) {
      status = std::unexpected(len.error());
      return;
    }
    status = w.put_u32(*len);
    if (status) status = w.put(id);
    if (status) status = w.put_u32(slot);
  });
  VX_RETURN_IF_ERROR(status);

  const std::vector<std::uint8_t> deleted = records.deleted().serialize();
  VX_ASSIGN_OR_RETURN(const std::uint32_t deleted_len, checked_len(deleted.size(), "tombstones"));
  VX_RETURN_IF_ERROR(w.put_u32(deleted_len));
  VX_RETURN_IF_ERROR(w.put(deleted));

  // Tombstoned slots keep their metadata here, unlike the storage file's manifest.
  std::vector<std::uint32_t> slots;
  for (std::uint32_t s = 0; s < records.slot_count(); ++s) {
    if (records.has_record(s) && records.has_metadata(s)) slots.push_back(s);
  }
  VX_ASSIGN_OR_RETURN(const std::uint32_t m, checked_len(slots.size(), "metadata count"));
  VX_RETURN_IF_ERROR(w.put_u32(m));
  std::vector<std::expected<std::string, util::JsonError>> texts;
  for (std::size_t begin = 0; begin < slots.size(); begin += kTextBatch) {
    const std::size_t count = std::min(kTextBatch, slots.size() - begin);
    texts.assign(count, std::string());
    util::parallel_for(0, count, 256,
                       [&](std::size_t i) { texts[i] = records.metadata_text(slots[begin + i]); });
    for (std::size_t i = 0; i < count; ++i) {
      if (!texts[i]) {
        return std::unexpected(StorageError::invalid_data(fmt::format(
            "Failed to serialize metadata of slot {}: {}", slots[begin + i],
            texts[i].error().message)));
      }
      VX_ASSIGN_OR_RETURN(const std::uint32_t len, checked_len(texts[i]->size(), "metadata"));
      VX_RETURN_IF_ERROR(w.put_u32(slots[begin + i]));
      VX_RETURN_IF_ERROR(w.put_u32(len));
      VX_RETURN_IF_ERROR(w.put(*texts[i]));
    }
  }

  const std::vector<std::uint8_t> dirty = dirty_since_flush.serialize();
  VX_ASSIGN_OR_RETURN(const std::uint32_t dirty_len, checked_len(dirty.size(), "changed slots"));
  VX_RETURN_IF_ERROR(w.put_u32(dirty_len));
  VX_RETURN_IF_ERROR(w.put(dirty));
  VX_RETURN_IF_ERROR(w.put_u64(wal_truncation_epoch));
  VX_RETURN_IF_ERROR(w.flush());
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
  if (!map) return std::optional<SlimRecordsSnapshot>();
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
