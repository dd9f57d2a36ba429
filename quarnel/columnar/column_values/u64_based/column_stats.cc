// ColumnStats and StatsCollector. Pure; a collector belongs to one thread.
#include "quarnel/columnar/column_values/u64_based/column_stats.h"

#include <numeric>

#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel::columnar {

io::Result<void> ColumnStats::serialize(Write& writer) const {
  VX_RETURN_IF_ERROR(VInt::serialize(min_value, writer));
  VX_RETURN_IF_ERROR(VInt::serialize(gcd, writer));
  // The amplitude is stored in place of the maximum, which deserialize rebuilds as min_value + gcd
  // * amplitude.
  VX_RETURN_IF_ERROR(VInt::serialize(amplitude(), writer));
  return VInt::serialize(num_rows, writer);
}

std::size_t ColumnStats::num_bytes() const {
  return VInt::len(min_value) + VInt::len(gcd) + VInt::len(amplitude()) + VInt::len(num_rows);
}

io::Result<ColumnStats> ColumnStats::deserialize(std::span<const std::uint8_t>& bytes) {
  // Parses through a copy, so the caller's span moves only when the whole header was read and
  // accepted.
  std::span<const std::uint8_t> input = bytes;
  VX_ASSIGN_OR_RETURN(const std::uint64_t min_value, VInt::deserialize(input));
  VX_ASSIGN_OR_RETURN(const std::uint64_t gcd, VInt::deserialize(input));
  VX_ASSIGN_OR_RETURN(const std::uint64_t amplitude, VInt::deserialize(input));
  VX_ASSIGN_OR_RETURN(const std::uint64_t num_rows, VInt::deserialize(input));
  if (gcd == 0) return std::unexpected(io::Error::invalid_data(kGcdOfZeroText));
  bytes = input;
  return ColumnStats{gcd, min_value, min_value + gcd * amplitude,
                     static_cast<std::uint32_t>(num_rows)};
}

// Tracks the gcd of each value's distance to the first one. It also divides every distance to the
// minimum, which is what the codecs divide. For 100, 130, 145 the distances are 30 and 45, so the
// gcd is 15.
void StatsCollector::collect(std::uint64_t value) {
  if (min_max_opt_) {
    min_max_opt_->first = std::min(min_max_opt_->first, value);
    min_max_opt_->second = std::max(min_max_opt_->second, value);
  } else {
    min_max_opt_.emplace(value, value);
  }
  ++num_rows_;
  if (!first_value_opt_) {
    first_value_opt_ = value;
    return;
  }
  const std::uint64_t first = *first_value_opt_;
  const std::uint64_t diff = value > first ? value - first : first - value;
  // A repeat of the first value says nothing about the gcd, and a divisor of 0 would break
  // DividerU64's invariant.
  if (diff == 0) return;
  if (!increment_gcd_opt_) {
    increment_gcd_opt_.emplace(diff);
    return;
  }
  const std::uint64_t gcd = increment_gcd_opt_->divisor();
  // A gcd of 1 can shrink no further.
  if (gcd == 1) return;
  // Multiplying back tests divisibility without a hardware division; the divider is rebuilt only
  // when the gcd really changes.
  if (diff != gcd * increment_gcd_opt_->divide(diff)) {
    increment_gcd_opt_.emplace(std::gcd(diff, gcd));
  }
}

ColumnStats StatsCollector::stats() const {
  ColumnStats stats;
  // With no two distinct values there is no distance, and 1 keeps later divisions valid. An empty
  // column gets zero bounds.
  stats.gcd = increment_gcd_opt_ ? increment_gcd_opt_->divisor() : 1;
  if (min_max_opt_) {
    stats.min_value = min_max_opt_->first;
    stats.max_value = min_max_opt_->second;
  }
  stats.num_rows = num_rows_;
  return stats;
}

}  // namespace quarnel::columnar
