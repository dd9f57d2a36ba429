// Segment file writer and mapped reader (byte layout: doc/segment-file.md).
// Writing only reads the segment; loading builds a new segment. Neither
// shares state between calls, so both may run on any thread.
#include "src/vector/hnsw/segment_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "src/util/coding.h"
#include "src/util/mmap.h"
#include "src/vector/hnsw/zeroed_block.h"

namespace vorbix::hnsw {
namespace {

// Every segment file starts with these eight bytes. parse_header reads exactly eight and compares
// them all, so the array length is part of the format.
constexpr std::array<uint8_t, 8> kMagic = {'V', 'B', 'S', 'E', 'G', 0, 0, 0};

// Number of padding bytes that bring offset up to a multiple of 64. Offset 100 gives 64 - 36 = 28;
// the outer modulo turns the 64 that offset 128 would give into 0.
uint64_t pad_to_64(uint64_t offset) { return (64 - offset % 64) % 64; }

// ---- buffered writer over a File ----

class BufferedWriter {
 public:
  // Borrows the file, which must outlive the writer. There is no destructor that flushes, so the
  // owner has to call flush() after the last write or the buffered tail never reaches the file.
  explicit BufferedWriter(util::File& file) : file_(file) { buf_.reserve(kSegmentIoBufferBytes); }

  // Small writes collect in buf_, and bytes reach the file in the order of the calls. An OK result
  // may only mean that the bytes were buffered; a later write or flush can still report the I/O
  // error.
  [[nodiscard]] util::IoResult<> write(std::span<const uint8_t> bytes) {
    if (buf_.size() + bytes.size() <= kSegmentIoBufferBytes) {
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
      return {};
    }
    // What is already buffered has to go out first, because the direct write below would otherwise
    // overtake it.
    VX_RETURN_IF_ERROR(flush());
    // A chunk at least as large as the buffer, typically the record block, goes straight to the
    // file without being copied.
    if (bytes.size() >= kSegmentIoBufferBytes) return file_.write_all(bytes);
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  [[nodiscard]] util::IoResult<> flush() {
    if (buf_.empty()) return {};
    auto r = file_.write_all(buf_);
    // The buffer is emptied whether or not the write succeeded, so a failed flush cannot be
    // retried; the caller has to give up on the file.
    buf_.clear();
    return r;
  }

 private:
  util::File& file_;
  std::vector<uint8_t> buf_;
};

// ---- buffered positional reader over a File ----

class BufferedReader {
 public:
  BufferedReader(util::File& file, uint64_t position) : file_(file), pos_(position) {}

  // File offset of the next byte to be handed out, not of the read-ahead: with pos_ 0, a full
  // buffer and 74 bytes consumed it is 74.
  uint64_t position() const { return pos_ + consumed_; }

  // Exactly n bytes; a file that ends first is Io (ENODATA).
  [[nodiscard]] util::IoResult<std::span<const uint8_t>> read(size_t n) {
    // consumed_ never exceeds buf_.size(), so the subtraction cannot wrap. The returned span
    // points into buf_ and is valid only until a later read refills it, so callers must decode or
    // copy the bytes before reading on.
    if (buf_.size() - consumed_ < n) {
      // Refill from the current position with at least n bytes.
      pos_ += consumed_;
      // The unread tail of the old buffer is dropped and fetched again, since pos_ now points at
      // its first byte.
      consumed_ = 0;
      // The buffer grows to n when n is larger than the normal size. Callers therefore have to cap
      // any length taken from the file before passing it in.
      buf_.assign(std::max(n, kSegmentIoBufferBytes), 0);
      size_t got = 0;
      while (got < buf_.size()) {
        VX_ASSIGN_OR_RETURN(size_t r,
                            file_.pread(std::span(buf_).subspan(got), pos_ + got));
        // Zero bytes means end of file. That is an error only if fewer than n bytes were gathered;
        // a short read-ahead is normal near the end.
        if (r == 0) break;
        got += r;
      }
      buf_.resize(got);
      if (got < n) return std::unexpected(util::IoError(ENODATA, "read", file_.path()));
    }
    std::span<const uint8_t> out(buf_.data() + consumed_, n);
    consumed_ += n;
    return out;
  }

 private:
  util::File& file_;
  // File offset of buf_[0]. It moves only on a refill.
  uint64_t pos_;
  std::vector<uint8_t> buf_;
  // Bytes of buf_ already handed out; the next read starts here.
  size_t consumed_ = 0;
};

// memcpy is used because the bytes may sit at any address in the buffer, where a direct uint32_t
// load could be misaligned. The value is taken in the byte order of the host.
uint32_t load_u32(std::span<const uint8_t> b) {
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}
uint64_t load_u64(std::span<const uint8_t> b) {
  uint64_t v;
  std::memcpy(&v, b.data(), 8);
  return v;
}

// Inverse of serialize_metric_blob. The blob holds a single varint, and a code that
// Metric::from_index does not know is an error. Bytes after the varint are not looked at.
util::CodingResult<Metric> decode_metric(std::span<const uint8_t> blob) {
  size_t pos = 0;
  VX_ASSIGN_OR_RETURN(uint32_t code, util::read_varint_u32(blob, pos));
  auto metric = Metric::from_index(code);
  if (!metric) {
    return std::unexpected(util::CodingError(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", code)));
  }
  return *metric;
}

// Reads the fields in the exact order serialize_params_blob writes them. Nothing in the blob names
// a field, so a change to one function has to be made in the other.
util::CodingResult<HNSWParams> decode_params(std::span<const uint8_t> blob) {
  util::ByteReader r(blob);
  HNSWParams p;
  VX_ASSIGN_OR_RETURN(p.m, r.read_varint_u64());
  VX_ASSIGN_OR_RETURN(p.ef_construction, r.read_varint_u64());
  VX_ASSIGN_OR_RETURN(p.ml, r.read_f32());
  VX_ASSIGN_OR_RETURN(p.seed, r.read_varint_u64());
  VX_ASSIGN_OR_RETURN(p.max_level, r.read_u8());
  VX_ASSIGN_OR_RETURN(uint8_t flag, r.read_u8());
  // Only 0 and 1 are accepted here, unlike the flags in the auxiliary block, where any nonzero
  // byte counts as set.
  if (flag > 1) {
    return std::unexpected(
        util::CodingError(fmt::format("invalid value: {}, expected a boolean", flag)));
  }
  p.use_quantized_construction = flag == 1;
  return p;
}

// Skips n elements of `width` bytes, failing exactly where reading them one
// by one would, without allocating anything.
util::CodingResult<void> skip_elements(util::ByteReader& r, uint64_t n, size_t width) {
  // Dividing what remains, instead of multiplying n by width, keeps a huge n from overflowing.
  // Once n <= whole holds, n * width is at most the remaining byte count.
  const uint64_t whole = r.remaining() / width;
  if (n > whole) {
    // Position of the first element that does not fit. With 10 bytes left, width 4 and n = 3, two
    // elements fit and the error points 8 bytes past the current position.
    const size_t at = r.position() + static_cast<size_t>(whole) * width;
    return std::unexpected(util::data_too_short(width, at, r.bytes().size()));
  }
  return r.skip(static_cast<size_t>(n * width));
}

// Reads n elements of T in the byte order of the host; T must be trivially copyable. The length is
// checked before out is resized, so a false count fails without an allocation, and out is left
// unchanged in that case.
template <typename T>
util::CodingResult<void> read_list(util::ByteReader& r, uint64_t n, std::vector<T>& out) {
  VX_RETURN_IF_ERROR(skip_elements(r, n, sizeof(T)));
  // The whole list is known to be there: copy it in one piece.
  const size_t bytes = static_cast<size_t>(n) * sizeof(T);
  out.resize(static_cast<size_t>(n));
  // The reader already stands behind the list, so the source starts `bytes` before its position.
  // The zero check avoids calling memcpy with the null pointer an empty vector may return.
  if (bytes != 0) std::memcpy(out.data(), r.bytes().data() + r.position() - bytes, bytes);
  return {};
}

// Reads a u64 element count and rejects it above kMaxAuxiliaryListLength. The cap counts elements,
// not bytes; whether the elements are really there is checked later by skip_elements. `what` only
// names the list in the error text.
util::CodingResult<uint64_t> read_capped_count(util::ByteReader& r, const char* what) {
  VX_ASSIGN_OR_RETURN(uint64_t n, r.read_u64());
  if (n > kMaxAuxiliaryListLength) {
    return std::unexpected(util::CodingError(fmt::format("{} length {} exceeds safety cap", what, n)));
  }
  return n;
}

// Retired group 1: u8, u8 flag, [u64 n + n bytes], u64 n + n bytes.
util::CodingResult<void> skip_retired_group_1(util::ByteReader& r) {
  VX_RETURN_IF_ERROR(r.read_u8());
  VX_ASSIGN_OR_RETURN(uint8_t flag, r.read_u8());
  if (flag != 0) {
    VX_ASSIGN_OR_RETURN(uint64_t n, r.read_u64());
    VX_RETURN_IF_ERROR(skip_elements(r, n, 1));
  }
  VX_ASSIGN_OR_RETURN(uint64_t n, r.read_u64());
  return skip_elements(r, n, 1);
}

// Layout: u8, u8 flag, [u64 n + n bytes], then three counted lists with elements of 8, 4 and 4
// bytes. serialize_auxiliary writes the group as 2 + 3 * 8 = 26 zero bytes, which this function
// steps over as three empty lists.
util::CodingResult<void> skip_retired_group_2(util::ByteReader& r) {
  if (r.remaining() < 2) return {};
  VX_RETURN_IF_ERROR(r.read_u8());
  VX_ASSIGN_OR_RETURN(uint8_t flag, r.read_u8());
  if (flag != 0) {
    VX_ASSIGN_OR_RETURN(uint64_t n, r.read_u64());
    VX_RETURN_IF_ERROR(skip_elements(r, n, 1));
  }
  VX_ASSIGN_OR_RETURN(uint64_t codes, read_capped_count(r, "RaBitQ codes"));
  VX_RETURN_IF_ERROR(skip_elements(r, codes, 8));
  VX_ASSIGN_OR_RETURN(uint64_t meta, read_capped_count(r, "RaBitQ metadata"));
  VX_RETURN_IF_ERROR(skip_elements(r, meta, 4));
  if (r.remaining() >= 8) {
    VX_ASSIGN_OR_RETURN(uint64_t originals, read_capped_count(r, "RaBitQ originals"));
    VX_RETURN_IF_ERROR(skip_elements(r, originals, 4));
  }
  return {};
}

// Reads everything after the mode and trained bytes, which deserialize_auxiliary has already
// taken. The order mirrors serialize_auxiliary, and the retired groups must be stepped over even
// though their content is dropped, because the upper-level lists come behind them.
util::CodingResult<void> read_aux_body(util::ByteReader& r, uint64_t dimensions,
                                       AuxiliaryData& aux) {
  VX_ASSIGN_OR_RETURN(uint8_t has_params, r.read_u8());
  if (has_params != 0) {
    VX_ASSIGN_OR_RETURN(float scale, r.read_f32());
    VX_ASSIGN_OR_RETURN(float offset, r.read_f32());
    // The block stores only scale and offset; the dimension count comes from the segment header.
    aux.sq8_params = compression::ScalarParams{dimensions, scale, offset};
  }
  VX_ASSIGN_OR_RETURN(uint64_t norm_count, read_capped_count(r, "Norms"));
  VX_RETURN_IF_ERROR(read_list(r, norm_count, aux.norms));
  VX_ASSIGN_OR_RETURN(uint64_t sum_count, read_capped_count(r, "SQ8 sums"));
  VX_RETURN_IF_ERROR(read_list(r, sum_count, aux.sq8_sums));
  VX_RETURN_IF_ERROR(skip_retired_group_1(r));
  VX_RETURN_IF_ERROR(skip_retired_group_2(r));

  // No cap of its own: each entry takes at least 5 bytes, and nothing is
  // reserved ahead of the bytes that are actually there.
  VX_ASSIGN_OR_RETURN(uint64_t entries, r.read_u64());
  for (uint64_t e = 0; e < entries; ++e) {
    VX_ASSIGN_OR_RETURN(uint32_t node, r.read_u32());
    VX_ASSIGN_OR_RETURN(uint8_t levels, r.read_u8());
    // One list per upper level, created empty. levels is a single byte, so at most 255 lists are
    // allocated before their counts are read.
    NodeStorage::UpperLists lists(levels);
    for (uint8_t l = 0; l < levels; ++l) {
      VX_ASSIGN_OR_RETURN(uint16_t count, r.read_u16());
      VX_RETURN_IF_ERROR(read_list(r, count, lists[l]));
    }
    // If a node id occurs twice, the later entry replaces the earlier one. Ids are not compared
    // with the record count here; check_segment does that.
    aux.upper_neighbors[node] = std::move(lists);
  }
  return {};
}

HNSWError invalid_segment(std::string_view field, uint64_t is, std::string expected) {
  return HNSWError::storage(fmt::format("Invalid segment: {} is {}, expected {}", field, is, expected));
}

// The checks that make every later read of a mapped record stay inside the
// map: the geometry must be exactly what a storage with these parameters
// writes, and every stored node id must name a node.
std::expected<void, HNSWError> check_segment(const SegmentHeader& h, const AuxiliaryData& aux) {
  const RecordGeometry& g = h.geometry;
  const uint64_t len = g.len;
  if (g.neighbors_offset != 4) return std::unexpected(invalid_segment("neighbors_offset", g.neighbors_offset, "4"));
  uint64_t max_neighbors, vector_offset, vector_bytes, metadata_offset, node_size;
  // m comes from a 64-bit varint, so doubling it can overflow. The overflow test stands first, so
  // a wrapped product can never be accepted as a match.
  if (__builtin_mul_overflow(h.params.m, uint64_t{2}, &max_neighbors) || g.max_neighbors != max_neighbors) {
    return std::unexpected(invalid_segment("max_neighbors", g.max_neighbors,
                                           fmt::format("2 * m = 2 * {}", h.params.m)));
  }
  // A record starts with 4 bytes, followed by max_neighbors ids of 4 bytes each, then the vector.
  // With m = 16 there are 32 ids and the vector starts at 4 + 128 = 132.
  if (__builtin_mul_overflow(max_neighbors, uint64_t{4}, &vector_offset) ||
      __builtin_add_overflow(vector_offset, uint64_t{4}, &vector_offset) ||
      g.vector_offset != vector_offset) {
    return std::unexpected(
        invalid_segment("vector_offset", g.vector_offset, fmt::format("{}", 4 + 4 * max_neighbors)));
  }
  // SQ8 vectors take one byte per dimension, others four. With 128 dimensions and the vector at
  // 132, the metadata starts at 132 + 128 = 260 for SQ8 and at 132 + 512 = 644 otherwise. This is
  // why the auxiliary block must be decoded before the geometry can be checked.
  if (__builtin_mul_overflow(g.dimensions, aux.sq8 ? uint64_t{1} : uint64_t{4}, &vector_bytes) ||
      __builtin_add_overflow(vector_offset, vector_bytes, &metadata_offset) ||
      g.metadata_offset != metadata_offset) {
    return std::unexpected(invalid_segment("metadata_offset", g.metadata_offset,
                                           fmt::format("{}", vector_offset + vector_bytes)));
  }
  // The record is metadata_offset plus 5 bytes, rounded up to a multiple of 64. Adding 5 + 63 and
  // dividing with truncation does the rounding: 644 + 68 = 712, and 712 / 64 * 64 = 704.
  if (__builtin_add_overflow(metadata_offset, uint64_t{5 + 63}, &node_size) ||
      g.node_size != node_size / 64 * 64) {
    return std::unexpected(invalid_segment("node_size", g.node_size, fmt::format("{}", node_size / 64 * 64)));
  }
  // With no records every entry point is rejected, since no id is below 0.
  if (h.entry_point && *h.entry_point >= len) {
    return std::unexpected(invalid_segment("entry_point", *h.entry_point, fmt::format("below {}", len)));
  }
  // A non-empty SQ8 segment needs the trained flag, its params, and one norm and one sum per
  // record. An empty SQ8 segment may lack all of them, so it falls through to the looser norms
  // check below.
  if (aux.sq8 && len > 0) {
    if (!aux.sq8_trained) return std::unexpected(invalid_segment("sq8_trained", 0, "1"));
    if (!aux.sq8_params) return std::unexpected(HNSWError::storage("SQ8 params missing despite trained flag"));
    if (aux.norms.size() != len) return std::unexpected(invalid_segment("norms length", aux.norms.size(), fmt::format("{}", len)));
    if (aux.sq8_sums.size() != len) {
      return std::unexpected(invalid_segment("sq8_sums length", aux.sq8_sums.size(), fmt::format("{}", len)));
    }
  } else if (!aux.norms.empty() && aux.norms.size() != len) {
    return std::unexpected(invalid_segment("norms length", aux.norms.size(), fmt::format("0 or {}", len)));
  }
  for (const auto& [node, lists] : aux.upper_neighbors) {
    if (node >= len) return std::unexpected(invalid_segment("upper-level node id", node, fmt::format("below {}", len)));
    for (const auto& list : lists) {
      for (uint32_t id : list) {
        if (id >= len) return std::unexpected(invalid_segment("upper-level neighbour id", id, fmt::format("below {}", len)));
      }
    }
  }
  return {};
}

// Compares the file with what the caller expects of it. The id comes first, because the later
// messages use h.id to name the segment.
std::expected<void, HNSWError> check_expectation(const SegmentHeader& h, const AuxiliaryData& aux,
                                                 const SegmentExpectation& e) {
  if (h.id != e.id) return std::unexpected(invalid_segment("id", h.id, fmt::format("{}", e.id)));
  const auto mismatch = [&](std::string_view field, auto is, auto expected) {
    return std::unexpected(HNSWError::storage(fmt::format(
        "Segment {} does not match the manifest: {} is {}, expected {}", h.id, field, is, expected)));
  };
  if (h.geometry.dimensions != e.dimensions) return mismatch("dimensions", h.geometry.dimensions, e.dimensions);
  if (h.distance_fn != e.distance_fn) return mismatch("distance_fn", h.distance_fn.name(), e.distance_fn.name());
  if (aux.sq8 != e.sq8) return mismatch("quantization", aux.sq8 ? "sq8" : "none", e.sq8 ? "sq8" : "none");
  return {};
}

}  // namespace

// Written as a varint and read back by decode_metric. The blob carries no length of its own;
// serialize_segment_header puts a u32 length in front of it.
std::vector<uint8_t> serialize_metric_blob(Metric metric) {
  std::vector<uint8_t> out;
  util::write_varint_u32(out, metric.code());
  return out;
}

// The field order is the file format: decode_params reads the same sequence back.
std::vector<uint8_t> serialize_params_blob(const HNSWParams& p) {
  std::vector<uint8_t> out;
  util::write_varint_u64(out, p.m);
  util::write_varint_u64(out, p.ef_construction);
  util::write_f32(out, p.ml);
  util::write_varint_u64(out, p.seed);
  util::write_u8(out, p.max_level);
  util::write_u8(out, p.use_quantized_construction ? 1 : 0);
  return out;
}

// Builds the complete header including its padding, so that the records can be appended directly.
// Only the index is read; the sole failure is a geometry value that needs more than 32 bits.
std::expected<std::vector<uint8_t>, HNSWError> serialize_segment_header(const HNSWIndex& index,
                                                                        uint64_t id) {
  const NodeStorage& s = index.storage();
  // The order of these seven values must match the `fields` array in parse_header.
  const std::array<uint64_t, 7> geometry = {s.len(),           s.node_size(),  s.neighbors_offset(),
                                            s.vector_offset(), s.metadata_offset(), s.dimensions(),
                                            s.max_neighbors()};
  // Checked before anything is written out, because the casts to uint32_t further down would
  // silently cut off larger values.
  for (uint64_t v : geometry) {
    if (v > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(HNSWError::internal("Segment geometry does not fit in 32 bits"));
    }
  }
  std::vector<uint8_t> out;
  out.reserve(128);
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  util::write_u32(out, kSegmentVersion);
  util::write_u64(out, id);
  // The entry point takes 5 bytes when present and 1 when absent, so the header length varies and
  // the padding has to be computed from the real size.
  if (auto ep = index.entry_point()) {
    util::write_u8(out, 1);
    util::write_u32(out, *ep);
  } else {
    util::write_u8(out, 0);
  }
  const std::vector<uint8_t> metric = serialize_metric_blob(index.distance_function());
  util::write_u32(out, static_cast<uint32_t>(metric.size()));
  util::write_bytes(out, metric);
  const std::vector<uint8_t> params = serialize_params_blob(index.params());
  util::write_u32(out, static_cast<uint32_t>(params.size()));
  util::write_bytes(out, params);
  for (uint64_t v : geometry) util::write_u32(out, static_cast<uint32_t>(v));
  // Zero padding puts the first record on a multiple of 64, which lets load_segment_file map it in
  // place. With an entry point, a 1-byte metric blob and a 10-byte params blob the header has 72
  // bytes, and 56 more bring it to 128.
  out.resize(out.size() + pad_to_64(out.size()), 0);
  return out;
}

// Writes what the records themselves do not hold: quantization state, norms, sums and the
// upper-level lists. deserialize_auxiliary and read_aux_body read the fields in this same order,
// and the block has no tags or version of its own.
std::vector<uint8_t> serialize_auxiliary(const NodeStorage& s) {
  std::vector<uint8_t> out;
  out.reserve(4 * s.norms().size() + 256);
  util::write_u8(out, s.sq8() ? 1 : 0);
  util::write_u8(out, s.sq8_trained() ? 1 : 0);
  if (const auto& p = s.sq8_params()) {
    util::write_u8(out, 1);
    util::write_f32(out, p->scale);
    util::write_f32(out, p->offset);
  } else {
    util::write_u8(out, 0);
  }
  util::write_u64(out, s.norms().size());
  for (float x : s.norms()) util::write_f32(out, x);
  util::write_u64(out, s.sq8_sums().size());
  for (int32_t x : s.sq8_sums()) util::write_i32(out, x);
  // Two retired groups, always zero.
  util::write_u8(out, 0);
  util::write_u8(out, 0);
  util::write_u64(out, 0);
  util::write_u8(out, 0);
  util::write_u8(out, 0);
  util::write_u64(out, 0);
  util::write_u64(out, 0);
  util::write_u64(out, 0);
  // Upper-level lists in node order, so that equal graphs give equal bytes.
  const std::vector<uint32_t> nodes = s.upper_nodes();
  util::write_u64(out, nodes.size());
  for (uint32_t node : nodes) {
    const auto& lists = *s.upper_lists(node);
    // The level count is stored in one byte and each list length in two. A larger value would be
    // cut off by the cast and shift everything read after it, so both limits are enforced before
    // writing.
    VX_INVARIANT(lists.size() <= 255, "more than 255 upper levels");
    util::write_u32(out, node);
    util::write_u8(out, static_cast<uint8_t>(lists.size()));
    for (const auto& list : lists) {
      VX_INVARIANT(list.size() <= 65535, "upper-level list longer than 65535");
      util::write_u16(out, static_cast<uint16_t>(list.size()));
      for (uint32_t id : list) util::write_u32(out, id);
    }
  }
  return out;
}

// Decodes a block already held in memory. Errors come back as plain text, to which
// load_segment_file adds its context. Bytes left over after the last upper-level entry are not
// reported.
std::expected<AuxiliaryData, std::string> deserialize_auxiliary(std::span<const uint8_t> block,
                                                                uint64_t dimensions) {
  util::ByteReader r(block);
  AuxiliaryData aux;
  auto fail = [](const util::CodingError& e) { return std::unexpected(e.message()); };
  auto mode = r.read_u8();
  if (!mode) return fail(mode.error());
  switch (*mode) {
    case 0:
    case 3:  // a retired mode whose data sits in the retired groups
      aux.sq8 = false;
      break;
    case 1:
      aux.sq8 = true;
      break;
    case 2:
      return std::unexpected(std::string("PQ storage mode is no longer supported"));
    default:
      return std::unexpected(fmt::format("Invalid storage mode: {}", *mode));
  }
  auto trained = r.read_u8();
  if (!trained) return fail(trained.error());
  aux.sq8_trained = *trained != 0;
  if (auto body = read_aux_body(r, dimensions, aux); !body) return fail(body.error());
  return aux;
}

// Reads the header from offset 0 and works out where the records begin. Only the header itself is
// judged here; whether the geometry makes sense is left to check_segment. Each span from `in` is
// decoded before the next read, which may overwrite it.
std::expected<SegmentHeader, HNSWError> parse_header(util::File& file) {
  BufferedReader in(file, 0);
  SegmentHeader h;
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> magic, in.read(8));
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) {
    return std::unexpected(
        HNSWError::storage(fmt::format("Invalid segment magic: [{}]", fmt::join(magic, ", "))));
  }
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> version, in.read(4));
  h.version = load_u32(version);
  // Both versions share the fields below. They differ in what follows: version 1 has no padding
  // after the geometry, and load_segment_file reads no auxiliary block for it.
  if (h.version != 1 && h.version != kSegmentVersion) {
    return std::unexpected(HNSWError::storage(fmt::format(
        "Unsupported segment version: {} (expected 1 or {})", h.version, kSegmentVersion)));
  }
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> id, in.read(8));
  h.id = load_u64(id);
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> has_ep, in.read(1));
  // The four id bytes are present only when this byte is 1. For any other value the metric length
  // follows at once and entry_point stays unset.
  if (has_ep[0] == 1) {
    VX_ASSIGN_OR_RETURN(std::span<const uint8_t> ep, in.read(4));
    h.entry_point = load_u32(ep);
  }
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> metric_len, in.read(4));
  const uint32_t m_len = load_u32(metric_len);
  // The length comes from the file and read() allocates at least that much, so it is capped first.
  // The params length below is treated the same way.
  if (m_len > kMaxSegmentBlobBytes) {
    return std::unexpected(HNSWError::storage(fmt::format(
        "Distance function data too large: {} bytes (max {})", m_len, kMaxSegmentBlobBytes)));
  }
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> metric_blob, in.read(m_len));
  VX_ASSIGN_OR_RETURN(h.distance_fn, decode_metric(metric_blob));
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> params_len, in.read(4));
  const uint32_t p_len = load_u32(params_len);
  if (p_len > kMaxSegmentBlobBytes) {
    return std::unexpected(HNSWError::storage(
        fmt::format("Params data too large: {} bytes (max {})", p_len, kMaxSegmentBlobBytes)));
  }
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> params_blob, in.read(p_len));
  VX_ASSIGN_OR_RETURN(h.params, decode_params(params_blob));
  VX_ASSIGN_OR_RETURN(std::span<const uint8_t> geometry, in.read(28));
  RecordGeometry& g = h.geometry;
  uint64_t* fields[] = {&g.len,           &g.node_size,  &g.neighbors_offset, &g.vector_offset,
                        &g.metadata_offset, &g.dimensions, &g.max_neighbors};
  // Each value is 32 bits in the file and widened to 64 here, so that later products such as len *
  // node_size can be computed in 64 bits.
  for (size_t i = 0; i < 7; ++i) *fields[i] = load_u32(geometry.subspan(4 * i, 4));
  uint64_t offset = in.position();
  if (h.version == kSegmentVersion) {
    const uint64_t pad = pad_to_64(offset);
    // Reading the padding proves that the file contains it; the bytes themselves are not compared
    // with zero.
    VX_RETURN_IF_ERROR(in.read(pad));
    offset += pad;
  }
  h.data_offset = offset;
  return h;
}

// Writes header, records, auxiliary length and auxiliary block to a temporary file, then renames
// it to path. Until the rename, path keeps its old content, so a failure part way never leaves a
// half-written segment under that name.
std::expected<void, HNSWError> FrozenSegment::save(const std::string& path,
                                                   util::FileSystem& fs) const {
  const std::string temp = path + ".tmp";
  {
    // The file lives in this inner scope, so it is closed before the rename. Truncating on open
    // discards whatever an earlier attempt left under the temporary name.
    VX_ASSIGN_OR_RETURN(std::unique_ptr<util::File> file,
                        fs.open(temp, util::OpenOptions::create_truncate()));
    VX_ASSIGN_OR_RETURN(std::vector<uint8_t> header, serialize_segment_header(index_, id_));
    BufferedWriter out(*file);
    VX_RETURN_IF_ERROR(out.write(header));
    // The records go out as raw bytes, exactly as they lie in memory. That is what allows a load
    // to map them back without decoding.
    const std::span<const std::byte> records = index_.storage().as_bytes();
    VX_RETURN_IF_ERROR(out.write(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(records.data()), records.size())));
    const std::vector<uint8_t> aux = serialize_auxiliary(index_.storage());
    std::vector<uint8_t> aux_len;
    // This length sits directly behind the last record, at data_offset + len * node_size, where
    // load_segment_file looks for it.
    util::write_u64(aux_len, aux.size());
    VX_RETURN_IF_ERROR(out.write(aux_len));
    VX_RETURN_IF_ERROR(out.write(aux));
    VX_RETURN_IF_ERROR(out.flush());
    // The sync must follow the flush and precede the rename. Otherwise a crash could leave the
    // final name pointing at a file whose data never reached the disk.
    VX_RETURN_IF_ERROR(file->sync());
  }
  if (auto renamed = fs.rename(temp, path); !renamed) {
    (void)fs.unlink(temp);
    return std::unexpected(HNSWError::storage(
        fmt::format("Failed to rename segment file: rename {} to {}: {}", temp, path,
                    renamed.error().message())));
  }
  // The rename is not durable until the directory is; only a file system
  // that cannot sync directories at all is let through.
  if (auto synced = fs.sync_dir(util::parent_path(path));
      !synced && !util::is_sync_unsupported(synced.error())) {
    // By now the rename has taken effect, so path already names the new file; the error says only
    // that this may not survive a crash.
    return std::unexpected(synced.error());
  }
  return {};
}

// Parses the header, maps or copies the records, decodes the auxiliary block, checks all of it
// together and only then builds the index. `expected` may be null, which skips the comparison with
// the manifest.
std::expected<FrozenSegment, HNSWError> load_segment_file(const std::string& path,
                                                         util::FileSystem& fs,
                                                         const SegmentExpectation* expected) {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<util::File> file,
                      fs.open(path, util::OpenOptions::read_only()));
  VX_ASSIGN_OR_RETURN(SegmentHeader h, parse_header(*file));
  const RecordGeometry& g = h.geometry;
  uint64_t data_size, needed;
  // `needed` is the offset just past the last record. It serves both as the minimum file size and
  // as the place of the auxiliary length.
  if (__builtin_mul_overflow(g.len, g.node_size, &data_size) ||
      __builtin_add_overflow(h.data_offset, data_size, &needed)) {
    return std::unexpected(HNSWError::storage(fmt::format(
        "Invalid segment: {} records of {} bytes overflow the file size", g.len, g.node_size)));
  }
  VX_ASSIGN_OR_RETURN(uint64_t file_size, file->size());

  std::optional<NodeStorage> storage;
  // With no record bytes there is nothing to map, and mapping an empty range is an error on POSIX
  // systems. The storage then stays unset and is created further down.
  if (data_size != 0) {
    // Checked before mapping, because touching mapped pages beyond the end of a file raises a
    // fault instead of returning an error.
    if (file_size < needed) {
      return std::unexpected(HNSWError::storage(fmt::format(
          "File too small: {} bytes, need {} bytes (data_offset={}, data_size={})", file_size,
          needed, h.data_offset, data_size)));
    }
    std::shared_ptr<const void> owner;
    std::span<const std::byte> bytes;
    if (h.data_offset % 64 == 0) {
      VX_ASSIGN_OR_RETURN(util::Mmap map, file->map_range(h.data_offset, data_size));
      VX_RETURN_IF_ERROR(map.advise(util::MapAdvice::kRandom));
      VX_RETURN_IF_ERROR(map.advise(util::MapAdvice::kWillNeed));
      // Moving the map into a shared_ptr gives this branch and the copying one the same kind of
      // owner. `bytes` points into memory that lives only as long as that owner.
      auto mapping = std::make_shared<util::Mmap>(std::move(map));
      bytes = std::span(reinterpret_cast<const std::byte*>(mapping->data()), mapping->size());
      owner = std::move(mapping);
    } else {
      // Version-1 records follow the header unpadded, at any offset: read in
      // place, their floats and ids would be misaligned. Such files (read,
      // never written) get their records copied into an aligned block.
      auto block = std::make_shared<ZeroedBlock>(ZeroedBlock::allocate(data_size));
      VX_RETURN_IF_ERROR(file->pread_exact(
          std::span(reinterpret_cast<uint8_t*>(block->data()), data_size), h.data_offset));
      bytes = std::span<const std::byte>(block->data(), data_size);
      owner = std::move(block);
    }
    auto mapped = NodeStorage::from_mapping(owner, bytes, g);
    if (!mapped) return std::unexpected(HNSWError::storage(mapped.error()));
    storage.emplace(std::move(*mapped));
  }

  AuxiliaryData aux;
  if (h.version == kSegmentVersion) {
    // This reader is used for the 8 length bytes alone; the block itself is read straight into its
    // own vector below.
    BufferedReader in(*file, needed);
    VX_ASSIGN_OR_RETURN(std::span<const uint8_t> len_bytes, in.read(8));
    const uint64_t aux_len = load_u64(len_bytes);
    if (aux_len > kMaxAuxiliaryBytes) {
      return std::unexpected(HNSWError::storage(fmt::format(
          "Auxiliary data too large: {} bytes (max {})", aux_len, kMaxAuxiliaryBytes)));
    }
    if (aux_len != 0) {
      // Nothing is allocated for bytes the file does not have.
      const uint64_t start = needed + 8;
      // Subtracting start from file_size, once start is known not to exceed it, avoids a sum that
      // could wrap. With a file of 1000 bytes and start 900, a length of 100 passes and 101 fails.
      if (start > file_size || aux_len > file_size - start) {
        return std::unexpected(util::IoError(ENODATA, "read", path));
      }
      std::vector<uint8_t> block(static_cast<size_t>(aux_len));
      VX_RETURN_IF_ERROR(file->pread_exact(block, start));
      auto decoded = deserialize_auxiliary(block, g.dimensions);
      if (!decoded) {
        return std::unexpected(HNSWError::storage(
            fmt::format("Failed to deserialize auxiliary data: {}", decoded.error())));
      }
      aux = std::move(*decoded);
    }
  }

  // Runs after the auxiliary block is decoded, since the expected layout depends on aux.sq8, and
  // before the index is built from these values. A version-1 file is checked against a default
  // AuxiliaryData.
  VX_RETURN_IF_ERROR(check_segment(h, aux));
  if (expected) VX_RETURN_IF_ERROR(check_expectation(h, aux, *expected));

  // Reached only for a segment without records: check_segment has ruled out a node_size of 0, so
  // an empty data area means len is 0. The creation waits until here because it needs aux.sq8.
  if (!storage) {
    storage.emplace(NodeStorage::create(g.dimensions, h.params.m, h.params.max_level, aux.sq8));
  }
  // The lists are moved out of aux, so nothing after this call may use them. The checks that
  // compare their sizes with len therefore have to come earlier.
  if (auto restored = storage->restore_auxiliary(aux.sq8, aux.sq8_trained, std::move(aux.sq8_params),
                                                 std::move(aux.norms), std::move(aux.sq8_sums),
                                                 std::move(aux.upper_neighbors));
      !restored) {
    return std::unexpected(HNSWError::storage(restored.error()));
  }
  HNSWIndex index(std::move(*storage), h.params, h.distance_fn, h.entry_point, h.params.seed);
  return FrozenSegment(std::move(index), h.id);
}

// Loads without a manifest to compare with: the file must be consistent in itself, but its id,
// dimensions, metric and quantization are taken as found.
std::expected<FrozenSegment, HNSWError> FrozenSegment::load_mmap(const std::string& path,
                                                                 util::FileSystem& fs) {
  return load_segment_file(path, fs, nullptr);
}

}  // namespace vorbix::hnsw
