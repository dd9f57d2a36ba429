// PositionReader. See position_reader.h.
#include "quarnel/src/positions/position_reader.h"

#include <algorithm>
#include <string>

#include "quarnel/common/vint.h"

namespace quarnel {

// The term's bytes are a VInt block count, one width byte per block, the packed blocks, then the
// tail. Deserializing moves `bytes` past the count, so the later checks measure only what remains.
io::Result<PositionReader> PositionReader::open(OwnedBytes bytes) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t num_blocks, VInt::deserialize(bytes));
  // Each block needs one width byte, so a count above the remaining length is impossible; checking
  // it first keeps the split below within bounds.
  if (num_blocks > bytes.len()) {
    return std::unexpected(io::Error::invalid_data(
        "positions claim " + std::to_string(num_blocks) + " blocks but hold " +
        std::to_string(bytes.len()) + " bytes"));
  }
  auto [bit_widths, positions] = bytes.split(static_cast<std::size_t>(num_blocks));
  std::uint64_t packed = 0;
  for (std::size_t i = 0; i < bit_widths.len(); ++i) {
    if (bit_widths[i] > 32) {
      return std::unexpected(io::Error::invalid_data(
          "positions block of bit width " + std::to_string(bit_widths[i])));
    }
    // 128 values of w bits take 16 * w bytes, so a width of 5 adds 80.
    packed += 16 * std::uint64_t{bit_widths[i]};
  }
  if (packed > positions.len()) {
    return std::unexpected(io::Error::invalid_data(
        "positions blocks need " + std::to_string(packed) + " bytes but " +
        std::to_string(positions.len()) + " remain"));
  }
  return PositionReader(std::move(bit_widths), std::move(positions));
}

void PositionReader::reset() {
  bit_widths_ = original_bit_widths_;
  positions_ = original_positions_;
  anchor_offset_ = 0;
  block_offset_ = kNoBlockDecoded;
}

// Widths and packed bytes move together, so bit_widths_[0] keeps describing the block at the front
// of positions_. The caller must update anchor_offset_ itself.
void PositionReader::advance_num_blocks(std::size_t num_blocks) {
  num_blocks = std::min(num_blocks, bit_widths_.len());
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < num_blocks; ++i) skipped += 16 * std::size_t{bit_widths_[i]};
  bit_widths_.advance(num_blocks);
  positions_.advance(skipped);
}

void PositionReader::load_block(std::size_t m, std::size_t start) {
  const std::span<const std::uint8_t> bytes = positions_.as_slice().subspan(start);
  if (m < bit_widths_.len()) {
    block_decoder_.uncompress_block_unsorted(bytes, bit_widths_[m], false);
  } else if (m == bit_widths_.len()) {
    block_decoder_.uncompress_vint_unsorted_until_end(bytes);
  } else {
    // Past the tail: only damaged frequencies ask for it.
    block_decoder_.fill(0);
    block_decoder_.set_output_len(0);
  }
  block_offset_ = anchor_offset_ + 128 * static_cast<std::uint64_t>(m);
}

void PositionReader::copy_decoded(std::size_t from, std::span<std::uint32_t> output) const {
  const std::size_t len = block_decoder_.output_len();
  for (std::size_t i = 0; i < output.size(); ++i) {
    output[i] = from + i < len ? block_decoder_.output(from + i) : 0;
  }
}

void PositionReader::read(std::uint64_t offset, std::span<std::uint32_t> output) {
  if (offset < anchor_offset_) reset();
  if (block_offset_ == kNoBlockDecoded || offset < block_offset_ ||
      offset >= block_offset_ + 128) {
    const std::uint64_t k = (offset - anchor_offset_) / 128;
    // A k equal to the block count is the tail, which has no width byte, and goes on to be
    // decoded.
    if (k > bit_widths_.len()) {
      // Beyond the tail block: the stream holds no such values.
      std::fill(output.begin(), output.end(), 0u);
      return;
    }
    advance_num_blocks(static_cast<std::size_t>(k));
    anchor_offset_ += 128 * k;
    load_block(0, 0);
  } else {
    // The block holding `offset` is already decoded, so only the anchor catches up. After 200
    // values read from offset 100 on a fresh reader, block_offset_ is 256 while the anchor is 0; a
    // read at 300 then moves two blocks without decoding.
    const std::uint64_t k = (block_offset_ - anchor_offset_) / 128;
    advance_num_blocks(static_cast<std::size_t>(k));
    anchor_offset_ = block_offset_;
  }
  std::size_t i = static_cast<std::size_t>(offset % 128);
  std::size_t m = 1;
  std::size_t start = 0;  // bytes of block m - 1 from positions_
  // Strictly greater, so a run ending on a block's last value does not decode the next one.
  while (output.size() > 128 - i) {
    copy_decoded(i, output.first(128 - i));
    output = output.subspan(128 - i);
    if (m - 1 < bit_widths_.len()) start += 16 * std::size_t{bit_widths_[m - 1]};
    load_block(m, start);
    ++m;
    i = 0;
  }
  copy_decoded(i, output);
}

}  // namespace quarnel
