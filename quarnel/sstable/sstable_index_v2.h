// The version-2 block index of sorted-string tables, read but never written: itself a sequence
// of sstable blocks whose keys are the blocks' last keys and whose values are block addresses.
// Decoded whole at open; immutable and safe to share afterwards.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/common/owned_bytes.h"
#include "quarnel/sstable/sstable_index_builder.h"

namespace quarnel::sstable {

// An index that cannot be loaded.
struct SSTableDataCorruption {};

class SSTableIndexV2 {
 public:
  // Any damage (blocks that cannot be read, keys without values) is SSTableDataCorruption.
  [[nodiscard]] static std::expected<SSTableIndexV2, SSTableDataCorruption> load(OwnedBytes area);

  std::optional<BlockAddr> get_block(std::uint64_t block) const {
    if (block >= blocks_.size()) return std::nullopt;
    return blocks_[static_cast<std::size_t>(block)].block_addr;
  }
  // The first block whose last key is at or above `key`; none past the last one.
  std::optional<std::uint64_t> locate_with_key(std::span<const std::uint8_t> key) const;
  // The last block whose first ordinal is not above `ordinal`; none without blocks.
  std::optional<std::uint64_t> locate_with_ord(std::uint64_t ordinal) const;
  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  explicit SSTableIndexV2(std::vector<BlockMeta> blocks) : blocks_(std::move(blocks)) {}

  std::vector<BlockMeta> blocks_;
};

}  // namespace quarnel::sstable
