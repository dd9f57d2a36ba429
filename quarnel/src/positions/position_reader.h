// PositionReader: reads any run of one term's position stream (the gaps of all its documents,
// in blocks of 128 values and a VInt tail) at an offset counted in values. It keeps an anchor
// block and decodes each block once while offsets grow; an earlier offset starts again from
// the term's start. Opening checks the block count, the widths and the packed bytes against
// the term's bytes; a read past the stream yields zeros, never bytes outside the term. Copies
// read independently; a reader belongs to one thread.
#pragma once

#include <cstdint>
#include <span>

#include "quarnel/bitpacker/bp128.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"

namespace quarnel {

class PositionReader {
 public:
  static constexpr std::uint64_t kNoBlockDecoded = 9223372036854775807ull;

  // Over the term's position bytes. A block count cut short fails with "Reach end of buffer
  // while reading VInt"; more blocks or packed bytes than the bytes hold, or a width above
  // 32, are invalid data.
  [[nodiscard]] static io::Result<PositionReader> open(OwnedBytes bytes);

  // Fills all of `output` with the stream's values from `offset` on.
  void read(std::uint64_t offset, std::span<std::uint32_t> output);

  // At most this many values can come out of the stream: 128 per block and 128 for the tail.
  std::uint64_t stream_capacity() const { return 128 * (original_bit_widths_.len() + 1); }

  std::uint64_t block_offset() const { return block_offset_; }
  std::uint64_t anchor_offset() const { return anchor_offset_; }

 private:
  PositionReader(OwnedBytes bit_widths, OwnedBytes positions)
      : bit_widths_(bit_widths),
        positions_(positions),
        original_bit_widths_(std::move(bit_widths)),
        original_positions_(std::move(positions)) {}

  void reset();
  void advance_num_blocks(std::size_t num_blocks);
  // Decodes the m-th block after the anchor, whose bytes start `start` bytes into positions_.
  void load_block(std::size_t m, std::size_t start);
  // Copies up to `n` values of the decoded block from `from`; past its values, zeros.
  void copy_decoded(std::size_t from, std::span<std::uint32_t> output) const;

  OwnedBytes bit_widths_;
  OwnedBytes positions_;
  OwnedBytes original_bit_widths_;
  OwnedBytes original_positions_;
  std::uint64_t block_offset_ = kNoBlockDecoded;
  std::uint64_t anchor_offset_ = 0;
  bitpacker::BlockDecoder block_decoder_;
};

}  // namespace quarnel
