// The version-2 block index: decoding and the binary searches.
#include "quarnel/sstable/sstable_index_v2.h"

#include <algorithm>

#include "quarnel/sstable/delta_reader.h"

namespace quarnel::sstable {

// Decodes the whole index area into a vector of last keys and block addresses, then answers
// lookups by binary search over it. A block's number is its position in the vector, so entries
// keep their stored order. The searches rely on keys and first ordinals both ascending along it.
std::expected<SSTableIndexV2, SSTableDataCorruption> SSTableIndexV2::load(OwnedBytes area) {
  DeltaReader reader(std::move(area), ValueKind::kIndex);
  std::vector<BlockMeta> blocks;
  std::vector<std::uint8_t> key;
  while (true) {
    auto advanced = reader.advance();
    if (!advanced) return std::unexpected(SSTableDataCorruption{});
    if (!*advanced) break;
    // `key` carries over between rounds because an entry stores only what differs from the one
    // before: after abcd, prefix length 2 and suffix x give abx.
    key.resize(reader.common_prefix_len());
    const auto suffix = reader.suffix();
    key.insert(key.end(), suffix.begin(), suffix.end());
    blocks.push_back(BlockMeta{key, reader.block_addr_value()});
  }
  return SSTableIndexV2(std::move(blocks));
}

std::optional<std::uint64_t> SSTableIndexV2::locate_with_key(std::span<const std::uint8_t> key) const {
  const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), key, [](const BlockMeta& block, auto k) {
    return std::lexicographical_compare(block.last_key_or_greater.begin(), block.last_key_or_greater.end(),
                                        k.begin(), k.end());
  });
  if (it == blocks_.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it - blocks_.begin());
}

std::optional<std::uint64_t> SSTableIndexV2::locate_with_ord(std::uint64_t ordinal) const {
  const auto it = std::upper_bound(blocks_.begin(), blocks_.end(), ordinal,
                                   [](std::uint64_t o, const BlockMeta& block) {
                                     return o < block.block_addr.first_ordinal;
                                   });
  // The search stops at the first block starting above `ordinal`, so the block before it holds the
  // ordinal. With first ordinals 0, 10 and 20, ordinal 10 stops at position 2 and gives block 1.
  if (it == blocks_.begin()) return std::nullopt;
  return static_cast<std::uint64_t>(it - blocks_.begin() - 1);
}

}  // namespace quarnel::sstable
