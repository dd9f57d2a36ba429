// Metric: parsing, stored bytes, text forms and the distance conversions.
#include "src/types/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorbix {
namespace {

TEST(MetricTest, ParseBytesAndNames) {
  // Mixed-case rows exercise the lower-casing; the empty text shows that there is no default
  // metric.
  struct ParseCase {
    const char* text;
    std::optional<Metric> metric;  // nullopt: refused
  } parse_cases[] = {
      {"COSINE", Metric::Cosine},
      {"Euclidean", Metric::L2},
      {"l2", Metric::L2},
      {"cos", Metric::Cosine},
      {"inner_product", Metric::InnerProduct},
      {"IP", Metric::InnerProduct},
      {"dot", Metric::InnerProduct},
      {"manhattan", std::nullopt},
      {"", std::nullopt},
  };
  for (const ParseCase& c : parse_cases) {
    auto parsed = Metric::parse(c.text);
    if (c.metric) {
      // An assertion that stops the test, because the next line dereferences the result, which is
      // undefined when it holds an error.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.metric) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), fmt::format("Unknown metric: {}", c.text));
    }
  }
  // The refusal carries the text as given, not lower-cased.
  EXPECT_EQ(Metric::parse("Manhattan").error(), "Unknown metric: Manhattan");

  // 0, 1 and 2 are the stored codes; 3, 7 and 255 have no metric of their own and check the
  // fallback to L2.
  struct ByteCase {
    uint8_t byte;
    Metric metric;
  } byte_cases[] = {{0, Metric::L2}, {1, Metric::Cosine}, {2, Metric::InnerProduct},
                    {3, Metric::L2}, {7, Metric::L2},     {255, Metric::L2}};
  for (const ByteCase& c : byte_cases) {
    // The cast prints the byte as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(Metric::from_byte(c.byte), c.metric) << int(c.byte);
  }
  // 2 is the last valid index and 3 the first refused, whereas from_byte turns 3 into L2.
  EXPECT_EQ(Metric::from_index(2), Metric::InnerProduct);
  EXPECT_FALSE(Metric::from_index(3).has_value());

  for (Metric m : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    EXPECT_EQ(Metric::from_byte(m.code()), m);
  }
  EXPECT_EQ(Metric(Metric::L2).name(), "L2");
  EXPECT_EQ(Metric(Metric::Cosine).name(), "Cosine");
  // Goes through the fmt::formatter specialisation, which forwards to name().
  EXPECT_EQ(fmt::format("{}", Metric(Metric::InnerProduct)), "InnerProduct");
}

TEST(MetricTest, ComparisonDistances) {
  const std::vector<float> a = {1, 2, 2},
                           b = {2, 0, 1};  // a.b = 4, |a| = 3, |b|^2 = 5, |a-b|^2 = 6
  const Metric l2 = Metric::L2, cosine = Metric::Cosine, ip = Metric::InnerProduct;
  // (1-2)^2 + (2-0)^2 + (2-1)^2 = 6. Small integers are exact in float, so plain equality holds.
  EXPECT_EQ(l2.distance_for_comparison(a, b), 6.0f);
  EXPECT_EQ(ip.distance_for_comparison(a, b), -4.0f);
  // About 1 - 4 / 6.708 = 0.404, compared exactly: a distance routine that rounds differently
  // fails here.
  EXPECT_EQ(cosine.distance_for_comparison(a, b), 1.0f - 4.0f / (3.0f * std::sqrt(5.0f)));
  EXPECT_EQ(cosine.distance_for_comparison_precomputed(a, b, 3.0f),
            1.0f - 4.0f / (std::sqrt(5.0f) * 3.0f));
  // Only cosine reads the supplied norm.
  EXPECT_EQ(l2.distance_for_comparison_precomputed(a, b, 123.0f), 6.0f);
  // 123 is far from a's real norm of 3, so any use of it would change the result.
  EXPECT_EQ(ip.distance_for_comparison_precomputed(a, b, 123.0f), -4.0f);

  EXPECT_EQ(l2.comparison_to_actual(9.0f), 3.0f);
  // A square root taken by mistake would give 0.5 here, and clamping at zero would turn the -4
  // below into 0.
  EXPECT_EQ(cosine.comparison_to_actual(0.25f), 0.25f);
  EXPECT_EQ(ip.comparison_to_actual(-4.0f), -4.0f);
  // An approximate squared distance slightly below zero reports 0, not NaN.
  EXPECT_EQ(l2.comparison_to_actual(-1e-6f), 0.0f);
  // NaN is unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(l2.comparison_to_actual(NAN)));
}

}  // namespace
}  // namespace vorbix
