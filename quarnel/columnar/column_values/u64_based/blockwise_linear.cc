// The blockwise-linear codec's estimator and writer. One thread.
#include "quarnel/columnar/column_values/u64_based/blockwise_linear.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quarnel/bitpacker/bit_packer.h"
#include "quarnel/columnar/column_values/u64_based/line.h"
#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// A float product truncated to u64, saturating; NaN and negatives give 0.
std::uint64_t saturating_u64(float value) {
  // Written as a negated comparison so that NaN, which compares false with everything, also lands
  // here.
  if (!(value > 0.0f)) return 0;
  // The constant is 2^64; converting a float that large to u64 would be undefined.
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

void BlockwiseLinearEstimator::collect(std::uint64_t value) {
  // Reserves once, on the first value; clear() keeps the capacity for later blocks.
  if (block_.capacity() == 0) block_.reserve(kLineBlockLen);
  block_.push_back(value);
  if (block_.size() == kLineBlockLen) {
    flush_block_estimate();
    block_.clear();
  }
}

void BlockwiseLinearEstimator::flush_block_estimate() {
  // finalize() calls this for the last partial block. When the row count is a multiple of 512 that
  // block is empty and must add nothing.
  if (block_.empty()) return;
  const Line line = Line::train(block_);
  std::uint64_t max_residual = 0;
  for (std::size_t i = 0; i < block_.size(); ++i) {
    max_residual = std::max(max_residual, block_[i] - line.eval(static_cast<std::uint32_t>(i)));
  }
  const std::uint64_t width = bitpacker::compute_num_bits(max_residual);
  // Rounding per block matches the single stream: 512 values of any width fill exactly 64 * width
  // bytes, so only a short last block rounds up.
  values_num_bytes_ += (block_.size() * width + 7) / 8;
  meta_num_bytes_ += VInt::len(line.slope) + VInt::len(line.intercept) + 1;
}

std::optional<std::uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  // The 4 is the metadata length written at the end of the body.
  std::uint64_t estimate = stats.num_bytes() + meta_num_bytes_ + values_num_bytes_ + 4;
  if (stats.gcd >= 2) {
    const float gcd = static_cast<float>(stats.gcd);
    const float rows = static_cast<float>(stats.num_rows);
    // Dividing by the gcd saves about floor(log2(gcd)) bits per row. With gcd 1000 that is 9 bits,
    // so 800 rows save 900 bytes.
    const std::uint64_t saving = saturating_u64(rows * floorf(log2f(gcd)) * 0.125f);
    // Stops at 0, since the unsigned subtraction would otherwise wrap to a huge estimate.
    estimate = saving >= estimate ? 0 : estimate - saving;
  }
  return estimate;
}

io::Result<void> BlockwiseLinearEstimator::serialize(const ColumnStats& stats,
                                                     ValueIterator<std::uint64_t>& values,
                                                     Write& writer) const {
  VX_RETURN_IF_ERROR(stats.serialize(writer));
  const DividerU64 divider(stats.gcd);
  const std::uint32_t num_blocks = (stats.num_rows + kLineBlockLen - 1) / kLineBlockLen;
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint64_t> buffer;
  buffer.reserve(kLineBlockLen);
  bitpacker::BitPacker packer;
  for (std::uint32_t block = 0; block < num_blocks; ++block) {
    buffer.clear();
    while (buffer.size() < kLineBlockLen) {
      auto value = values.next();
      if (!value) break;
      buffer.push_back(divider.divide(*value - stats.min_value));
    }
    // An empty buffer means the iterator gave fewer values than stats.num_rows promises.
    VX_INVARIANT(!buffer.empty(), "assertion failed: !buffer.is_empty()");
    const Line line = Line::train(buffer);
    std::uint8_t width = 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      // Residuals replace the values in place. The block's width is known only after all of them,
      // so packing needs a second loop.
      buffer[i] -= line.eval(static_cast<std::uint32_t>(i));
      width = std::max(width, bitpacker::compute_num_bits(buffer[i]));
    }
    for (std::uint64_t residual : buffer) VX_RETURN_IF_ERROR(packer.write(residual, width, writer));
    // Held back in memory because the residuals of all blocks form one unbroken bit stream.
    VInt::serialize_into_vec(line.slope, metadata);
    VInt::serialize_into_vec(line.intercept, metadata);
    metadata.push_back(width);
  }
  // Flushes the pending bits before the metadata follows. The length goes last because the reader
  // finds the metadata from the end.
  VX_RETURN_IF_ERROR(packer.close(writer));
  VX_RETURN_IF_ERROR(writer.write_all(metadata));
  return binary_serialize(static_cast<std::uint32_t>(metadata.size()), writer);
}

}  // namespace quarnel::columnar
