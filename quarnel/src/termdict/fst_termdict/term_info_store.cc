// The term info store writer and reader. Layout: doc/term-info-store.md.
#include "quarnel/src/termdict/fst_termdict/term_info_store.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "quarnel/bitpacker/bit_packer.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

using bitpacker::compute_num_bits;
using bitpacker::read_bits;

// A block's first term keeps its range lengths as u32, and the writer holds each term to that
// limit, wherever it falls in a block.
constexpr std::uint64_t kMaxRangeLen = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kSectionHeaderLen = 16;

// Writes the low byte first whatever the host's byte order. A u32 of 258 becomes 02 01 00 00.
template <typename T>
void append_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// The caller must make sure that sizeof(T) bytes can be read at p, as no length is checked here.
template <typename T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

// Returns nothing when the sum does not fit in 64 bits, so that damaged offsets are not taken for
// small valid ones.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// The 39-byte block meta: bit area offset, the block's first TermInfo in its 28-byte stored
// form, then the widths of doc_freq, postings and positions (in that order).
struct BlockMeta {
  // Counted in bytes from the start of the bit area, not from the start of the store.
  std::uint64_t offset = 0;
  std::uint32_t doc_freq = 0;
  std::uint64_t postings_start = 0;
  std::uint32_t postings_len = 0;
  std::uint64_t positions_start = 0;
  std::uint32_t positions_len = 0;
  std::uint8_t doc_freq_nbits = 0;
  std::uint8_t postings_offset_nbits = 0;
  std::uint8_t positions_offset_nbits = 0;

  // The order and sizes here must match the offsets in parse: 8 + 4 + 8 + 4 + 8 + 4 bytes put the
  // three widths at 36, 37 and 38.
  void append_to(std::vector<std::uint8_t>& out) const {
    append_le(out, offset);
    append_le(out, doc_freq);
    append_le(out, postings_start);
    append_le(out, postings_len);
    append_le(out, positions_start);
    append_le(out, positions_len);
    out.push_back(doc_freq_nbits);
    out.push_back(postings_offset_nbits);
    out.push_back(positions_offset_nbits);
  }

  static BlockMeta parse(const std::uint8_t* p) {
    BlockMeta m;
    m.offset = load_le<std::uint64_t>(p);
    m.doc_freq = load_le<std::uint32_t>(p + 8);
    m.postings_start = load_le<std::uint64_t>(p + 12);
    m.postings_len = load_le<std::uint32_t>(p + 20);
    m.positions_start = load_le<std::uint64_t>(p + 24);
    m.positions_len = load_le<std::uint32_t>(p + 32);
    m.doc_freq_nbits = p[36];
    m.postings_offset_nbits = p[37];
    m.positions_offset_nbits = p[38];
    return m;
  }
};

// Packing into a vector cannot fail.
void pack(bitpacker::BitPacker& packer, std::uint64_t value, std::uint8_t num_bits,
          VecWrite& out) {
  const io::Result<void> written = packer.write(value, num_bits, out);
  VX_INVARIANT(written.has_value(), "packing into memory");
}

io::Error damaged_range(std::uint64_t ord) {
  return io::Error::invalid_data(
      fmt::format("term info {} has a range that ends before it starts or overflows", ord));
}

}  // namespace

// Clearing the vector after a block keeps its capacity, so this one reservation serves each block
// in turn.
TermInfoStoreWriter::TermInfoStoreWriter() { term_infos_.reserve(kTermInfoBlockLen); }

// Terms wait in term_infos_ until a block is full, because the bit widths depend on the whole
// block. A refused term is neither buffered nor counted.
io::Result<void> TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  const ByteRange& postings = info.postings_range;
  const ByteRange& positions = info.positions_range;
  VX_INVARIANT(postings.start <= postings.end && positions.start <= positions.end,
               "term info range ends before it starts");
  // A block's first term is exempt, since the block meta stores its starts in full.
  if (!term_infos_.empty()) {
    // Only a block's last end is stored: every other end is where the next range starts.
    VX_INVARIANT(postings.start == term_infos_.back().postings_range.end &&
                     positions.start == term_infos_.back().positions_range.end,
                 "a term's ranges must start where the previous term's end");
  }
  // The first invariant above keeps these subtractions from wrapping.
  if (postings.end - postings.start > kMaxRangeLen ||
      positions.end - positions.start > kMaxRangeLen) {
    return std::unexpected(io::Error::other(fmt::format(
        "term {} cannot be stored: its postings ({} bytes) or positions ({} bytes) exceed "
        "4294967295 bytes",
        num_terms_, postings.end - postings.start, positions.end - positions.start)));
  }
  term_infos_.push_back(info);
  ++num_terms_;
  if (term_infos_.size() == kTermInfoBlockLen) flush_block();
  return {};
}

// Turns the buffered terms into one block meta and one run of packed bits, then empties the
// buffer. An empty buffer adds nothing, so a store without terms has no blocks.
void TermInfoStoreWriter::flush_block() {
  if (term_infos_.empty()) return;
  const TermInfo& ref = term_infos_.front();
  const TermInfo& last = term_infos_.back();
  std::uint32_t max_doc_freq = 0;
  // The first term's doc_freq is stored whole in the meta and is left out here. For 1000, 3 and 5
  // the width only has to fit 5.
  for (std::size_t k = 1; k < term_infos_.size(); ++k) {
    max_doc_freq = std::max(max_doc_freq, term_infos_[k].doc_freq);
  }
  BlockMeta meta;
  // Taken before packing, so it is the byte where this block's bits will start.
  meta.offset = buffer_term_infos_.bytes().size();
  meta.doc_freq = ref.doc_freq;
  meta.postings_start = ref.postings_range.start;
  meta.postings_len = static_cast<std::uint32_t>(ref.postings_range.end - ref.postings_range.start);
  meta.positions_start = ref.positions_range.start;
  meta.positions_len =
      static_cast<std::uint32_t>(ref.positions_range.end - ref.positions_range.start);
  meta.doc_freq_nbits = compute_num_bits(max_doc_freq);
  // Ranges in a block follow one another, so the last end is the largest offset to pack. For
  // postings 100..110, 110..130 and 130..160 the packed offsets are 10, 30 and, as the closing
  // entry, 60.
  meta.postings_offset_nbits = compute_num_bits(last.postings_range.end - meta.postings_start);
  meta.positions_offset_nbits = compute_num_bits(last.positions_range.end - meta.positions_start);
  meta.append_to(buffer_block_metas_);

  bitpacker::BitPacker packer;
  // The order postings, positions, doc_freq is the one get() relies on when it computes bit
  // positions. The first term has no entry here.
  for (std::size_t k = 1; k < term_infos_.size(); ++k) {
    const TermInfo& info = term_infos_[k];
    pack(packer, info.postings_range.start - meta.postings_start, meta.postings_offset_nbits,
         buffer_term_infos_);
    pack(packer, info.positions_range.start - meta.positions_start, meta.positions_offset_nbits,
         buffer_term_infos_);
    pack(packer, info.doc_freq, meta.doc_freq_nbits, buffer_term_infos_);
  }
  // The closing entry: where the block's last ranges end.
  pack(packer, last.postings_range.end - meta.postings_start, meta.postings_offset_nbits,
       buffer_term_infos_);
  pack(packer, last.positions_range.end - meta.positions_start, meta.positions_offset_nbits,
       buffer_term_infos_);
  // The packer is closed for each block because the next block's offset is a whole number of
  // bytes.
  const io::Result<void> closed = packer.close(buffer_term_infos_);
  VX_INVARIANT(closed.has_value(), "packing into memory");
  term_infos_.clear();
}

// Flushes the last, possibly partial block, then writes header, metas and bits. The returned
// length covers all three, and the builder stores it in the trailer to let the reader find where
// the store begins.
io::Result<std::uint64_t> TermInfoStoreWriter::serialize(Write& output) {
  flush_block();
  std::vector<std::uint8_t> header;
  append_le(header, static_cast<std::uint64_t>(buffer_block_metas_.size()));
  append_le(header, num_terms_);
  VX_RETURN_IF_ERROR(output.write_all(header));
  VX_RETURN_IF_ERROR(output.write_all(buffer_block_metas_));
  VX_RETURN_IF_ERROR(output.write_all(buffer_term_infos_.bytes()));
  return kSectionHeaderLen + buffer_block_metas_.size() + buffer_term_infos_.bytes().size();
}

io::Result<TermInfoStore> TermInfoStore::open(OwnedBytes data) {
  if (data.len() < kSectionHeaderLen) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "term info store of {} bytes is shorter than its 16-byte header", data.len())));
  }
  const std::uint64_t meta_len = load_le<std::uint64_t>(data.data());
  const std::uint64_t num_terms = load_le<std::uint64_t>(data.data() + 8);
  const std::size_t rest = data.len() - kSectionHeaderLen;
  if (meta_len > rest) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "term info store meta length {} exceeds the {} bytes after its header", meta_len, rest)));
  }
  // Rounds up by looking at the remainder. Adding to num_terms first could wrap around for a huge
  // count from a damaged file.
  const std::uint64_t num_blocks =
      num_terms / kTermInfoBlockLen + (num_terms % kTermInfoBlockLen != 0 ? 1 : 0);
  // Ties the term count to the metas actually present, so get() can find a block's meta after
  // checking only the ordinal.
  if (meta_len != num_blocks * kTermInfoBlockMetaLen) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("term info store meta length {} does not fit {} terms", meta_len, num_terms)));
  }
  const std::size_t metas_end = kSectionHeaderLen + static_cast<std::size_t>(meta_len);
  return TermInfoStore(data.slice(kSectionHeaderLen, metas_end), data.slice(metas_end, data.len()),
                       static_cast<std::size_t>(num_terms));
}

io::Result<TermInfo> TermInfoStore::get(std::uint64_t ord) const {
  if (ord >= num_terms_) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "term ordinal {} is out of range: the store holds {} terms", ord, num_terms_)));
  }
  const std::uint64_t block = ord / kTermInfoBlockLen;
  const std::uint64_t k = ord % kTermInfoBlockLen;
  const BlockMeta meta = BlockMeta::parse(block_meta_bytes_.data() + block * kTermInfoBlockMetaLen);
  // The first term of a block comes straight from the meta, so it stays readable even when the
  // block's bits or widths are damaged.
  if (k == 0) {
    const auto postings_end = checked_add(meta.postings_start, meta.postings_len);
    const auto positions_end = checked_add(meta.positions_start, meta.positions_len);
    if (!postings_end || !positions_end) return std::unexpected(damaged_range(ord));
    return TermInfo{meta.doc_freq,
                    {meta.postings_start, *postings_end},
                    {meta.positions_start, *positions_end}};
  }
  // subspan requires an offset no larger than the span, and this offset comes from the file.
  if (meta.offset > term_info_bytes_.len()) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "term info block {} starts its bits at byte {}, beyond the {} bytes of the bit area",
        block, meta.offset, term_info_bytes_.len())));
  }
  const std::uint8_t w_p = meta.postings_offset_nbits;
  const std::uint8_t w_q = meta.positions_offset_nbits;
  const std::uint8_t w_d = meta.doc_freq_nbits;
  if (w_p > bitpacker::kMaxReadBits || w_q > bitpacker::kMaxReadBits || w_d > 32) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "term info block {} has bit widths {} (doc_freq), {} (postings), {} (positions) beyond "
        "the format's limits",
        block, w_d, w_p, w_q)));
  }
  const std::span<const std::uint8_t> bits = term_info_bytes_.as_slice().subspan(meta.offset);
  // Each entry takes m bits, and term k uses entry k - 1 because the first term is not packed.
  // With widths 6, 4 and 3, m is 13: term 2 starts at bit 13 and its ends are read at bit 26.
  const std::uint64_t m = std::uint64_t{w_p} + w_q + w_d;
  const std::uint64_t at = (k - 1) * m;
  const std::uint64_t next = k * m;
  const auto postings_start = checked_add(meta.postings_start, read_bits(bits, at, w_p));
  const auto positions_start = checked_add(meta.positions_start, read_bits(bits, at + w_p, w_q));
  // A range ends where the next entry's starts. For the last term of a block, that next entry is
  // the closing one, which has offsets but no doc_freq.
  const auto postings_end = checked_add(meta.postings_start, read_bits(bits, next, w_p));
  const auto positions_end = checked_add(meta.positions_start, read_bits(bits, next + w_p, w_q));
  if (!postings_start || !positions_start || !postings_end || !positions_end ||
      *postings_start > *postings_end || *positions_start > *positions_end) {
    return std::unexpected(damaged_range(ord));
  }
  const auto doc_freq = static_cast<std::uint32_t>(read_bits(bits, at + w_p + w_q, w_d));
  return TermInfo{doc_freq, {*postings_start, *postings_end}, {*positions_start, *positions_end}};
}

}  // namespace quarnel
