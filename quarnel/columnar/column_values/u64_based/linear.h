// The linear codec: one line fitted to the first 512 values, every value stored as its residual
// against it. The estimator trains on those 512 values only and gives no estimate for fewer.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <vector>

#include "quarnel/columnar/column_values/u64_based/codec.h"
#include "quarnel/columnar/column_values/u64_based/line.h"

namespace quarnel::columnar {

class LinearCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(std::uint64_t value) override;
  void finalize() override;
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override;
  io::Result<void> serialize(const ColumnStats& stats, ValueIterator<std::uint64_t>& values,
                             Write& writer) const override;

  const std::optional<Line>& line() const { return line_; }

 private:
  void collect_after_line_estimation(std::uint64_t value);
  std::uint8_t residual_width() const;

  std::optional<Line> line_;
  std::vector<std::uint64_t> block_;
  std::uint32_t row_id_ = 0;
  std::uint64_t min_deviation_ = ~std::uint64_t{0};
  std::uint64_t max_deviation_ = 0;
};

}  // namespace quarnel::columnar
