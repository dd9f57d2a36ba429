// DeltaReader: walks the key entries of sorted-string table blocks. Each entry keeps a prefix of
// the previous key of its block and adds a suffix; the header is one byte (keep + 16 x add) or
// 0x01 followed by two varints. The reader yields the kept length, the suffix and the value;
// callers rebuild keys themselves. One reader per thread.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  [[nodiscard]] io::Result<bool> advance() {
    // Most entries have the one-byte header and lie inside the current block.
    const std::span<const std::uint8_t> buffer = block_reader_.buffer();
    const std::size_t offset = block_reader_.offset();
    if (!failed_ && offset < buffer.size() && buffer[offset] != 0x01) [[likely]] {
      const std::size_t keep_len = buffer[offset] & 15;
      const std::size_t add_len = buffer[offset] >> 4;
      if (keep_len <= key_len() && add_len < buffer.size() - offset && value_reader_.has_value(idx_ + 1)) {
        ++idx_;
        common_prefix_len_ = keep_len;
        suffix_start_ = offset + 1;
        suffix_len_ = add_len;
        block_reader_.advance(1 + add_len);
        return true;
      }
    }
    return advance_slow();
  }

  std::size_t common_prefix_len() const { return common_prefix_len_; }
  std::span<const std::uint8_t> suffix() const {
    return block_reader_.buffer().subspan(suffix_start_, suffix_len_);
  }
  // Writes the suffix after the kept prefix of the previous key held in `key`, and returns the
  // current key's length. `key` must have room for common_prefix_len() + max(suffix length, 8)
  // bytes: short suffixes are copied as one 8-byte word.
  std::size_t write_suffix_into(std::uint8_t* key) const {
    const std::span<const std::uint8_t> buffer = block_reader_.buffer();
    if (suffix_len_ <= 8 && suffix_start_ + 8 <= buffer.size()) {
      std::memcpy(key + common_prefix_len_, buffer.data() + suffix_start_, 8);
    } else {
      std::memcpy(key + common_prefix_len_, buffer.data() + suffix_start_, suffix_len_);
    }
    return key_len();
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
  io::Result<bool> advance_slow();

  BlockReader block_reader_;
  ValueReader value_reader_;
  std::size_t common_prefix_len_ = 0;
  std::size_t suffix_start_ = 0;
  std::size_t suffix_len_ = 0;
  std::size_t idx_ = 0;
  bool failed_ = false;
};

}  // namespace quarnel::sstable
