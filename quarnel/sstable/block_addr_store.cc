// The block address store: slope fitting, the group records and their bit-packed corrections.
#include "quarnel/sstable/block_addr_store.h"

#include <fmt/format.h>

#include "quarnel/bitpacker/bit_packer.h"
#include "src/util/error.h"

namespace quarnel::sstable {

namespace {

// Packs block addresses into groups of up to 128 and reads them back without unpacking a whole
// group. For each group the writer keeps the first address as a reference, fits one line through
// the byte offsets and one through the ordinals, and stores each block's distance from those lines
// in a fixed number of bits. A reader picks the group's record, then computes an address from
// slope, index and correction. Writer and reader must agree on the record's byte order, on the
// interleaving of corrections and on the shift that keeps them non-negative.
std::uint64_t load_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

// Writes the low byte first, the order load_le expects; bits of the value above the width are
// dropped.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t bits_at(std::span<const std::uint8_t> bits, std::uint64_t addr, std::uint8_t width) {
  return bitpacker::read_bits(bits, addr, width);
}

}  // namespace

// Takes the points with the smallest and largest v / i and returns the sum of their values over
// the sum of their indexes, rounded to nearest. For (1, 10) and (2, 24) the slopes are 10 and 12,
// so the result is (34 + 1) / 3 = 11. The deviations are -1 and 2, which gives 2 bits plus one, 3
// in all. An index of 0 would divide by zero.
std::pair<std::uint32_t, std::uint8_t> find_best_slope(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> points) {
  std::uint32_t min_slope = UINT32_MAX, max_slope = 0;
  // Indexes start at 1 so that the divisor is 2, not 0, when there are no points; the slope is
  // then 0.
  std::uint64_t min_index = 1, min_value = 0, max_index = 1, max_value = 0;
  for (const auto& [i, v] : points) {
    const auto slope = static_cast<std::uint32_t>(v / i);
    if (slope <= min_slope) {
      min_slope = slope;
      min_index = i;
      min_value = v;
    }
    if (slope >= max_slope) {
      max_slope = slope;
      max_index = i;
      max_value = v;
    }
  }
  const std::uint64_t d = min_index + max_index;
  const auto slope = static_cast<std::uint32_t>((min_value + max_value + d / 2) / d);
  std::uint64_t deviation = 0;
  for (const auto& [i, v] : points) {
    // The subtraction wraps when the point lies below the line, and the cast turns it back into a
    // negative distance. Negating it as unsigned below avoids signed overflow.
    const auto diff = static_cast<std::int64_t>(v - std::uint64_t{slope} * i);
    const std::uint64_t magnitude =
        diff < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(diff) : static_cast<std::uint64_t>(diff);
    if (magnitude > deviation) deviation = magnitude;
  }
  // The extra bit makes room for the sign: adding 2^(bits - 1) moves every correction into 0 to
  // 2^bits - 1. With 3 bits the shift is 4, so -1 and 2 are stored as 3 and 6.
  return {slope, static_cast<std::uint8_t>(bitpacker::compute_num_bits(deviation) + 1)};
}

void BlockAddrBlockMetadata::serialize(std::vector<std::uint8_t>& out) const {
  append_le(out, offset, 8);
  append_le(out, ref_block_addr.byte_range_start, 8);
  append_le(out, ref_block_addr.first_ordinal, 8);
  append_le(out, range_start_slope, 4);
  append_le(out, first_ordinal_slope, 4);
  // The ordinal width comes first, at byte 32.
  out.push_back(first_ordinal_nbits);
  out.push_back(range_start_nbits);
  append_le(out, block_len, 2);
}

// Reads the fixed positions serialize writes and checks nothing; the widths are tested by the
// callers before bits are extracted with them.
BlockAddrBlockMetadata BlockAddrBlockMetadata::deserialize(std::span<const std::uint8_t> bytes) {
  BlockAddrBlockMetadata meta;
  meta.offset = load_le(bytes, 0, 8);
  meta.ref_block_addr.byte_range_start = load_le(bytes, 8, 8);
  meta.ref_block_addr.first_ordinal = load_le(bytes, 16, 8);
  meta.range_start_slope = static_cast<std::uint32_t>(load_le(bytes, 24, 4));
  meta.first_ordinal_slope = static_cast<std::uint32_t>(load_le(bytes, 28, 4));
  meta.first_ordinal_nbits = bytes[32];
  meta.range_start_nbits = bytes[33];
  meta.block_len = static_cast<std::uint16_t>(load_le(bytes, 34, 2));
  return meta;
}

// Entry j of the bits holds the start of block j + 1 and then its first ordinal, so block k takes
// its end from entry k and the rest from entry k - 1. With reference start 1000, slope 11, width 3
// and stored values 3 and 6, block 1 starts at 1000 + 3 + 11 - 4 = 1010 and ends at 1000 + 6 + 22
// - 4 = 1024.
std::optional<BlockAddr> BlockAddrBlockMetadata::deserialize_block_addr(
    std::span<const std::uint8_t> bits, std::size_t k) const {
  const std::uint8_t rn = range_start_nbits;
  const std::uint8_t on = first_ordinal_nbits;
  if (rn > kMaxCorrectionBits || on > kMaxCorrectionBits || k > block_len) return std::nullopt;
  const std::uint64_t nb = std::uint64_t{rn} + on;
  // The range correction of entry k is the furthest one read, so this one test covers the reads
  // from entry k - 1 too. For k = 2 and two 3-bit widths, 15 bits need 2 bytes.
  if (bits.size() < (k * nb + rn + 7) / 8) return std::nullopt;
  const std::uint64_t s0 = ref_block_addr.byte_range_start;
  const std::uint64_t rs = range_start_slope;
  const std::uint64_t shift = range_shift();
  const std::uint64_t end = s0 + bits_at(bits, k * nb, rn) + rs * (k + 1) - shift;
  // Block 0 is the reference itself and has no stored start or ordinal.
  if (k == 0) return BlockAddr{ref_block_addr.first_ordinal, s0, end};
  const std::uint64_t start = s0 + bits_at(bits, (k - 1) * nb, rn) + rs * k - shift;
  const std::uint64_t first_ordinal = ref_block_addr.first_ordinal +
                                      bits_at(bits, (k - 1) * nb + rn, on) +
                                      std::uint64_t{first_ordinal_slope} * k - ordinal_shift();
  return BlockAddr{first_ordinal, start, end};
}

// Entry mid describes block mid + 1, so the final lo is the last block that starts at or below the
// target, or 0 for the reference block. With blocks 1 and 2 starting at 5 and 9, a target of 7
// gives 1. The first ordinals must ascend.
std::size_t BlockAddrBlockMetadata::bisect_for_ord(std::span<const std::uint8_t> bits,
                                                   std::uint64_t relative) const {
  const std::uint64_t nb = std::uint64_t{range_start_nbits} + first_ordinal_nbits;
  std::size_t lo = 0, hi = block_len;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint64_t ordinal = std::uint64_t{first_ordinal_slope} * (mid + 1) +
                                  bits_at(bits, mid * nb + range_start_nbits, first_ordinal_nbits) -
                                  ordinal_shift();
    if (ordinal < relative) {
      lo = mid + 1;
    } else if (ordinal > relative) {
      hi = mid;
    } else {
      return mid + 1;
    }
  }
  return lo;
}

// Addresses must arrive in block order, because a block's number is its position here. Each block
// should end where the next one starts: within a group only the last end is stored.
io::Result<void> BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  block_addrs_.push_back(addr);
  if (block_addrs_.size() == kBlocksPerGroup) return flush_block();
  return {};
}

io::Result<void> BlockAddrStoreWriter::flush_block() {
  const std::size_t n = block_addrs_.size();
  // Nothing is queued when the last group was closed exactly at its 128th block, or when no block
  // was written.
  if (n == 0) return {};
  const BlockAddr& ref = block_addrs_.front();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> range_points, ordinal_points;
  for (std::size_t i = 1; i < n; ++i) {
    range_points.emplace_back(i, block_addrs_[i].byte_range_start - ref.byte_range_start);
    ordinal_points.emplace_back(i, block_addrs_[i].first_ordinal - ref.first_ordinal);
  }
  const std::uint64_t end = block_addrs_.back().byte_range_end - ref.byte_range_start;
  // The group's end is one more range point, at index n, so there are n range points but only n -
  // 1 ordinal points.
  range_points.emplace_back(n, end);
  const auto [range_slope, range_bits] = find_best_slope(range_points);
  const auto [ordinal_slope, ordinal_bits] = find_best_slope(ordinal_points);
  // Tested before either buffer is touched, so a refused group leaves no record or bits behind.
  if (range_bits > kMaxCorrectionBits || ordinal_bits > kMaxCorrectionBits) {
    return std::unexpected(io::Error(
        io::ErrorKind::kInvalidInput,
        fmt::format("sstable block addresses need {}-bit corrections, above the {} a reader takes",
                    std::max(range_bits, ordinal_bits), kMaxCorrectionBits)));
  }
  // The offset is taken before this group's corrections are appended, so it marks their first
  // byte.
  const BlockAddrBlockMetadata meta{buffer_addrs_.bytes().size(),
                                    ref.start(),
                                    range_slope,
                                    ordinal_slope,
                                    range_bits,
                                    ordinal_bits,
                                    static_cast<std::uint16_t>(n - 1)};
  meta.serialize(buffer_block_metas_);
  const std::uint64_t range_shift = meta.range_shift();
  const std::uint64_t ordinal_shift = meta.ordinal_shift();
  bitpacker::BitPacker packer;
  for (std::size_t i = 1; i < n; ++i) {
    VX_RETURN_IF_ERROR(packer.write(range_points[i - 1].second - std::uint64_t{range_slope} * i + range_shift,
                                    range_bits, buffer_addrs_));
    VX_RETURN_IF_ERROR(packer.write(
        ordinal_points[i - 1].second - std::uint64_t{ordinal_slope} * i + ordinal_shift, ordinal_bits,
        buffer_addrs_));
  }
  // The closing entry has a range correction only; deserialize_block_addr reads it as the end of
  // the last block.
  VX_RETURN_IF_ERROR(packer.write(end - std::uint64_t{range_slope} * n + range_shift, range_bits,
                                  buffer_addrs_));
  // Each group starts on a whole byte, since its record's offset counts bytes, so the packer is
  // finished per group.
  VX_RETURN_IF_ERROR(packer.close(buffer_addrs_));
  block_addrs_.clear();
  return {};
}

io::Result<void> BlockAddrStoreWriter::serialize(Write& writer) {
  // The partial group must be closed first, or the length written next would leave out its record.
  VX_RETURN_IF_ERROR(flush_block());
  std::vector<std::uint8_t> len;
  append_le(len, buffer_block_metas_.size(), 8);
  VX_RETURN_IF_ERROR(writer.write_all(len));
  VX_RETURN_IF_ERROR(writer.write_all(buffer_block_metas_));
  return writer.write_all(buffer_addrs_.bytes());
}

std::optional<std::pair<BlockAddrBlockMetadata, std::span<const std::uint8_t>>> BlockAddrStore::group(
    std::uint64_t g) const {
  if (g >= num_groups()) return std::nullopt;
  const auto meta = BlockAddrBlockMetadata::deserialize(
      block_meta_bytes_.as_slice().subspan(static_cast<std::size_t>(g) * kBlockMetaLen, kBlockMetaLen));
  // An offset equal to the length passes and gives an empty span, which the size test in
  // deserialize_block_addr then rejects. The widths are tested here because bisect_for_ord does
  // not test them.
  if (meta.offset > addr_bytes_.len() || meta.range_start_nbits > kMaxCorrectionBits ||
      meta.first_ordinal_nbits > kMaxCorrectionBits) {
    return std::nullopt;
  }
  return std::pair{meta, addr_bytes_.as_slice().subspan(static_cast<std::size_t>(meta.offset))};
}

// Only the last group may be short, so division finds the record: block 300 is index 44 of group
// 2.
std::optional<BlockAddr> BlockAddrStore::get(std::uint64_t block) const {
  const auto found = group(block / kBlocksPerGroup);
  if (!found) return std::nullopt;
  return found->first.deserialize_block_addr(found->second, block % kBlocksPerGroup);
}

// Bisects the groups by their reference ordinals, which need no bits, and then the blocks inside
// the chosen group.
std::optional<std::uint64_t> BlockAddrStore::binary_search_ord(std::uint64_t ordinal) const {
  std::size_t lo = 0, hi = num_groups();
  const auto first_ordinal = [&](std::size_t g) {
    return BlockAddrBlockMetadata::deserialize(
               block_meta_bytes_.as_slice().subspan(g * kBlockMetaLen, kBlockMetaLen))
        .ref_block_addr.first_ordinal;
  };
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint64_t value = first_ordinal(mid);
    if (value < ordinal) {
      lo = mid + 1;
    } else if (value > ordinal) {
      hi = mid;
    } else {
      return std::uint64_t{mid} * kBlocksPerGroup;
    }
  }
  // Here lo is the first group that starts above the ordinal, so the one before it holds the
  // ordinal. At 0 the ordinal precedes the first block, or the store is empty.
  if (lo == 0) return std::nullopt;
  const std::uint64_t g = lo - 1;
  const auto found = group(g);
  if (!found) return std::nullopt;
  const auto& [meta, bits] = *found;
  const std::size_t inner = meta.bisect_for_ord(bits, ordinal - meta.ref_block_addr.first_ordinal);
  // Decoding the block confirms that its bits are present before its number is returned.
  if (!meta.deserialize_block_addr(bits, inner)) return std::nullopt;
  return g * kBlocksPerGroup + inner;
}

}  // namespace quarnel::sstable
