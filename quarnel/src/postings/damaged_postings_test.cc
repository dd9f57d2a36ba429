// Damaged terms: every postings list whose widths or counts contradict its bytes is refused
// when it is opened, so that no later step reads outside them (run under ASan by make
// test-asan); lists at the edge of each check still open and walk to their end.
#include <gtest/gtest.h>

#include <vector>

#include "quarnel/src/postings/block_segment_postings.h"
#include "quarnel/src/postings/segment_postings.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A skip entry: last doc, width byte, then `rest` (tf width, sum, pair).
Bytes entry(std::uint32_t last_doc, std::uint8_t width_byte, Bytes rest = {}) {
  Bytes e;
  for (int i = 0; i < 4; ++i) e.push_back(static_cast<std::uint8_t>(last_doc >> (8 * i)));
  e.push_back(width_byte);
  for (const std::uint8_t b : rest) e.push_back(b);
  return e;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  const char* what;
  std::uint32_t doc_freq;
  IndexRecordOption option;
  Bytes bytes;
};

TEST(DamagedPostings, ContradictingTermsAreRefusedAtOpen) {
  constexpr auto kBasic = IndexRecordOption::kBasic;
  constexpr auto kFreqs = IndexRecordOption::kWithFreqs;
  const Case cases[] = {
      {"skip length cut short", 128, kBasic, {0x05}},
      {"skip length past the bytes", 128, kBasic, concat({{0x8A}, entry(127, 0x40)})},
      {"fewer entries than full blocks", 256, kBasic, concat({{0x85}, entry(127, 0x40)})},
      {"doc width above 32", 128, kBasic, concat({{0x85}, entry(127, 0x40 | 33)})},
      {"tf width above 32", 128, kFreqs, concat({{0x88}, entry(127, 0x40, {33, 0, 0})})},
      {"blocks past the bytes", 128, kBasic, concat({{0x85}, entry(300, 0x42), Bytes(31, 0)})},
      {"tf blocks past the bytes", 128, kFreqs,
       concat({{0x88}, entry(127, 0x40, {1, 0, 0}), Bytes(15, 0)})},
      {"tail with too few documents", 5, kBasic, {0x81, 0x81, 0x81, 0x81}},
      {"tail after a block with too few documents", 130, kBasic,
       concat({{0x85}, entry(127, 0x40), {0x81}})},
      {"tail with too few frequencies", 3, kFreqs, {0x81, 0x81, 0x81, 0x82, 0x82}},
      {"tail frequency cut short", 2, kFreqs, {0x81, 0x81, 0x82, 0x02}},
  };
  for (const Case& c : cases) {
    auto postings = BlockSegmentPostings::open(c.doc_freq, OwnedBytes::from_vec(c.bytes), c.option, c.option);
    ASSERT_FALSE(postings.has_value()) << c.what;
    EXPECT_EQ(postings.error().kind(), io::ErrorKind::kInvalidData) << c.what;
  }
  auto cut = BlockSegmentPostings::open(128, OwnedBytes::from_vec({0x05}), kBasic, kBasic);
  EXPECT_EQ(cut.error().message(), "Reach end of buffer while reading VInt");
}

TEST(DamagedPostings, ListsAtTheEdgeOfEachCheckOpenAndEnd) {
  constexpr auto kBasic = IndexRecordOption::kBasic;
  constexpr auto kFreqs = IndexRecordOption::kWithFreqs;
  const Case cases[] = {
      {"width 32 with all its bytes", 128, kBasic, concat({{0x85}, entry(127, 0x40 | 32), Bytes(512, 0)})},
      {"a frequency field's tail without frequencies", 3, kFreqs, {0x81, 0x81, 0x81}},
      {"tail of exactly its VInts", 3, kFreqs, {0x81, 0x81, 0x81, 0x82, 0x82, 0x82}},
      // Values that go backwards are outside the format but stay inside the bytes.
      {"documents out of order", 129, kBasic, concat({{0x85}, entry(5, 0x05), Bytes(80, 0xFF), {0x80}})},
      {"skip length of 0 in a frequency field", 1, kFreqs, {0x80, 0x80}},
  };
  for (const Case& c : cases) {
    auto block = BlockSegmentPostings::open(c.doc_freq, OwnedBytes::from_vec(c.bytes), c.option, c.option);
    ASSERT_TRUE(block.has_value()) << c.what << ": " << block.error().message();
    SegmentPostings postings = SegmentPostings::from_block_postings(std::move(*block), std::nullopt);
    std::size_t steps = 0;
    while (postings.doc() != DOC_TERMINATED && steps < 1000) {
      postings.advance();
      ++steps;
    }
    EXPECT_EQ(postings.doc(), DOC_TERMINATED) << c.what;
    EXPECT_LE(steps, 2u * 128) << c.what;
  }
}

}  // namespace
}  // namespace quarnel
