// Tests of the positions format: the exact bytes of small terms, reads of any run of a stream
// against the values written (across blocks, repeated, backwards), and damaged streams
// refused at open.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quarnel/common/write.h"
#include "quarnel/src/positions/position_reader.h"
#include "quarnel/src/positions/position_serializer.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The positions data of one term whose documents have these gaps.
Bytes term_bytes(const std::vector<std::vector<std::uint32_t>>& docs) {
  // `out` comes first because the serializer writes into it and it must outlive the serializer.
  // close() is not called, so the size check also shows that after close_term alone the count
  // matches what the sink holds.
  VecWrite out;
  PositionSerializer serializer(out);
  for (const auto& gaps : docs) serializer.write_positions_delta(gaps);
  EXPECT_TRUE(serializer.close_term());
  EXPECT_EQ(serializer.written_bytes(), out.bytes().size());
  return out.bytes();
}

TEST(PositionSerializer, ExactBytesOfSmallTerms) {
  // One document without gaps makes no block and no tail, so the block count stands alone. 0x80 is
  // the VInt 0: the high bit marks the last byte of a VInt.
  EXPECT_EQ(term_bytes({{}}), (Bytes{0x80})) << "a term written without positions";
  // 300 is 2 * 128 + 44, so its low seven bits come first as 0x2C without the stop bit, then 2 as
  // 0x82.
  EXPECT_EQ(term_bytes({{1, 2}, {300}}), (Bytes{0x80, 0x81, 0x82, 0x2C, 0x82}));

  std::vector<std::uint32_t> ones(128, 1);
  Bytes block = term_bytes({ones});
  // One count byte, one width byte, then 128 gaps of 1 bit in 16 bytes. The size is asserted
  // because the next lines index into the vector.
  ASSERT_EQ(block.size(), 2u + 16);
  EXPECT_EQ(block[0], 0x81);
  EXPECT_EQ(block[1], 1) << "width 1";

  std::vector<std::uint32_t> gaps(130, 3);
  gaps[128] = 5;
  gaps[129] = 200;
  // The split at 100 puts 28 gaps of the second document into the block and leaves its last two
  // for the tail. The block holds only 3s, so its width is 2 and it takes 32 bytes; the larger 5
  // and 200 must not widen it.
  Bytes longer = term_bytes({std::vector<std::uint32_t>(gaps.begin(), gaps.begin() + 100),
                             std::vector<std::uint32_t>(gaps.begin() + 100, gaps.end())});
  ASSERT_EQ(longer.size(), 2u + 32 + 1 + 2) << "blocks run across documents";
  EXPECT_EQ(longer[1], 2);
  // 200 is 128 + 72, so it is written as 0x48 and then 0x81.
  EXPECT_EQ(Bytes(longer.end() - 3, longer.end()), (Bytes{0x85, 0x48, 0x81}));

  // Zeros need width 0 and no packed bytes, so the term ends right after its width byte.
  EXPECT_EQ(term_bytes({std::vector<std::uint32_t>(128, 0)}), (Bytes{0x81, 0x00}));

  // Terms follow one another with nothing between them.
  VecWrite out;
  PositionSerializer serializer(out);
  serializer.write_positions_delta(std::vector<std::uint32_t>{4});
  ASSERT_TRUE(serializer.close_term());
  // Taken between the two terms, this is the offset a reader needs for the second one: a count
  // byte and one gap byte precede it.
  const std::uint64_t second = serializer.written_bytes();
  serializer.write_positions_delta(std::vector<std::uint32_t>{6});
  ASSERT_TRUE(serializer.close_term());
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(out.bytes(), (Bytes{0x80, 0x84, 0x80, 0x86}));
}

std::vector<std::uint32_t> read(PositionReader& reader, std::uint64_t offset, std::size_t n) {
  // The filler is larger than any value the tests store, so an entry that the reader leaves
  // unwritten shows up as a mismatch.
  std::vector<std::uint32_t> out(n, 12345);
  reader.read(offset, out);
  return out;
}

TEST(PositionReader, RunsOfTheStreamAcrossBlocksRepeatedAndBackwards) {
  const unsigned seed = 22;
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> stream(128 * 5 + 37);
  // Mixes values below 8 with values below 5000. The reads are compared with this same vector, so
  // no check depends on particular values.
  for (auto& v : stream) v = rng() % (rng() % 2 ? 8 : 5000);
  auto reader = PositionReader::open(OwnedBytes::from_vec(term_bytes({stream})));
  ASSERT_TRUE(reader);
  // The value is odd, so it cannot be mistaken for the start of a block, which is a multiple of
  // 128.
  EXPECT_EQ(reader->block_offset(), 9223372036854775807ull) << "nothing decoded at open";
  const auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::uint32_t>(stream.begin() + from, stream.begin() + from + n);
  };
  EXPECT_EQ(read(*reader, 3, 5), slice(3, 5));
  EXPECT_EQ(read(*reader, 120, 20), slice(120, 20)) << "8 values, then 12 of the next block";
  EXPECT_EQ(reader->block_offset(), 128u) << "the second block stays decoded";
  EXPECT_EQ(read(*reader, 130, 300), slice(130, 300)) << "a document over three blocks";
  // The last read ended at 429, inside the block that starts at 384, and the next two stay in that
  // block. Going forward or repeating a read may leave the anchor where it is but must not move it
  // back.
  const std::uint64_t anchor = reader->anchor_offset();
  EXPECT_EQ(read(*reader, 430, 10), slice(430, 10));
  EXPECT_EQ(read(*reader, 430, 10), slice(430, 10)) << "the same document twice";
  EXPECT_GE(reader->anchor_offset(), anchor);
  EXPECT_EQ(reader->anchor_offset() % 128, 0u);
  EXPECT_EQ(read(*reader, 640, 37), slice(640, 37)) << "the tail";
  // After a read in the tail, offset 0 can only be served by returning to the start of the stream.
  EXPECT_EQ(read(*reader, 0, 128), slice(0, 128)) << "an earlier document starts again";
  EXPECT_EQ(reader->anchor_offset(), 0u);
  // Takes 40 values from the last full block, 512 to 639, and then all 37 of the tail, ending
  // exactly at the stream's end.
  EXPECT_EQ(read(*reader, 600, 77), slice(600, 77));

  // Fewer than 128 values: the whole stream is the tail.
  auto short_reader = PositionReader::open(OwnedBytes::from_vec(term_bytes({{9, 0, 4}})));
  ASSERT_TRUE(short_reader);
  EXPECT_EQ(read(*short_reader, 1, 2), (std::vector<std::uint32_t>{0, 4}));
  EXPECT_EQ(read(*short_reader, 2, 3), (std::vector<std::uint32_t>{4, 0, 0}))
      << "values the stream does not hold read as 0";
  EXPECT_EQ(read(*short_reader, 1000, 2), (std::vector<std::uint32_t>{0, 0}));
}

TEST(PositionReader, DamagedStreamsAreRefusedAtOpen) {
  // Each row breaks a different step of opening: reading the count, finding a width byte per block
  // (5 wanted, 2 there), the range of a width, and the packed bytes (width 2 needs 32, 3 are
  // there).
  const struct {
    const char* what;
    Bytes bytes;
    io::ErrorKind kind;
  } cases[] = {
      {"empty", {}, io::ErrorKind::kInvalidData},
      {"block count cut short", {0x01}, io::ErrorKind::kInvalidData},
      {"more blocks than bytes", {0x85, 1, 1}, io::ErrorKind::kInvalidData},
      {"width above 32", Bytes{0x81, 33}, io::ErrorKind::kInvalidData},
      {"packed bytes missing", Bytes{0x81, 2, 0, 0, 0}, io::ErrorKind::kInvalidData},
  };
  for (const auto& c : cases) {
    auto reader = PositionReader::open(OwnedBytes::from_vec(c.bytes));
    ASSERT_FALSE(reader) << c.what;
    EXPECT_EQ(reader.error().kind(), c.kind) << c.what;
  }
  auto cut = PositionReader::open(OwnedBytes::from_vec({0x01}));
  EXPECT_EQ(cut.error().message(), "Reach end of buffer while reading VInt");
  // A block that is all there opens; reads past it give zeros, never other bytes.
  Bytes one_block = {0x81, 1};
  // At width 1, 16 bytes of 0xFF are 128 ones, so a read from 126 gets two stored values and then
  // zeros.
  one_block.resize(2 + 16, 0xFF);
  auto reader = PositionReader::open(OwnedBytes::from_vec(one_block));
  ASSERT_TRUE(reader);
  EXPECT_EQ(read(*reader, 126, 4), (std::vector<std::uint32_t>{1, 1, 0, 0}));
  EXPECT_EQ(read(*reader, 5000, 3), (std::vector<std::uint32_t>{0, 0, 0}));
}

}  // namespace
}  // namespace quarnel
