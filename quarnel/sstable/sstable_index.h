// The block index of an opened sorted-string table: version 3 (an FST of the blocks' last keys
// and the block address store, used in place), version 3 without index (one block covering the
// whole table), or version 2 (decoded at open). It names the block that may hold a key and the
// block that holds an ordinal. Immutable; safe to share between threads.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/fst/map.h"
#include "quarnel/sstable/block_addr_store.h"
#include "quarnel/sstable/sstable_index_v2.h"

namespace quarnel::sstable {

class SSTableIndexV3 {
 public:
  // `data` is the index area without its trailing fst_len. An FST part that does not open, or a
  // store part shorter than 8 bytes or than its record length, is SSTableDataCorruption.
  [[nodiscard]] static std::expected<SSTableIndexV3, SSTableDataCorruption> load(OwnedBytes data,
                                                                                std::uint64_t fst_len);

  std::optional<BlockAddr> get_block(std::uint64_t block) const { return block_addr_store_.get(block); }
  // The number of the first block whose last key is at or above `key`, through the FST; none
  // past every key. A damaged FST fails with invalid data.
  [[nodiscard]] io::Result<std::optional<std::uint64_t>> locate_with_key(
      std::span<const std::uint8_t> key) const;
  std::optional<std::uint64_t> locate_with_ord(std::uint64_t ordinal) const {
    return block_addr_store_.binary_search_ord(ordinal);
  }
  const fst::Map& fst_index() const { return fst_index_; }

 private:
  SSTableIndexV3(fst::Map fst_index, BlockAddrStore store)
      : fst_index_(std::move(fst_index)), block_addr_store_(std::move(store)) {}

  fst::Map fst_index_;
  BlockAddrStore block_addr_store_;
};

// A table of at most one block: the block [0, index_offset), first ordinal 0, which also covers
// the end marker.
struct SSTableIndexV3Empty {
  BlockAddr block_addr;
};

class SSTableIndex {
 public:
  using Variant = std::variant<SSTableIndexV2, SSTableIndexV3, SSTableIndexV3Empty>;
  explicit SSTableIndex(Variant index) : index_(std::move(index)) {}

  std::optional<BlockAddr> get_block(std::uint64_t block) const;
  [[nodiscard]] io::Result<std::optional<std::uint64_t>> locate_with_key(
      std::span<const std::uint8_t> key) const;
  // The block of locate_with_key; a block that the index names but cannot place fails with
  // invalid data.
  [[nodiscard]] io::Result<std::optional<BlockAddr>> get_block_with_key(
      std::span<const std::uint8_t> key) const;
  // The block holding `ordinal`; ordinals at or past the key count give the last block. None
  // only for damaged indexes (and a version-2 index without blocks).
  std::optional<std::uint64_t> locate_with_ord(std::uint64_t ordinal) const;

  const Variant& variant() const { return index_; }

 private:
  Variant index_;
};

}  // namespace quarnel::sstable
