// The bitpacked codec: every value as (value - min) / gcd in the width of the amplitude, one
// bit stream. Its estimator (no state), and its reader. The reader is immutable and shared
// between threads; an estimator belongs to one thread.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include "quarnel/columnar/column_values/u64_based/codec.h"

namespace quarnel::columnar {

class BitpackedCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(std::uint64_t) override {}
  void finalize() override {}
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override;
  io::Result<void> serialize(const ColumnStats& stats, ValueIterator<std::uint64_t>& values,
                             Write& writer) const override;
};

}  // namespace quarnel::columnar
