// ColumnStats: the header of u64 column values (min, gcd, amplitude and row count as four
// VInts), and StatsCollector, which builds it in one pass. Plain values; a collector belongs
// to one thread.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quarnel/columnar/column_values/u64_based/divider.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

inline constexpr const char* kGcdOfZeroText = "GCD of 0 is forbidden";

struct ColumnStats {
  std::uint64_t gcd = 1;
  std::uint64_t min_value = 0;
  std::uint64_t max_value = 0;
  std::uint32_t num_rows = 0;

  std::uint64_t amplitude() const { return (max_value - min_value) / gcd; }

  // VInt min_value, gcd, amplitude, num_rows.
  [[nodiscard]] io::Result<void> serialize(Write& writer) const;
  std::size_t num_bytes() const;
  // Reads the four VInts from the front of `bytes` and advances past them; max_value =
  // min_value + gcd * amplitude (mod 2^64), num_rows the low 32 bits. A cut VInt fails with
  // "Reach end of buffer while reading VInt", a gcd of 0 with "GCD of 0 is forbidden" (both
  // invalid data).
  [[nodiscard]] static io::Result<ColumnStats> deserialize(std::span<const std::uint8_t>& bytes);

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

class StatsCollector {
 public:
  void collect(std::uint64_t value);
  ColumnStats stats() const;

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> min_max_opt_;
  std::uint32_t num_rows_ = 0;
  std::optional<DividerU64> increment_gcd_opt_;
  std::optional<std::uint64_t> first_value_opt_;
};

}  // namespace quarnel::columnar
