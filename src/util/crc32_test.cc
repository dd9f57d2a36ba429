// Tests of the CRC-32 helpers.
#include "src/util/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <zlib.h>

#include "src/util/test_seed.h"

namespace vorbix::util {
namespace {

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(std::string_view("")), 0u);
  // A default span has a null data pointer; crc32_update returns before that pointer could reach
  // zlib.
  EXPECT_EQ(crc32(std::span<const uint8_t>()), 0u);
  // Distinguishes CRC-32 from CRC-32C (which gives 0xE3069283 here).
  EXPECT_NE(crc32(std::string_view("123456789")), 0xE3069283u);
}

TEST(Crc32Test, IncrementalMatchesOneShot) {
  std::vector<uint8_t> data(10000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  const uint32_t whole = crc32(data);
  // 0 and 10000 leave one side empty and 1 gives a piece too short to fold. 4999 leaves 7 bytes
  // after 312 blocks of 16, so where folding is available that cut also runs the table over a
  // tail.
  for (std::size_t cut : {0u, 1u, 4999u, 10000u}) {
    SCOPED_TRACE(cut);
    Crc32 c;
    c.update(std::span(data).first(cut));
    c.update(std::span(data).subspan(cut));
    EXPECT_EQ(c.value(), whole);
    EXPECT_EQ(crc32_update(crc32(std::span(data).first(cut)), std::span(data).subspan(cut)), whole);
    EXPECT_EQ(crc32_combine(crc32(std::span(data).first(cut)), crc32(std::span(data).subspan(cut)),
                            data.size() - cut),
              whole);
  }
  Crc32 s;
  s.update(std::string_view("1234"));
  s.update(std::string_view("56789"));
  EXPECT_EQ(s.value(), 0xCBF43926u);
}

// Every length around the block sizes of the fast path, from every alignment, continuing any
// earlier CRC: the value zlib's table gives.
TEST(Crc32Test, EveryLengthAndAlignmentMatchesTheTable) {
  std::mt19937_64 rng(test_seed());
  std::vector<uint8_t> data(70'000);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  const auto table = [](uint32_t crc, std::span<const uint8_t> b) {
    return static_cast<uint32_t>(::crc32_z(crc, b.data(), b.size()));
  };
  for (std::size_t offset = 0; offset < 16; ++offset) {
    // Lengths below 64 use the table alone; from 64 on, a folding CPU handles whole 16-byte blocks
    // and leaves tails of 0 to 15 bytes.
    for (std::size_t len = 0; len < 300; ++len) {
      const auto piece = std::span(data).subspan(offset, len);
      ASSERT_EQ(crc32(piece), table(0, piece)) << offset << " " << len;
      ASSERT_EQ(crc32_update(0xDEADBEEF, piece), table(0xDEADBEEF, piece)) << offset << " " << len;
    }
  }
  // Long runs of the 64-byte loop with tails of 0, 1 and 15 bytes; offset 1 plus 69,999 ends
  // exactly at the end of the data.
  for (std::size_t len : {65'536u, 65'537u, 69'999u}) {
    const auto piece = std::span(data).subspan(1, len);
    EXPECT_EQ(crc32(piece), table(0, piece)) << len;
  }
}

}  // namespace
}  // namespace vorbix::util
