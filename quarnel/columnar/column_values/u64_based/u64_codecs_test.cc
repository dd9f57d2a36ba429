// The u64 value codecs, writer side: statistics, line fitting, the estimators' figures and the
// exact bytes chosen by serialize_u64_based_column_values.
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/columnar/column_values/u64_based/blockwise_linear.h"
#include "quarnel/columnar/column_values/u64_based/bitpacked.h"
#include "quarnel/columnar/column_values/u64_based/divider.h"
#include "quarnel/columnar/column_values/u64_based/line.h"
#include "quarnel/columnar/column_values/u64_based/linear.h"
#include "quarnel/columnar/column_values/u64_based/serialize.h"

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

ColumnStats stats_of(const std::vector<std::uint64_t>& values) {
  StatsCollector collector;
  for (std::uint64_t v : values) collector.collect(v);
  return collector.stats();
}

// Follows the serializer's order of calls (collect, finalize, estimate) but returns every codec's
// figure, in the order of `codecs`; an empty optional means that the codec does not apply.
std::vector<std::optional<std::uint64_t>> estimates(const std::vector<std::uint64_t>& values,
                                                    std::span<const CodecType> codecs) {
  const ColumnStats stats = stats_of(values);
  std::vector<std::optional<std::uint64_t>> out;
  for (CodecType codec : codecs) {
    auto estimator = make_estimator(codec);
    for (std::uint64_t v : values) estimator->collect(v);
    estimator->finalize();
    out.push_back(estimator->estimate(stats));
  }
  return out;
}

Bytes serialized(const std::vector<std::uint64_t>& values, std::span<const CodecType> codecs) {
  VecWrite out;
  EXPECT_TRUE(serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), codecs, out));
  return std::move(out).into_bytes();
}

TEST(DividerU64, DividesExactlyLikeTheHardware) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> divisors = {1, 2, 3, 5, 7, 10, 641, 1000000007,
                                         (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63,
                                         (std::uint64_t{1} << 63) + 1,
                                         std::numeric_limits<std::uint64_t>::max()};
  // The shift binds tighter than | and &, so these are random numbers of varied bit length made
  // odd, and in the next loop made even. An even one can come out as 0, which the main loop skips.
  for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (int i = 0; i < 50; ++i) divisors.push_back(rng() >> (rng() % 64) & ~std::uint64_t{1});
  for (std::uint64_t d : divisors) {
    if (d == 0) continue;
    const DividerU64 divider(d);
    // Quotients change at multiples of d, so the numerators sit on and beside them; the last is
    // the largest multiple of d that fits. For large d, 2 * d and d + 1 may wrap, which still
    // gives a valid numerator.
    std::vector<std::uint64_t> numerators = {0, 1, d - 1, d, d + 1, 2 * d, std::uint64_t(-1),
                                             std::uint64_t(-1) - d, std::uint64_t(-1) / d * d};
    for (int i = 0; i < 200; ++i) numerators.push_back(rng() >> (rng() % 64));
    for (std::uint64_t n : numerators) ASSERT_EQ(divider.divide(n), n / d) << n << " / " << d;
  }
}

TEST(ColumnStats, GcdOfDifferencesToTheFirstValue) {
  struct Case {
    std::vector<std::uint64_t> values;
    ColumnStats stats;
  };
  // Expected fields are gcd, min, max, rows. For 5, 3, 9 the distances to the first value are 2
  // and 4, so the gcd is 2. Columns without any difference, the empty one included, get gcd 1,
  // since a header with gcd 0 is refused when read.
  const std::vector<Case> cases = {
      {{}, {1, 0, 0, 0}},
      {{7}, {1, 7, 7, 1}},
      {{5, 3, 9}, {2, 3, 9, 3}},
      {{10, 20, 30}, {10, 10, 30, 3}},
      {{4, 4, 4, 4}, {1, 4, 4, 4}},
      {{0, 12, 18, 6}, {6, 0, 18, 4}},
      {{1, std::numeric_limits<std::uint64_t>::max()}, {std::numeric_limits<std::uint64_t>::max() - 1, 1,
                                                        std::numeric_limits<std::uint64_t>::max(), 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(stats_of(c.values), c.stats);
}

TEST(ColumnStats, HeaderBytesAndTheirRefusals) {
  VecWrite out;
  ASSERT_TRUE(ColumnStats{}.serialize(out));
  EXPECT_EQ(out.bytes(), (Bytes{0x80, 0x81, 0x80, 0x80}));
  EXPECT_EQ(ColumnStats{}.num_bytes(), 4u);

  const Bytes gcd_zero = {0x80, 0x80, 0x80, 0x80};
  std::span<const std::uint8_t> view(gcd_zero);
  auto zero = ColumnStats::deserialize(view);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), io::ErrorKind::kInvalidData);
  EXPECT_EQ(zero.error().message(), "GCD of 0 is forbidden");

  const Bytes cut = {0x80, 0x81};
  view = cut;
  auto short_header = ColumnStats::deserialize(view);
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().message(), "Reach end of buffer while reading VInt");
  // A failed read must leave the view where it was, though the first two numbers were readable.
  EXPECT_EQ(view.size(), 2u);

  // min 3, gcd 2, amplitude 3, 3 rows, then a byte that stays.
  const Bytes header = {0x83, 0x82, 0x83, 0x83, 0x55};
  view = header;
  auto read = ColumnStats::deserialize(view);
  ASSERT_TRUE(read);
  // The maximum is not stored but rebuilt as min + gcd * amplitude: 3 + 2 * 3 = 9.
  EXPECT_EQ(*read, (ColumnStats{2, 3, 9, 3}));
  EXPECT_EQ(view.size(), 1u);
}

TEST(Line, FitsIncreasingAndDecreasingSequences) {
  const std::vector<std::uint64_t> decreasing = {100, 90, 80};
  const Line down = Line::train(decreasing);
  // Slopes are fixed point with 32 fraction bits, and ~ gives one unit less than -10 * 2^32. That
  // tiny excess rounds the line down to 89 at row 1 and 79 at row 2, so the values 90 and 80 leave
  // residuals of 1 and not negative ones.
  EXPECT_EQ(down.slope, ~((std::uint64_t{10}) << 32));
  EXPECT_EQ(down.intercept, 100u);
  std::vector<std::uint64_t> residuals;
  for (std::uint32_t i = 0; i < 3; ++i) residuals.push_back(decreasing[i] - down.eval(i));
  EXPECT_EQ(residuals, (std::vector<std::uint64_t>{0, 1, 1}));

  // A single value gets the zero line, so all of 42 is left as residual.
  EXPECT_EQ(Line::train(std::vector<std::uint64_t>{42}), (Line{0, 0}));
  const Line up = Line::train(std::vector<std::uint64_t>{10, 20, 30});
  EXPECT_EQ(up, (Line{std::uint64_t{10} << 32, 10}));
  // A rise of 2^32 or more gets no slope; the intercept is the smallest value's candidate.
  const Line flat =
      Line::train(std::vector<std::uint64_t>{5, std::uint64_t{1} << 40, 3, std::uint64_t{1} << 33});
  EXPECT_EQ(flat.slope, 0u);
  EXPECT_EQ(flat.intercept, 3u);

  std::mt19937_64 rng(11);
  for (int round = 0; round < 100; ++round) {
    std::vector<std::uint64_t> values(1 + rng() % 600);
    std::uint64_t v = rng();
    // The step is -500 to 499 in unsigned arithmetic; a negative one wraps, and the addition wraps
    // it back.
    for (auto& value : values) value = v += rng() % 1000 - 500;
    const Line line = Line::train(values);
    std::uint64_t max_residual = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Were the line above a value, this unsigned difference would come out near 2^64 and fail
      // the bound below.
      max_residual = std::max(max_residual, values[i] - line.eval(static_cast<std::uint32_t>(i)));
    }
    // Residuals never wrap below zero: a walk of bounded steps stays in a bounded band.
    EXPECT_LT(max_residual, std::uint64_t{1} << 40);
  }
}

TEST(SerializeU64Values, ExactBytesAndEstimates) {
  // The figures leave out the codec byte: bitpacked is the 4-byte header, and blockwise adds its
  // 4-byte metadata length.
  EXPECT_EQ(estimates({}, kValueCodecs), (std::vector<std::optional<std::uint64_t>>{4, 8}));
  EXPECT_EQ(serialized({}, kValueCodecs), (Bytes{0x00, 0x80, 0x81, 0x80, 0x80}));

  // Bitpacked is 4 header bytes and one byte for three 2-bit values. Blockwise is 8 bytes plus 7
  // for its one block: the stored 0, 1, 2 give slope 2^32, which takes 5 bytes at 7 bits each,
  // then one byte each for intercept and width.
  EXPECT_EQ(estimates({10, 20, 30}, kValueCodecs),
            (std::vector<std::optional<std::uint64_t>>{5, 15}));
  EXPECT_EQ(serialized({10, 20, 30}, kValueCodecs),
            (Bytes{0x00, 0x8A, 0x8A, 0x82, 0x83, 0x24}));

  // First value 5: differences 2 and 4, gcd 2, min 3; stored 1, 0, 3 in 2 bits.
  EXPECT_EQ(serialized({5, 3, 9}, kValueCodecs),
            (Bytes{0x00, 0x83, 0x82, 0x83, 0x83, 0b00'11'00'01}));

  // A thousand equal values: width 0, the header alone.
  const std::vector<std::uint64_t> equal(1000, 77);
  // Numbers are split into 7-bit groups, lowest first, and the high bit marks the last: 0xCD is
  // 77, and 0x68 0x87 is 104 + 7 * 128 = 1000.
  EXPECT_EQ(serialized(equal, kValueCodecs), (Bytes{0x00, 0xCD, 0x81, 0x80, 0x68, 0x87}));
}

TEST(SerializeU64Values, LinearCompetesFromFiveHundredTwelveValues) {
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t i = 0; i < 511; ++i) offsets.push_back(i * 3 + (i % 2));
  auto few = estimates(offsets, kStartOffsetCodecs);
  ASSERT_TRUE(few[0]);
  EXPECT_FALSE(few[1]);
  EXPECT_EQ(serialized(offsets, kStartOffsetCodecs)[0], 0);

  // This is the term for i = 511 and brings the count to 512. The offsets are all even and reach
  // 1534, so bitpacked needs 10 bits for 1534 / 2 = 767, or 640 bytes of values, while the line
  // leaves only small residuals.
  offsets.push_back(511 * 3 + 1);
  auto enough = estimates(offsets, kStartOffsetCodecs);
  ASSERT_TRUE(enough[1]);
  EXPECT_LT(*enough[1], *enough[0]);
  EXPECT_EQ(serialized(offsets, kStartOffsetCodecs)[0], 1);
}

TEST(SerializeU64Values, TiesKeepTheCodecListedFirst) {
  // Constant values: both linear codecs and bitpacked need no residual bits at all, but the
  // blockwise metadata costs more; compare bitpacked against itself listed twice.
  const std::vector<std::uint64_t> values(20, 9);
  const CodecType twice[] = {CodecType::kBitpacked, CodecType::kBitpacked};
  EXPECT_EQ(serialized(values, twice), serialized(values, kValueCodecs));
  // 600 equal values: bitpacked 6 bytes, linear 6 + 1 + 1 + 1 = 9; bitpacked listed second
  // still wins because linear's estimate is larger.
  const std::vector<std::uint64_t> many(600, 0);
  const CodecType linear_first[] = {CodecType::kLinear, CodecType::kBitpacked};
  EXPECT_EQ(serialized(many, linear_first)[0], 0);
}

TEST(SerializeU64Values, WideAmplitudesTakeSixtyFourBits) {
  for (int bits = 57; bits <= 64; ++bits) {
    SCOPED_TRACE(bits);
    // Shifting by 64 is undefined, so that case is spelled out.
    const std::uint64_t top = bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                         : (std::uint64_t{1} << bits) - 1;
    // The value 1 keeps the gcd at 1; with 0 and top alone the gcd would be top and the packed
    // range a single step.
    const std::vector<std::uint64_t> values = {0, top, 1};
    const CodecType bitpacked[] = {CodecType::kBitpacked};
    const Bytes bytes = serialized(values, bitpacked);
    ASSERT_EQ(bytes[0], 0);
    std::span<const std::uint8_t> body(bytes.begin() + 1, bytes.end());
    // Deserializing moves the span past the header, so what remains is the packed values. At 57
    // bits they would fit in 22 bytes, but widths of 57 to 63 are not stored and go up to 64.
    auto stats = ColumnStats::deserialize(body);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->amplitude(), top);
    // Three values of 64 bits each.
    EXPECT_EQ(body.size(), 24u);
  }
}

TEST(SerializeU64Values, NoEstimateIsAnError) {
  const std::vector<std::uint64_t> values = {1, 2, 3};
  const CodecType linear_only[] = {CodecType::kLinear};
  VecWrite out;
  auto result = serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), linear_only, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No available applicable codec.");
  // The codec byte is written only after a codec is chosen, so a refusal leaves the writer
  // untouched.
  EXPECT_TRUE(out.bytes().empty());
}

}  // namespace
}  // namespace quarnel::columnar
