// IP address column values: the compact space's cost rule, the exact bytes of the values part,
// range searches across the cut blanks, the code view, and refusals of damaged values parts.
#include "quarnel/columnar/column_values/u128_based/compact_space_codec.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Order and duplicates are kept, so row i of the column built from these addresses is values[i];
// the tests below compare rows by index and depend on that.
std::vector<Ipv6Addr> addrs(const std::vector<u128>& values) {
  std::vector<Ipv6Addr> out;
  for (u128 v : values) out.push_back(Ipv6Addr::from_u128(v));
  return out;
}

// Goes through the public serializer, so the bytes begin with the U128 header that open() has to
// strip. The buffer is moved out at the return.
Bytes values_part(const std::vector<u128>& values) {
  const std::vector<Ipv6Addr> ips = addrs(values);
  VecWrite out;
  EXPECT_TRUE(serialize_column_values_u128(SpanIterable<Ipv6Addr>(ips), out));
  return std::move(out).into_bytes();
}

// U128Header::deserialize has to run first: it advances data past the header, and the decompressor
// opens only what is left.
std::shared_ptr<const CompactSpaceDecompressor> open(const Bytes& bytes) {
  OwnedBytes data = OwnedBytes::from_vec(bytes);
  EXPECT_TRUE(U128Header::deserialize(data));
  auto decompressor = CompactSpaceDecompressor::open(data);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(decompressor) << decompressor.error().message();
  // EXPECT does not stop the test, so a failed open comes back as a null pointer; callers that go
  // on to use the column should assert on it first.
  return decompressor ? *decompressor : nullptr;
}

std::vector<std::uint32_t> codes(const CompactSpaceDecompressor& column) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < column.num_vals(); ++i) out.push_back(column.code_of(i));
  return out;
}

// With no rows there are no code bytes, yet the column still reports a width of 1 and one covered
// range, not zero of either.
TEST(CompactSpace, EmptyValuesPartIsTwentyOneBytes) {
  const Bytes expected = {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80,
                          0x01, 0x81, 0x80, 0x80, 0x0F, 0, 0, 0};
  EXPECT_EQ(values_part({}), expected);
  auto column = open(expected);
  EXPECT_EQ(column->num_vals(), 0u);
  EXPECT_EQ(column->params().num_bits, 1u);
  EXPECT_EQ(column->params().compact_space.ranges_mapping().size(), 1u);
}

// Codes start at 1 and follow value order. A blank left in place uses up codes and may widen each
// of them; a cut blank costs footer space instead. The cases pin where one choice takes over from
// the other.
TEST(CompactSpace, CodesWidthsAndTheCostOfCuttingBlanks) {
  struct Case {
    const char* name;
    std::vector<u128> values;
    std::vector<std::uint32_t> codes;
    std::uint8_t width;
  };
  std::vector<u128> ten_fourteen_36, ten_fourteen_37;
  // With the gap 11 to 13 kept, 10 and 14 get codes 1 and 5, which need 3 bits; with it cut they
  // get 1 and 2, which need 2. The cut saves one bit per row, so 36 rows save 36 bits and keep the
  // gap, while the 37th row added below tips the balance.
  for (int i = 0; i < 18; ++i) {
    ten_fourteen_36.insert(ten_fourteen_36.end(), {10, 14});
    ten_fourteen_37.insert(ten_fourteen_37.end(), {10, 14});
  }
  ten_fourteen_37.push_back(10);
  std::vector<std::uint32_t> codes_36, codes_37;
  for (int i = 0; i < 18; ++i) {
    codes_36.insert(codes_36.end(), {1, 5});
    codes_37.insert(codes_37.end(), {1, 2});
  }
  codes_37.push_back(1);
  // The distance from 0 to this value needs 65 bits, far more than a 32-bit code can hold, so even
  // two rows force the cut.
  const u128 two_64 = u128{1} << 64;
  const std::vector<Case> cases = {
      {"one missing value: no blank", {10, 12}, {1, 3}, 2},
      {"36 values keep the gap", ten_fourteen_36, codes_36, 3},
      {"37 values cut it", ten_fourteen_37, codes_37, 2},
      {"a 65-bit amplitude is cut whatever the count", {0, two_64}, {1, 2}, 2},
      {"one distinct value", {77, 77, 77, 77, 77, 77, 77, 77, 77}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
      {"the whole space", {0, ~u128{0}}, {1, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = values_part(c.values);
    auto column = open(bytes);
    ASSERT_TRUE(column);
    EXPECT_EQ(column->params().num_bits, c.width);
    EXPECT_EQ(codes(*column), c.codes);
    for (std::uint32_t i = 0; i < c.values.size(); ++i) EXPECT_TRUE(column->get_val(i) == c.values[i]);
    // Header, codes, footer and its length: nothing else.
    const std::size_t code_bytes = (c.values.size() * c.width + 7) / 8;
    OwnedBytes data = OwnedBytes::from_vec(bytes);
    ASSERT_TRUE(U128Header::deserialize(data));
    // The footer's length sits in the last four bytes, low byte first. Reading the low byte alone
    // is enough while the footer stays under 256 bytes. The code bytes above round up: 37 codes of
    // 2 bits are 74 bits, so 10 bytes.
    const std::size_t footer = data[data.len() - 4];
    EXPECT_EQ(data.len(), code_bytes + footer + 4);
  }
}

TEST(CompactSpace, RangeSearchesAcrossGaps) {
  // 100, 200 and 1000 are far apart: two blanks are cut, many values make it worth it.
  std::vector<u128> values;
  // Each group of four rows holds 1000, 100, 200, 201 in that order. The covered ranges are 100,
  // 200 to 201 and 1000, so the codes are 1 for 100, 2 for 200, 3 for 201 and 4 for 1000.
  for (int i = 0; i < 100; ++i) values.insert(values.end(), {1000, 100, 200, 201});
  auto column = open(values_part(values));
  ASSERT_EQ(column->params().compact_space.ranges_mapping().size(), 3u);
  // Turns the matching rows into the sorted set of distinct values they hold. Both value bounds
  // are inclusive, and the default row range covers all 400 rows.
  auto rows_of = [&](u128 lo, u128 hi, RowRange rows = {0, 400}) {
    std::vector<std::uint32_t> hits;
    column->get_row_ids_for_value_range({lo, hi}, rows, hits);
    std::vector<u128> found;
    for (std::uint32_t row : hits) found.push_back(values[row]);
    // unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  };
  // Both bounds fall inside the same cut blank, so no code lies between them. In the next two
  // searches one bound lies in a blank: a lower bound of 150 moves up to 200, an upper bound of
  // 150 moves down to 100.
  EXPECT_EQ(rows_of(101, 199), (std::vector<u128>{}));
  EXPECT_EQ(rows_of(150, 1000), (std::vector<u128>{200, 201, 1000}));
  EXPECT_EQ(rows_of(0, 150), (std::vector<u128>{100}));
  EXPECT_EQ(rows_of(201, 5000), (std::vector<u128>{201, 1000}));
  EXPECT_EQ(rows_of(1001, 5000), (std::vector<u128>{}));
  EXPECT_EQ(rows_of(0, 99), (std::vector<u128>{}));
  // A reversed range matches nothing and is not an error.
  EXPECT_EQ(rows_of(300, 200), (std::vector<u128>{}));
  // The row end of 1000 lies past the 400 rows and must be cut back to them; rows 396 to 399 hold
  // one of each value.
  EXPECT_EQ(rows_of(0, ~u128{0}, {396, 1000}), (std::vector<u128>{100, 200, 201, 1000}));

  // The code view: codes in value order, bounds as codes.
  CompactSpaceU64Accessor view(column);
  EXPECT_EQ(view.min_value(), 1u);
  EXPECT_EQ(view.max_value(), column->params().compact_space.amplitude_compact_space());
  EXPECT_EQ(view.get_val(1), 1u);
  std::vector<std::uint32_t> hits;
  // Codes 2 and 3 stand for 200 and 201, found at offsets 2 and 3 of each group of four, hence
  // rows 2, 3, 6 and 7 of the first eight.
  view.get_row_ids_for_value_range({2, 3}, {0, 8}, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{2, 3, 6, 7}));
  // Emptied between searches so that earlier hits cannot show up in the next expectation.
  hits.clear();
  // No row of this column has code 0, so only code 1, the value 100, matches.
  view.get_row_ids_for_value_range({0, 1}, {0, 8}, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{1, 5}));
  hits.clear();
  view.get_row_ids_for_value_range({view.max_value() + 1, view.max_value() + 9}, {0, 8}, hits);
  EXPECT_TRUE(hits.empty());
}

// Sixteen consecutive values take the codes 1 to 16, and 16 needs 5 bits. A limit of 4 bits is
// therefore refused and a limit of 5 accepted.
TEST(CompactSpace, ATooWideSpaceIsAnErrorBeforeAnyOutput) {
  std::vector<u128> values;
  for (u128 v = 0; v < 16; ++v) values.push_back(v);
  SpanIterable<u128> iterable(values);
  auto it = iterable.boxed_iter();
  auto trained = CompactSpaceCompressor::train_from(*it, 4);
  ASSERT_FALSE(trained);
  EXPECT_EQ(trained.error().kind(), io::ErrorKind::kInvalidInput);
  EXPECT_EQ(trained.error().message(), "assertion failed: amplitude_bits <= 32");
  // Training reads its iterator, so the second attempt starts from a fresh one.
  auto it_again = iterable.boxed_iter();
  EXPECT_TRUE(CompactSpaceCompressor::train_from(*it_again, 5));
}

TEST(CompactSpace, RandomSetsRoundTrip) {
  // The fixed seed makes each run produce the same sets, so a failing round can be repeated.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    std::vector<u128> values(rng() % 300);
    const int spread = static_cast<int>(rng() % 120);
    for (auto& v : values) {
      v = (static_cast<u128>(rng()) << (rng() % 64)) >> (spread % 64);
      // About one value in four is copied from a random slot, which yields duplicates. A slot not
      // filled yet still holds 0, so zeros turn up as well.
      if (rng() % 4 == 0 && !values.empty()) v = values[rng() % values.size()];
    }
    auto column = open(values_part(values));
    ASSERT_TRUE(column);
    ASSERT_EQ(column->num_vals(), values.size());
    for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_TRUE(column->get_val(i) == values[i]);
    // The range search below takes its bounds from the first two values; shorter sets, the empty
    // one included, end with the round trip.
    if (values.size() < 2) continue;
    const u128 lo = std::min(values[0], values[1]), hi = std::max(values[0], values[1]);
    std::vector<std::uint32_t> hits, expected;
    column->get_row_ids_for_value_range({lo, hi}, {0, static_cast<std::uint32_t>(values.size())}, hits);
    for (std::uint32_t i = 0; i < values.size(); ++i) {
      if (values[i] >= lo && values[i] <= hi) expected.push_back(i);
    }
    // The expected rows come from a plain scan, so the comparison also requires the hits in
    // ascending row order without repeats.
    EXPECT_EQ(hits, expected);
  }
}

TEST(CompactSpace, DamagedValuesPartsAreRefused) {
  // Covered ranges 100, 200..=201 and 1000; the footer: flags @0, min @8, max @9, count @11,
  // width @13, range count @14, then (delta, extent) of each range from @15.
  std::vector<u128> values;
  for (int i = 0; i < 100; ++i) values.insert(values.end(), {1000, 100, 200, 201});
  const Bytes good = values_part(values);
  OwnedBytes data = OwnedBytes::from_vec(good);
  ASSERT_TRUE(U128Header::deserialize(data));
  const Bytes body(data.as_slice().begin(), data.as_slice().end());
  const std::size_t footer_len = body[body.size() - 4];
  // The offsets used below hold only for this footer layout; if its length changed, the mutations
  // would hit other fields.
  ASSERT_EQ(footer_len, 22u);
  const std::size_t footer_at = body.size() - 4 - footer_len;
  // The intact body must open, so that each refusal below can be put down to the damage.
  ASSERT_TRUE(CompactSpaceDecompressor::open(OwnedBytes::from_vec(body)));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Works on a copy, so each case changes exactly one byte of the good body.
  auto mutated = [&](std::size_t at, std::uint8_t value) {
    Bytes bytes = body;
    bytes[at] = value;
    return bytes;
  };
  // Offset 12 is the second byte of the row count. Offset 17 is the second range's delta: 1 makes
  // it touch the first range, 0 makes it overlap. Offset 14 announces nine ranges where three
  // follow. In the last case the footer claims 5 bytes, fewer than its 8 bytes of flags.
  const std::vector<Case> cases = {
      {"three bytes", {1, 2, 3}},
      {"footer longer than the bytes", mutated(body.size() - 4, 0xF0)},
      {"width 33", mutated(footer_at + 13, 33)},
      {"more codes than bytes", mutated(footer_at + 12, 0xFF)},
      {"touching ranges", mutated(footer_at + 17, 0x81)},
      {"overlapping ranges", mutated(footer_at + 17, 0x80)},
      {"ranges cut", mutated(footer_at + 14, 0x89)},
      {"flags cut", {1, 2, 3, 4, 5, 5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = CompactSpaceDecompressor::open(OwnedBytes::from_vec(c.bytes));
    EXPECT_FALSE(opened);
  }
  // A header with another codec, or without one.
  for (const Bytes& header : {Bytes{0x81, 0x02}, Bytes{0x81}, Bytes{0x01}}) {
    OwnedBytes bytes = OwnedBytes::from_vec(header);
    EXPECT_FALSE(U128Header::deserialize(bytes));
  }
  OwnedBytes unknown = OwnedBytes::from_vec(Bytes{0x81, 0x07});
  EXPECT_EQ(U128Header::deserialize(unknown).error().message(), "Unknown code `7.`");
}

}  // namespace
}  // namespace quarnel::columnar
