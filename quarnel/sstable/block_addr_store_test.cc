// Tests of the block address store: slope fitting and widths, exact group bits, decoding every
// block and ordinal, damaged records, and the refusal of corrections no reader could decode.
#include "quarnel/sstable/block_addr_store.h"

#include <vector>

#include <gtest/gtest.h>

namespace quarnel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Points = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Blocks of irregular sizes and key counts.
std::vector<BlockAddr> addrs(std::size_t n) {
  std::vector<BlockAddr> out;
  std::uint64_t start = 0, ordinal = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t len = 3900 + (i * 37) % 300;
    out.push_back({ordinal, start, start + len});
    start += len;
    ordinal += 100 + (i * 13) % 50;
  }
  return out;
}

Bytes serialized(const std::vector<BlockAddr>& blocks) {
  BlockAddrStoreWriter writer;
  for (const BlockAddr& block : blocks) EXPECT_TRUE(writer.write_block_meta(block));
  VecWrite out;
  EXPECT_TRUE(writer.serialize(out));
  return std::move(out).into_bytes();
}

BlockAddrStore open(const Bytes& bytes) {
  std::uint64_t len = 0;
  for (int i = 0; i < 8; ++i) len |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  const OwnedBytes all = OwnedBytes::from_vec(bytes);
  return BlockAddrStore(all.slice(8, 8 + len), all.slice(8 + len, all.len()));
}

TEST(FindBestSlope, FitsTheLineAndSizesTheCorrections) {
  struct Case {
    Points points;
    std::uint32_t slope;
    std::uint8_t bits;
  };
  const std::vector<Case> cases = {
      {{}, 0, 1},
      {{{1, 100}}, 100, 1},
      {{{1, 100}, {2, 200}, {3, 300}}, 100, 1},
      {{{1, 90}, {2, 210}, {3, 300}}, 100, 5},  // deviation 10
      // Slopes tie at 0 (2^55 / 1 keeps no low 32 bits): the later point wins both ends.
      {{{1, std::uint64_t{1} << 55}, {2, 0}}, 0, 57},
  };
  for (const Case& c : cases) {
    const auto [slope, bits] = find_best_slope(c.points);
    EXPECT_EQ(slope, c.slope) << testing::PrintToString(c.points);
    EXPECT_EQ(bits, c.bits) << testing::PrintToString(c.points);
  }
  EXPECT_EQ(find_best_slope(Points{{1, std::uint64_t{1} << 56}, {2, 0}}).second, 65);
}

TEST(BlockAddrStore, EveryBlockAndOrdinalDecodes) {
  for (const std::size_t n : {1, 2, 127, 128, 129, 300}) {
    SCOPED_TRACE(n);
    const std::vector<BlockAddr> blocks = addrs(n);
    const BlockAddrStore store = open(serialized(blocks));
    EXPECT_EQ(store.num_groups(), (n + 127) / 128);
    for (std::size_t b = 0; b < n; ++b) ASSERT_EQ(store.get(b), blocks[b]) << b;
    EXPECT_FALSE(store.get(n).has_value());
    for (std::size_t b = 0; b < n; ++b) {
      const std::uint64_t first = blocks[b].first_ordinal;
      ASSERT_EQ(store.binary_search_ord(first), b);
      const std::uint64_t last = b + 1 < n ? blocks[b + 1].first_ordinal - 1 : first + 1000;
      ASSERT_EQ(store.binary_search_ord(last), b);
    }
  }
}

TEST(BlockAddrStore, AOneBlockGroupIsTheSingleByteOne) {
  const Bytes one = serialized(addrs(1));
  EXPECT_EQ(one.size(), 8u + 36 + 1);
  EXPECT_EQ(one.back(), 0x01);
  // 129 blocks: the second group holds one block, whose bits are the last byte.
  const Bytes two_groups = serialized(addrs(129));
  EXPECT_EQ(two_groups[0], 72);
  EXPECT_EQ(two_groups.back(), 0x01);
  // The second record: block_len 0, both widths 1.
  EXPECT_EQ(two_groups[8 + 36 + 32], 1);
  EXPECT_EQ(two_groups[8 + 36 + 33], 1);
  EXPECT_EQ(two_groups[8 + 36 + 34], 0);
}

TEST(BlockAddrStore, DamagedRecordsGiveNoAddress) {
  const Bytes bytes = serialized(addrs(130));
  const BlockAddrStore valid = open(bytes);
  ASSERT_TRUE(valid.get(129));
  // A record cut short at the end of the records.
  const OwnedBytes all = OwnedBytes::from_vec(bytes);
  const BlockAddrStore cut(all.slice(8, 8 + 71), all.slice(8 + 72, all.len()));
  EXPECT_TRUE(cut.get(0).has_value());
  EXPECT_FALSE(cut.get(128).has_value());
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  for (const Case& c : {Case{"range width 57", 8 + 33, 57}, Case{"ordinal width 64", 8 + 32, 64},
                        Case{"offset past the bits", 8 + 7, 0x10}}) {
    Bytes damaged = bytes;
    damaged[c.at] = c.value;
    EXPECT_FALSE(open(damaged).get(5).has_value()) << c.name;
    EXPECT_FALSE(open(damaged).binary_search_ord(addrs(130)[5].first_ordinal + 1).has_value()) << c.name;
  }
  // Bits cut short: the group's later blocks have none.
  const BlockAddrStore short_bits(all.slice(8, 8 + 72), all.slice(8 + 72, 8 + 72 + 10));
  EXPECT_TRUE(short_bits.get(1).has_value());
  EXPECT_FALSE(short_bits.get(100).has_value());
}

TEST(BlockAddrStore, CorrectionsWiderThan56BitsAreRefusedByTheWriter) {
  // Range points (1, 2^55) and (2, 2^55 + 2^34): the fitted slope is 0 and the deviation
  // 2^55 + 2^34, a 57-bit correction.
  const std::uint64_t far = std::uint64_t{1} << 55;
  BlockAddrStoreWriter writer;
  ASSERT_TRUE(writer.write_block_meta({0, 0, far}));
  ASSERT_TRUE(writer.write_block_meta({1, far, far + (std::uint64_t{1} << 34)}));
  VecWrite out;
  auto refused = writer.serialize(out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), io::ErrorKind::kInvalidInput);
  EXPECT_TRUE(out.bytes().empty());
}

}  // namespace
}  // namespace quarnel::sstable
