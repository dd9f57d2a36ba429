// SSTableIndexBuilder: collects one entry (last key, address) per closed sorted-string table
// block and writes the version-3 index: an FST from each block's last key (or a shorter key
// between it and the next block's first key) to the block number, then the block address store.
// Owned by one table writer.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"
#include "quarnel/sstable/block_addr.h"

namespace quarnel::sstable {

// Shortens `left` (which is below `right`) to a key k with left <= k < right: past their common
// prefix, the first byte that is not 0xFF is incremented and the key cut after it. A prefix of
// `right`, or a tail of 0xFF bytes, stays as it is. (abcd before abz gives abce.)
void find_shorter_str_in_between(std::vector<std::uint8_t>& left, std::span<const std::uint8_t> right);

struct BlockMeta {
  std::vector<std::uint8_t> last_key_or_greater;
  BlockAddr block_addr;
};

class SSTableIndexBuilder {
 public:
  void add_block(std::span<const std::uint8_t> last_key, std::uint64_t start, std::uint64_t end,
                 std::uint64_t first_ordinal);
  // Shortens the last entry's key against the next block's first key; nothing without entries.
  void shorten_last_block_key_given_next_key(std::span<const std::uint8_t> next_key);
  // Writes the FST, the u64 length of the records, the records and the bits, and returns the
  // FST's length. With fewer than 2 blocks it writes nothing and returns 0.
  [[nodiscard]] io::Result<std::uint64_t> serialize(Write& writer) const;

  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

}  // namespace quarnel::sstable
