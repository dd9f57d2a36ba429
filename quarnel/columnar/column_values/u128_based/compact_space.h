// The compact space of an IP address column: the covered ranges of the 128-bit value space,
// numbered consecutively from code 1, so that sparse 128-bit values pack into codes of at most
// 32 bits; its builder, which cuts out the blanks between the values by a cost rule; and the
// two maps between values and codes. Plain values; thread-safe.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/vint.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

inline constexpr u128 kU128Max = ~u128{0};

// The significant bits of a value (0 for 0).
constexpr std::uint32_t num_bits_u128(u128 value) {
  const auto high = static_cast<std::uint64_t>(value >> 64);
  const auto low = static_cast<std::uint64_t>(value);
  if (high != 0) return 128 - static_cast<std::uint32_t>(__builtin_clzll(high));
  if (low != 0) return 64 - static_cast<std::uint32_t>(__builtin_clzll(low));
  return 0;
}

// An inclusive u128 range.
struct U128Range {
  u128 start = 0;
  u128 end = 0;

  friend bool operator==(const U128Range&, const U128Range&) = default;
};

struct RangeMapping {
  U128Range value_range;
  std::uint32_t compact_start = 0;

  std::uint32_t range_length() const {
    return static_cast<std::uint32_t>(value_range.end - value_range.start + 1);
  }
  std::uint32_t compact_end() const {
    return compact_start + static_cast<std::uint32_t>(value_range.end - value_range.start);
  }
  friend bool operator==(const RangeMapping&, const RangeMapping&) = default;
};

inline constexpr const char* kAmplitudeTooWideText = "assertion failed: amplitude_bits <= 32";

class CompactSpace {
 public:
  CompactSpace() = default;
  // Ranges sorted, disjoint and never adjacent; codes are numbered from 1 here.
  explicit CompactSpace(std::vector<U128Range> ranges);

  const std::vector<RangeMapping>& ranges_mapping() const { return ranges_mapping_; }

  // The value's code, or the index at which its range would be inserted.
  std::expected<std::uint32_t, std::size_t> u128_to_compact(u128 value) const;
  // The value of a code. Codes of valid data lie in 1 to the amplitude; others are clamped to
  // the nearest covered value, so no lookup leaves the range list.
  u128 compact_to_u128(std::uint32_t code) const;
  // The last code of the last range.
  std::uint32_t amplitude_compact_space() const {
    return ranges_mapping_.empty() ? 0 : ranges_mapping_.back().compact_end();
  }
  const RangeMapping& get_range_mapping(std::size_t index) const { return ranges_mapping_[index]; }

  // VInt R, then per range VIntU128 (start - previous end, 0 before the first) and VIntU128
  // (end - start).
  [[nodiscard]] io::Result<void> serialize(Write& writer) const;
  // Refuses (invalid data) cut VInts, ranges that overlap or touch, and ranges that together
  // hold more than 2^32 - 1 codes.
  [[nodiscard]] static io::Result<CompactSpace> deserialize(std::span<const std::uint8_t>& bytes);

  friend bool operator==(const CompactSpace&, const CompactSpace&) = default;

 private:
  std::vector<RangeMapping> ranges_mapping_;
};

// Blanks to cut out of the value space; finish() turns them into the covered ranges.
class CompactSpaceBuilder {
 public:
  void add_blanks(std::span<const U128Range> blanks) {
    blanks_.insert(blanks_.end(), blanks.begin(), blanks.end());
  }
  void add_blank(U128Range blank) { blanks_.push_back(blank); }
  bool is_empty() const { return blanks_.empty(); }
  // Blanks that overlap or touch throw InvariantViolation "overlapping or adjacent ranges
  // detected".
  CompactSpace finish() &&;

 private:
  std::vector<U128Range> blanks_;
};

// The compact space of the distinct values (ascending) of a column holding `num_values`
// values with repeats. A space that still needs more than `max_amplitude_bits` bits after every
// cut fails with "assertion failed: amplitude_bits <= 32" (invalid input); the limit is 32
// outside tests.
[[nodiscard]] io::Result<CompactSpace> get_compact_space(std::span<const u128> distinct_values,
                                                         std::uint32_t num_values,
                                                         std::uint32_t max_amplitude_bits = 32);

}  // namespace quarnel::columnar
