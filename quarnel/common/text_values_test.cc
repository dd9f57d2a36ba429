// Tests of the integer, float and boolean readers.
#include "quarnel/common/text_values.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

using IntKind = ParseIntError::Kind;

TEST(TextValues, Integers) {
  struct Case {
    std::string_view text;
    std::expected<std::uint64_t, ParseIntError> u64;
    std::expected<std::int64_t, ParseIntError> i64;
  };
  // The returned std::unexpected converts to either column's type, so one helper serves both the
  // unsigned and the signed results.
  const auto fail = [](IntKind kind) { return std::unexpected(ParseIntError{kind}); };
  // The rows around each limit come in pairs, the last value that fits and the first that does
  // not. A '-' is a stray character to read_u64, so its negative rows expect kInvalidDigit even
  // where read_i64 reports an overflow.
  const Case cases[] = {
      {"42", 42u, 42},
      {"+7", 7u, 7},
      {"007", 7u, 7},
      {"-1", fail(IntKind::kInvalidDigit), -1},
      {"", fail(IntKind::kEmpty), fail(IntKind::kEmpty)},
      {"+", fail(IntKind::kInvalidDigit), fail(IntKind::kInvalidDigit)},
      {"-", fail(IntKind::kInvalidDigit), fail(IntKind::kInvalidDigit)},
      {"1x", fail(IntKind::kInvalidDigit), fail(IntKind::kInvalidDigit)},
      {" 1", fail(IntKind::kInvalidDigit), fail(IntKind::kInvalidDigit)},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(),
       fail(IntKind::kPosOverflow)},
      {"18446744073709551616", fail(IntKind::kPosOverflow), fail(IntKind::kPosOverflow)},
      {"9223372036854775807", 9223372036854775807u, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 9223372036854775808u, fail(IntKind::kPosOverflow)},
      {"-9223372036854775808", fail(IntKind::kInvalidDigit),
       std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", fail(IntKind::kInvalidDigit), fail(IntKind::kNegOverflow)},
      // Read left to right: the overflow comes before the stray letter.
      {"99999999999999999999x", fail(IntKind::kPosOverflow), fail(IntKind::kPosOverflow)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing whole expected objects checks the value on success and the error kind on failure.
    EXPECT_EQ(read_u64(c.text), c.u64);
    EXPECT_EQ(read_i64(c.text), c.i64);
  }
  EXPECT_EQ(ParseIntError{IntKind::kInvalidDigit}.debug(), "ParseIntError { kind: InvalidDigit }");
  EXPECT_EQ(ParseIntError{IntKind::kNegOverflow}.debug(), "ParseIntError { kind: NegOverflow }");
}

TEST(TextValues, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    double value;
  };
  // "-1e999999999999" drives the exponent into its cap, and "4e-320" is a subnormal that must not
  // be rounded to zero.
  const Case accepted[] = {
      {"1.5", 1.5},    {"-2", -2.0},        {"+.5", 0.5},     {"5.", 5.0},
      {"1e3", 1000.0}, {"2.5E-1", 0.25},    {"inf", inf},     {"-Infinity", -inf},
      {"1e400", inf},  {"-1e999999999999", -inf}, {"1e-400", 0.0}, {"4e-320", 4e-320},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    auto read = read_f64(c.text);
    // Stops the test here on a refusal, since dereferencing an expected that holds an error is
    // undefined.
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.value);
  }
  // The table cannot show this, as -0.0 and 0.0 compare equal; only the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(*read_f64("-1e-400")));
  // NaN is unequal even to itself, so it cannot be a row of the table either.
  EXPECT_TRUE(std::isnan(*read_f64("NaN")));
  // "nan(1)" is a form from_chars would take by itself; the is_decimal check in front of it is
  // what refuses it.
  for (std::string_view bad : {".", "e5", "1e", "1e+", "--1", "nan(1)", "0x10", "1.5 ", "infinit"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(read_f64(bad), std::unexpected(ParseFloatError{ParseFloatError::Kind::kInvalid}));
  }
  EXPECT_EQ(read_f64("").error().debug(), "ParseFloatError { kind: Empty }");
  EXPECT_EQ(read_f64("x").error().debug(), "ParseFloatError { kind: Invalid }");
}

TEST(TextValues, Booleans) {
  EXPECT_EQ(read_bool("true"), true);
  EXPECT_EQ(read_bool("false"), false);
  for (std::string_view bad : {"True", "1", "", "false "}) {
    // This asks whether a value is held, not what the bool is: a successful read of false would
    // count as true here.
    EXPECT_FALSE(read_bool(bad)) << bad;
  }
  EXPECT_EQ(read_bool("yes").error().debug(), "ParseBoolError");
}

}  // namespace
}  // namespace quarnel
