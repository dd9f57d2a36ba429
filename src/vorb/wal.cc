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

namespace vorbix::vorb {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kFirstReadChunk = 16 << 10;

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

struct RawHeader {
  std::uint8_t type = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t data_len = 0;
  std::uint32_t checksum = 0;
};

RawHeader decode_header(const std::uint8_t* p) {
  const std::span<const std::uint8_t> bytes(p, kWalHeaderSize);
  util::ByteReader r(bytes);
  RawHeader h;
  h.type = *r.read_u8();
  (void)r.skip(3);
  h.timestamp = *r.read_u64();
  h.data_len = *r.read_u32();
  h.checksum = *r.read_u32();
  return h;
}

StorageError suspicious_len(std::uint32_t len, bool with_max) {
  if (with_max) {
    return StorageError::invalid_data(fmt::format(
        "WAL entry has suspicious data_len: {} bytes (max: {})", len, kWalMaxDataLen));
  }
  return StorageError::invalid_data(
      fmt::format("WAL entry has suspicious data_len: {} bytes", len));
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

// Sequential reads through a large buffer, by positional reads of a file.
class ChunkReader {
 public:
  ChunkReader(util::File& file, std::uint64_t offset) : file_(file), offset_(offset) {}

  // Fills `out` completely; returns the bytes read (fewer only at the end of the file).
  util::IoResult<std::size_t> read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (pos_ == len_) {
        const std::size_t want = out.size() - done;
        if (want >= kReadChunk) {
          // Large payloads go straight to their destination.
          VX_ASSIGN_OR_RETURN(const std::size_t n, file_.pread(out.subspan(done), offset_));
          if (n == 0) return done;
          done += n;
          offset_ += n;
          continue;
        }
        // The buffer starts small and doubles with each fill, so that reading a short log
        // touches little memory and a long one is read in large pieces.
        buf_.resize(std::min(kReadChunk, std::max(kFirstReadChunk, 2 * buf_.size())));
        VX_ASSIGN_OR_RETURN(const std::size_t n, file_.pread(buf_, offset_));
        if (n == 0) return done;
        offset_ += n;
        pos_ = 0;
        len_ = n;
      }
      const std::size_t take = std::min(len_ - pos_, out.size() - done);
      std::memcpy(out.data() + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    return done;
  }

  // Moves forward by n bytes without reading them.
  void skip(std::uint64_t n) {
    const std::uint64_t buffered = len_ - pos_;
    if (n <= buffered) {
      pos_ += static_cast<std::size_t>(n);
      return;
    }
    offset_ += n - buffered;
    pos_ = len_ = 0;
  }

 private:
  util::File& file_;
  std::uint64_t offset_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Whether the bytes at `p` (at least a header) begin a complete entry as the writer writes
// it: a known kind, zero padding, a payload within `bytes` and its checksum.
bool is_complete_entry_at(std::span<const std::uint8_t> bytes, std::size_t p) {
  if (bytes.size() - p < kWalHeaderSize) return false;
  const std::uint8_t* h = bytes.data() + p;
  if (!wal_entry_type_from_byte(h[0]) || h[1] != 0 || h[2] != 0 || h[3] != 0) return false;
  const RawHeader header = decode_header(h);
  if (header.data_len > kWalMaxDataLen ||
      header.data_len > bytes.size() - p - kWalHeaderSize) {
    return false;
  }
  const std::span<const std::uint8_t> payload = bytes.subspan(p + kWalHeaderSize, header.data_len);
  return header.data_len == 0 ? header.checksum == 0 : util::crc32(payload) == header.checksum;
}

// The first offset after `from` at which a complete entry starts, if any. A crash tears only
// the log's last append, whose bytes are followed by nothing the writer wrote: an entry found
// after a fault means the fault is damage, not a torn tail. Reads the rest of the file.
StorageResult<std::optional<std::uint64_t>> complete_entry_after(util::File& file,
                                                                 std::uint64_t from,
                                                                 std::uint64_t size) {
  if (size <= from + 1) return std::optional<std::uint64_t>();
  std::vector<std::uint8_t> rest(static_cast<std::size_t>(size - from - 1));
  VX_TRY_IO(file.pread_exact(rest, from + 1));
  for (std::size_t p = 0; p + kWalHeaderSize <= rest.size(); ++p) {
    if (is_complete_entry_at(rest, p)) return std::optional<std::uint64_t>(from + 1 + p);
  }
  return std::optional<std::uint64_t>();
}

StorageError damaged_log(const std::string& path, std::uint64_t at, std::string_view what,
                         std::uint64_t next) {
  return StorageError::invalid_data(fmt::format(
      "The write-ahead log {} is damaged at offset {} ({}), and a complete entry follows at "
      "offset {}: the database was not opened and the log was left as it is",
      path, at, what, next));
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

std::uint64_t read_wal_meta(util::FileSystem& fs, const std::string& meta_path) {
  auto file = fs.open(meta_path, util::OpenOptions::read_only());
  if (!file) return 0;
  auto size = (*file)->size();
  if (!size || *size != kWalMetaSize) return 0;
  std::uint8_t buf[kWalMetaSize];
  if (!(*file)->pread_exact(buf, 0)) return 0;
  std::size_t pos = 24;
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

  const bool meta_existed = fs.exists(meta).value_or(true);
  if (auto meta_file = fs.open(meta, util::OpenOptions::create_or_open())) {
    wal.meta_file_ = std::move(*meta_file);
  }
  // An empty log can follow a truncation whose epoch the meta file holds: always read it.
  wal.truncation_epoch_ = read_wal_meta(fs, meta);

  std::uint64_t end = 0;
  if (size != 0) {
    std::uint64_t max_ts = 0;
    bool any_known = false;
    std::uint64_t count = 0;
    // Where the entries stop holding as the writer writes them: a header cut short, a payload
    // past the end of the file, padding that is not zero, or an entry of no known kind (a later
    // writer's, skipped) whose payload fails its checksum.
    std::optional<std::string_view> fault;
    std::uint8_t raw[kWalHeaderSize];
    std::vector<std::uint8_t> payload;
    while (!fault) {
      if (size - end < kWalHeaderSize) {
        if (end != size) fault = "a header is cut short";
        break;
      }
      VX_TRY_IO(wal.file_->pread_exact(raw, end));
      const RawHeader h = decode_header(raw);
      if (h.data_len > size - end - kWalHeaderSize) {
        fault = "an entry runs past the end of the file";
        break;
      }
      if (h.data_len > kWalMaxDataLen) return std::unexpected(suspicious_len(h.data_len, true));
      if (wal_entry_type_from_byte(h.type)) {
        if (raw[1] != 0 || raw[2] != 0 || raw[3] != 0) {
          fault = "an entry header is damaged";
          break;
        }
        max_ts = any_known ? std::max(max_ts, h.timestamp) : h.timestamp;
        any_known = true;
        ++count;
      } else {
        payload.resize(h.data_len);
        VX_TRY_IO(wal.file_->pread_exact(payload, end + kWalHeaderSize));
        const bool intact = h.data_len == 0 ? h.checksum == 0 : util::crc32(payload) == h.checksum;
        if (!intact) {
          fault = "an entry of no known kind fails its checksum";
          break;
        }
      }
      end += kWalHeaderSize + h.data_len;
    }
    if (fault) {
      // Only a torn last append may be cut; a complete entry after the fault means damage.
      VX_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> next,
                          complete_entry_after(*wal.file_, end, size));
      if (next) return std::unexpected(damaged_log(wal.path_, end, *fault, *next));
    }
    wal.next_timestamp_ = any_known ? max_ts + 1 : 1;
    wal.entry_count_ = count;
    if (end != size) {
      // Cut the torn tail so that later appends follow the last complete entry.
      VX_TRY_IO(wal.file_->truncate(end));
      VX_TRY_IO(wal.file_->data_sync());
    }
  }
  wal.end_offset_ = end;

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

namespace {

// The entry's header (kind, padding, timestamp, length, checksum) and payload at the end of
// `out`.
void frame_entry(const WalEntry& entry, std::uint64_t timestamp, std::vector<std::uint8_t>& out) {
  VX_INVARIANT(entry.data.size() == entry.header.data_len, "log entry length");
  util::write_u8(out, static_cast<std::uint8_t>(entry.header.entry_type));
  util::write_u8(out, 0);
  util::write_u16(out, 0);
  util::write_u64(out, timestamp);
  util::write_u32(out, entry.header.data_len);
  util::write_u32(out, entry.header.checksum);
  out.insert(out.end(), entry.data.begin(), entry.data.end());
}

}  // namespace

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
  std::size_t bytes = 0;
  for (const WalEntry& entry : entries) bytes += kWalHeaderSize + entry.data.size();
  scratch_.clear();
  scratch_.reserve(bytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    frame_entry(entries[i], first_timestamp + i, scratch_);
  }
  auto written = file_->pwrite_all(scratch_, end_offset_);
  if (!written) {
    // Part of the entries may be in the file: cut them off so the next entry starts aligned.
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
  return {};
}

StorageResult<void> Wal::rollback(Mark mark) {
  VX_RETURN_IF_ERROR(check_owner());
  VX_INVARIANT(mark.end_offset <= end_offset_, "rollback past the end of the log");
  if (mark.end_offset != end_offset_ || tail_dirty_) {
    auto cut = file_->truncate(mark.end_offset);
    end_offset_ = mark.end_offset;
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

StorageResult<void> Wal::write_meta(std::uint64_t epoch) {
  std::vector<std::uint8_t> record(24, 0);
  util::write_u64(record, epoch);
  if (meta_file_) {
    VX_TRY_IO(meta_file_->pwrite_all(record, 0));
    // A meta file of any other length reads as epoch 0: a longer one (damaged or foreign) must
    // be cut to the record, or the epoch just written would be lost at the next open.
    VX_ASSIGN_IO(const std::uint64_t size, meta_file_->size());
    if (size != kWalMetaSize) VX_TRY_IO(meta_file_->truncate(kWalMetaSize));
    VX_TRY_IO(meta_file_->sync());
    return {};
  }
  const std::string meta = meta_path();
  const bool existed = fs_->exists(meta).value_or(true);
  auto opened = fs_->open(meta, util::OpenOptions::create_truncate());
  if (!opened) return std::unexpected(StorageError::os_naming_file(opened.error()));
  std::unique_ptr<util::File> file = std::move(*opened);
  VX_TRY_IO(file->write_all(record));
  VX_TRY_IO(file->sync());
  if (!existed) {
    auto synced = fs_->sync_dir(util::parent_path(meta));
    if (!synced && !util::is_sync_unsupported(synced.error())) {
      return std::unexpected(StorageError::os(synced.error()));
    }
  }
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
  const std::uint64_t old_epoch = truncation_epoch_;
  ++truncation_epoch_;
  auto meta = write_meta(truncation_epoch_);
  if (!meta) {
    truncation_epoch_ = old_epoch;
    return meta;
  }
  return {};
}

void Wal::raise_next_timestamp(std::uint64_t t) { next_timestamp_ = std::max(next_timestamp_, t); }

StorageResult<std::vector<WalEntry>> Wal::pending_entries() {
  VX_RETURN_IF_ERROR(check_owner());
  std::vector<WalEntry> entries;
  std::size_t after_checkpoint = 0;
  ChunkReader reader(*file_, 0);
  std::uint8_t raw[kWalHeaderSize];
  std::uint64_t at = 0;       // the offset of the entry being read
  std::uint64_t known = 0;    // entries of known kinds before it
  for (;; at += kWalHeaderSize + decode_header(raw).data_len) {
    VX_ASSIGN_IO(const std::size_t got, reader.read(raw));
    if (got < kWalHeaderSize) break;
    const RawHeader h = decode_header(raw);
    const auto type = wal_entry_type_from_byte(h.type);
    if (!type) {
      if (h.data_len > kWalMaxDataLen) return std::unexpected(suspicious_len(h.data_len, true));
      reader.skip(h.data_len);
      continue;
    }
    if (h.data_len > kWalMaxDataLen) return std::unexpected(suspicious_len(h.data_len, false));
    WalEntry e;
    e.header = {*type, h.timestamp, h.data_len, h.checksum};
    e.data.resize(h.data_len);
    VX_ASSIGN_IO(const std::size_t n, reader.read(e.data));
    if (n < h.data_len) return std::unexpected(StorageError::unexpected_eof());
    if (!e.verify()) {
      // A last append whose bytes did not all land is cut as a torn tail; a bad entry that
      // complete ones follow is damage, and the log stays as it is.
      VX_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> next,
                          complete_entry_after(*file_, at, end_offset_));
      if (next) {
        return std::unexpected(
            damaged_log(path_, at, "an entry fails its checksum", *next));
      }
      VX_TRY_IO(file_->truncate(at));
      VX_TRY_IO(file_->data_sync());
      end_offset_ = at;
      entry_count_ = known;
      tail_dirty_ = false;
      break;
    }
    ++known;
    const bool checkpoint = *type == WalEntryType::Checkpoint;
    entries.push_back(std::move(e));
    if (checkpoint) after_checkpoint = entries.size();
  }
  if (after_checkpoint > 0) {
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(after_checkpoint));
  }
  return entries;
}

}  // namespace vorbix::vorb
