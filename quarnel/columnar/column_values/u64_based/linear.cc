// The linear codec's estimator and writer. One thread.
#include "quarnel/columnar/column_values/u64_based/linear.h"

#include <algorithm>

#include "quarnel/bitpacker/bit_packer.h"
#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

constexpr std::uint64_t kI64Max = (std::uint64_t{1} << 63) - 1;

}  // namespace

// Buffers values until there are 512, fits the line, then replays the buffer in order so that
// row_id_ counts from 0 and matches the rows that serialize sees.
void LinearCodecEstimator::collect(std::uint64_t value) {
  if (line_) {
    collect_after_line_estimation(value);
    return;
  }
  block_.push_back(value);
  if (block_.size() == kLineBlockLen) {
    line_ = Line::train(block_);
    for (std::uint64_t v : block_) collect_after_line_estimation(v);
    block_.clear();
    block_.shrink_to_fit();
  }
}

void LinearCodecEstimator::collect_after_line_estimation(std::uint64_t value) {
  // The bias of 2^63 - 1 keeps small negative deviations in order: a value 5 below the line gives
  // 2^63 - 6 instead of wrapping to a huge number.
  const std::uint64_t deviation = value + kI64Max - line_->eval(row_id_);
  min_deviation_ = std::min(min_deviation_, deviation);
  max_deviation_ = std::max(max_deviation_, deviation);
  ++row_id_;
}

void LinearCodecEstimator::finalize() {
  // Moves the line down or up to the lowest deviation and takes the bias out again, so the
  // smallest residual is 0. It must run once, after the last value and before estimate or
  // serialize.
  if (line_) line_->intercept = line_->intercept + min_deviation_ - kI64Max;
}

std::uint8_t LinearCodecEstimator::residual_width() const {
  return bitpacker::compute_num_bits(max_deviation_ - min_deviation_);
}

std::optional<std::uint64_t> LinearCodecEstimator::estimate(const ColumnStats& stats) const {
  // Fewer than 512 values never produced a line, so the codec does not compete.
  if (!line_) return std::nullopt;
  return stats.num_bytes() + VInt::len(line_->slope) + VInt::len(line_->intercept) + 1 +
         (std::uint64_t{stats.num_rows} * residual_width() + 7) / 8;
}

io::Result<void> LinearCodecEstimator::serialize(const ColumnStats& stats,
                                                 ValueIterator<std::uint64_t>& values,
                                                 Write& writer) const {
  VX_INVARIANT(line_.has_value(), "the linear codec writes only after it gave an estimate");
  VX_RETURN_IF_ERROR(stats.serialize(writer));
  VX_RETURN_IF_ERROR(line_->serialize(writer));
  const std::uint8_t width = residual_width();
  const std::uint8_t width_byte[1] = {width};
  VX_RETURN_IF_ERROR(writer.write_all(width_byte));
  bitpacker::BitPacker packer;
  std::uint32_t row = 0;
  while (auto value = values.next()) {
    // Residuals are taken from the raw values, without min or gcd, because the line was trained on
    // raw values too.
    VX_RETURN_IF_ERROR(packer.write(*value - line_->eval(row++), width, writer));
  }
  return packer.close(writer);
}

}  // namespace quarnel::columnar
