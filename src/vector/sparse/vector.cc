// Construction and printing of sparse vectors. Pure functions.
#include "src/vector/sparse/vector.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include <string_view>

#include <fmt/format.h>

namespace vorbix {

std::string sparse_float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come from the scientific form; the fixed
  // form would print every digit of a large value's exact binary expansion
  // (3e10 as 30000001024). The digits are then placed without exponent: 2
  // prints "2", 1e-5 "0.00001", 3e10 "30000000000".
  char text[32];
  // A float needs at most nine significant digits here, so with sign, point and exponent the text
  // fits in 32 bytes and written.ec needs no test.
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const std::string_view scientific(text, written.ptr);
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus but no leading plus, so the plus is stepped over; otherwise 3e+10
  // would leave exponent at 0.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);
  const int count = int(digits.size());
  std::string out = negative ? "-" : "";
  // The value is d.ddd times ten to the exponent: 1.5e-03 has digits "15" and exponent -3, so two
  // zeros follow the point, giving 0.0015.
  if (exponent < 0) {
    out += "0.";
    out.append(std::size_t(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    // Zero also lands here, as digit "0" with exponent 0, and negative zero prints "-0".
    out += digits;
    out.append(std::size_t(exponent + 1 - count), '0');
  } else {
    // exponent + 1 digits stand before the point: 1.25e+01 splits "125" into "12" and "5".
    out.append(digits, 0, std::size_t(exponent + 1));
    out += '.';
    out.append(digits, std::size_t(exponent + 1));
  }
  return out;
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
    // Equal dimensions are adjacent and still in caller order, so (7,1), (3,2), (7,5) becomes 3:2,
    // 7:1.
    if (!v.indices.empty() && v.indices.back() == index) continue;
    v.indices.push_back(index);
    v.values.push_back(value);
  }
  // With several bad weights, the lowest dimension is reported, not the first in caller order.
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
                      // Unlike float ==, this tells 0.0 from -0.0 and lets a NaN match its own
                      // bits.
                      return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
                    });
}

}  // namespace vorbix
