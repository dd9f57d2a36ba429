// Tests of range bounds and their mappings.
#include "quarnel/common/bounds.h"

#include <string>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// Checks that mapping a bound changes its value and type but keeps its kind, and that transforms
// may replace the kind as well. Expected results are built as whole bounds, so each comparison
// covers kind and value together. Unbounded ends get special attention, because the supplied
// function must not run for them.
TEST(Bounds, MapKeepsTheKindAndSkipsUnbounded) {
  int calls = 0;
  const auto twice = [&](const int& v) {
    ++calls;
    return std::to_string(v * 2);
  };
  EXPECT_EQ(map_bound(Bound<int>::included(2), twice), Bound<std::string>::included("4"));
  EXPECT_EQ(map_bound(Bound<int>::excluded(3), twice), Bound<std::string>::excluded("6"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(map_bound(Bound<int>::unbounded(), twice), Bound<std::string>::unbounded());
  EXPECT_EQ(calls, 2) << "an unbounded bound never calls the function";
}

TEST(Bounds, RangeQueriesAndFallibleMaps) {
  // With no lower value, get_inner falls through to the upper bound's 7.
  const BoundsRange<int> lower_open(Bound<int>::unbounded(), Bound<int>::included(7));
  ASSERT_NE(lower_open.get_inner(), nullptr);
  EXPECT_EQ(*lower_open.get_inner(), 7);
  const BoundsRange<int> both(Bound<int>::excluded(1), Bound<int>::included(7));
  EXPECT_EQ(*both.get_inner(), 1);
  const BoundsRange<int> open(Bound<int>::unbounded(), Bound<int>::unbounded());
  EXPECT_EQ(open.get_inner(), nullptr);
  EXPECT_TRUE(open.is_unbounded());
  EXPECT_FALSE(lower_open.is_unbounded());

  using R = std::expected<int, std::string>;
  auto negated = both.map_bound_res([](const int& v) -> R { return -v; });
  ASSERT_TRUE(negated);
  // Each end keeps its own kind and place. Negating does not swap them, so the lower value -1 is
  // now above the upper value -7.
  EXPECT_EQ(*negated, BoundsRange<int>(Bound<int>::excluded(-1), Bound<int>::included(-7)));
  // The lower bound is mapped first; its failure is the one returned.
  auto failed = both.map_bound_res([](const int& v) -> R {
    return std::unexpected("bad " + std::to_string(v));
  });
  ASSERT_FALSE(failed);
  // The function fails for both ends, so the text tells which one ran first: the upper bound would
  // have given "bad 7".
  EXPECT_EQ(failed.error(), "bad 1");

  EXPECT_EQ(both.debug([](const int& v) { return std::to_string(v); }),
            "BoundsRange { lower_bound: Excluded(1), upper_bound: Included(7) }");
}

TEST(Bounds, TransformReplacesTheValueOrTheWholeBound) {
  const BoundsRange<int> range(Bound<int>::excluded(5), Bound<int>::unbounded());
  // Adding 1L makes the result long, so the transform also changes the value type from int.
  const auto keep_kind = [](const int& v) { return TransformBound<long>::existing(v + 1L); };
  const auto widen = [](const int& v) {
    return TransformBound<long>::new_bound(Bound<long>::included(v - 1L));
  };
  // Excluded 5 becomes excluded 6. The upper end stays unbounded because widen, which would have
  // made it included, is not called.
  EXPECT_EQ(range.transform_inner(keep_kind, widen),
            BoundsRange<long>(Bound<long>::excluded(6), Bound<long>::unbounded()));
  // Here the lower end takes widen's whole bound, so 5 - 1 = 4 comes back included although the
  // original was excluded.
  EXPECT_EQ(range.transform_inner(widen, keep_kind),
            BoundsRange<long>(Bound<long>::included(4), Bound<long>::unbounded()));

  using R = std::expected<TransformBound<long>, std::string>;
  auto transformed = transform_bound_inner_res(
      Bound<int>::included(2), [](const int& v) -> R { return TransformBound<long>::existing(v * 10L); });
  ASSERT_TRUE(transformed);
  // existing() carries only the value 2 * 10, and the included kind comes from the input bound.
  EXPECT_EQ(*transformed, Bound<long>::included(20));
  auto failed = transform_bound_inner_res(
      Bound<int>::included(2), [](const int&) -> R { return std::unexpected("no"); });
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace quarnel
