// DeltaReader: walks the key entries of sorted-string table blocks. Each entry keeps a prefix of
// the previous key of its block and adds a suffix; the header is one byte (keep + 16 x add) or
// 0x01 followed by two varints. The reader yields the kept length, the suffix and the value;
// callers rebuild keys themselves. One reader per thread.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/sstable/block_reader.h"
#include "quarnel/sstable/value.h"

namespace quarnel::sstable {

class DeltaReader {
 public:
  DeltaReader(OwnedBytes data, ValueKind kind) : block_reader_(std::move(data)), value_reader_(kind) {}

  // Moves to the next entry, loading the next block when the current one is used up; false at
  // the end. Damaged entries fail with invalid data and end the walk: a kept length longer than
  // the previous key of the block, a varint or suffix running past the block, and a key without
  // a value in a table with values. Block errors are those of BlockReader.
  [[nodiscard]] io::Result<bool> advance();

  std::size_t common_prefix_len() const { return common_prefix_len_; }
  std::span<const std::uint8_t> suffix() const {
    return block_reader_.buffer().subspan(suffix_start_, suffix_len_);
  }
  // The current key's length: the kept prefix and the suffix.
  std::size_t key_len() const { return common_prefix_len_ + suffix_len_; }
  // True for the first entry of a block.
  bool at_block_start() const { return idx_ == 0; }
  RangeValue value() const { return value_reader_.range(idx_); }
  const BlockAddr& block_addr_value() const { return value_reader_.block_addr(idx_); }
  std::size_t idx() const { return idx_; }

 private:
  io::Result<bool> fail(const char* what);

  BlockReader block_reader_;
  ValueReader value_reader_;
  std::size_t common_prefix_len_ = 0;
  std::size_t suffix_start_ = 0;
  std::size_t suffix_len_ = 0;
  std::size_t idx_ = 0;
  bool failed_ = false;
};

}  // namespace quarnel::sstable
