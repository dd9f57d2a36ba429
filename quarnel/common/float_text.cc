// float_text. See float_text.h.
#include "quarnel/common/float_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quarnel {

// Lets std::to_chars choose the shortest digits, then strips the point and exponent and places the
// point by hand. NaN and infinities return early because they have no digits to place.
std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in scientific form, d[.ddd]e±XX, placed positionally.
  std::array<char, 64> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::string out;
  std::size_t at = 0;
  // The sign is taken from the text, so negative zero keeps it and gives "-0".
  if (text[0] == '-') {
    out.push_back('-');
    at = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t i = at; i < e; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    // 1e-7 has the digit 1 and exponent -7: six zeros go before it, giving 0.0000001.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent >= n - 1) {
    out += digits;
    // 1e20 has one digit, so 20 zeros follow it.
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else {
    // 123.456 has digits 123456 and exponent 2, so the point goes after three digits.
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

}  // namespace quarnel
