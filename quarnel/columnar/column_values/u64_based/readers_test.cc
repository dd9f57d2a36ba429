// Reading u64 column values back: every codec forced over the sizes around its block length,
// the typed views of the stored forms, value-range lookups, and refusals of damaged bytes.
#include "quarnel/columnar/column_values/u64_based/readers.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/columnar/column_values/u64_based/serialize.h"

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A one-entry codec list leaves the serializer no choice: the bytes use `codec` whatever their
// size, or the call fails because that codec gives no estimate for these values. The error is
// passed on since one caller expects it.
io::Result<Bytes> serialized_column(const std::vector<std::uint64_t>& values, CodecType codec) {
  VecWrite out;
  const CodecType codecs[] = {codec};
  VX_RETURN_IF_ERROR(
      serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), codecs, out));
  return std::move(out).into_bytes();
}

template <typename T>
std::shared_ptr<const ColumnValues<T>> open(const Bytes& bytes) {
  auto values = load_u64_based_column_values<T>(OwnedBytes::from_vec(bytes));
  EXPECT_TRUE(values) << values.error().message();
  return values ? *values : nullptr;
}

// Every read operation of `column` agrees with `expected`.
template <typename T>
void expect_reads(const ColumnValues<T>& column, const std::vector<T>& expected) {
  ASSERT_EQ(column.num_vals(), expected.size());
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(column.get_val(i), expected[i]) << i;
    // Row ids run backwards, 2, 1, 0 for three rows, so a batch read that ignored them and
    // answered in storage order would not match.
    rows.push_back(static_cast<std::uint32_t>(expected.size() - 1 - i));
  }
  // Arrays rather than vectors: std::vector<bool> has no span.
  auto batch = std::make_unique<T[]>(rows.size());
  column.get_vals(rows, std::span<T>(batch.get(), rows.size()));
  std::vector<std::optional<T>> optional(rows.size());
  column.get_vals_opt(rows, optional);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(batch[i], expected[rows[i]]);
    EXPECT_EQ(optional[i], std::optional<T>(expected[rows[i]]));
  }
  // An empty column is skipped because size() - 1 would wrap. With a single row the span is empty
  // and the start equals the row count, which must still be accepted.
  if (!expected.empty()) {
    auto range = std::make_unique<T[]>(expected.size() - 1);
    column.get_range(1, std::span<T>(range.get(), expected.size() - 1));
    EXPECT_TRUE(std::equal(range.get(), range.get() + expected.size() - 1, expected.begin() + 1));
  }
  ColumnValuesIter<T> it = column.iter();
  for (const T& value : expected) EXPECT_EQ(it.next(), std::optional<T>(value));
  EXPECT_FALSE(it.next());
}

// Every value is 1000 plus a multiple of 7, so the differences share a divisor and the gcd scaling
// has work to do. Steps of 21 with noise of up to 343 rise overall without being sorted, which
// leaves real residuals around a fitted line.
std::vector<std::uint64_t> noisy_line(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = 1000 + 7 * 3 * i + 7 * (rng() % 50);
  return values;
}

// The sizes cover no rows, one row, one short of a block, a full block, one row over, and two
// blocks plus a row. With 1025 rows, row 1024 is position 0 of block 2: 1024 / 512 = 2, 1024 % 512
// = 0.
TEST(U64ValueReaders, ForcedCodecsRoundTripAroundTheBlockLength) {
  for (std::size_t n : {0u, 1u, 511u, 512u, 513u, 1025u}) {
    const std::vector<std::uint64_t> values = noisy_line(n, n);
    for (CodecType codec : {CodecType::kBitpacked, CodecType::kLinear, CodecType::kBlockwiseLinear}) {
      SCOPED_TRACE(testing::Message() << n << " rows, codec " << int(codec));
      auto bytes = serialized_column(values, codec);
      // Linear gives no estimate for less than a block of values, and as the only candidate that
      // makes the whole call fail, so there is nothing to open.
      if (codec == CodecType::kLinear && n < kLineBlockLen) {
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().message(), "No available applicable codec.");
        continue;
      }
      ASSERT_TRUE(bytes);
      ASSERT_EQ((*bytes)[0], static_cast<std::uint8_t>(codec));
      auto column = open<std::uint64_t>(*bytes);
      ASSERT_TRUE(column);
      expect_reads(*column, values);
      if (n > 0) {
        EXPECT_EQ(column->min_value(), *std::min_element(values.begin(), values.end()));
        EXPECT_EQ(column->max_value(), *std::max_element(values.begin(), values.end()));
      }
      // Range lookups agree with a scan, also for a row range past the end.
      const std::uint64_t lo = 1000 + 7 * 3 * (n / 3), hi = lo + 7 * 3 * (n / 4) + 5;
      // For 512 rows lo is 1000 + 21 * 170 = 4570 and hi is 4570 + 21 * 128 + 5 = 7263. The added
      // 5 puts hi between two possible values, so a reader that compares divided values has to
      // round it down.
      std::vector<std::uint32_t> hits, expected;
      // Row 0 must stay out even if its value matches, and the end at n + 9 must be cut to the row
      // count. Reported ids count from the start of the column, not of the row range.
      column->get_row_ids_for_value_range({lo, hi}, {n > 0 ? 1u : 0u, static_cast<std::uint32_t>(n + 9)}, hits);
      for (std::uint32_t row = n > 0 ? 1 : 0; row < n; ++row) {
        if (values[row] >= lo && values[row] <= hi) expected.push_back(row);
      }
      EXPECT_EQ(hits, expected);
    }
  }
}

TEST(U64ValueReaders, TypedViewsOfTheStoredForms) {
  // The i64 extremes are stored as 0 and 2^64 - 1, and the differences to -5 include 5 and 12,
  // whose gcd is 1, so this column needs the full 64-bit width.
  const std::vector<std::int64_t> ints = {-5, 0, std::numeric_limits<std::int64_t>::min(), 7,
                                          std::numeric_limits<std::int64_t>::max()};
  std::vector<std::uint64_t> stored;
  for (std::int64_t v : ints) stored.push_back(to_u64(v));
  EXPECT_EQ(to_u64(std::int64_t{-1}), (std::uint64_t{1} << 63) - 1);
  EXPECT_EQ(from_u64<std::int64_t>(std::uint64_t{1} << 63), 0);
  expect_reads(*open<std::int64_t>(*serialized_column(stored, CodecType::kBitpacked)), ints);

  const std::vector<double> floats = {-1.5, -0.0, 0.0, 2.25, 1e300};
  stored.clear();
  for (double v : floats) stored.push_back(to_u64(v));
  EXPECT_EQ(stored[1], (std::uint64_t{1} << 63) - 1);
  EXPECT_EQ(stored[2], std::uint64_t{1} << 63);
  auto f64 = open<double>(*serialized_column(stored, CodecType::kBlockwiseLinear));
  // Bits are compared, not doubles, because -0.0 == 0.0 would hide a lost sign; expect_reads
  // compares with == and could not tell.
  for (std::uint32_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(f64->get_val(i)), std::bit_cast<std::uint64_t>(floats[i]));
  }
  std::vector<std::uint32_t> hits;
  // In the stored domain 0.0 is 2^63 and -0.0 is 2^63 - 1, so the range finds row 2 and leaves out
  // row 1, though == calls the two equal.
  f64->get_row_ids_for_value_range({0.0, 0.0}, {0, 5}, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{2}));

  auto booleans = open<bool>(*serialized_column({0, 1, 2, 0}, CodecType::kBitpacked));
  expect_reads(*booleans, std::vector<bool>{false, true, true, false});

  // A stored form wider than 32 bits keeps its low half: 2^32 + 9 reads as 9.
  auto u32 = open<std::uint32_t>(*serialized_column({std::uint64_t{1} << 32 | 9, 3}, CodecType::kBitpacked));
  expect_reads(*u32, std::vector<std::uint32_t>{9, 3});

  const std::vector<DateTime> dates = {DateTime::from_timestamp_nanos(-1'500'000'000),
                                       DateTime::from_timestamp_secs(1'700'000'000)};
  stored = {to_u64(dates[0]), to_u64(dates[1])};
  expect_reads(*open<DateTime>(*serialized_column(stored, CodecType::kBitpacked)), dates);
}

TEST(U64ValueReaders, BitpackedRangeLookupsInTheStoredDomain) {
  // Codec 0, min 10, gcd 10, amplitude 2 counted in gcd steps, 3 rows. The amplitude needs 2 bits,
  // and 0x24 holds 0, 1, 2 from the low bits up, which read as 10, 20 and 30.
  const Bytes bytes = {0x00, 0x8A, 0x8A, 0x82, 0x83, 0x24};
  auto column = open<std::uint64_t>(bytes);
  expect_reads(*column, std::vector<std::uint64_t>{10, 20, 30});
  struct Case {
    std::uint64_t lo, hi;
    std::vector<std::uint32_t> rows;
  };
  // Bounds must round inwards to steps of 10 above 10. For 15..30 the steps are 1 to 2, so rows 1
  // and 2; for 11..19 the low end rounds up to 1 and the high end down to 0, so nothing matches. A
  // low bound under the minimum must not wrap when the minimum is subtracted, and a high bound of
  // 1000 is step 99, which does not fit 2 bits.
  const std::vector<Case> cases = {
      {15, 30, {1, 2}}, {11, 19, {}}, {40, 50, {}}, {0, 10, {0}}, {0, 1000, {0, 1, 2}},
      {30, 10, {}},     {20, 20, {1}}, {21, 29, {}}, {0, 9, {}},
  };
  for (const Case& c : cases) {
    // The leftover 99 has to vanish: a lookup replaces the contents of `hits` and does not append.
    std::vector<std::uint32_t> hits = {99};
    column->get_row_ids_for_value_range({c.lo, c.hi}, {0, 3}, hits);
    EXPECT_EQ(hits, c.rows) << c.lo << ".." << c.hi;
  }
  std::vector<std::uint32_t> hits;
  column->get_row_ids_for_value_range({0, 100}, {1, 100}, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{1, 2}));

  auto empty = open<std::uint64_t>({0x00, 0x80, 0x81, 0x80, 0x80});
  EXPECT_EQ(empty->num_vals(), 0u);
  EXPECT_EQ(empty->min_value(), 0u);
  EXPECT_EQ(empty->max_value(), 0u);
}

TEST(U64ValueReaders, BlockwiseBlocksStartAtSixtyFourBytesPerBitOfWidth) {
  std::vector<std::uint64_t> values(1025);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Block 0 needs 3 bits of residual, block 1 needs 5, block 2 (one row) none.
    values[i] = i < 512 ? (i * 5) % 7 : i < 1024 ? (i * 7) % 31 : 4;
  }
  auto bytes = serialized_column(values, CodecType::kBlockwiseLinear);
  ASSERT_TRUE(bytes);
  auto reader = load_u64_reader(OwnedBytes::from_vec(*bytes));
  ASSERT_TRUE(reader);
  const auto& blockwise = std::get<std::shared_ptr<const BlockwiseLinearReader>>(*reader);
  const auto& blocks = blockwise->blocks();
  ASSERT_EQ(blocks.size(), 3u);
  // Widths are taken from the reader because they depend on the fitted line. A full block of 512
  // residuals at w bits fills 512 * w / 8 = 64 * w bytes, so widths of 3 and 5 would put the
  // blocks at 0, 192 and 512.
  const std::uint64_t w0 = blocks[0].bit_unpacker.bit_width();
  const std::uint64_t w1 = blocks[1].bit_unpacker.bit_width();
  EXPECT_GT(w0, 0u);
  EXPECT_GT(w1, w0);
  EXPECT_EQ(blocks[0].data_start_offset, 0u);
  EXPECT_EQ(blocks[1].data_start_offset, 64 * w0);
  EXPECT_EQ(blocks[2].data_start_offset, 64 * (w0 + w1));
  expect_reads(*blockwise, values);
}

TEST(U64ValueReaders, LenientNumericViews) {
  auto u64 = open<std::uint64_t>(*serialized_column({(std::uint64_t{1} << 53) + 1, 2, 7, 8}, CodecType::kBitpacked));
  // Doubles have 53 significant bits, so 2^53 + 1 cannot be held and rounds to 2^53.
  auto as_f64 = map_column_values<MapU64ToF64>(u64);
  EXPECT_EQ(as_f64->get_val(0), 9007199254740992.0);
  std::vector<std::uint32_t> hits;
  // The bounds are truncated to the integers 2 and 7, so the value 2 is reported although it lies
  // below 2.5.
  as_f64->get_row_ids_for_value_range({2.5, 7.9}, {0, 4}, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{1, 2}));
  // Casting a double outside the integer's range is undefined in C++, so the inverses clamp to the
  // nearest limit, turn NaN into 0 and drop fractions towards zero.
  EXPECT_EQ(MapU64ToF64::inverse(-3.0), 0u);
  EXPECT_EQ(MapU64ToF64::inverse(std::nan("")), 0u);
  EXPECT_EQ(MapU64ToF64::inverse(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(MapI64ToF64::inverse(-1e30), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(MapI64ToF64::inverse(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(MapI64ToF64::inverse(-2.9), -2);
  EXPECT_EQ(MapI64ToF64::inverse(std::nan("")), 0);

  auto as_i64 = map_column_values<MapU64ToI64>(u64);
  EXPECT_EQ(as_i64->max_value(), static_cast<std::int64_t>((std::uint64_t{1} << 53) + 1));
}

TEST(U64ValueReaders, DamagedBytesAreRefusedNotReadPast) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  auto with = [](Bytes bytes, std::initializer_list<std::uint8_t> tail) {
    bytes.insert(bytes.end(), tail);
    return bytes;
  };
  // With the header 0x80 0x81 0xFF 0x83 the amplitude 127 takes 7 bits, and 3 rows need 21 bits,
  // hence 3 bytes where 2 follow. Blockwise bodies end in a 4-byte little-endian metadata length;
  // a length of 9 is more than the 3 bytes before it. In the residual case the metadata is slope
  // 0, intercept 0 and width 8, so three rows want 3 bytes and the data part has the single 0xAA.
  const std::vector<Case> cases = {
      {"no codec byte", {}, "Failed to read codec type"},
      {"codec 3", {0x03, 0x80, 0x81, 0x80, 0x80}, "Failed to read codec type"},
      {"gcd 0", {0x00, 0x80, 0x80, 0x80, 0x80}, "GCD of 0 is forbidden"},
      {"cut header", {0x00, 0x80, 0x81}, "Reach end of buffer while reading VInt"},
      {"bitpacked body too short", with({0x00}, {0x80, 0x81, 0xFF, 0x83, 0x01, 0x02}),
       "3 values of 7 bits need 3 bytes, 2 are left"},
      {"linear width 57", with(with({0x01}, {0x80, 0x81, 0x80, 0x83}), {0x80, 0x80, 57}),
       "bit width 57 is not a stored width (0 to 56 or 64)"},
      {"linear width missing", with(with({0x01}, {0x80, 0x81, 0x80, 0x83}), {0x80, 0x80}),
       "failed to fill whole buffer"},
      {"linear residuals short", with(with({0x01}, {0x80, 0x81, 0x80, 0x83}), {0x80, 0x80, 8, 1, 2}),
       "3 values of 8 bits need 3 bytes, 2 are left"},
      {"blockwise under 4 bytes", with({0x02}, {0x80, 0x81, 0x80, 0x83, 0, 0}), ""},
      {"blockwise metadata longer than the body",
       with({0x02}, {0x80, 0x81, 0x80, 0x83, 1, 2, 3, 0x09, 0, 0, 0}), ""},
      {"blockwise block missing", with({0x02}, {0x80, 0x81, 0x80, 0x83, 0, 0, 0, 0}),
       "Reach end of buffer while reading VInt"},
      {"blockwise residuals past the data",
       with({0x02}, {0x80, 0x81, 0x80, 0x83, 0xAA, 0x80, 0x80, 8, 3, 0, 0, 0}), ""},
      {"blockwise width 60",
       with({0x02}, {0x80, 0x81, 0x80, 0x83, 0x80, 0x80, 60, 3, 0, 0, 0}),
       "bit width 60 is not a stored width (0 to 56 or 64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = load_u64_reader(OwnedBytes::from_vec(c.bytes));
    ASSERT_FALSE(reader);
    EXPECT_TRUE(reader.error().kind() == io::ErrorKind::kInvalidData ||
                reader.error().kind() == io::ErrorKind::kUnexpectedEof);
    // An empty message means that only the failure and its kind are fixed for this case, not the
    // wording.
    if (!c.message.empty()) {
      EXPECT_EQ(reader.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace quarnel::columnar
