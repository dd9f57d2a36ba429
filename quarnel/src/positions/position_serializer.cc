// PositionSerializer. See position_serializer.h.
#include "quarnel/src/positions/position_serializer.h"

#include <algorithm>

#include "quarnel/common/vint.h"

namespace quarnel {

namespace {
constexpr std::size_t kPositionsBufferCapacity = 128000;
}  // namespace

PositionSerializer::PositionSerializer(Write& output) : positions_wrt_(&output) {
  positions_buffer_.reserve(kPositionsBufferCapacity);
}

// A block fills across calls: with 100 values pending, 60 more complete it with 28, flush it and
// leave 32 waiting.
void PositionSerializer::write_positions_delta(std::span<const std::uint32_t> gaps) {
  while (!gaps.empty()) {
    const std::size_t n = std::min(bitpacker::kBlockLen - block_len_, gaps.size());
    std::copy_n(gaps.begin(), n, block_ + block_len_);
    block_len_ += n;
    gaps = gaps.subspan(n);
    if (block_len_ == bitpacker::kBlockLen) flush_block();
  }
}

// A partial block comes only from close_term and is written as VInts with no entry in bit_widths_,
// which is how a reader tells the tail from packed blocks.
void PositionSerializer::flush_block() {
  if (block_len_ == bitpacker::kBlockLen) {
    const bitpacker::EncodedBlock block = block_encoder_.compress_block_unsorted(
        std::span<const std::uint32_t, bitpacker::kBlockLen>(block_, bitpacker::kBlockLen));
    bit_widths_.push_back(block.num_bits);
    positions_buffer_.insert(positions_buffer_.end(), block.bytes.begin(), block.bytes.end());
  } else {
    for (std::size_t i = 0; i < block_len_; ++i) VInt::serialize_into_vec(block_[i], positions_buffer_);
  }
  block_len_ = 0;
}

// The count and widths precede the data, so nothing reaches the output before the term ends. 300
// values give a count of 2, two widths, two packed blocks and 44 VInts; an empty term writes just
// the count 0.
io::Result<void> PositionSerializer::close_term() {
  flush_block();
  VX_RETURN_IF_ERROR(VInt::serialize(bit_widths_.size(), positions_wrt_));
  VX_RETURN_IF_ERROR(positions_wrt_.write_all(bit_widths_));
  VX_RETURN_IF_ERROR(positions_wrt_.write_all(positions_buffer_));
  bit_widths_.clear();
  positions_buffer_.clear();
  return {};
}

}  // namespace quarnel
