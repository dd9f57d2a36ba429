// The u64 value codecs: CodecType (the first byte of stored u64 column values) and the
// ColumnCodecEstimator interface through which serialize_u64_based_column_values sizes each
// candidate codec in one pass and lets the smallest one write. An estimator belongs to one
// thread.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quarnel/columnar/column_values/column_values.h"
#include "quarnel/columnar/column_values/u64_based/column_stats.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

enum class CodecType : std::uint8_t {
  kBitpacked = 0,
  kLinear = 1,
  kBlockwiseLinear = 2,
};

// Blocks of the blockwise-linear codec, and the values the linear estimator trains on.
inline constexpr std::uint32_t kLineBlockLen = 512;

class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  // Sees the next value.
  virtual void collect(std::uint64_t value) = 0;
  // After the last value.
  virtual void finalize() = 0;
  // The bytes the codec would write (the header included, the codec byte not); none when the
  // codec cannot encode the values.
  virtual std::optional<std::uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the header and the body for the same values again.
  [[nodiscard]] virtual io::Result<void> serialize(const ColumnStats& stats,
                                                   ValueIterator<std::uint64_t>& values,
                                                   Write& writer) const = 0;
};

std::unique_ptr<ColumnCodecEstimator> make_estimator(CodecType codec);

}  // namespace quarnel::columnar
