// The sstable block index: loading version 3 and the lookups of every version.
#include "quarnel/sstable/sstable_index.h"

#include <string>

namespace quarnel::sstable {

// Splits a version-3 index area into its FST and its block address store, and answers index
// questions for all variants by passing them to the one held. A key lookup goes through the FST to
// a block number, which the address store turns into a byte range and first ordinal; an ordinal
// lookup needs the store alone. Each length read from the data is checked before it is used to
// split, so a bad one gives corruption instead of an out-of-range split.
std::expected<SSTableIndexV3, SSTableDataCorruption> SSTableIndexV3::load(OwnedBytes data,
                                                                          std::uint64_t fst_len) {
  if (fst_len > data.len()) return std::unexpected(SSTableDataCorruption{});
  auto [fst_bytes, rest] = data.split(static_cast<std::size_t>(fst_len));
  auto map = fst::Map::open(fst_bytes);
  if (!map) return std::unexpected(SSTableDataCorruption{});
  auto meta_len = rest.read_u64();
  if (!meta_len || *meta_len > rest.len()) return std::unexpected(SSTableDataCorruption{});
  auto [meta, addrs] = rest.split(static_cast<std::size_t>(*meta_len));
  return SSTableIndexV3(std::move(*map), BlockAddrStore(std::move(meta), std::move(addrs)));
}

io::Result<std::optional<std::uint64_t>> SSTableIndexV3::locate_with_key(
    std::span<const std::uint8_t> key) const {
  // Each FST entry maps a key at or above everything in its block to the block's number, so the
  // first entry not below `key` names the only block that can hold it. With "c" for block 0 and
  // "m" for block 1, "d" gives 1 and "z" gives none.
  fst::Stream stream = fst_index_.range().ge(fst::KeyBytes(key)).into_stream();
  std::optional<fst::StreamItem> first = stream.next();
  // Must come before the test for no entry, or a damaged FST would pass for a key above every
  // block.
  VX_RETURN_IF_ERROR(stream.status());
  if (!first) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(first->value);
}

std::optional<BlockAddr> SSTableIndex::get_block(std::uint64_t block) const {
  // The block number is ignored here: any number gives the single block.
  if (const auto* empty = std::get_if<SSTableIndexV3Empty>(&index_)) return empty->block_addr;
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&index_)) return v3->get_block(block);
  return std::get<SSTableIndexV2>(index_).get_block(block);
}

io::Result<std::optional<std::uint64_t>> SSTableIndex::locate_with_key(
    std::span<const std::uint8_t> key) const {
  // Block 0 is named even for a key above every key, so only reading the block shows that the key
  // is absent.
  if (std::holds_alternative<SSTableIndexV3Empty>(index_)) return std::optional<std::uint64_t>(0);
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&index_)) return v3->locate_with_key(key);
  return std::get<SSTableIndexV2>(index_).locate_with_key(key);
}

io::Result<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(
    std::span<const std::uint8_t> key) const {
  VX_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> block, locate_with_key(key));
  if (!block) return std::optional<BlockAddr>();
  std::optional<BlockAddr> addr = get_block(*block);
  if (!addr) {
    return std::unexpected(io::Error::invalid_data(
        "SSTable corruption: the index names block " + std::to_string(*block) +
        ", whose address does not decode"));
  }
  return addr;
}

std::optional<std::uint64_t> SSTableIndex::locate_with_ord(std::uint64_t ordinal) const {
  if (std::holds_alternative<SSTableIndexV3Empty>(index_)) return 0;
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&index_)) return v3->locate_with_ord(ordinal);
  return std::get<SSTableIndexV2>(index_).locate_with_ord(ordinal);
}

}  // namespace quarnel::sstable
