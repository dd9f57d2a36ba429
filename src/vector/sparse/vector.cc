// Construction and printing of sparse vectors. Pure functions.
#include "src/vector/sparse/vector.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vorbix {

std::string sparse_float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, never in exponent form: 2 prints "2", 1e-5
  // prints "0.00001".
  char text[64];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

util::Result<SparseVector> SparseVector::from_pairs(
    std::span<const std::pair<uint32_t, float>> pairs) {
  std::vector<std::pair<uint32_t, float>> sorted(pairs.begin(), pairs.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SparseVector v;
  v.indices.reserve(sorted.size());
  v.values.reserve(sorted.size());
  for (const auto& [index, value] : sorted) {
    if (!v.indices.empty() && v.indices.back() == index) continue;
    v.indices.push_back(index);
    v.values.push_back(value);
  }
  for (float value : v.values) {
    if (!std::isfinite(value)) {
      return std::unexpected(util::Error::invalid_argument(fmt::format(
          "sparse vector weights must be finite, found {}", sparse_float_text(value))));
    }
  }
  return v;
}

bool operator==(const SparseVector& a, const SparseVector& b) {
  return a.indices == b.indices &&
         std::equal(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(),
                    [](float x, float y) {
                      return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
                    });
}

}  // namespace vorbix
