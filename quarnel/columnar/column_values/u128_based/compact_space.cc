// The compact space, its builder and its serialization. Pure; thread-safe.
#include "quarnel/columnar/column_values/u128_based/compact_space.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// Chooses which stretches of the 128-bit value space stay covered, numbers them with consecutive
// 32-bit codes, and translates between values and codes. get_compact_space picks the gaps between
// neighbouring distinct values that are worth dropping and hands them to the builder, whose
// finish() inverts them into sorted covered ranges. The CompactSpace constructor gives each range
// its first code, and both lookups search that list, so they depend on its order. Serialization
// stores just the ranges, since deserialize rebuilds the codes through the same constructor.
u128 size_of(const U128Range& range) { return range.end - range.start + 1; }

}  // namespace

CompactSpace::CompactSpace(std::vector<U128Range> ranges) {
  ranges_mapping_.reserve(ranges.size());
  // Codes run on without a hole from one range to the next: 10..11 and 1000..1000 get first codes
  // 1 and 3.
  std::uint32_t compact_start = 1;
  for (const U128Range& range : ranges) {
    RangeMapping mapping{range, compact_start};
    compact_start += mapping.range_length();
    ranges_mapping_.push_back(mapping);
  }
}

std::expected<std::uint32_t, std::size_t> CompactSpace::u128_to_compact(u128 value) const {
  std::size_t lo = 0, hi = ranges_mapping_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const U128Range& range = ranges_mapping_[mid].value_range;
    if (value < range.start) {
      hi = mid;
    } else if (value > range.end) {
      lo = mid + 1;
    } else {
      return ranges_mapping_[mid].compact_start +
             static_cast<std::uint32_t>(value - range.start);
    }
  }
  // Here lo is the index of the first range above the value, or the number of ranges when the
  // value lies above them all. Callers use it to step to the range on either side of the gap.
  return std::unexpected(lo);
}

u128 CompactSpace::compact_to_u128(std::uint32_t code) const {
  if (ranges_mapping_.empty()) return 0;
  const auto after = std::upper_bound(
      ranges_mapping_.begin(), ranges_mapping_.end(), code,
      [](std::uint32_t c, const RangeMapping& mapping) { return c < mapping.compact_start; });
  if (after == ranges_mapping_.begin()) return ranges_mapping_.front().value_range.start;
  const RangeMapping& mapping = *(after - 1);
  const u128 offset = code - mapping.compact_start;
  // Only the last range can be overrun, because each earlier one ends right before the next first
  // code.
  if (offset > mapping.value_range.end - mapping.value_range.start) return mapping.value_range.end;
  return mapping.value_range.start + offset;
}

io::Result<void> CompactSpace::serialize(Write& writer) const {
  VX_RETURN_IF_ERROR(VInt::serialize(ranges_mapping_.size(), writer));
  u128 previous_end = 0;
  for (const RangeMapping& mapping : ranges_mapping_) {
    // From the second range on this difference is at least 2, which deserialize checks. For 10..11
    // and 1000..1000 the pairs are 10, 1 and 989, 0.
    VX_RETURN_IF_ERROR(VIntU128::serialize(mapping.value_range.start - previous_end, writer));
    VX_RETURN_IF_ERROR(
        VIntU128::serialize(mapping.value_range.end - mapping.value_range.start, writer));
    previous_end = mapping.value_range.end;
  }
  return {};
}

io::Result<CompactSpace> CompactSpace::deserialize(std::span<const std::uint8_t>& bytes) {
  // Reads go through a copy, so the caller's span moves forward only once the whole space is
  // accepted.
  std::span<const std::uint8_t> input = bytes;
  VX_ASSIGN_OR_RETURN(const std::uint64_t num_ranges, VInt::deserialize(input));
  std::vector<U128Range> ranges;
  // Each range takes at least two bytes.
  ranges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(num_ranges, input.size() / 2)));
  u128 previous_end = 0;
  u128 num_codes = 0;
  for (std::uint64_t i = 0; i < num_ranges; ++i) {
    VX_ASSIGN_OR_RETURN(const u128 delta, VIntU128::deserialize(input));
    VX_ASSIGN_OR_RETURN(const u128 extent, VIntU128::deserialize(input));
    const u128 start = previous_end + delta;
    const u128 end = start + extent;
    // After the first range, a start at or next to the previous end (or one that wrapped)
    // overlaps or touches it.
    if ((i > 0 && (delta < 2 || start < previous_end)) || end < start) {
      return std::unexpected(io::Error::invalid_data(
          fmt::format("compact space range {} overlaps or touches the one before it", i)));
    }
    // An extent of 2^128 - 1 makes extent + 1 wrap to 0, hence its own test below. Otherwise the
    // sum cannot wrap, as the ranges accepted so far are disjoint.
    num_codes += extent + 1;
    if (extent == kU128Max || num_codes > 0xFFFFFFFFu) {
      return std::unexpected(
          io::Error::invalid_data("compact space ranges hold more than 2^32 - 1 codes"));
    }
    ranges.push_back(U128Range{start, end});
    previous_end = end;
  }
  bytes = input;
  return CompactSpace(std::move(ranges));
}

CompactSpace CompactSpaceBuilder::finish() && {
  std::sort(blanks_.begin(), blanks_.end(),
            [](const U128Range& a, const U128Range& b) { return a.start < b.start; });
  std::vector<U128Range> covered;
  // With nothing cut, the result is the single value 0 with code 1, not the full space. An empty
  // column gets this space.
  if (blanks_.empty()) return CompactSpace({U128Range{0, 0}});
  if (blanks_.front().start > 0) covered.push_back({0, blanks_.front().start - 1});
  for (std::size_t i = 1; i < blanks_.size(); ++i) {
    const U128Range& left = blanks_[i - 1];
    const U128Range& right = blanks_[i];
    // The first half also rules out a left end at the maximum, where left.end + 1 would wrap to 0.
    VX_INVARIANT(left.end < right.start && left.end + 1 < right.start,
                 "overlapping or adjacent ranges detected");
    covered.push_back({left.end + 1, right.start - 1});
  }
  if (blanks_.back().end < kU128Max) covered.push_back({blanks_.back().end + 1, kU128Max});
  return CompactSpace(std::move(covered));
}

io::Result<CompactSpace> get_compact_space(std::span<const u128> distinct_values,
                                           std::uint32_t num_values,
                                           std::uint32_t max_amplitude_bits) {
  CompactSpaceBuilder builder;
  if (distinct_values.empty()) return std::move(builder).finish();

  std::vector<U128Range> candidates;
  for (std::size_t i = 1; i < distinct_values.size(); ++i) {
    const u128 a = distinct_values[i - 1];
    const u128 b = distinct_values[i];
    const u128 first = a + 1, last = b - 1;
    // Gaps of fewer than three values are not cut: 5 and 9 enclose 6..8, which qualifies, 5 and 8
    // just 6..7. For adjacent values last is below first, and the first test keeps the subtraction
    // from wrapping.
    if (last > first && last - first >= 2) candidates.push_back({first, last});
  }
  // Largest first; equal sizes in any order.
  std::sort(candidates.begin(), candidates.end(), [](const U128Range& x, const U128Range& y) {
    return size_of(x) > size_of(y);
  });

  const u128 min = distinct_values.front();
  const u128 max = distinct_values.back();
  u128 amplitude = max - min == kU128Max ? kU128Max : max - min + 1;
  if (min != 0) builder.add_blank({0, min - 1});
  if (max != kU128Max) builder.add_blank({max + 1, kU128Max});
  std::uint32_t bits = num_bits_u128(amplitude);

  std::vector<U128Range> staged;
  u128 staged_sum = 0;
  // Gaps pile up in staged until together they lower the bit width, since one alone may not. They
  // are then cut as a group; those still staged at the end normally stay covered.
  for (const U128Range& blank : candidates) {
    staged.push_back(blank);
    staged_sum += size_of(blank);
    const u128 reduced = amplitude - staged_sum;
    const std::uint32_t reduced_bits = num_bits_u128(reduced);
    if (reduced_bits == bits) continue;
    // Above 32 bits any narrowing is taken. From there down, the bits saved over all values must
    // exceed 36 per staged gap. Cutting 12..999 out of 10, 11 and 1000 goes from 991 codes (10
    // bits) to 3 (2 bits): with three stored values that saves 24 bits and is skipped, with five
    // it saves 40 and is done.
    if (bits <= 32) {
      const std::uint64_t saved = std::uint64_t{bits - reduced_bits} * num_values;
      const std::uint64_t cost = std::uint64_t{36} * staged.size();
      if (cost >= saved) continue;
    }
    amplitude = reduced;
    bits = reduced_bits;
    builder.add_blanks(staged);
    staged.clear();
    staged_sum = 0;
  }
  if (bits > max_amplitude_bits) {
    return std::unexpected(io::Error(io::ErrorKind::kInvalidInput, kAmplitudeTooWideText));
  }
  if (builder.is_empty() && !staged.empty()) builder.add_blank(staged.front());
  return std::move(builder).finish();
}

}  // namespace quarnel::columnar
