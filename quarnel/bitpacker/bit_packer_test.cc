// Tests of the bit width rule, the bit packer's exact sizes and reading values back.
#include "quarnel/bitpacker/bit_packer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quarnel::bitpacker {
namespace {

// Checks that packed values take the exact number of bytes and read back unchanged. Random values
// go through a packer into an output held in memory and return through read_bits; the other tests
// compare fixed inputs with literal results, among them the jump after 56 bits and reads past the
// end. The generator has a fixed seed, so a failure repeats on the next run.
TEST(ComputeNumBits, SignificantBitsWithTheJumpTo64) {
  const std::pair<std::uint64_t, int> cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {255, 8}, {256, 9}, {(1ull << 56) - 1, 56}, {1ull << 56, 64},
      {~0ull, 64}};
  for (auto [n, bits] : cases) EXPECT_EQ(compute_num_bits(n), bits) << n;
}

TEST(BitPacker, ValuesTakeExactlyTheirBitsAndReadBack) {
  std::mt19937_64 rng(7);
  for (std::uint8_t width : {0, 1, 3, 7, 8, 13, 31, 32, 33, 55, 56}) {
    for (std::size_t n : {0u, 1u, 7u, 64u, 65u, 200u}) {
      std::vector<std::uint64_t> values(n);
      // A shift by 64 would be undefined, so width 0 gets its mask separately; width 3 gives ~0 >>
      // 61 = 7.
      const std::uint64_t mask = width == 0 ? 0 : (~0ull >> (64 - width));
      for (auto& v : values) v = rng() & mask;
      VecWrite out;
      BitPacker packer;
      for (std::uint64_t v : values) ASSERT_TRUE(packer.write(v, width, out));
      ASSERT_TRUE(packer.close(out));
      ASSERT_EQ(out.bytes().size(), (n * width + 7) / 8) << int(width) << " x " << n;
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(read_bits(out.bytes(), i * width, width), values[i]) << int(width) << " @" << i;
      }
    }
  }
}

TEST(BitPacker, SixtyFourBitValuesSpillWholeWords) {
  VecWrite out;
  BitPacker packer;
  ASSERT_TRUE(packer.write(0x5, 3, out));
  ASSERT_TRUE(packer.write(~0ull, 64, out));
  ASSERT_TRUE(packer.write(0x0123456789ABCDEFull, 64, out));
  ASSERT_TRUE(packer.close(out));
  // 3 + 64 + 64 = 131 bits need 17 bytes. The first byte is 5 below five one bits, 0xFD. Three
  // ones spill into the second word, where 0xEF shifted left by 3 and joined with them gives 0x7F.
  const std::vector<std::uint8_t> expected = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0x7F, 0x6F, 0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x09,
                                              0x00};
  EXPECT_EQ(out.bytes(), expected);
}

TEST(ReadBits, BytesPastTheEndReadAsZeros) {
  const std::vector<std::uint8_t> data = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(read_bits(data, 0, 56), 0xFFFFFFu);
  // Bit 20 is in the last byte, so 4 one bits are left and the upper 4 of the 8 requested are
  // zeros.
  EXPECT_EQ(read_bits(data, 20, 8), 0x0Fu);
  EXPECT_EQ(read_bits(data, 24, 8), 0u);
  EXPECT_EQ(read_bits(data, ~0ull, 56), 0u);
  EXPECT_EQ(read_bits({}, 0, 56), 0u);
  EXPECT_EQ(read_bits(data, 3, 0), 0u);
}

}  // namespace
}  // namespace quarnel::bitpacker
