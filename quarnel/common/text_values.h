// Readers of typed values written as text (integers, floats, booleans) with the reason a text
// is refused, shared by the query parser and the JSON value conversion so that both read the
// same forms. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarnel {

struct ParseIntError {
  enum class Kind : std::uint8_t { kEmpty, kInvalidDigit, kPosOverflow, kNegOverflow };
  Kind kind;

  // "ParseIntError { kind: InvalidDigit }".
  std::string debug() const;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

struct ParseFloatError {
  enum class Kind : std::uint8_t { kEmpty, kInvalid };
  Kind kind;

  // "ParseFloatError { kind: Invalid }".
  std::string debug() const;
  friend bool operator==(const ParseFloatError&, const ParseFloatError&) = default;
};

struct ParseBoolError {
  // "ParseBoolError".
  std::string debug() const { return "ParseBoolError"; }
  friend bool operator==(const ParseBoolError&, const ParseBoolError&) = default;
};

// Decimal digits with an optional leading '+'. The text is read left to right and the first
// fault found is the one reported (a non-digit before an overflow further on).
[[nodiscard]] std::expected<std::uint64_t, ParseIntError> read_u64(std::string_view text);
// Decimal digits with an optional leading '+' or '-'.
[[nodiscard]] std::expected<std::int64_t, ParseIntError> read_i64(std::string_view text);
// An optional sign, then digits with an optional fraction (a digit on at least one side of the
// point) and an optional exponent, or "inf", "infinity" or "nan" in any case. A magnitude too
// large for f64 reads as infinity and one too small as zero, with the sign kept.
[[nodiscard]] std::expected<double, ParseFloatError> read_f64(std::string_view text);
// Exactly "true" or "false".
[[nodiscard]] std::expected<bool, ParseBoolError> read_bool(std::string_view text);

}  // namespace quarnel
