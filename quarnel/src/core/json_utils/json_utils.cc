// encode_column_name and the conversion of query text into a typed JSON term.
#include "quarnel/src/core/json_utils/json_utils.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "quarnel/common/rfc3339.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Optional '+' or '-', then digits only, without overflow.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  // from_chars takes the '-' itself but no '+'.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Optional '+', then digits only, without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Digits with an optional fraction (at least one digit on either side of the point), then an
// optional exponent with optional sign and at least one digit.
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == exponent_start) return false;
  }
  return i == s.size();
}

// The usual decimal notation with an optional sign, or inf, infinity and nan in any case.
// Checked here because from_chars refuses '+' and accepts forms such as "nan(...)".
std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!is_decimal(body)) return std::nullopt;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::string encode_column_name(std::string_view field_name, std::string_view json_path,
                               bool expand_dots) {
  JsonPathWriter writer;
  writer.push(field_name);
  writer.set_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(json_path)) writer.push(segment);
  return std::move(writer).into_string();
}

std::optional<Term> convert_to_fast_value_and_append_to_json_term(Term term, std::string_view text,
                                                                  bool truncate_date_for_search) {
  const std::span<const std::uint8_t> bytes = term.serialized_term();
  VX_INVARIANT(bytes.size() >= kTermHeaderLen && bytes[4] == type_code(Type::kJson),
               kExpectingJsonTermText);
  const std::span<const std::uint8_t> value = term.serialized_value_bytes();
  const auto end_of_path = std::find(value.begin(), value.end(), std::uint8_t{0});
  VX_INVARIANT(end_of_path != value.end(), kExpectingJsonTermText);
  VX_INVARIANT(end_of_path + 1 == value.end(), kJsonValueBytesNotEmptyText);

  if (const std::optional<DateTime> date = parse_rfc3339(text)) {
    term.append_type_and_fast_value(truncate_date_for_search
                                        ? date->truncate(DateTimePrecision::kSeconds)
                                        : *date);
    return term;
  }
  if (const auto i = parse_i64(text)) {
    term.append_type_and_fast_value(*i);
    return term;
  }
  if (const auto u = parse_u64(text)) {
    term.append_type_and_fast_value(*u);
    return term;
  }
  if (const auto f = parse_f64(text)) {
    term.append_type_and_fast_value(*f);
    return term;
  }
  if (text == "true" || text == "false") {
    term.append_type_and_fast_value(text == "true");
    return term;
  }
  return std::nullopt;
}

}  // namespace quarnel
