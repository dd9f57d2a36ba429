// Tests of the bit unpacker: the accepted widths, the fast and slow reads, batch decoding
// against single reads, and the range filter on both instruction-set paths.
#include "quarnel/bitpacker/bit_unpacker.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quarnel/bitpacker/bit_packer.h"
#include "src/util/error.h"

namespace quarnel::bitpacker {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bit-packs all values at one width; the tests rely on the result being (n * width + 7) / 8 bytes,
// so 300 values of 13 bits give 488. A failed write is reported but does not stop the packing.
Bytes pack(const std::vector<std::uint64_t>& values, std::uint8_t width) {
  VecWrite out;
  BitPacker packer;
  for (std::uint64_t v : values) EXPECT_TRUE(packer.write(v, width, out));
  EXPECT_TRUE(packer.close(out));
  return out.bytes();
}

TEST(BitUnpacker, WidthsFrom57To63AreRefused) {
  for (int w : {0, 1, 32, 56, 64}) EXPECT_EQ(BitUnpacker(static_cast<std::uint8_t>(w)).bit_width(), w);
  for (int w = 57; w <= 63; ++w) {
    // A plain try block instead of EXPECT_THROW, because the text of the exception is compared as
    // well.
    try {
      BitUnpacker unpacker(static_cast<std::uint8_t>(w));
      ADD_FAILURE() << w << " accepted";
    } catch (const vorbix::util::InvariantViolation& e) {
      EXPECT_STREQ(e.what(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    }
    // The same refusal, returned as an error value instead of thrown. The ASSERT stops the test
    // before error() is read from a result that holds an unpacker.
    const auto checked = BitUnpacker::checked(static_cast<std::uint8_t>(w));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), io::ErrorKind::kInvalidData);
  }
  EXPECT_TRUE(BitUnpacker::checked(56));
}

TEST(BitUnpacker, WidthZeroSixtyFourAndTheSlowPathAtTheEnd) {
  EXPECT_EQ(BitUnpacker(0).get(12345, {}), 0u) << "width 0 on empty data";

  // The second value has eight different bytes, so a wrong byte order or a wrong offset changes
  // what is read.
  const Bytes eight_words = pack({~0ull, 0x0123456789ABCDEFull}, 64);
  EXPECT_EQ(BitUnpacker(64).get(0, eight_words), ~0ull);
  EXPECT_EQ(BitUnpacker(64).get(1, eight_words), 0x0123456789ABCDEFull);

  // Width 56: three values take 21 bytes, so the last value is 7 bytes from the end.
  const std::vector<std::uint64_t> values = {0xABCDEF01234567ull, 1, 0xFEDCBA98765432ull};
  const Bytes packed = pack(values, 56);
  ASSERT_EQ(packed.size(), 21u);
  Bytes padded = packed;
  // The last value starts at byte 14. With 21 bytes an eight-byte load there would run past the
  // end; with 32 bytes it fits, so both ways of reading are compared on the same index.
  padded.resize(32, 0);
  const BitUnpacker unpacker(56);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(unpacker.get(i, packed), values[i]);
    EXPECT_EQ(unpacker.get(i, packed), unpacker.get(i, padded)) << "slow path = padded read";
  }
  // Index 1000 at width 56 starts at byte 7000, far beyond the 21 bytes.
  EXPECT_EQ(unpacker.get(1000, packed), 0u) << "past the area reads zeros, never outside";
}

TEST(BitUnpacker, PackedValuesReadBackSingleAndInBatches) {
  const unsigned seed = 31;
  std::mt19937_64 rng(seed);
  for (std::uint8_t w : {0, 1, 5, 8, 13, 31, 32, 40, 56, 64}) {
    const std::size_t n = 300;
    std::vector<std::uint64_t> values(n);
    // Width 64 needs its own case because shifting a 64-bit value by 64 is undefined; width 13
    // gives 0x1FFF.
    const std::uint64_t mask = w == 0 ? 0 : (w == 64 ? ~0ull : (1ull << w) - 1);
    for (auto& v : values) v = rng() & mask;
    const Bytes packed = pack(values, w);
    ASSERT_EQ(packed.size(), (n * w + 7) / 8);
    const BitUnpacker unpacker(w);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(unpacker.get(i, packed), values[i]) << int(w);
    // Batches decode into 32-bit slots, so widths 40, 56 and 64 are covered by the single reads
    // alone.
    if (w > 32) continue;
    for (std::uint32_t start : {0u, 1u, 7u, 8u, 13u}) {
      // Lengths 40 and 41 differ in leaving a remainder after groups of eight, and n - start
      // reaches the very last value.
      for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{40}, std::size_t{41},
                              std::size_t{200}, n - start}) {
        if (start + len > n) continue;
        std::vector<std::uint32_t> out(len);
        unpacker.get_batch_u32s(start, packed, out);
        for (std::size_t i = 0; i < len; ++i) {
          ASSERT_EQ(out[i], values[start + i]) << int(w) << " " << start << "+" << i << " seed " << seed;
        }
      }
    }
  }
}

using FilterFn = std::size_t (*)(std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::span<std::uint32_t>);

// The AVX2 filter joins only when the machine reports support, since running it elsewhere would
// stop the process on an illegal instruction.
std::vector<FilterFn> filter_paths() {
  std::vector<FilterFn> paths = {&filter_vec_in_place_portable, &filter_vec_in_place};
  if (filter_has_avx2()) paths.push_back(&filter_vec_in_place_avx2);
  return paths;
}

TEST(BitUnpacker, ValueRangeOverThirteenIndicesFromFive) {
  // Values 0..19 at indices 0..19, except that 6, 7 and 17 hold 100, 101 and 102.
  std::vector<std::uint64_t> values(20);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i;
  values[6] = 100;
  values[7] = 101;
  values[17] = 102;
  const Bytes packed = pack(values, 7);
  const BitUnpacker unpacker(7);
  // The leftover 42 shows that a call replaces the content of the output instead of appending to
  // it.
  std::vector<std::uint32_t> out = {42};
  // The end index is exclusive: 5 to 18 covers indices 5..17, so the 102 at index 17 is still
  // found.
  unpacker.get_ids_for_value_range(100, 102, 5, 18, packed, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{6, 7, 17}));
  unpacker.get_ids_for_value_range(1ull << 32, ~0ull, 0, 20, {}, out);
  EXPECT_TRUE(out.empty()) << "lo above u32 max matches nothing, without reading";
  unpacker.get_ids_for_value_range(101, ~0ull, 0, 20, packed, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{7, 17})) << "hi above u32 max acts as u32 max";
  unpacker.get_ids_for_value_range(0, 200, 9, 9, packed, out);
  EXPECT_TRUE(out.empty());
  // Thirty values of 7 bits need 27 bytes, but the twenty packed ones fill only 18.
  EXPECT_THROW(unpacker.get_ids_for_value_range(0, 200, 0, 30, packed, out),
               vorbix::util::InvariantViolation);

  for (FilterFn filter : filter_paths()) {
    std::vector<std::uint32_t> batch(values.begin() + 5, values.begin() + 18);
    // The filter overwrites the batch with offset plus position and returns how many it kept: the
    // 100 at position 1 becomes 5 + 1 = 6.
    const std::size_t kept = filter(100, 102, 5, batch);
    batch.resize(kept);
    EXPECT_EQ(batch, (std::vector<std::uint32_t>{6, 7, 17}));
  }
  // Width 0 keeps every index for lo 0 and none otherwise; wide widths take the slow path.
  BitUnpacker(0).get_ids_for_value_range(0, 0, 3, 6, {}, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{3, 4, 5}));
  BitUnpacker(0).get_ids_for_value_range(1, 9, 3, 6, {}, out);
  EXPECT_TRUE(out.empty());
  // Both matching values need more than 32 bits, so bounds or values cut to 32 bits would give
  // another answer.
  const Bytes wide = pack({1ull << 40, 5, 1ull << 41}, 48);
  BitUnpacker(48).get_ids_for_value_range(1ull << 40, 1ull << 41, 0, 3, wide, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 2}));
}

TEST(BitUnpacker, FilterPathsAgreeOnUnsignedBoundsAndRandomValues) {
  const unsigned seed = 5;
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    // Sizes 0 to 69 include the empty batch and lengths that do not fill a whole vector register.
    std::vector<std::uint32_t> values(rng() % 70);
    // About a quarter of the values have the top bit set. A signed comparison would take them for
    // negative and order them below 0..15.
    for (auto& v : values) v = rng() % 4 == 0 ? 0x80000000u + rng() % 8 : rng() % 16;
    std::uint32_t lo = rng() % 2 ? rng() % 16 : 0x80000000u + rng() % 8;
    std::uint32_t hi = lo + rng() % 10;
    if (rng() % 8 == 0) hi = 0xFFFFFFFFu;
    const std::uint32_t offset = rng() % 1000;
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (lo <= values[i] && values[i] <= hi) expected.push_back(offset + static_cast<std::uint32_t>(i));
    }
    for (FilterFn filter : filter_paths()) {
      std::vector<std::uint32_t> copy = values;
      // The filter finishes before the resize, which then cuts off the slots after the kept ids.
      copy.resize(filter(lo, hi, offset, copy));
      ASSERT_EQ(copy, expected) << "round " << round << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace quarnel::bitpacker
