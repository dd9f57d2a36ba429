// The readers of integers, floats and booleans written as text.
#include "quarnel/common/text_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

namespace quarnel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 0x7F can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Accumulates the magnitude of `digits` up to `limit`, failing on the first non-digit or on the
// first digit that would pass the limit.
std::expected<std::uint64_t, ParseIntError> accumulate(std::string_view digits, std::uint64_t limit,
                                                       ParseIntError::Kind overflow) {
  // The readers report empty text as kEmpty themselves, so this is reached by a lone sign such as
  // "+" or "-".
  if (digits.empty()) return std::unexpected(ParseIntError{ParseIntError::Kind::kInvalidDigit});
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::unexpected(ParseIntError{ParseIntError::Kind::kInvalidDigit});
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Asks whether value * 10 + digit would pass the limit without computing it, since that could
    // wrap. For the limit 18446744073709551615 and the value 1844674407370955161, a digit 5 gives
    // the bound 1844674407370955161 and passes, while a digit 6 gives 1844674407370955160 and
    // fails.
    if (value > (limit - digit) / 10) return std::unexpected(ParseIntError{overflow});
    value = value * 10 + digit;
  }
  return value;
}

// Digits, an optional point with digits, an optional exponent; false for anything else.
// `lead_exponent` receives the decimal exponent of the first significant digit plus the
// written exponent (saturated), which tells an overflow from an underflow.
bool is_decimal(std::string_view s, std::int64_t& lead_exponent) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  std::int64_t integer_significant = 0;  // integer digits from the first non-zero one
  std::int64_t fraction_zeros = 0;       // fraction zeros before the first non-zero digit
  bool seen_non_zero = false;
  for (; i < s.size() && is_digit(s[i]); ++i, ++mantissa_digits) {
    if (s[i] != '0') seen_non_zero = true;
    // Leading zeros are left out but zeros after the first non-zero digit count, so "00120" gives
    // 3.
    if (seen_non_zero) ++integer_significant;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i, ++mantissa_digits) {
      if (s[i] != '0') seen_non_zero = true;
      if (!seen_non_zero) ++fraction_zeros;
    }
  }
  // Refuses "." and "e5", while "5." and ".5" have a digit on one side and go on.
  if (mantissa_digits == 0) return false;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t exponent_start = i;
    constexpr std::int64_t kSaturated = 1'000'000'000;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Capping at every step keeps the next multiplication far inside 64 bits, however many
      // exponent digits the text has.
      exponent = std::min(kSaturated, exponent * 10 + (s[i] - '0'));
    }
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (i == exponent_start) return false;
    if (negative) exponent = -exponent;
  }
  // The power of ten of the leading digit: "123" gives 3 - 1 = 2, "0.05" gives -(1 + 1) = -2, and
  // "0.05e3" gives -2 + 3 = 1.
  lead_exponent =
      (integer_significant > 0 ? integer_significant - 1 : -(fraction_zeros + 1)) + exponent;
  // Anything left over, such as the space in "1.5 " or the x in "0x10", makes the text invalid.
  return i == s.size();
}

}  // namespace

std::string ParseIntError::debug() const {
  const char* name = "Empty";
  switch (kind) {
    case Kind::kEmpty:
      name = "Empty";
      break;
    case Kind::kInvalidDigit:
      name = "InvalidDigit";
      break;
    case Kind::kPosOverflow:
      name = "PosOverflow";
      break;
    case Kind::kNegOverflow:
      name = "NegOverflow";
      break;
  }
  return std::string("ParseIntError { kind: ") + name + " }";
}

std::string ParseFloatError::debug() const {
  return std::string("ParseFloatError { kind: ") + (kind == Kind::kEmpty ? "Empty" : "Invalid") +
         " }";
}

std::expected<std::uint64_t, ParseIntError> read_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntError{ParseIntError::Kind::kEmpty});
  // Just one '+' is dropped, so "++1" fails on the second. A '-' stays in the text and is refused
  // as a non-digit, even in "-0".
  if (text[0] == '+') text.remove_prefix(1);
  return accumulate(text, std::numeric_limits<std::uint64_t>::max(),
                    ParseIntError::Kind::kPosOverflow);
}

std::expected<std::int64_t, ParseIntError> read_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntError{ParseIntError::Kind::kEmpty});
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: kMax + 1 is 9223372036854775808,
    // the magnitude of INT64_MIN.
    auto magnitude = accumulate(text, kMax + 1, ParseIntError::Kind::kNegOverflow);
    if (!magnitude) return std::unexpected(magnitude.error());
    // Two's complement negation in unsigned arithmetic reaches INT64_MIN without overflow.
    return static_cast<std::int64_t>(std::uint64_t{0} - *magnitude);
  }
  auto magnitude = accumulate(text, kMax, ParseIntError::Kind::kPosOverflow);
  if (!magnitude) return std::unexpected(magnitude.error());
  return static_cast<std::int64_t>(*magnitude);
}

std::expected<double, ParseFloatError> read_f64(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseFloatError{ParseFloatError::Kind::kEmpty});
  std::string_view body = text;
  bool negative = false;
  // The sign comes off before the words are compared, so "-inf" works; "--1" leaves "-1", which
  // is_decimal refuses.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  std::int64_t lead_exponent = 0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Checked first because from_chars refuses a '+' and accepts forms such as "nan(...)".
    if (!is_decimal(body, lead_exponent)) {
      return std::unexpected(ParseFloatError{ParseFloatError::Kind::kInvalid});
    }
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // from_chars reports overflow and underflow with the same code and leaves value unchanged, so
    // the leading digit's exponent decides: 400 for "1e400" gives infinity, -400 for "1e-400"
    // gives zero.
    if (ec == std::errc::result_out_of_range) {
      value = lead_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
      return std::unexpected(ParseFloatError{ParseFloatError::Kind::kInvalid});
    }
  }
  // Negating at the end also keeps the sign of a zero, so "-1e-400" reads as -0.0.
  return negative ? -value : value;
}

std::expected<bool, ParseBoolError> read_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(ParseBoolError{});
}

}  // namespace quarnel
