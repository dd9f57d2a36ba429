// Tests of the position list intersections on hand-worked lists: exact matches in place, the
// two-list slop count, and the carrying intersection's merges, runs, tails and wide slops.
#include "quarnel/src/query/phrase_positions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quarnel {
namespace {

using Positions = std::vector<std::uint32_t>;

TEST(PhrasePositions, ExactIntersections) {
  struct Case {
    Positions left, right, common;
  };
  const Case cases[] = {
      {{1, 3, 5, 7}, {3, 4, 7, 9}, {3, 7}},
      {{1, 2}, {3, 4}, {}},
      {{}, {1}, {}},
      {{5}, {5}, {5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_common_positions(c.left, c.right), c.common.size());
    EXPECT_EQ(has_common_position(c.left, c.right), !c.common.empty());
    Positions in_place = c.left;
    intersect_positions_in_place(in_place, c.right);
    EXPECT_EQ(in_place, c.common);
  }
}

TEST(PhrasePositions, TwoListSlopCount) {
  struct Case {
    Positions left, right;
    std::uint32_t slop;
    std::uint32_t count;
  };
  const Case cases[] = {
      {{0, 2, 4}, {1, 3}, 1, 2},
      // One left value serves one right value.
      {{0}, {1, 2}, 2, 1},
      // Absolute differences: the right value may come first.
      {{3}, {1}, 2, 1},
      {{3}, {0}, 2, 0},
      // Left values at or before a matched right value are spent: 1 matches 2, 2 is skipped,
      // 6 matches 5.
      {{1, 2, 6}, {2, 5}, 1, 2},
      {{}, {1}, 5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_pairs_within_slop(c.left, c.right, c.slop), c.count)
        << c.left.size() << " " << c.right.size() << " slop " << c.slop;
    EXPECT_EQ(has_pair_within_slop(c.left, c.right, c.slop), c.count > 0);
  }
}

TEST(PhrasePositions, CarryingIntersection) {
  struct Case {
    const char* what;
    Positions left, slops, right;
    std::uint32_t slop;
    std::uint32_t count;
    Positions out, out_slops;
  };
  const Case cases[] = {
      {"both ends kept with the slop used", {2}, {}, {282}, 300, 1, {2, 282}, {280, 280}},
      {"equal positions are one entry", {4}, {}, {4}, 1, 1, {4}, {0}},
      {"the smaller side's run up to the larger value",
       {1, 2}, {}, {4, 9}, 3, 1, {1, 2, 4}, {3, 2, 2}},
      {"a right value first, with the carried slop", {5}, {1}, {3}, 3, 1, {3, 5}, {3, 3}},
      {"a left tail within reach of the last right value",
       {1, 5}, {}, {3}, 2, 1, {1, 3, 5}, {2, 2, 2}},
      {"a right tail within reach of the last left value",
       {1}, {1}, {2, 4, 9}, 4, 1, {1, 2, 4}, {2, 2, 4}},
      {"nothing within the slop", {0}, {}, {10}, 3, 0, {}, {}},
      {"an empty side clears", {}, {}, {1, 2}, 3, 0, {}, {}},
      // 280 carried plus 30 is beyond 300; a byte would have carried 24 and accepted.
      {"carried slops beyond a byte", {282}, {280}, {312}, 300, 0, {}, {}},
  };
  for (const Case& c : cases) {
    CarriedPositions carried;
    carried.positions = c.left;
    carried.slops = c.slops;
    EXPECT_EQ(intersect_carrying_slop(carried, c.right, c.slop, CarryMode::kCount), c.count)
        << c.what;
    EXPECT_EQ(carried.positions, c.left) << c.what << ": counting changes nothing";
    EXPECT_EQ(intersect_carrying_slop(carried, c.right, c.slop, CarryMode::kUpdate), c.count)
        << c.what;
    EXPECT_EQ(carried.positions, c.out) << c.what;
    EXPECT_EQ(carried.slops, c.out_slops) << c.what;
    EXPECT_TRUE(carried.positions_scratch.empty() && carried.slops_scratch.empty()) << c.what;
  }
}

}  // namespace
}  // namespace quarnel
