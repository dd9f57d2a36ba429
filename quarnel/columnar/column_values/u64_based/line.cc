// Line. Pure; thread-safe.
#include "quarnel/columnar/column_values/u64_based/line.h"

#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

constexpr std::uint64_t kTwoPow32 = std::uint64_t{1} << 32;
constexpr std::uint64_t kTwoPow63 = std::uint64_t{1} << 63;

std::uint64_t compute_slope(std::uint64_t first, std::uint64_t last, std::uint64_t n) {
  // The difference wraps modulo 2^64; anything above 2^63 is read as a falling sequence.
  const std::uint64_t dy = last - first;
  if (dy <= kTwoPow63) {
    // From 2^32 on, the shift below would lose high bits, so the line stays flat. For 10 to 40
    // over four values the slope is 30 / 3, or 10 in 32.32 fixed point.
    if (dy >= kTwoPow32) return 0;
    return (dy << 32) / (n - 1);
  }
  const std::uint64_t fall = first - last;
  if (fall >= kTwoPow32) return 0;
  return ~((fall << 32) / (n - 1));
}

}  // namespace

Line Line::train(std::span<const std::uint64_t> values) {
  VX_INVARIANT(!values.empty(), "a line needs at least one value");
  // Returning here keeps n - 1 in compute_slope from being zero.
  if (values.size() == 1) return Line{0, 0};
  Line line{compute_slope(values.front(), values.back(), values.size()), 0};
  const std::uint64_t first = values.front();
  std::uint64_t best_key = 0;
  std::uint64_t best_candidate = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t candidate = values[i] - Line{line.slope, 0}.eval(static_cast<std::uint32_t>(i));
    // Each candidate is the intercept that puts the line through point i; the smallest leaves no
    // residual negative. The added offset keeps candidates just below the first value from
    // wrapping: first - 3 gets key 2^32 - 4, less than the first value's own 2^32 - 1.
    const std::uint64_t key = candidate - first + (kTwoPow32 - 1);
    if (i == 0 || key < best_key) {
      best_key = key;
      best_candidate = candidate;
    }
  }
  line.intercept = best_candidate;
  return line;
}

io::Result<void> Line::serialize(Write& writer) const {
  VX_RETURN_IF_ERROR(VInt::serialize(slope, writer));
  return VInt::serialize(intercept, writer);
}

std::size_t Line::num_bytes() const { return VInt::len(slope) + VInt::len(intercept); }

io::Result<Line> Line::deserialize(std::span<const std::uint8_t>& bytes) {
  // The caller's span advances only after both numbers were read.
  std::span<const std::uint8_t> input = bytes;
  VX_ASSIGN_OR_RETURN(const std::uint64_t slope, VInt::deserialize(input));
  VX_ASSIGN_OR_RETURN(const std::uint64_t intercept, VInt::deserialize(input));
  bytes = input;
  return Line{slope, intercept};
}

}  // namespace quarnel::columnar
