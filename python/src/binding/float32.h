// Rounding of Python floats (doubles) to the 32-bit floats the store keeps.
// Pure functions; safe from any thread.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>

namespace vorbix::py {

// The nearest float32 under round-to-nearest-even. Values beyond the float32
// range are mapped to an infinity of their sign here rather than left to the
// conversion, which the language does not define for them; NaN stays NaN.
inline float round_to_f32(double value) {
  // Half an ulp above FLT_MAX: from here on (a tie rounds to the even
  // neighbour, which is the infinity) the nearest float is infinite.
  constexpr double kOverflowFrom = double(FLT_MAX) + 0x1p103;
  if (value >= kOverflowFrom) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflowFrom) return -std::numeric_limits<float>::infinity();
  if (value > double(FLT_MAX)) return FLT_MAX;
  if (value < -double(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(value);
}

}  // namespace vorbix::py
