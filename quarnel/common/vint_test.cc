// Tests of the engine's VInt and BinarySerializable byte forms.
#include "quarnel/common/vint.h"

#include <gtest/gtest.h>

#include <random>

#include "quarnel/common/binary_serializable.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each call starts with an empty VecWrite, so the result holds the bytes of this one value and can
// be compared whole. EXPECT_TRUE does not stop the test; after a failure the caller's comparison
// still runs.
template <typename T>
Bytes serialized(const T& value) {
  VecWrite out;
  EXPECT_TRUE(binary_serialize(value, out));
  return out.bytes();
}

TEST(VInt, EncodingsAreExact) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // The values sit on both sides of the 7-bit group limits. 127 fits one group and gives 0x7F |
  // 0x80 = 0xFF; 128 has a zero low group, then 1 | 0x80 = 0x81. UINT64_MAX fills nine groups (63
  // bits) and leaves one bit for the tenth byte, again 0x81.
  const Case cases[] = {
      {0, {0x80}},
      {10, {0x8A}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {UINT64_MAX, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes vec;
    VInt::serialize_into_vec(c.value, vec);
    EXPECT_EQ(vec, c.bytes);
    std::uint8_t buffer[VInt::kMaxBytes];
    // This has to be an ASSERT: the next line reads c.bytes.size() bytes of `buffer`, which would
    // be partly uninitialised had fewer been written.
    ASSERT_EQ(VInt::serialize_into(c.value, buffer), c.bytes.size());
    EXPECT_EQ(Bytes(buffer, buffer + c.bytes.size()), c.bytes);
    EXPECT_EQ(VInt::len(c.value), c.bytes.size());
    EXPECT_EQ(serialized(VInt{c.value}), c.bytes);
    std::span<const std::uint8_t> in(c.bytes);
    EXPECT_EQ(VInt::deserialize(in), c.value);
    EXPECT_TRUE(in.empty());
  }
  // 2^64 as a u128: nine zero groups, then 0x82.
  VecWrite out;
  // Nine groups cover bits 0 to 62, so bit 64 is bit 1 of the tenth group: 2 | 0x80 = 0x82.
  ASSERT_TRUE(VIntU128::serialize(u128{1} << 64, out));
  EXPECT_EQ(out.bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x82}));
  std::span<const std::uint8_t> in(out.bytes());
  EXPECT_TRUE(VIntU128::deserialize(in) == (u128{1} << 64));
}

TEST(VInt, EmptyOrCutStreamFails) {
  // None of these inputs has a byte with the high bit, so no value ever ends. A lone 0x00 is
  // therefore not zero, which is encoded as 0x80.
  for (const Bytes& input : {Bytes{}, Bytes{0x00}, Bytes{0x7F, 0x7F}}) {
    std::span<const std::uint8_t> in(input);
    auto value = VInt::deserialize(in);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), io::ErrorKind::kInvalidData);
    EXPECT_EQ(value.error().message(), "Reach end of buffer while reading VInt");
    EXPECT_EQ(in.size(), input.size()) << "a failed read must not advance";
    // A second span over the same input keeps the u128 check independent of what the u64 read did
    // to `in`.
    std::span<const std::uint8_t> in128(input);
    EXPECT_FALSE(VIntU128::deserialize(in128));
  }
}

// Any length is accepted, but groups past bit 63 (127) are dropped: shifting them in would be
// undefined behaviour, which the sanitizer build reports.
TEST(VInt, OverLongEncodingDecodesWithoutOverflow) {
  // Nine 0x7F bytes fill bits 0 to 62 and the tenth gives only its lowest bit, bit 63. The
  // eleventh 0x7F and the final 0x81 add nothing to the value but must still be consumed, hence
  // the check for an empty span.
  Bytes twelve(11, 0x7F);
  twelve.push_back(0x81);
  std::span<const std::uint8_t> in(twelve);
  auto value = VInt::deserialize(in);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, UINT64_MAX);
  EXPECT_TRUE(in.empty());

  // The same for 128 bits: 18 groups fill bits 0 to 125, the 19th gives its two lowest bits, and
  // the last seven bytes are dropped.
  Bytes long128(25, 0x7F);
  long128.push_back(0x81);
  std::span<const std::uint8_t> in128(long128);
  auto wide = VIntU128::deserialize(in128);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(*wide == ~u128{0});
}

TEST(VInt, RandomRoundTripThroughOwnedBytes) {
  std::mt19937_64 rng(7);
  Bytes all;
  std::vector<std::uint64_t> values;
  for (int i = 0; i < 2000; ++i) {
    // The random right shift spreads the values over all magnitudes; unshifted 64-bit numbers
    // would nearly all take 9 or 10 bytes and leave the short forms untested. The fixed seed makes
    // a failure repeatable.
    const std::uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    VInt::serialize_into_vec(v, all);
  }
  OwnedBytes bytes = OwnedBytes::from_vec(all);
  // The encodings lie back to back without separators, so one wrong length would spoil every later
  // value; ASSERT_EQ stops at the first mismatch.
  for (std::uint64_t v : values) ASSERT_EQ(VInt::deserialize(bytes), v);
  EXPECT_TRUE(bytes.is_empty());
}

TEST(VInt, ReadU32FromEngineBuffers) {
  const Bytes bytes{0x00, 0x81, 0x85};
  std::span<const std::uint8_t> view(bytes);
  // The following read must return 128 again, which shows that this call left `view` where it was.
  EXPECT_EQ(read_u32_vint_no_advance(view), (std::pair<std::uint32_t, std::size_t>{128, 2}));
  EXPECT_EQ(read_u32_vint(view), 128u);
  EXPECT_EQ(read_u32_vint(view), 5u);
  EXPECT_TRUE(view.empty());
  std::uint8_t buffer[8];
  // 32 bits need four full groups (28 bits) and a fifth byte for the remaining four.
  EXPECT_EQ(serialize_vint_u32(UINT32_MAX, buffer), 5u);
  std::span<const std::uint8_t> max(buffer, 5);
  EXPECT_EQ(read_u32_vint(max), UINT32_MAX);

  // No end byte within 5 bytes, or the view ends first: an invariant violation, and nothing
  // past the view is read.
  for (const Bytes& bad : {Bytes{0, 0, 0, 0, 0, 0x81}, Bytes{0, 0}}) {
    std::span<const std::uint8_t> in(bad);
    try {
      (void)read_u32_vint(in);
      FAIL() << "expected an invariant violation";
    } catch (const vorbix::util::InvariantViolation& e) {
      EXPECT_STREQ(e.what(), "Corrupted data. Invalid VInt 32");
    }
  }
}

TEST(BinarySerializable, FixedWidthAndBool) {
  EXPECT_EQ(serialized(std::uint32_t{0x01020304}), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(serialized(std::uint64_t{1}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(serialized(std::int64_t{-1}), Bytes(8, 0xFF));
  // 1.0 has the IEEE 754 bit pattern 0x3FF0000000000000, stored here with its lowest byte first.
  EXPECT_EQ(serialized(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(serialized(u128{1} << 64), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BinarySerializable<std::uint64_t>::kNumBytes, 8u);
  EXPECT_EQ(serialized(true), Bytes{1});

  const Bytes two{2};
  std::span<const std::uint8_t> in(two);
  auto flag = binary_deserialize<bool>(in);
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().kind(), io::ErrorKind::kInvalidData);
  EXPECT_EQ(flag.error().message(), "invalid bool value on deserialization, data corrupted");

  const Bytes short_u64{1, 2, 3};
  std::span<const std::uint8_t> cut(short_u64);
  // Three of the eight bytes are present. Too little input is reported as kUnexpectedEof, unlike
  // the bad bool above, which has all its bytes but an invalid value.
  auto number = binary_deserialize<std::uint64_t>(cut);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind(), io::ErrorKind::kUnexpectedEof);
  EXPECT_EQ(number.error().message(), "failed to fill whole buffer");
}

TEST(BinarySerializable, StringsAndVectors) {
  EXPECT_EQ(serialized(std::string()), Bytes{0x80});
  EXPECT_EQ(serialized(std::string("ab")), (Bytes{0x82, 'a', 'b'}));

  // A declared length past the end gives what remains, without an error.
  const Bytes long_declared{0x85, 'a', 'b'};
  std::span<const std::uint8_t> in(long_declared);
  EXPECT_EQ(binary_deserialize<std::string>(in), "ab");
  EXPECT_TRUE(in.empty());

  // The length 1 is valid, but 0xFF cannot occur in UTF-8, so only the content check can reject
  // this.
  const Bytes bad_utf8{0x81, 0xFF};
  std::span<const std::uint8_t> bad(bad_utf8);
  auto text = binary_deserialize<std::string>(bad);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "stream did not contain valid UTF-8");

  const std::vector<std::uint32_t> numbers{1, 2};
  const Bytes encoded = serialized(numbers);
  EXPECT_EQ(encoded, (Bytes{0x82, 1, 0, 0, 0, 2, 0, 0, 0}));
  std::span<const std::uint8_t> vin(encoded);
  EXPECT_EQ(binary_deserialize<std::vector<std::uint32_t>>(vin), numbers);

  // A huge declared count must not reserve memory it cannot fill, and fails on the items.
  Bytes huge;
  // 2^60 items of 8 bytes would be 2^63 bytes, while a single byte follows the count.
  VInt::serialize_into_vec(std::uint64_t{1} << 60, huge);
  huge.push_back(1);
  std::span<const std::uint8_t> hin(huge);
  EXPECT_FALSE(binary_deserialize<std::vector<std::uint64_t>>(hin));
}

TEST(BinarySerializable, FloatOrderMapping) {
  // The list ascends, with -0.0 before 0.0: the two compare equal as doubles, yet the strict
  // comparison below demands different codes for them.
  const double values[] = {-1e300, -2.5, -0.0, 0.0, 1e-300, 3.0, 1e300};
  for (std::size_t i = 0; i + 1 < std::size(values); ++i) {
    EXPECT_LT(f64_to_u64(values[i]), f64_to_u64(values[i + 1]));
  }
  // Bits are compared, not doubles, because -0.0 == 0.0 would hide a lost sign.
  for (double v : values) EXPECT_EQ(std::bit_cast<std::uint64_t>(u64_to_f64(f64_to_u64(v))),
                                    std::bit_cast<std::uint64_t>(v));
}

}  // namespace
}  // namespace quarnel
