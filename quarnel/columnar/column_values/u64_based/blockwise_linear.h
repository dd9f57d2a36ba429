// The blockwise-linear codec: rows in blocks of 512, each block's values normalized by the
// column's min and gcd, a line fitted per block and the residuals stored in one bit stream,
// followed by each block's line and width. The estimator fits the raw values and accounts for
// the gcd by a saving.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <vector>

#include "quarnel/columnar/column_values/u64_based/codec.h"

namespace quarnel::columnar {

class BlockwiseLinearEstimator final : public ColumnCodecEstimator {
 public:
  void collect(std::uint64_t value) override;
  void finalize() override { flush_block_estimate(); }
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override;
  io::Result<void> serialize(const ColumnStats& stats, ValueIterator<std::uint64_t>& values,
                             Write& writer) const override;

 private:
  void flush_block_estimate();

  std::vector<std::uint64_t> block_;
  std::uint64_t values_num_bytes_ = 0;
  std::uint64_t meta_num_bytes_ = 0;
};

}  // namespace quarnel::columnar
