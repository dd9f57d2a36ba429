// Write-ahead log: builders, parsers, open-time scan, appends, truncation and read-back.
// A Wal is used by one thread at a time (the store's exclusive lock).
#include "src/vorb/wal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/error.h"
#include "src/vorb/wal_frame.h"

namespace vorbix::vorb {

namespace {

std::uint32_t checked_u32(std::size_t n) {
  VX_INVARIANT(n <= UINT32_MAX, "log field longer than 4 GiB");
  return static_cast<std::uint32_t>(n);
}

void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  util::write_u32(out, checked_u32(s.size()));
  util::write_bytes(out, s);
}

WalEntry finish(WalEntryType type, std::vector<std::uint8_t> payload) {
  WalEntry e;
  e.header.entry_type = type;
  e.header.timestamp = 0;
  e.header.data_len = checked_u32(payload.size());
  e.header.checksum = util::crc32(payload);
  e.data = std::move(payload);
  return e;
}

StorageError from_coding(const util::CodingError&) { return StorageError::unexpected_eof(); }

StorageResult<std::uint32_t> read_u32(util::ByteReader& r) {
  auto v = r.read_u32();
  if (!v) return std::unexpected(from_coding(v.error()));
  return *v;
}

StorageResult<std::optional<std::vector<std::uint8_t>>> read_metadata(util::ByteReader& r,
                                                                      std::string_view label) {
  VX_ASSIGN_OR_RETURN(const std::uint32_t len, read_u32(r));
  if (len == 0) return std::optional<std::vector<std::uint8_t>>();
  if (len > kWalMaxMetadataLen) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("{} length {} exceeds maximum {}", label, len, kWalMaxMetadataLen)));
  }
  auto bytes = r.read_bytes(len);
  if (!bytes) return std::unexpected(from_coding(bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(bytes->begin(),
                                                                            bytes->end()));
}

// id; level; vector; metadata, with `extra` bytes reserved for what follows.
std::vector<std::uint8_t> insert_payload(std::string_view id, std::span<const float> vector,
                                         std::span<const std::uint8_t> metadata,
                                         std::size_t extra) {
  std::vector<std::uint8_t> p;
  p.reserve(13 + id.size() + 4 * vector.size() + metadata.size() + extra);
  put_string(p, id);
  util::write_u8(p, 0);  // level: always 0, ignored when read
  util::write_u32(p, checked_u32(vector.size()));
  for (float v : vector) util::write_f32(p, v);
  util::write_u32(p, checked_u32(metadata.size()));
  util::write_bytes(p, metadata);
  return p;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<WalEntryType> wal_entry_type_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1: return WalEntryType::InsertNode;
    case 2: return WalEntryType::DeleteNode;
    case 3: return WalEntryType::InsertEdge;
    case 4: return WalEntryType::DeleteEdge;
    case 100: return WalEntryType::Checkpoint;
    default: return std::nullopt;
  }
}

// ---- limits ----

namespace {

StorageError over_limit(std::string_view what, std::size_t got, std::uint64_t limit,
                        std::string_view unit) {
  return StorageError::invalid_data(
      fmt::format("{} {}{} exceeds the limit of {}{}", what, got, unit, limit, unit));
}

}  // namespace

std::size_t text_mark_bytes(bool with_text, std::optional<std::size_t> inline_text_bytes) {
  if (!with_text) return 0;
  return inline_text_bytes ? 5 + *inline_text_bytes : 1;
}

StorageResult<void> check_insert_sizes(const WalInsertSizes& sizes) {
  if (sizes.id_bytes > kWalMaxStringLen) {
    return std::unexpected(over_limit("Record id of", sizes.id_bytes, kWalMaxStringLen, " bytes"));
  }
  if (sizes.dimensions > kWalMaxVectorDim) {
    return std::unexpected(over_limit("Vector dimension", sizes.dimensions, kWalMaxVectorDim, ""));
  }
  if (sizes.metadata_bytes > kWalMaxMetadataLen) {
    return std::unexpected(
        over_limit("Metadata of", sizes.metadata_bytes, kWalMaxMetadataLen, " bytes"));
  }
  // The fields above are bounded, so only the text mark can overflow the sum.
  const std::size_t fixed = 13 + sizes.id_bytes + 4 * sizes.dimensions + sizes.metadata_bytes;
  const std::size_t payload =
      sizes.text_mark_bytes > SIZE_MAX - fixed ? SIZE_MAX : fixed + sizes.text_mark_bytes;
  if (payload > kWalMaxDataLen) {
    return std::unexpected(over_limit("Log entry of", payload, kWalMaxDataLen, " bytes"));
  }
  return {};
}

StorageResult<void> check_edge_sizes(std::size_t from_bytes, std::size_t to_bytes,
                                     std::size_t type_bytes, std::size_t metadata_bytes) {
  const std::pair<std::string_view, std::size_t> strings[] = {
      {"Edge source id of", from_bytes}, {"Edge target id of", to_bytes},
      {"Edge type of", type_bytes}};
  for (const auto& [what, bytes] : strings) {
    if (bytes > kWalMaxStringLen) {
      return std::unexpected(over_limit(what, bytes, kWalMaxStringLen, " bytes"));
    }
  }
  if (metadata_bytes > kWalMaxMetadataLen) {
    return std::unexpected(
        over_limit("Edge metadata of", metadata_bytes, kWalMaxMetadataLen, " bytes"));
  }
  return {};
}

// ---- builders ----

WalEntry WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                               std::span<const std::uint8_t> metadata) {
  return finish(WalEntryType::InsertNode, insert_payload(id, vector, metadata, 0));
}

WalEntry WalEntry::insert_node_with_text(std::string_view id, std::span<const float> vector,
                                         std::string_view metadata,
                                         std::optional<std::string_view> inline_text) {
  const std::size_t extra = 1 + (inline_text ? 4 + inline_text->size() : 0);
  std::vector<std::uint8_t> p = insert_payload(id, vector, as_bytes(metadata), extra);
  // Readers older than the mark ignore bytes past the metadata, and an entry that ends there
  // reads as a plain set: logs of either age stay readable by both.
  if (inline_text) {
    util::write_u8(p, static_cast<std::uint8_t>(WalTextForm::kInline));
    put_string(p, *inline_text);
  } else {
    util::write_u8(p, static_cast<std::uint8_t>(WalTextForm::kInMetadata));
  }
  return finish(WalEntryType::InsertNode, std::move(p));
}

WalEntry WalEntry::insert_node(std::string_view id, std::span<const float> vector,
                               std::string_view metadata) {
  return insert_node(id, vector, as_bytes(metadata));
}

WalEntry WalEntry::delete_node(std::string_view id) {
  std::vector<std::uint8_t> p;
  p.reserve(4 + id.size());
  put_string(p, id);
  return finish(WalEntryType::DeleteNode, std::move(p));
}

WalEntry WalEntry::insert_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type, float weight,
                               std::optional<std::span<const std::uint8_t>> metadata) {
  const std::size_t m = metadata ? metadata->size() : 0;
  std::vector<std::uint8_t> p;
  p.reserve(20 + from_id.size() + to_id.size() + edge_type.size() + m);
  put_string(p, from_id);
  put_string(p, to_id);
  put_string(p, edge_type);
  util::write_f32(p, weight);
  util::write_u32(p, checked_u32(m));
  if (metadata) util::write_bytes(p, *metadata);
  return finish(WalEntryType::InsertEdge, std::move(p));
}

WalEntry WalEntry::delete_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type) {
  std::vector<std::uint8_t> p;
  p.reserve(12 + from_id.size() + to_id.size() + edge_type.size());
  put_string(p, from_id);
  put_string(p, to_id);
  put_string(p, edge_type);
  return finish(WalEntryType::DeleteEdge, std::move(p));
}

bool WalEntry::verify() const {
  if (data.empty()) return header.checksum == 0;
  return util::crc32(data) == header.checksum;
}

// ---- parsers ----

StorageResult<std::string> read_string_id(util::ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const std::uint32_t len, read_u32(r));
  if (len > kWalMaxStringLen) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("String ID length {} exceeds maximum {}", len, kWalMaxStringLen)));
  }
  auto bytes = r.read_bytes(len);
  if (!bytes) return std::unexpected(from_coding(bytes.error()));
  if (!util::is_valid_utf8(*bytes)) {
    return std::unexpected(StorageError::invalid_data("invalid utf-8 sequence in string"));
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

StorageResult<WalInsertData> parse_wal_insert(std::span<const std::uint8_t> payload) {
  util::ByteReader r(payload);
  WalInsertData out;
  VX_ASSIGN_OR_RETURN(out.id, read_string_id(r));
  if (!r.read_u8()) return std::unexpected(StorageError::unexpected_eof());  // level
  VX_ASSIGN_OR_RETURN(const std::uint32_t n, read_u32(r));
  if (n > kWalMaxVectorDim) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("Vector dimension {} exceeds maximum {}", n, kWalMaxVectorDim)));
  }
  if (r.remaining() / 4 < n) return std::unexpected(StorageError::unexpected_eof());
  out.vector.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) out.vector[i] = *r.read_f32();
  VX_ASSIGN_OR_RETURN(out.metadata, read_metadata(r, "Metadata"));
  if (r.remaining() == 0) return out;
  // A mark of a later kind is left unread, as a reader without marks leaves every mark.
  switch (*r.read_u8()) {
    case static_cast<std::uint8_t>(WalTextForm::kInMetadata):
      out.with_text = true;
      break;
    case static_cast<std::uint8_t>(WalTextForm::kInline): {
      VX_ASSIGN_OR_RETURN(const std::uint32_t len, read_u32(r));
      auto bytes = r.read_bytes(len);
      if (!bytes) return std::unexpected(from_coding(bytes.error()));
      out.with_text = true;
      out.text.emplace(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      break;
    }
    default:
      break;
  }
  return out;
}

StorageResult<WalDeleteData> parse_wal_delete(std::span<const std::uint8_t> payload) {
  util::ByteReader r(payload);
  WalDeleteData out;
  VX_ASSIGN_OR_RETURN(out.id, read_string_id(r));
  return out;
}

StorageResult<WalInsertEdgeData> parse_wal_insert_edge(std::span<const std::uint8_t> payload) {
  util::ByteReader r(payload);
  WalInsertEdgeData out;
  VX_ASSIGN_OR_RETURN(out.from_id, read_string_id(r));
  VX_ASSIGN_OR_RETURN(out.to_id, read_string_id(r));
  VX_ASSIGN_OR_RETURN(out.edge_type, read_string_id(r));
  auto weight = r.read_f32();
  if (!weight) return std::unexpected(from_coding(weight.error()));
  out.weight = *weight;
  VX_ASSIGN_OR_RETURN(out.metadata, read_metadata(r, "Edge metadata"));
  return out;
}

StorageResult<WalDeleteEdgeData> parse_wal_delete_edge(std::span<const std::uint8_t> payload) {
  util::ByteReader r(payload);
  WalDeleteEdgeData out;
  VX_ASSIGN_OR_RETURN(out.from_id, read_string_id(r));
  VX_ASSIGN_OR_RETURN(out.to_id, read_string_id(r));
  VX_ASSIGN_OR_RETURN(out.edge_type, read_string_id(r));
  return out;
}

// ---- meta file ----

namespace {

// The meta record: 16 zero bytes, a check (a marker and the CRC-32 of the epoch's bytes) where
// older writers left zeros, then the epoch. A record whose first 24 bytes are zero was written
// before the check and is taken as it is.
constexpr std::uint8_t kMetaMarker[4] = {'V', 'W', 'E', 'P'};
constexpr std::size_t kMetaCheckAt = 16;
constexpr std::size_t kMetaEpochAt = 24;

std::vector<std::uint8_t> meta_record(std::uint64_t epoch) {
  std::vector<std::uint8_t> epoch_bytes;
  util::write_u64(epoch_bytes, epoch);
  std::vector<std::uint8_t> record(kMetaCheckAt, 0);
  record.insert(record.end(), std::begin(kMetaMarker), std::end(kMetaMarker));
  util::write_u32(record, util::crc32(epoch_bytes));
  record.insert(record.end(), epoch_bytes.begin(), epoch_bytes.end());
  return record;
}

struct MetaEpoch {
  std::uint64_t epoch = 0;
  bool lost = false;  // a record that fails its check: torn while a truncation wrote it
};

// The epoch of the meta file's record; 0 for a file of any other length.
util::IoResult<MetaEpoch> read_meta_epoch(util::File& file) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t size, file.size());
  if (size != kWalMetaSize) return MetaEpoch{};
  std::uint8_t buf[kWalMetaSize];
  VX_RETURN_IF_ERROR(file.pread_exact(buf, 0));
  const std::span<const std::uint8_t> bytes(buf);
  std::size_t pos = kMetaEpochAt;
  const MetaEpoch read{*util::read_u64(bytes, pos), false};
  const auto zero = [](std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
  };
  if (zero(bytes.first(kMetaEpochAt))) return read;
  pos = kMetaCheckAt + 4;
  const bool checked = zero(bytes.first(kMetaCheckAt)) &&
                       std::memcmp(buf + kMetaCheckAt, kMetaMarker, 4) == 0 &&
                       *util::read_u32(bytes, pos) == util::crc32(bytes.subspan(kMetaEpochAt));
  return checked ? read : MetaEpoch{0, true};
}

}  // namespace

std::uint64_t read_wal_meta(util::FileSystem& fs, const std::string& meta_path) {
  auto file = fs.open(meta_path, util::OpenOptions::read_only());
  if (!file) return 0;
  std::uint8_t buf[kWalMetaSize];
  auto size = (*file)->size();
  if (!size || *size != kWalMetaSize || !(*file)->pread_exact(buf, 0)) return 0;
  std::size_t pos = kMetaEpochAt;
  return *util::read_u64(std::span<const std::uint8_t>(buf), pos);
}

// ---- Wal ----

Wal::Wal(Wal&&) noexcept = default;
Wal& Wal::operator=(Wal&&) noexcept = default;
Wal::~Wal() = default;

StorageResult<Wal> Wal::open(util::FileSystem& fs, std::string path) {
  Wal wal;
  wal.fs_ = &fs;
  wal.path_ = std::move(path);
  wal.owner_pid_ = ::getpid();
  const std::string meta = wal.meta_path();

  VX_ASSIGN_IO(const bool log_existed, fs.exists(wal.path_));
  VX_ASSIGN_IO(wal.file_, fs.open(wal.path_, util::OpenOptions::create_or_open()));
  VX_ASSIGN_IO(const std::uint64_t size, wal.file_->size());

  // The epoch decides which entries a loaded state already holds: a meta file that cannot be
  // opened or read (a FIFO, a refused permission) fails the open, naming it, rather than
  // reading as epoch 0. An empty log can follow a truncation whose epoch the meta file holds:
  // it is always read.
  VX_ASSIGN_IO(const bool meta_existed, fs.exists(meta));
  auto meta_file = fs.open(meta, util::OpenOptions::create_or_open());
  if (!meta_file) return std::unexpected(StorageError::os_naming_file(meta_file.error()));
  wal.meta_file_ = std::move(*meta_file);
  auto epoch = read_meta_epoch(*wal.meta_file_);
  if (!epoch) return std::unexpected(StorageError::os_naming_file(epoch.error()));
  wal.truncation_epoch_ = epoch->epoch;
  wal.epoch_lost_ = epoch->lost;

  if (size != 0) {
    VX_ASSIGN_OR_RETURN(const WalExtent extent, walk_log(*wal.file_, size, wal.path_));
    wal.next_timestamp_ = extent.max_timestamp ? *extent.max_timestamp + 1 : 1;
    wal.entry_count_ = extent.entry_count;
    // The torn tail goes, so that later appends follow the last intact one.
    if (extent.end != size) VX_TRY_IO(wal.file_->truncate(extent.end));
    // What was read may be another process's writes that never reached the disk: synced now,
    // so that the appends of this process can say that everything before them is durable.
    VX_TRY_IO(wal.file_->data_sync());
    wal.end_offset_ = extent.end;
    wal.synced_end_ = extent.end;
  }

  if (!log_existed || !meta_existed) {
    auto synced = fs.sync_dir(util::parent_path(wal.path_));
    if (!synced && !util::is_sync_unsupported(synced.error())) {
      return std::unexpected(StorageError::os(synced.error()));
    }
  }
  return wal;
}

StorageResult<void> Wal::check_owner() const {
  if (::getpid() != owner_pid_) {
    return std::unexpected(StorageError::other(std::string(kForeignProcessMessage)));
  }
  return {};
}

StorageResult<void> Wal::append(WalEntry entry) {
  return append_all(std::span<const WalEntry>(&entry, 1));
}

StorageResult<void> Wal::append_all(std::span<const WalEntry> entries) {
  VX_RETURN_IF_ERROR(check_owner());
  const std::uint64_t first_timestamp = next_timestamp_;
  next_timestamp_ += entries.size();
  if (sync_failure_) return std::unexpected(*sync_failure_);
  if (entries.empty()) return {};
  if (tail_dirty_) {
    VX_TRY_IO(file_->truncate(end_offset_));
    tail_dirty_ = false;
  }
  std::size_t bytes = kWalFrameHeaderSize;
  for (const WalEntry& entry : entries) bytes += kWalHeaderSize + entry.data.size();
  scratch_.clear();
  scratch_.reserve(bytes);
  frame_entries(entries, first_timestamp, WalFramePlace{end_offset_, synced_end_}, scratch_);
  auto written = file_->pwrite_all(scratch_, end_offset_);
  if (!written) {
    // Part of the append may be in the file: cut it off so the next one starts aligned.
    if (!file_->truncate(end_offset_)) tail_dirty_ = true;
    return std::unexpected(StorageError::os(written.error()));
  }
  end_offset_ += scratch_.size();
  entry_count_ += entries.size();
  // A large batch's buffer is not kept for the single entries that usually follow.
  if (scratch_.capacity() > kKeptScratchBytes) std::vector<std::uint8_t>().swap(scratch_);
  return {};
}

StorageResult<void> Wal::sync() {
  VX_RETURN_IF_ERROR(check_owner());
  if (sync_failure_) return std::unexpected(*sync_failure_);
  auto synced = file_->data_sync();
  if (!synced) {
    sync_failure_ = StorageError::os(synced.error());
    return std::unexpected(*sync_failure_);
  }
  synced_end_ = end_offset_;
  return {};
}

StorageResult<void> Wal::rollback(Mark mark) {
  VX_RETURN_IF_ERROR(check_owner());
  VX_INVARIANT(mark.end_offset <= end_offset_, "rollback past the end of the log");
  if (mark.end_offset != end_offset_ || tail_dirty_) {
    auto cut = file_->truncate(mark.end_offset);
    end_offset_ = mark.end_offset;
    synced_end_ = std::min(synced_end_, end_offset_);
    entry_count_ = mark.entry_count;
    if (!cut) {
      tail_dirty_ = true;
      return std::unexpected(StorageError::os(cut.error()));
    }
    tail_dirty_ = false;
  }
  entry_count_ = mark.entry_count;
  return {};
}

StorageResult<void> Wal::restore_epoch(std::uint64_t epoch) {
  VX_RETURN_IF_ERROR(check_owner());
  VX_RETURN_IF_ERROR(write_meta(epoch));
  truncation_epoch_ = epoch;
  epoch_lost_ = false;
  return {};
}

StorageResult<void> Wal::write_meta(std::uint64_t epoch) {
  VX_TRY_IO(meta_file_->pwrite_all(meta_record(epoch), 0));
  // A meta file of any other length reads as epoch 0: a longer one (damaged or foreign) must
  // be cut to the record, or the epoch just written would be lost at the next open.
  VX_ASSIGN_IO(const std::uint64_t size, meta_file_->size());
  if (size != kWalMetaSize) VX_TRY_IO(meta_file_->truncate(kWalMetaSize));
  VX_TRY_IO(meta_file_->sync());
  return {};
}

StorageResult<void> Wal::truncate() {
  VX_RETURN_IF_ERROR(check_owner());
  VX_TRY_IO(file_->truncate(0));
  end_offset_ = 0;
  entry_count_ = 0;
  tail_dirty_ = false;
  // The empty log must be durable before the meta file announces the new epoch, or a crash
  // could bring the old entries back under it.
  auto synced = file_->data_sync();
  if (!synced) {
    sync_failure_ = StorageError::os(synced.error());
    return std::unexpected(*sync_failure_);
  }
  sync_failure_.reset();
  synced_end_ = 0;
  const std::uint64_t old_epoch = truncation_epoch_;
  ++truncation_epoch_;
  auto meta = write_meta(truncation_epoch_);
  if (!meta) {
    truncation_epoch_ = old_epoch;
    return meta;
  }
  epoch_lost_ = false;
  return {};
}

void Wal::raise_next_timestamp(std::uint64_t t) { next_timestamp_ = std::max(next_timestamp_, t); }

StorageResult<std::vector<WalEntry>> Wal::pending_entries() {
  VX_RETURN_IF_ERROR(check_owner());
  return read_log_entries(*file_, end_offset_);
}

}  // namespace vorbix::vorb
