// Append frames, the walk that tells a torn last append from damage, and the read-back of the
// intact log (doc/wal.md).
#include "src/vorb/wal_frame.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/error.h"

namespace vorbix::vorb {

namespace {

// Its first byte names no entry kind, so no log written before frames starts an entry with it.
constexpr std::uint8_t kFrameMagic[4] = {0xF1, 'v', 'x', 'A'};
constexpr std::size_t kFrameCrcAt = 32;  // the header's own checksum covers the bytes before it
constexpr std::size_t kFirstWindow = 64 << 10;
constexpr std::size_t kWindow = 1 << 20;

// ---- entries ----

// An entry inside a frame carries this at its byte 1, where an entry of a log written before
// frames has zero: a search of such a log for complete entries never takes a frame's entries
// (a torn frame's later pages) for its own.
constexpr std::uint8_t kFramedEntryMark = 0x01;

enum class EntryForm { kLegacy, kFramed };

struct EntryHeader {
  std::uint8_t type = 0;
  std::uint8_t mark = 0;
  bool padding_zero = false;
  std::uint64_t timestamp = 0;
  std::uint32_t data_len = 0;
  std::uint32_t checksum = 0;
};

EntryHeader decode_entry_header(std::span<const std::uint8_t> bytes) {
  util::ByteReader r(bytes.first(kWalHeaderSize));
  EntryHeader h;
  h.type = *r.read_u8();
  h.mark = bytes[1];
  h.padding_zero = bytes[2] == 0 && bytes[3] == 0;
  (void)r.skip(3);
  h.timestamp = *r.read_u64();
  h.data_len = *r.read_u32();
  h.checksum = *r.read_u32();
  return h;
}

void put_entry(const WalEntry& entry, std::uint64_t timestamp, std::vector<std::uint8_t>& out) {
  VX_INVARIANT(entry.data.size() == entry.header.data_len, "log entry length");
  util::write_u8(out, static_cast<std::uint8_t>(entry.header.entry_type));
  util::write_u8(out, kFramedEntryMark);
  util::write_u16(out, 0);
  util::write_u64(out, timestamp);
  util::write_u32(out, entry.header.data_len);
  util::write_u32(out, entry.header.checksum);
  out.insert(out.end(), entry.data.begin(), entry.data.end());
}

// Why the bytes at the start of `rest` are not an entry of `form` as the writer writes it
// (nothing when they are one). The writer writes only the four record kinds, never an empty
// payload, and every payload with its checksum; inside a frame, whose checksum covers its
// entries already, the entries' own checksums are left to the replay.
struct EntryFault {
  const char* what;
};
std::optional<EntryFault> entry_fault(std::span<const std::uint8_t> rest, EntryForm form) {
  if (rest.size() < kWalHeaderSize) return EntryFault{"a header is cut short"};
  const EntryHeader h = decode_entry_header(rest);
  if (h.data_len > rest.size() - kWalHeaderSize) {
    return EntryFault{"an entry runs past the end of the file"};
  }
  const std::optional<WalEntryType> type = wal_entry_type_from_byte(h.type);
  if (!type) return EntryFault{"an entry of no known kind"};
  if (*type == WalEntryType::Checkpoint) {
    return EntryFault{"a checkpoint entry, which the writer never writes"};
  }
  const std::uint8_t mark = form == EntryForm::kFramed ? kFramedEntryMark : 0;
  if (!h.padding_zero || h.mark != mark) return EntryFault{"an entry header is damaged"};
  if (h.data_len == 0) return EntryFault{"an empty entry, which the writer never writes"};
  if (form == EntryForm::kLegacy && util::crc32(rest.subspan(kWalHeaderSize, h.data_len)) != h.checksum) {
    return EntryFault{"an entry fails its checksum"};
  }
  return std::nullopt;
}

StorageError suspicious_len(std::uint32_t len) {
  return StorageError::invalid_data(fmt::format(
      "WAL entry has suspicious data_len: {} bytes (max: {})", len, kWalMaxDataLen));
}

// ---- frames ----

struct FrameHeader {
  WalFramePlace place;
  std::uint32_t body_len = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t body_crc = 0;
};

bool starts_frame(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= sizeof kFrameMagic &&
         std::memcmp(bytes.data(), kFrameMagic, sizeof kFrameMagic) == 0;
}

void put_frame_header(const FrameHeader& f, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.insert(out.end(), std::begin(kFrameMagic), std::end(kFrameMagic));
  util::write_u64(out, f.place.offset);
  util::write_u64(out, f.place.synced);
  util::write_u32(out, f.body_len);
  util::write_u32(out, f.entry_count);
  util::write_u32(out, f.body_crc);
  util::write_u32(out, util::crc32(std::span<const std::uint8_t>(out).subspan(start)));
}

// The header at the start of `bytes`, if it is one that the writer wrote at log offset `at`:
// its checksum holds and it names `at` as its own place, which bytes copied from elsewhere (a
// record's own payload holding a log's bytes) do not.
std::optional<FrameHeader> frame_header_at(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  if (bytes.size() < kWalFrameHeaderSize || !starts_frame(bytes)) return std::nullopt;
  util::ByteReader r(bytes.first(kWalFrameHeaderSize), sizeof kFrameMagic);
  FrameHeader f;
  f.place.offset = *r.read_u64();
  f.place.synced = *r.read_u64();
  f.body_len = *r.read_u32();
  f.entry_count = *r.read_u32();
  f.body_crc = *r.read_u32();
  if (util::crc32(bytes.first(kFrameCrcAt)) != *r.read_u32()) return std::nullopt;
  if (f.place.offset != at || f.place.synced > at || f.body_len > kWalMaxFrameBody) {
    return std::nullopt;
  }
  return f;
}

// ---- reading ----

// A window of the file held in memory: views of any range, refilled by positional reads as the
// walk moves forward.
class LogWindow {
 public:
  LogWindow(util::File& file, std::uint64_t size) : file_(file), size_(size) {}

  // The bytes [at, at + n) clipped to the file's size. The view lasts until the next call.
  util::IoResult<std::span<const std::uint8_t>> view(std::uint64_t at, std::size_t n) {
    at = std::min(at, size_);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at));
    if (at < start_ || at + n > start_ + buf_.size()) {
      // The buffer doubles with each refill, so a short log touches little memory and a long
      // one is read in large pieces.
      const std::size_t want = std::max(n, std::min(kWindow, std::max(kFirstWindow, 2 * buf_.size())));
      buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ - at)));
      VX_RETURN_IF_ERROR(file_.pread_exact(buf_, at));
      start_ = at;
    }
    return std::span<const std::uint8_t>(buf_).subspan(static_cast<std::size_t>(at - start_), n);
  }

  std::uint64_t size() const { return size_; }

 private:
  util::File& file_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> buf_;
};

// A place where the bytes stop being what the writer writes.
struct Fault {
  std::uint64_t at = 0;
  const char* what = "";
  bool in_frames = false;  // the log had frames before it
};

// Checks a frame's entries (complete, of the writer's kinds, exactly filling the body) and
// adds them to `extent`.
bool take_frame_entries(std::span<const std::uint8_t> body, std::uint32_t count,
                        WalExtent& extent) {
  std::size_t pos = 0;
  std::uint64_t max_ts = extent.max_timestamp.value_or(0);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (entry_fault(body.subspan(pos), EntryForm::kFramed)) return false;
    const EntryHeader h = decode_entry_header(body.subspan(pos));
    max_ts = std::max(max_ts, h.timestamp);
    pos += kWalHeaderSize + h.data_len;
  }
  if (pos != body.size() || count == 0) return false;
  extent.entry_count += count;
  extent.max_timestamp = max_ts;
  return true;
}

// Steps over the append at `at`: its length, or the fault that ends the intact log there.
StorageResult<std::variant<std::uint64_t, Fault>> step_frame(LogWindow& window, std::uint64_t at,
                                                             WalExtent& extent) {
  VX_ASSIGN_IO(const auto head, window.view(at, kWalFrameHeaderSize));
  if (head.size() < kWalFrameHeaderSize) return Fault{at, "an append's header is cut short", true};
  const std::optional<FrameHeader> f = frame_header_at(head, at);
  if (!f) return Fault{at, "an append's header is damaged", true};
  if (f->body_len > window.size() - at - kWalFrameHeaderSize) {
    return Fault{at, "an append runs past the end of the file", true};
  }
  VX_ASSIGN_IO(const auto body, window.view(at + kWalFrameHeaderSize, f->body_len));
  if (util::crc32(body) != f->body_crc) return Fault{at, "an append fails its checksum", true};
  if (!take_frame_entries(body, f->entry_count, extent)) {
    return Fault{at, "an append holds what the writer never writes", true};
  }
  return std::uint64_t{kWalFrameHeaderSize + f->body_len};
}

// Steps over the entry at `at` of a log written before frames.
StorageResult<std::variant<std::uint64_t, Fault>> step_entry(LogWindow& window, std::uint64_t at,
                                                             WalExtent& extent) {
  VX_ASSIGN_IO(const auto head, window.view(at, kWalHeaderSize));
  if (head.size() == kWalHeaderSize) {
    const EntryHeader h = decode_entry_header(head);
    // A complete entry past the limit is refused outright, as it always was.
    if (h.data_len <= window.size() - at - kWalHeaderSize && h.data_len > kWalMaxDataLen &&
        wal_entry_type_from_byte(h.type)) {
      return std::unexpected(suspicious_len(h.data_len));
    }
  }
  const std::size_t want =
      head.size() < kWalHeaderSize ? head.size() : kWalHeaderSize + decode_entry_header(head).data_len;
  VX_ASSIGN_IO(const auto bytes, window.view(at, want));
  if (const std::optional<EntryFault> fault = entry_fault(bytes, EntryForm::kLegacy)) {
    return Fault{at, fault->what, false};
  }
  const EntryHeader h = decode_entry_header(bytes);
  extent.max_timestamp = std::max(extent.max_timestamp.value_or(0), h.timestamp);
  ++extent.entry_count;
  return std::uint64_t{kWalHeaderSize + h.data_len};
}

// The offset of a frame after `fault` that the writer wrote once the log had been synced past
// the fault: the fault's bytes were then durable, so they are damage, not a torn append.
StorageResult<std::optional<std::uint64_t>> acknowledged_frame_after(LogWindow& window,
                                                                     std::uint64_t fault) {
  std::uint64_t at = fault + 1;
  while (at + kWalFrameHeaderSize <= window.size()) {
    // The headers that lie whole in this view; the next view overlaps it by less than one.
    VX_ASSIGN_IO(const auto bytes, window.view(at, kWindow));
    const std::size_t last = bytes.size() - kWalFrameHeaderSize;
    for (std::size_t i = 0; i <= last; ++i) {
      const void* hit = std::memchr(bytes.data() + i, kFrameMagic[0], last + 1 - i);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
      if (const auto f = frame_header_at(bytes.subspan(i), at + i); f && f->place.synced > fault) {
        return std::optional<std::uint64_t>(at + i);
      }
    }
    at += last + 1;
  }
  return std::optional<std::uint64_t>();
}

// The offset of the first complete entry after `fault` in a log written before frames: such
// a log records nothing of where an append ends or what was synced, and a crash tears only its
// last append, so an entry as the writer writes it after the fault makes the fault damage.
StorageResult<std::optional<std::uint64_t>> complete_entry_after(LogWindow& window,
                                                                 std::uint64_t fault) {
  for (std::uint64_t at = fault + 1; at + kWalHeaderSize <= window.size(); ++at) {
    VX_ASSIGN_IO(const auto head, window.view(at, kWalHeaderSize));
    const EntryHeader h = decode_entry_header(head);
    if (!wal_entry_type_from_byte(h.type) || h.mark != 0 || !h.padding_zero || h.data_len == 0 ||
        h.data_len > kWalMaxDataLen || h.data_len > window.size() - at - kWalHeaderSize) {
      continue;
    }
    VX_ASSIGN_IO(const auto bytes, window.view(at, kWalHeaderSize + h.data_len));
    if (!entry_fault(bytes, EntryForm::kLegacy)) return std::optional<std::uint64_t>(at);
  }
  return std::optional<std::uint64_t>();
}

StorageError damaged_log(const std::string& path, const Fault& fault, std::uint64_t next) {
  return StorageError::invalid_data(fmt::format(
      "The write-ahead log {} is damaged at offset {} ({}), and a later append follows at "
      "offset {}: the database was not opened and the log was left as it is",
      path, fault.at, fault.what, next));
}

}  // namespace

void frame_entries(std::span<const WalEntry> entries, std::uint64_t first_timestamp,
                   WalFramePlace place, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < entries.size()) {
    // As many entries as one frame holds (always at least one: no entry exceeds a frame).
    std::size_t end = i;
    std::uint64_t body = 0;
    while (end < entries.size() &&
           (end == i || body + kWalHeaderSize + entries[end].data.size() <= kWalMaxFrameBody)) {
      body += kWalHeaderSize + entries[end].data.size();
      ++end;
    }
    VX_INVARIANT(body <= kWalMaxFrameBody, "log entry larger than a frame");
    const std::size_t header_at = out.size();
    out.resize(header_at + kWalFrameHeaderSize);
    for (std::size_t e = i; e < end; ++e) put_entry(entries[e], first_timestamp + e, out);
    FrameHeader f;
    f.place = place;
    f.body_len = static_cast<std::uint32_t>(body);
    f.entry_count = static_cast<std::uint32_t>(end - i);
    f.body_crc = util::crc32(std::span<const std::uint8_t>(out).subspan(header_at + kWalFrameHeaderSize));
    std::vector<std::uint8_t> header;
    header.reserve(kWalFrameHeaderSize);
    put_frame_header(f, header);
    std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(header_at));
    place.offset += kWalFrameHeaderSize + body;
    i = end;
  }
}

StorageResult<WalExtent> walk_log(util::File& file, std::uint64_t size, const std::string& path) {
  LogWindow window(file, size);
  WalExtent extent;
  std::optional<Fault> fault;
  bool in_frames = false;
  std::uint64_t at = 0;
  while (at < size && !fault) {
    VX_ASSIGN_IO(const auto head, window.view(at, sizeof kFrameMagic));
    std::variant<std::uint64_t, Fault> step;
    if (starts_frame(head)) {
      VX_ASSIGN_OR_RETURN(step, step_frame(window, at, extent));
      in_frames = true;
    } else if (in_frames) {
      // Once the log holds frames, every append is one: anything else is not the writer's.
      step = Fault{at, "bytes that begin no append", true};
    } else {
      VX_ASSIGN_OR_RETURN(step, step_entry(window, at, extent));
    }
    if (const Fault* f = std::get_if<Fault>(&step)) {
      fault = *f;
    } else {
      at += std::get<std::uint64_t>(step);
    }
  }
  if (!fault) {
    extent.end = size;
    return extent;
  }
  VX_ASSIGN_OR_RETURN(std::optional<std::uint64_t> next,
                      acknowledged_frame_after(window, fault->at));
  if (!next && !fault->in_frames) {
    VX_ASSIGN_OR_RETURN(next, complete_entry_after(window, fault->at));
  }
  if (next) return std::unexpected(damaged_log(path, *fault, *next));
  extent.end = fault->at;
  return extent;
}

StorageResult<std::vector<WalEntry>> read_log_entries(util::File& file, std::uint64_t end) {
  LogWindow window(file, end);
  std::vector<WalEntry> entries;
  const auto take_entries = [&](std::span<const std::uint8_t> bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      const EntryHeader h = decode_entry_header(bytes.subspan(pos));
      WalEntry e;
      e.header = {*wal_entry_type_from_byte(h.type), h.timestamp, h.data_len, h.checksum};
      const auto payload = bytes.subspan(pos + kWalHeaderSize, h.data_len);
      e.data.assign(payload.begin(), payload.end());
      entries.push_back(std::move(e));
      pos += kWalHeaderSize + h.data_len;
    }
  };
  for (std::uint64_t at = 0; at < end;) {
    VX_ASSIGN_IO(const auto head, window.view(at, kWalFrameHeaderSize));
    std::uint64_t len = 0;
    if (const std::optional<FrameHeader> f = frame_header_at(head, at)) {
      VX_ASSIGN_IO(const auto body, window.view(at + kWalFrameHeaderSize, f->body_len));
      take_entries(body);
      len = kWalFrameHeaderSize + f->body_len;
    } else {
      len = kWalHeaderSize + decode_entry_header(head).data_len;
      VX_ASSIGN_IO(const auto entry, window.view(at, static_cast<std::size_t>(len)));
      take_entries(entry);
    }
    at += len;
  }
  return entries;
}

}  // namespace vorbix::vorb
