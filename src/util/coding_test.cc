// Tests of varints, bounded readers and writers, the count check and UTF-8.
#include "src/util/coding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "src/util/test_seed.h"

namespace vorbix::util {
namespace {

using Bytes = std::vector<uint8_t>;

// Pins the encoded bytes of the writers and the limits of the readers, using literal byte tables
// where the format matters and round trips where breadth does. Error cases check the position as
// well as the result, since decoders depend on a failed read leaving it alone. Some tests call the
// free functions with their own position and others go through ByteReader, so both routes are
// exercised. The later tests cover the count check, strict UTF-8 and the quoted form of the error.
TEST(Varint, ShortestFormRoundTrips) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // The values sit on the edges of the encoding: 127 is the last to fit one byte, 128 the first to
  // need two, 16384 (2 to the 14th) the first to need three, and the last two are the largest u32
  // and u64.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {0xFFFFFFFFFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    write_varint_u64(out, c.value);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(varint_length(c.value), c.bytes.size());
    std::size_t pos = 0;
    EXPECT_EQ(read_varint_u64(out, pos), c.value);
    EXPECT_EQ(pos, out.size());
    // Values that fit 32 bits must encode to the same bytes through the u32 pair.
    if (c.value <= 0xFFFFFFFFull) {
      Bytes out32;
      write_varint_u32(out32, static_cast<uint32_t>(c.value));
      EXPECT_EQ(out32, c.bytes);
      pos = 0;
      EXPECT_EQ(read_varint_u32(out32, pos), c.value);
      EXPECT_EQ(pos, out32.size());
    }
  }
}

TEST(Varint, RandomValuesRoundTrip) {
  const uint32_t seed = test_seed();
  // The seed goes into the failure output so that a failing sequence can be generated again.
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  Bytes out;
  std::vector<uint64_t> values;
  for (int i = 0; i < 2000; ++i) {
    // Spread over every encoded length.
    const uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    write_varint_u64(out, v);
  }
  // All values lie back to back in one buffer, so a read that consumes the wrong number of bytes
  // also upsets the next one. That is why the loop asserts and stops at the first mismatch.
  ByteReader reader(out);
  for (uint64_t v : values) ASSERT_EQ(reader.read_varint_u64(), v);
  EXPECT_TRUE(reader.at_end());
}

TEST(Varint, ReadersEnforceTheLimits) {
  // `u64` picks the reader, and `end` is the position expected after success. For refused input
  // `value` and `end` are not compared; the position must then be 0, where the read began.
  struct Case {
    const char* name;
    Bytes bytes;
    bool u64;
    bool ok;
    uint64_t value;
    std::size_t end;
  };
  // Cases come in pairs around each limit: a fifth byte of 0x0F passes and 0x10 fails, a tenth
  // byte of 1 passes and 2 fails. The padded zeros show that a longer form is accepted as long as
  // it stays within the byte limit.
  const Case cases[] = {
      {"long form of zero", {0x80, 0x00}, false, true, 0, 2},
      {"five-byte u32 of zero", {0x80, 0x80, 0x80, 0x80, 0x00}, false, true, 0, 5},
      {"u32 fifth byte 0x0F", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, true, 0xFFFFFFFF, 5},
      {"u32 fifth byte 0x10", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, false, 0, 0},
      {"u32 with a sixth byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, false, 0, 0},
      {"u64 tenth byte 1",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       true,
       true,
       1ull << 63,
       10},
      {"u64 tenth byte 2",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       true,
       false,
       0,
       0},
      {"u64 with an eleventh byte",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       true,
       false,
       0,
       0},
      {"u32 cut short", {0x80}, false, false, 0, 0},
      {"u64 cut short", {0xFF, 0xFF}, true, false, 0, 0},
      {"empty", {}, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    CodingResult<uint64_t> got;
    if (c.u64) {
      got = read_varint_u64(c.bytes, pos);
    } else if (auto v32 = read_varint_u32(c.bytes, pos)) {
      // The u32 result is widened into the u64 one so that both readers share the checks below.
      got = *v32;
    } else {
      got = std::unexpected(v32.error());
    }
    // Has to be an assertion that stops the test, because `*got` below may only be read when a
    // value is present.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.value);
      EXPECT_EQ(pos, c.end);
    } else {
      EXPECT_EQ(pos, 0u) << "a failed read must not move the position";
    }
  }
}

TEST(Varint, TruncationReportsDataTooShort) {
  // Reading starts at index 1, where two continuation bytes use up the slice. A third byte of the
  // varint is the first one missing, hence "need 3", while "have 3" is the whole slice, including
  // the 0x01 that was skipped.
  const Bytes bytes = {0x01, 0x80, 0x80};
  std::size_t pos = 1;
  auto got = read_varint_u32(bytes, pos);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Data too short: need 3 bytes at position 1, have 3");
  EXPECT_EQ(pos, 1u);
}

TEST(ByteReaders, LittleEndianValues) {
  Bytes out;
  write_u8(out, 0xAB);
  write_u16(out, 0x1234);
  write_u32(out, 0xDEADBEEF);
  write_i32(out, -2);
  write_u64(out, 0x0102030405060708ull);
  write_f32(out, -1.5f);
  write_bytes(out, std::string_view("xyz"));
  // In order: -2 is 0xFFFFFFFE, stored as FE FF FF FF, and -1.5f is 0xBFC00000, stored as 00 00 C0
  // BF. The text follows with no length prefix.
  const Bytes expected = {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 0xFE, 0xFF,
                          0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
                          0x01, 0x00, 0x00, 0xC0, 0xBF, 'x',  'y',  'z'};
  ASSERT_EQ(out, expected);

  ByteReader r(out);
  EXPECT_EQ(r.read_u8(), 0xAB);
  EXPECT_EQ(r.read_u16(), 0x1234);
  EXPECT_EQ(r.read_u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.read_i32(), -2);
  EXPECT_EQ(r.read_u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.read_f32(), -1.5f);
  auto tail = r.read_bytes(3);
  ASSERT_TRUE(tail);
  // 23 is the total width of the values before the text: 1 + 2 + 4 + 4 + 8 + 4.
  EXPECT_EQ(tail->data(), out.data() + 23) << "read_bytes returns a view, not a copy";
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReaders, FloatBitsSurvive) {
  // NaN payloads and negative zero must come back bit for bit.
  for (uint32_t bits : {0x80000000u, 0x7FC00001u, 0x00000001u, 0x7F800000u}) {
    float f;
    std::memcpy(&f, &bits, 4);
    Bytes out;
    write_f32(out, f);
    std::size_t pos = 0;
    auto got = read_f32(out, pos);
    ASSERT_TRUE(got);
    uint32_t back;
    std::memcpy(&back, &*got, 4);
    EXPECT_EQ(back, bits);
  }
}

TEST(ByteReaders, ShortfallFailsAndKeepsPosition) {
  const Bytes five = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::size_t pos;
    std::size_t width;
    std::string message;
  };
  const Case cases[] = {
      {"u32 at 2 of 5", 2, 4, "Data too short: need 4 bytes at position 2, have 5"},
      {"u64 at 0 of 5", 0, 8, "Data too short: need 8 bytes at position 0, have 5"},
      {"u16 at end", 5, 2, "Data too short: need 2 bytes at position 5, have 5"},
      {"u8 past end", 9, 1, "Data too short: need 1 bytes at position 9, have 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = c.pos;
    std::string message;
    // Each case has to fail, since error() may only be called on a result that holds an error.
    switch (c.width) {
      case 1:
        message = read_u8(five, pos).error().message();
        break;
      case 2:
        message = read_u16(five, pos).error().message();
        break;
      case 4:
        message = read_u32(five, pos).error().message();
        break;
      case 8:
        message = read_u64(five, pos).error().message();
        break;
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(pos, c.pos);
  }
  std::size_t pos = 2;
  EXPECT_EQ(read_bytes(five, pos, 4).error().message(),
            "Data too short: need 4 bytes at position 2, have 5");
  EXPECT_EQ(pos, 2u);
  // A count taken from the data must not wrap the bounds check.
  EXPECT_FALSE(read_bytes(five, pos, std::numeric_limits<std::size_t>::max()));
  EXPECT_TRUE(read_bytes(five, pos, 3));
  EXPECT_EQ(pos, 5u);
  EXPECT_TRUE(read_bytes(five, pos, 0)) << "zero bytes at the end are there";
}

TEST(CountCheck, RefusesCountsTheBytesCannotHold) {
  EXPECT_TRUE(check_count(10, 1, 10));
  EXPECT_TRUE(check_count(0, 8, 0));
  // Nine bytes hold two 4-byte elements with one left over, which is allowed; eleven bytes are one
  // short of the third element asked for next.
  EXPECT_TRUE(check_count(2, 4, 9));
  EXPECT_FALSE(check_count(3, 4, 11));
  EXPECT_FALSE(check_count(1, 1, 0));
  // A count of u32::MAX with 10 bytes left, and one whose byte total would
  // overflow 64 bits, are both refused.
  auto big = check_count(4294967295u, 1, 10);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("4294967295"), std::string::npos);
  EXPECT_FALSE(check_count(std::numeric_limits<uint64_t>::max() / 2, 4, 100));

  const Bytes ten(10, 0);
  ByteReader r(ten);
  // Leaves 4 of the 10 bytes, so one 4-byte element fits and two do not. The later skip of 5 is
  // refused and the reader stays at 6.
  ASSERT_TRUE(r.skip(6));
  EXPECT_TRUE(r.check_count(1, 4));
  EXPECT_FALSE(r.check_count(2, 4));
  EXPECT_FALSE(r.skip(5));
  EXPECT_EQ(r.position(), 6u);
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The valid entries cover each sequence length and the highest code point. The NUL case passes
  // an explicit length, because a string built from the bare literal would end at the zero byte.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},  // lone continuation
      {"\xC3", false},  // cut short
      {"\xE2\x82", false},
      {"\xC3\x28", false},  // bad continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, which keeps invalid sequences readable in the test
    // output.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(CodingErrorTest, DebugFormQuotesAndEscapes) {
  // The quotes and the newline must come out as backslash escapes, so the debug form stays on one
  // line.
  EXPECT_EQ(CodingError("bad \"x\"\n").debug(), "CodingError(\"bad \\\"x\\\"\\n\")");
  EXPECT_EQ(CodingError("m").message(), "m");
}

}  // namespace
}  // namespace vorbix::util
