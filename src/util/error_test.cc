/*
 * Checks that the early-return macros hand an error on unchanged, that an I/O error shows the
 * system's text, and that a broken invariant throws with its detail.
 */
#include "src/util/error.h"

#include <gtest/gtest.h>

namespace vorbix::util {
namespace {

Result<int> half(int x) {
  if (x % 2) return std::unexpected(Error::invalid_argument("odd"));
  return x / 2;
}

Result<int> quarter(int x) {
  VX_ASSIGN_OR_RETURN(int h, half(x));
  // For 6 the first step gives 3 and this one returns "odd"; for 8 the steps give 4 and 2.
  VX_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(ErrorTest, MacrosPropagateTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message, "odd");
  EXPECT_EQ(quarter(6).error().kind, ErrorKind::kInvalidArgument);
}

TEST(ErrorTest, IoErrorTextIsTheOsText) {
  IoError e(ENOENT, "open", "/nope");
  EXPECT_EQ(e.message(), "No such file or directory");
  EXPECT_EQ(e.describe(), "open /nope: No such file or directory");
}

TEST(ErrorTest, InvariantThrowsWithItsText) {
  EXPECT_THROW(VX_INVARIANT(1 == 2, "one is not two"), InvariantViolation);
  try {
    VX_INVARIANT(false, "entry point vanished");
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "entry point vanished");
  }
}

}  // namespace
}  // namespace vorbix::util
