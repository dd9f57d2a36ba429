// Tests of the read-only bit set over delete-file bytes: refused layouts and bits past the end.
#include "quarnel/src/core/read_only_bit_set.h"

#include <gtest/gtest.h>

#include "quarnel/common/bit_set.h"
#include "quarnel/common/write.h"

namespace quarnel {
namespace {

// Feeds ReadOnlyBitSet::open() with bytes from the writable BitSet and with hand-made ones.
// header() lays out max_value low byte first, as open() expects, and the tests append word bytes
// to it. Together they cover a round trip, the refused sizes and stray bits in the last word.
std::vector<std::uint8_t> header(std::uint32_t max_value) {
  return {static_cast<std::uint8_t>(max_value), static_cast<std::uint8_t>(max_value >> 8),
          static_cast<std::uint8_t>(max_value >> 16), static_cast<std::uint8_t>(max_value >> 24)};
}

TEST(ReadOnlyBitSet, ReadsWhatBitSetWrites) {
  // 130 takes three words, and the values below put members in each of them, including 129, the
  // highest allowed.
  BitSet set = BitSet::with_max_value(130);
  for (std::uint32_t v : {0u, 5u, 64u, 129u}) set.insert(v);
  VecWrite out;
  ASSERT_TRUE(set.serialize(out));
  auto read = ReadOnlyBitSet::open(OwnedBytes::from_vec(out.bytes()));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->max_value(), 130u);
  EXPECT_EQ(read->len(), 4u);
  EXPECT_EQ(read->iter(), (std::vector<std::uint32_t>{0, 5, 64, 129}));
  EXPECT_TRUE(read->contains(129));
  EXPECT_FALSE(read->contains(128));
  EXPECT_FALSE(read->contains(5000)) << "past max_value is never a member, never read";
}

TEST(ReadOnlyBitSet, RefusesDamagedLayouts) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Seven bytes do not make whole words. The next three have whole words but a wrong count: 65
  // needs two and gets one, 1 needs one and gets two, 0 needs none and gets one.
  std::vector<std::uint8_t> ragged = header(64);
  ragged.resize(4 + 7);
  std::vector<std::uint8_t> too_few = header(65);
  too_few.resize(4 + 8);
  std::vector<std::uint8_t> too_many = header(1);
  too_many.resize(4 + 16);
  std::vector<std::uint8_t> words_for_none = header(0);
  words_for_none.resize(4 + 8);
  const Case cases[] = {{"empty", {}},
                        {"three bytes", {1, 0, 0}},
                        {"ragged word area", ragged},
                        {"fewer words than max_value needs", too_few},
                        {"more words than max_value needs", too_many},
                        {"words for max_value 0", words_for_none}};
  for (const Case& c : cases) {
    auto read = ReadOnlyBitSet::open(OwnedBytes::from_vec(c.bytes));
    // Stops here on success, because error() may only be read when there is no value.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), QuarnelError::Kind::kDataCorruption) << c.name;
  }
  // A bare header is a complete, empty set when max_value is 0.
  auto zero = ReadOnlyBitSet::open(OwnedBytes::from_vec(header(0)));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->len(), 0u);
}

TEST(ReadOnlyBitSet, IgnoresBitsAtOrAboveMaxValue) {
  std::vector<std::uint8_t> bytes = header(3);
  // Sets bits 0 to 7 and bit 63; with max_value 3 only bits 0, 1 and 2 count.
  const std::vector<std::uint8_t> word{0xFF, 0, 0, 0, 0, 0, 0, 0x80};
  bytes.insert(bytes.end(), word.begin(), word.end());
  auto read = ReadOnlyBitSet::open(OwnedBytes::from_vec(bytes));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->len(), 3u);
  EXPECT_EQ(read->iter(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(read->contains(3));
  EXPECT_FALSE(read->contains(63));
}

}  // namespace
}  // namespace quarnel
