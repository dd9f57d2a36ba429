// The block address store of version-3 sorted-string table indexes: groups of 128 block
// addresses, each a 36-byte record (a reference address and two fitted slopes with their bit
// widths) plus bit-packed corrections. BlockAddrStoreWriter builds it; BlockAddrStore reads it
// in place. The writer belongs to one thread; a store is immutable and safe to share.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/common/write.h"
#include "quarnel/sstable/block_addr.h"

namespace quarnel::sstable {

inline constexpr std::size_t kBlocksPerGroup = 128;
inline constexpr std::size_t kBlockMetaLen = 36;
// The widest correction a reader extracts.
inline constexpr std::uint8_t kMaxCorrectionBits = 56;

// The slope through points (i, v), i >= 1, and the bit width of the corrections around it:
// compute_num_bits of the largest deviation, plus one (1 without points; 57 or 65 for
// deviations of 2^55 or more, which no reader accepts).
std::pair<std::uint32_t, std::uint8_t> find_best_slope(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> points);

// One group's record, decoded.
struct BlockAddrBlockMetadata {
  std::uint64_t offset = 0;
  BlockStartAddr ref_block_addr;
  std::uint32_t range_start_slope = 0;
  std::uint32_t first_ordinal_slope = 0;
  std::uint8_t range_start_nbits = 0;
  std::uint8_t first_ordinal_nbits = 0;
  std::uint16_t block_len = 0;  // blocks in the group minus 1

  void serialize(std::vector<std::uint8_t>& out) const;
  // `bytes` holds at least 36 bytes.
  static BlockAddrBlockMetadata deserialize(std::span<const std::uint8_t> bytes);
  std::uint64_t range_shift() const { return std::uint64_t{1} << ((range_start_nbits - 1u) & 63u); }
  std::uint64_t ordinal_shift() const { return std::uint64_t{1} << ((first_ordinal_nbits - 1u) & 63u); }
  // Block `k` of the group from the group's bits; none past the group or the bits.
  std::optional<BlockAddr> deserialize_block_addr(std::span<const std::uint8_t> bits,
                                                  std::size_t k) const;
  // The block of the group holding the ordinal `ordinal - first ordinal of the group`. The
  // widths must not exceed 56 bits.
  std::size_t bisect_for_ord(std::span<const std::uint8_t> bits, std::uint64_t relative) const;
};

class BlockAddrStoreWriter {
 public:
  BlockAddrStoreWriter() { block_addrs_.reserve(kBlocksPerGroup); }

  // Queues the next block's address; every 128th closes a group. Corrections wider than 56 bits
  // (offsets beyond 2^55) fail with invalid input: no reader could decode them.
  [[nodiscard]] io::Result<void> write_block_meta(const BlockAddr& addr);
  // Writes u64 length of the records, the records and the bits (closing a partial group).
  [[nodiscard]] io::Result<void> serialize(Write& writer);

 private:
  io::Result<void> flush_block();

  std::vector<std::uint8_t> buffer_block_metas_;
  VecWrite buffer_addrs_;
  std::vector<BlockAddr> block_addrs_;
};

class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  BlockAddrStore(OwnedBytes block_meta_bytes, OwnedBytes addr_bytes)
      : block_meta_bytes_(std::move(block_meta_bytes)), addr_bytes_(std::move(addr_bytes)) {}

  // Block `block`; none when its record or bits are missing, its record's offset lies past the
  // bits or a width exceeds 56 bits.
  std::optional<BlockAddr> get(std::uint64_t block) const;
  // The last block whose first ordinal is not above `ordinal`; none when the chosen group does
  // not decode.
  std::optional<std::uint64_t> binary_search_ord(std::uint64_t ordinal) const;
  std::size_t num_groups() const { return block_meta_bytes_.len() / kBlockMetaLen; }

 private:
  // The record of group g and its bits; none when the record is missing, its offset lies past
  // the bits or a width exceeds 56 bits.
  std::optional<std::pair<BlockAddrBlockMetadata, std::span<const std::uint8_t>>> group(
      std::uint64_t g) const;

  OwnedBytes block_meta_bytes_;
  OwnedBytes addr_bytes_;
};

}  // namespace quarnel::sstable
