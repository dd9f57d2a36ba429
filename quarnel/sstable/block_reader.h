// BlockReader: reads the blocks of a sorted-string table one after another from shared bytes:
// u32 length L, a compression byte, then L - 1 content bytes (the value section, then the key
// section). A length of 0 or 1 is the end marker. The content is a view into the bytes, not a
// copy. One reader per thread.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"

namespace quarnel::sstable {

class BlockReader {
 public:
  explicit BlockReader(OwnedBytes data) : reader_(std::move(data)) {}

  // Loads the next block: true when one was loaded, false at the end marker or the end of the
  // bytes. 1 to 3 bytes left fail with "failed to read block_len", a block longer than what is
  // left with "failed to read block content" (both unexpected end); a compression byte of 1 with
  // "zstd-compression feature is not enabled" (unsupported). Any other byte means stored as is.
  [[nodiscard]] io::Result<bool> read_block();

  // The current block's content and the read position in it.
  std::span<const std::uint8_t> buffer() const { return buffer_; }
  std::size_t offset() const { return offset_; }
  void advance(std::size_t n) { offset_ += n; }
  bool buffer_is_used_up() const { return offset_ >= buffer_.size(); }
  // The content from the read position on.
  std::span<const std::uint8_t> remaining() const { return buffer_.subspan(offset_); }
  // Reads one sstable varint at the read position and moves past it.
  [[nodiscard]] io::Result<std::uint64_t> deserialize_u64();

 private:
  OwnedBytes reader_;
  std::span<const std::uint8_t> buffer_;
  std::size_t offset_ = 0;
};

}  // namespace quarnel::sstable
