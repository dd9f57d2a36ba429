// Manifest encoder and decoder. The decoder treats its input as untrusted: every count is
// checked against the bytes that remain before anything is reserved. Stateless; safe from any
// thread.
#include "src/vorb/manifest.h"

#include <algorithm>
#include <cstring>

#include "src/util/error.h"
#include "src/util/pool.h"

namespace vorbix::vorb {

namespace {

using util::ByteReader;
using util::CodingError;
using util::CodingResult;

// Puts the field's name before the reader's own message, so a bad section kind and a truncated id
// can be told apart by the text alone.
CodingError in_field(std::string_view field, const CodingError& e) {
  return CodingError(std::string(field) + ": " + e.message());
}

// Unwraps a reader result or returns its error prefixed with the field name.
#define VX_FIELD(lhs, field, expr)                                         \
  auto VX_CONCAT(vx_field_, __LINE__) = (expr);                            \
  if (!VX_CONCAT(vx_field_, __LINE__))                                     \
    return std::unexpected(in_field(field, VX_CONCAT(vx_field_, __LINE__).error())); \
  lhs = std::move(*VX_CONCAT(vx_field_, __LINE__))

// Reads a varint length, then that many bytes. The result points into the reader's input and is
// not a copy, so it lasts only as long as those bytes do.
CodingResult<std::span<const std::uint8_t>> read_byte_string(ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t len, Varint::read_u64(r));
  // The length is compared as a 64-bit value before it is narrowed. Narrowing first could turn a
  // huge length into a small one where size_t has 32 bits.
  if (len > r.remaining()) {
    return std::unexpected(
        util::data_too_short(len > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(len),
                             r.position(), r.bytes().size()));
  }
  return r.read_bytes(static_cast<std::size_t>(len));
}

// The view covers the same input bytes as read_byte_string returned; the cast changes only the
// element type.
CodingResult<std::string_view> read_string(ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const auto bytes, read_byte_string(r));
  if (!util::is_valid_utf8(bytes)) return std::unexpected(CodingError("invalid UTF-8 in string"));
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// An option is one byte, 0 for absent and 1 for present. Other values are an error rather than a
// truthy "present".
CodingResult<bool> read_option(ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const std::uint8_t tag, r.read_u8());
  if (tag > 1) {
    return std::unexpected(CodingError("invalid option byte " + std::to_string(tag)));
  }
  return tag == 1;
}

// Copies the bytes into an owned Blob, unlike ids and metadata texts, which stay views. A present
// blob of length 0 is an empty vector, distinct from nullopt.
CodingResult<std::optional<Blob>> read_optional_blob(ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const bool present, read_option(r));
  if (!present) return std::optional<Blob>();
  VX_ASSIGN_OR_RETURN(const auto bytes, read_byte_string(r));
  return std::optional<Blob>(Blob(bytes.begin(), bytes.end()));
}

// A count of elements that take at least `min_size` bytes each.
CodingResult<std::uint64_t> read_count(ByteReader& r, std::size_t min_size) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t n, Varint::read_u64(r));
  // Must come before the caller reserves: a count that the remaining bytes could not hold is
  // refused here, so it never sizes an allocation.
  VX_RETURN_IF_ERROR(r.check_count(n, min_size));
  return n;
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  Varint::write_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Encoded size of an n-byte string: for n = 200 the length prefix takes 2 bytes, giving 202. It
// must agree with what put_string_at writes.
std::size_t bytes_size(std::size_t n) { return Varint::length(n) + n; }

// The long lists' entries are read first without the checked readers' error values: a varint
// that ends inside the bytes within its byte limit, a length that fits, text that is valid
// UTF-8. An entry that is anything else fails the fast read, and the caller reads it again
// with the checked readers from its start, which then describe the fault exactly as always.
template <typename T, std::size_t kMaxBytes, std::uint8_t kLastMax>
inline bool fast_varint(std::span<const std::uint8_t> bytes, std::size_t& pos, T& out) {
  // Gathers 7 bits per byte, lowest group first. The bytes AC 02 give 0x2C, then 2 << 7, which is
  // 44 + 256 = 300. `pos` and `out` change only on success.
  T value = 0;
  for (std::size_t i = 0; i < kMaxBytes; ++i) {
    const std::size_t at = pos + i;
    if (at >= bytes.size()) return false;
    const std::uint8_t byte = bytes[at];
    // The last permitted byte may hold only the bits that still fit: a fifth u32 byte is shifted
    // by 28 and has 4 bits left, a tenth u64 byte is shifted by 63 and has 1. Both limits also
    // exclude the continuation bit.
    if (i + 1 == kMaxBytes && byte > kLastMax) return false;
    // The cast to T comes before the shift, since a shift of 35 or more would not fit in an int.
    value |= static_cast<T>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      pos = at + 1;
      out = value;
      return true;
    }
  }
  return false;
}

inline bool fast_u32(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint32_t& out) {
  return fast_varint<std::uint32_t, 5, 0x0F>(bytes, pos, out);
}

inline bool fast_byte_string(std::span<const std::uint8_t> bytes, std::size_t& pos,
                             std::string_view& out) {
  std::size_t at = pos;
  std::uint64_t len = 0;
  if (!fast_varint<std::uint64_t, 10, 0x01>(bytes, at, len)) return false;
  // `at` is at most bytes.size() after a successful varint, so the subtraction cannot wrap,
  // whereas at + len could.
  if (len > bytes.size() - at) return false;
  out = std::string_view(reinterpret_cast<const char*>(bytes.data() + at),
                         static_cast<std::size_t>(len));
  pos = at + static_cast<std::size_t>(len);
  return true;
}

// ASCII, eight bytes at a time, before the full check.
inline bool utf8_text(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // The mask tests the top bit of each of the eight bytes, so byte order does not matter. One
    // set bit sends the whole text to the full check from its start, because a multi-byte sequence
    // has to be seen complete.
    if ((word & 0x8080808080808080ull) != 0) return util::is_valid_utf8(text);
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return util::is_valid_utf8(text);
  }
  return true;
}

inline bool fast_string(std::span<const std::uint8_t> bytes, std::size_t& pos,
                        std::string_view& out) {
  std::size_t at = pos;
  // On failure `out` may already hold the rejected text, but `pos` has not moved. Callers must use
  // `out` only after true.
  if (!fast_byte_string(bytes, at, out) || !utf8_text(out)) return false;
  pos = at;
  return true;
}

// One entry of the id, inverse or metadata list: a slot and a text, in wire order (`slot_first`
// or not), the text checked as UTF-8 when `utf8`. Advances `pos` past it.
struct ListEntry {
  std::string_view text;
  std::uint32_t slot = 0;
};

// Tries the fast readers first and falls back to the checked ones. Both accept the same wire form;
// the fallback exists to produce the error value. `pos` moves only when an entry is returned.
CodingResult<ListEntry> read_list_entry(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                        bool slot_first, bool utf8) {
  ListEntry e;
  std::size_t at = pos;
  const auto fast_text = [&] {
    return utf8 ? fast_string(bytes, at, e.text) : fast_byte_string(bytes, at, e.text);
  };
  // The left-to-right order of && is the wire order, so the operands must not be swapped:
  // index_to_id and metadata put the slot first, id_to_index the text.
  if (slot_first ? fast_u32(bytes, at, e.slot) && fast_text()
                 : fast_text() && fast_u32(bytes, at, e.slot)) {
    pos = at;
    return e;
  }
  // Starts again at `pos`, not `at`, which the failed attempt may have moved past the first field.
  // Both fields of `e` are read anew, so nothing of that attempt remains.
  ByteReader checked(bytes, pos);
  const auto checked_text = [&]() -> CodingResult<std::string_view> {
    if (utf8) return read_string(checked);
    VX_ASSIGN_OR_RETURN(const auto raw, read_byte_string(checked));
    return std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
  };
  if (slot_first) {
    VX_ASSIGN_OR_RETURN(e.slot, Varint::read_u32(checked));
    VX_ASSIGN_OR_RETURN(e.text, checked_text());
  } else {
    VX_ASSIGN_OR_RETURN(e.text, checked_text());
    VX_ASSIGN_OR_RETURN(e.slot, Varint::read_u32(checked));
  }
  pos = checked.position();
  return e;
}

// Entries per encoding task, and bytes per blob piece.
constexpr std::size_t kEncodeChunk = 16384;
constexpr std::size_t kBlobPiece = 4 << 20;

// Rounds up: 16385 entries make 2 chunks, 16384 make 1 and none make 0, so an empty list gets no
// task.
std::size_t chunks_of(std::size_t entries) { return (entries + kEncodeChunk - 1) / kEncodeChunk; }

// Writers into memory already sized for them (the wire forms of put_bytes and Varint).
std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  // Emits the low 7 bits with the high bit set until the rest fits in 7 bits. 300 gives AC, then
  // 02. Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

std::uint8_t* put_raw(std::uint8_t* p, std::span<const std::uint8_t> bytes) {
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

std::uint8_t* put_string_at(std::uint8_t* p, std::string_view s) {
  return put_raw(put_varint(p, s.size()),
                 std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

std::uint32_t VorbManifest::max_node_id() const {
  std::uint32_t max = 0;
  // With no entries the result is 0, the same as when slot 0 is the largest.
  for (const auto& [id, slot] : id_to_index) max = std::max(max, slot);
  return max;
}

IdMap VorbManifest::id_map() const {
  IdMap map;
  map.reserve(id_to_index.size());
  // insert_or_assign lets a later entry replace an earlier one with the same id; emplace would
  // keep the first.
  for (const auto& [id, slot] : id_to_index) map.insert_or_assign(std::string(id), slot);
  return map;
}

std::vector<std::uint8_t> VorbManifest::encode() const {
  std::vector<std::uint8_t> out;
  encode_into(out);
  return out;
}

VorbManifest VorbManifest::take_contents() {
  VorbManifest out;
  // exchange is used instead of a plain move because a moved-from optional stays engaged. This way
  // the source's blobs become absent and its lists empty. The views taken out still point into the
  // decoded bytes.
  out.id_to_index = std::exchange(id_to_index, {});
  out.metadata = std::exchange(metadata, {});
  out.metadata_index = std::exchange(metadata_index, std::nullopt);
  out.multivec_offsets = std::exchange(multivec_offsets, std::nullopt);
  out.sparse_index_bytes = std::exchange(sparse_index_bytes, std::nullopt);
  out.edge_store_bytes = std::exchange(edge_store_bytes, std::nullopt);
  return out;
}

namespace {

std::optional<util::ByteChain> view_of(const std::optional<Blob>& blob) {
  // Keeps absent apart from present but empty: the first is written as tag 0, the second as tag 1
  // followed by length 0.
  if (!blob) return std::nullopt;
  return util::ByteChain(std::span<const std::uint8_t>(*blob));
}

}  // namespace

// Copies no list or blob. The manifest must outlive the content and any encoder made from it, and
// must not change meanwhile.
ManifestContent ManifestContent::of(const VorbManifest& manifest) {
  ManifestContent c;
  c.nodes = manifest.nodes;
  c.deleted = &manifest.deleted;
  c.ids = manifest.id_to_index;
  c.metadata = manifest.metadata;
  c.metadata_index = view_of(manifest.metadata_index);
  c.config = &manifest.config;
  c.multivec_offsets = view_of(manifest.multivec_offsets);
  c.sparse_index_bytes = view_of(manifest.sparse_index_bytes);
  c.edge_store_bytes = view_of(manifest.edge_store_bytes);
  return c;
}

std::size_t VorbManifest::encode_into(std::vector<std::uint8_t>& out) const {
  const ManifestEncoder encoder(ManifestContent::of(*this));
  // `out` may already hold bytes; they are kept and the manifest follows them. The subspan is then
  // exactly size() long, as write requires.
  const std::size_t start = out.size();
  out.resize(start + encoder.size());
  encoder.write(std::span(out).subspan(start));
  return encoder.size();
}

// Works in two passes: the long lists are measured in parallel, then one serial walk fixes the
// offset of every task. List entries and caller blobs are not copied; only small fields and the
// tombstones are stored here.
ManifestEncoder::ManifestEncoder(const ManifestContent& content) : content_(content) {
  VX_INVARIANT(content.deleted != nullptr && content.config != nullptr, "manifest content");
  const auto ids = content.ids;
  const auto metadata = content.metadata;
  const std::size_t id_chunks = chunks_of(ids.size());
  const std::size_t metadata_chunks = chunks_of(metadata.size());

  // Each chunk's bytes, and the largest slot, measured on the pool. An id entry takes as many
  // bytes in either order.
  std::vector<std::size_t> chunk_bytes(id_chunks + metadata_chunks);
  std::vector<std::uint32_t> chunk_max(id_chunks);
  // Id chunks come first in chunk_bytes, then metadata chunks. Each index writes only its own
  // elements, so the parallel loop needs no lock.
  util::parallel_for(0, chunk_bytes.size(), 1, [&](std::size_t c) {
    std::size_t bytes = 0;
    if (c < id_chunks) {
      std::uint32_t max = 0;
      for (std::size_t i = c * kEncodeChunk; i < std::min(ids.size(), (c + 1) * kEncodeChunk);
           ++i) {
        bytes += bytes_size(ids[i].first.size()) + Varint::length(ids[i].second);
        max = std::max(max, ids[i].second);
      }
      chunk_max[c] = max;
    } else {
      // With 40000 ids there are 3 id chunks, so c = 3 is metadata chunk 0.
      const std::size_t m = c - id_chunks;
      for (std::size_t i = m * kEncodeChunk; i < std::min(metadata.size(), (m + 1) * kEncodeChunk);
           ++i) {
        bytes += Varint::length(metadata[i].first) + bytes_size(metadata[i].second.size());
      }
    }
    chunk_bytes[c] = bytes;
  });
  // max_element on an empty range returns the end iterator, which must not be dereferenced, so a
  // manifest without ids takes 0 here.
  const std::uint32_t max_slot =
      chunk_max.empty() ? 0 : *std::max_element(chunk_max.begin(), chunk_max.end());
  // Kept as a member because pieces_ will hold spans into it. It must be filled before the layout
  // starts and stay unchanged afterwards.
  deleted_bytes_ = content.deleted->serialize();

  // The layout, in wire order: small fields gather in `pending` until a list or blob follows.
  std::vector<std::uint8_t> pending;
  const auto emit_pending = [&] {
    if (pending.empty()) return;
    // The index is taken before the push_back and the offset before size_ grows, so both name the
    // buffer being added. `end` is not used for small parts.
    tasks_.push_back({Part::kSmall, small_.size(), 0, size_});
    size_ += pending.size();
    small_.push_back(std::move(pending));
    pending.clear();
  };
  const auto emit_list = [&](Part part, std::size_t count, std::size_t first_chunk) {
    // The list's count is still in `pending`, so it has to be flushed first to land ahead of the
    // entries.
    emit_pending();
    for (std::size_t c = 0; c < chunks_of(count); ++c) {
      // A list of 20000 entries becomes [0, 16384) and [16384, 20000), each at the offset reached
      // so far.
      tasks_.push_back({part, c * kEncodeChunk, std::min(count, (c + 1) * kEncodeChunk), size_});
      size_ += chunk_bytes[first_chunk + c];
    }
  };
  // A blob's pieces go to tasks of about kBlobPiece bytes: long pieces are cut, short ones
  // share a task.
  const auto emit_bytes = [&](const util::ByteChain& bytes) {
    Varint::write_u64(pending, bytes.size());
    emit_pending();
    // Starting "full" also keeps the first piece from extending the small task just emitted, since
    // tasks_.back() is at that point not a bytes task.
    std::size_t task_bytes = kBlobPiece;  // the next piece opens a task
    for (std::span<const std::uint8_t> piece : bytes.pieces()) {
      // A 10 MiB piece is cut into 4, 4 and 2 MiB. An empty piece does not enter the loop and adds
      // nothing.
      for (std::size_t at = 0; at < piece.size(); at += kBlobPiece) {
        const auto part = piece.subspan(at, std::min(kBlobPiece, piece.size() - at));
        // Pieces of 1 and 2 MiB share a task; 3 MiB followed by 2 MiB would exceed the limit, so
        // the second opens a new one.
        if (task_bytes + part.size() > kBlobPiece) {
          tasks_.push_back({Part::kBytes, pieces_.size(), pieces_.size(), size_});
          task_bytes = 0;
        }
        pieces_.push_back(part);
        tasks_.back().end = pieces_.size();
        task_bytes += part.size();
        size_ += part.size();
      }
    }
  };
  const auto emit_optional = [&](const std::optional<util::ByteChain>& blob) {
    pending.push_back(blob ? 1 : 0);
    if (blob) emit_bytes(*blob);
  };

  // From here the order of calls is the wire format and must match the order of reads in
  // VorbManifest::decode.
  Varint::write_u64(pending, content.nodes.size());
  for (const auto& n : content.nodes) {
    Varint::write_u64(pending, n.offset);
    Varint::write_u32(pending, n.length);
    // Codes 1 to 8 are written as 0 to 7; decode adds the one back.
    Varint::write_u32(pending, static_cast<std::uint8_t>(n.segment_type) - 1u);
  }
  pending.push_back(0);  // prev_manifest: absent
  Varint::write_u32(pending, max_slot);
  emit_bytes(util::ByteChain(std::span<const std::uint8_t>(deleted_bytes_)));
  Varint::write_u64(pending, ids.size());
  emit_list(Part::kIds, ids.size(), 0);
  // The inverse list carries its own count. Its chunks hold the same entries, so it reuses the id
  // measurements from chunk 0.
  Varint::write_u64(pending, ids.size());
  emit_list(Part::kInverse, ids.size(), 0);
  Varint::write_u64(pending, metadata.size());
  // Metadata sizes start after those of the ids in chunk_bytes, hence id_chunks as the first
  // chunk.
  emit_list(Part::kMetadata, metadata.size(), id_chunks);
  emit_optional(content.metadata_index);
  Varint::write_u64(pending, content.config->size());
  // The map iterates in key order, so equal configurations give equal bytes.
  for (const auto& [key, value] : *content.config) {
    put_text(pending, key);
    Varint::write_u64(pending, value);
  }
  emit_optional(content.multivec_offsets);
  emit_optional(content.sparse_index_bytes);
  emit_optional(content.edge_store_bytes);
  // An absent last blob leaves its tag byte in `pending`; without this flush that byte would be
  // missing from the form.
  emit_pending();
}

// Each case must write as many bytes as the constructor measured for it, since the next task's
// offset was fixed from that size. It only reads members, so tasks can run side by side.
std::uint8_t* ManifestEncoder::write_task(std::size_t t, std::uint8_t* p) const {
  const Task& task = tasks_[t];
  const auto ids = content_.ids;
  const auto metadata = content_.metadata;
  switch (task.part) {
    case Part::kIds:
      for (std::size_t i = task.begin; i < task.end; ++i) {
        p = put_varint(put_string_at(p, ids[i].first), ids[i].second);
      }
      break;
    case Part::kInverse:
      for (std::size_t i = task.begin; i < task.end; ++i) {
        p = put_string_at(put_varint(p, ids[i].second), ids[i].first);
      }
      break;
    case Part::kMetadata:
      for (std::size_t i = task.begin; i < task.end; ++i) {
        p = put_string_at(put_varint(p, metadata[i].first), metadata[i].second);
      }
      break;
    case Part::kSmall:
      p = put_raw(p, small_[task.begin]);
      break;
    case Part::kBytes:
      for (std::size_t i = task.begin; i < task.end; ++i) p = put_raw(p, pieces_[i]);
      break;
  }
  return p;
}

void ManifestEncoder::write(std::span<std::uint8_t> out) const {
  VX_INVARIANT(out.size() == size_, "manifest buffer size");
  // Tasks cover disjoint ranges of `out`, so they may finish in any order.
  util::parallel_for(0, tasks_.size(), 1, [&](std::size_t t) {
    std::uint8_t* const end = write_task(t, out.data() + tasks_[t].offset);
    // A task ends where the next begins, the last one at size_. A mismatch means the content
    // changed after it was measured or that measuring and writing disagree.
    const std::size_t expected = t + 1 < tasks_.size() ? tasks_[t + 1].offset : size_;
    VX_INVARIANT(end == out.data() + expected, "manifest size estimate");
  });
}

std::vector<std::size_t> ManifestEncoder::windows(std::size_t bytes) const {
  std::vector<std::size_t> starts;
  for (const Task& task : tasks_) {
    // Windows begin only at task starts, so no task is split. With tasks at 0, 10, 50 and 120, a
    // size of 130 and `bytes` 50, the result is 0, 50, 120, 130.
    if (starts.empty() || task.offset - starts.back() >= bytes) starts.push_back(task.offset);
  }
  // A start equal to size_ would open an empty window, so it is dropped before size_ is added as
  // the end mark.
  if (!starts.empty() && starts.back() == size_) starts.pop_back();
  starts.push_back(size_);
  return starts;
}

void ManifestEncoder::write_range(std::size_t begin, std::size_t end,
                                  std::span<std::uint8_t> out) const {
  VX_INVARIANT(begin <= end && end <= size_ && out.size() == end - begin, "manifest range");
  // tasks_ is in ascending offset order because the constructor appends as size_ grows, which the
  // binary search relies on. `begin` and `end` should come from windows().
  auto t = static_cast<std::size_t>(
      std::lower_bound(tasks_.begin(), tasks_.end(), begin,
                       [](const Task& task, std::size_t at) { return task.offset < at; }) -
      tasks_.begin());
  std::uint8_t* p = out.data();
  for (; t < tasks_.size() && tasks_[t].offset < end; ++t) {
    // If `begin` fell inside a task, the search would land on the following one and this check
    // would fail.
    VX_INVARIANT(p == out.data() + (tasks_[t].offset - begin), "manifest range start");
    p = write_task(t, p);
  }
  VX_INVARIANT(p == out.data() + out.size(), "manifest size estimate");
}

void keep_last_entry_per_slot(MetadataViews& entries) {
  const bool strictly_ascending =
      std::adjacent_find(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // >= catches equal neighbours as well as descending ones, so a list with duplicates does
        // not take the early return.
        return a.first >= b.first;
      }) == entries.end();
  if (strictly_ascending) return;
  // A stable sort keeps file order among equal slots, so the last of them is the later entry.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  MetadataViews unique;
  unique.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!unique.empty() && unique.back().first == entry.first) {
      // Given (5,a), (2,b), (5,c), the sort yields (2,b), (5,a), (5,c); c then replaces a, leaving
      // (2,b), (5,c).
      unique.back() = entry;
    } else {
      unique.push_back(entry);
    }
  }
  entries = std::move(unique);
}


// Reads the fields strictly in wire order and returns at the first fault, named by its field. The
// manifest's ids and metadata texts point into `bytes`; its blobs and configuration keys are
// copies.
CodingResult<VorbManifest> VorbManifest::decode(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  VorbManifest m;

  // Each entry takes at least one byte per field.
  VX_FIELD(const std::uint64_t node_count, "nodes", read_count(r, 3));
  m.nodes.reserve(static_cast<std::size_t>(node_count));
  for (std::uint64_t i = 0; i < node_count; ++i) {
    NodeLocation n;
    VX_FIELD(n.offset, "nodes", Varint::read_u64(r));
    VX_FIELD(n.length, "nodes", Varint::read_u32(r));
    VX_FIELD(const std::uint32_t kind, "nodes", Varint::read_u32(r));
    // The wire holds 0 to 7 for codes 1 to 8. The check precedes the cast, so segment_type always
    // gets a declared enumerator.
    if (kind >= 8) {
      return std::unexpected(CodingError("nodes: unknown section kind index " +
                                         std::to_string(kind)));
    }
    n.segment_type = static_cast<SegmentType>(kind + 1);
    m.nodes.push_back(n);
  }

  VX_FIELD(const bool has_prev, "prev_manifest", read_option(r));
  // The value is not kept, but it has to be read so that the reader stands at max_node_id.
  if (has_prev) {
    VX_FIELD([[maybe_unused]] const std::uint64_t prev, "prev_manifest", Varint::read_u64(r));
  }
  VX_FIELD([[maybe_unused]] const std::uint32_t max_node_id, "max_node_id", Varint::read_u32(r));

  VX_FIELD(const auto deleted_bytes, "deleted", read_byte_string(r));
  VX_FIELD(m.deleted, "deleted", util::Bitmap::deserialize(deleted_bytes));

  const std::span<const std::uint8_t> all = r.bytes();
  VX_FIELD(const std::uint64_t id_count, "id_to_index", read_count(r, 2));
  m.id_to_index.reserve(static_cast<std::size_t>(id_count));
  // `pos` is an offset into the whole input, taken after the count. During the list loops it
  // advances and `r` does not.
  std::size_t pos = r.position();
  for (std::uint64_t i = 0; i < id_count; ++i) {
    VX_FIELD(const ListEntry e, "id_to_index", read_list_entry(all, pos, false, true));
    m.id_to_index.emplace_back(e.text, e.slot);
  }
  // Brings the reader up to the end of the list. Without this the next field would be read from
  // the list's first entry.
  r = ByteReader(all, pos);

  VX_FIELD(const std::uint64_t inverse_count, "index_to_id", read_count(r, 2));
  pos = r.position();
  // The entries are dropped, yet walking them is the only way to find where the metadata list
  // begins.
  for (std::uint64_t i = 0; i < inverse_count; ++i) {
    VX_FIELD([[maybe_unused]] const ListEntry e, "index_to_id",
             read_list_entry(all, pos, true, true));
  }
  r = ByteReader(all, pos);

  VX_FIELD(const std::uint64_t meta_count, "metadata", read_count(r, 2));
  m.metadata.reserve(static_cast<std::size_t>(meta_count));
  pos = r.position();
  for (std::uint64_t i = 0; i < meta_count; ++i) {
    // Slot first, and the text is taken as raw bytes without the UTF-8 check that ids get.
    VX_FIELD(const ListEntry e, "metadata", read_list_entry(all, pos, true, false));
    m.metadata.emplace_back(e.slot, e.text);
  }
  r = ByteReader(all, pos);
  // Runs once the list is complete, giving m.metadata its rule of ascending slots with one entry
  // each, whatever order the input had.
  keep_last_entry_per_slot(m.metadata);

  VX_FIELD(m.metadata_index, "metadata_index", read_optional_blob(r));

  // At least 2 bytes per entry: the key's length byte and one byte of value.
  VX_FIELD(const std::uint64_t config_count, "config", read_count(r, 2));
  for (std::uint64_t i = 0; i < config_count; ++i) {
    VX_FIELD(const std::string_view key, "config", read_string(r));
    VX_FIELD(const std::uint64_t value, "config", Varint::read_u64(r));
    m.config.insert_or_assign(std::string(key), value);
  }

  VX_FIELD(m.multivec_offsets, "multivec_offsets", read_optional_blob(r));
  VX_FIELD(m.sparse_index_bytes, "sparse_index_bytes", read_optional_blob(r));
  VX_FIELD(m.edge_store_bytes, "edge_store_bytes", read_optional_blob(r));
  return m;
}

}  // namespace vorbix::vorb
