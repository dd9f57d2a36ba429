// Tests of the field norm scale: its rows, and the bisection against a linear search.
#include "quarnel/src/fieldnorm/fieldnorm_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace quarnel {
namespace {

// The largest id whose count does not exceed `count`, found the slow way.
std::uint8_t linear_search(std::uint32_t count) {
  std::uint8_t id = 0;
  for (std::size_t i = 0; i < FIELD_NORMS_TABLE.size(); ++i) {
    // The table rises, so the last match is the largest fitting id.
    if (FIELD_NORMS_TABLE[i] <= count) id = static_cast<std::uint8_t>(i);
  }
  return id;
}

TEST(FieldNormTable, RowsOfTheScale) {
  const std::pair<std::uint8_t, std::uint32_t> rows[] = {
      {0, 0},      {1, 1},       {39, 39},        {40, 40},          {41, 42},
      {47, 54},    {48, 56},     {49, 60},        {56, 88},          {64, 152},
      {100, 3096}, {128, 32792}, {200, 16777240}, {254, 1879048216}, {255, 2013265944},
  };
  // Each count is an exact table entry, so it converts both ways without loss. For id 49, j is 9,
  // which gives ((8 + 1) << 2) + 24 = 60.
  for (const auto& [id, count] : rows) {
    EXPECT_EQ(id_to_fieldnorm(id), count) << int(id);
    EXPECT_EQ(fieldnorm_to_id(count), id) << count;
  }
  // The bisection needs strictly rising counts; of two equal neighbours, the lower id could never
  // be returned.
  for (std::size_t i = 1; i < FIELD_NORMS_TABLE.size(); ++i) {
    EXPECT_LT(FIELD_NORMS_TABLE[i - 1], FIELD_NORMS_TABLE[i]);
  }
  static_assert(fieldnorm_to_id(41) == 40);
}

TEST(FieldNormTable, CountsMapToTheLargestIdNotAboveThem) {
  for (std::uint32_t count = 0; count <= 40; ++count) EXPECT_EQ(fieldnorm_to_id(count), count);
  EXPECT_EQ(fieldnorm_to_id(41), 40);
  EXPECT_EQ(fieldnorm_to_id(42), 41);
  EXPECT_EQ(fieldnorm_to_id(43), 41);
  // 100 falls between id 57 (96) and id 58 (104), and the lower one is taken.
  EXPECT_EQ(fieldnorm_to_id(100), 57);
  EXPECT_EQ(id_to_fieldnorm(57), 96u);
  // One below the count of id 128, so the bisection must stay in the lower half.
  EXPECT_EQ(fieldnorm_to_id(32791), 127);
  EXPECT_EQ(fieldnorm_to_id(2013265943), 254);
  EXPECT_EQ(fieldnorm_to_id(std::numeric_limits<std::uint32_t>::max()), 255);

  // The range passes 32792, where the bisection changes halves, so both starting points are
  // checked count by count. The random counts below sample the rest of the 32-bit range.
  for (std::uint32_t count = 0; count <= 70000; ++count) {
    ASSERT_EQ(fieldnorm_to_id(count), linear_search(count)) << count;
  }
  std::mt19937 rng(19);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t count = any(rng);
    ASSERT_EQ(fieldnorm_to_id(count), linear_search(count)) << count;
  }
}

}  // namespace
}  // namespace quarnel
