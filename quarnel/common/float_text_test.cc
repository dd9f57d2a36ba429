// Tests of the float text of messages: shortest round-trip digits, never an exponent.
#include "quarnel/common/float_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarnel {
namespace {

TEST(FloatText, ShortestPositionalDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {2.0f, "2"},
      {0.5f, "0.5"},
      {1e20f, "100000000000000000000"},
      {0.1f, "0.1"},
      {-1.25f, "-1.25"},
      {123.456f, "123.456"},
      {1e-7f, "0.0000001"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace quarnel
