// Tests of the alive bit set view: bit order and documents past the set.
#include "quarnel/src/fastfield/alive_bitset.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(AliveBitSet, LeastSignificantBitFirstAndNothingAlivePastTheSet) {
  // Byte 0 = 0b00000101: documents 0 and 2 alive of 3.
  const std::vector<std::uint8_t> bytes = {3, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0};
  auto bitset = ReadOnlyBitSet::open(OwnedBytes::from_vec(bytes));
  ASSERT_TRUE(bitset);
  const AliveBitSet alive(std::move(*bitset));
  EXPECT_TRUE(alive.is_alive(0));
  EXPECT_FALSE(alive.is_alive(1));
  EXPECT_TRUE(alive.is_alive(2));
  EXPECT_FALSE(alive.is_alive(3));
  EXPECT_FALSE(alive.is_alive(4000000000u));
  EXPECT_EQ(alive.num_alive_docs(), 2u);

  const std::uint32_t deleted[] = {1, 64};
  const AliveBitSet built = AliveBitSet::for_test_from_deleted_docs(deleted, 70);
  EXPECT_EQ(built.num_alive_docs(), 68u);
  EXPECT_FALSE(built.is_alive(64));
  EXPECT_TRUE(built.is_alive(69));
  EXPECT_FALSE(built.is_alive(70));
}

}  // namespace
}  // namespace quarnel
