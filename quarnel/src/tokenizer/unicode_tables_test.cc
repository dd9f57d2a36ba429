// Tests of the tokenizers' Unicode data against ICU, code point by code point, and of the
// UTF-8 decoder on malformed input.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstring>
#include <memory>
#include <string>

#include "quarnel/src/tokenizer/alphanumeric.h"
#include "quarnel/src/tokenizer/lower_caser.h"
#include "quarnel/src/tokenizer/lowercase_mapping.h"
#include "quarnel/common/utf8.h"

namespace quarnel {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(c, out);
  return out;
}

// The tables and doc/quarnel-text-analysis.md describe Unicode 15.0; another ICU would change
// which characters are token characters and how they lower.
TEST(UnicodeTables, IcuProvidesTheUnicodeVersionTheTablesArePinnedTo) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  EXPECT_EQ(version[0], 15);
  EXPECT_EQ(version[1], 0);
}

TEST(UnicodeTables, AlphanumericTableAgreesWithIcuForEveryCodePoint) {
  const AlphanumericTable& table = AlphanumericTable::get();
  std::size_t mismatches = 0;
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    const bool expected =
        c < 0x80 ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                 : icu_is_alphanumeric(c);
    if (table.contains(c) != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " table "
                    << table.contains(c);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The first characters above ASCII on each side, and the classes plain isalnum-style tests
  // miss: No (superscript two) and an Alphabetic mark (a Devanagari vowel sign, category Mc).
  EXPECT_FALSE(table.contains(0x80));
  EXPECT_FALSE(table.contains(0xA9));
  EXPECT_TRUE(table.contains(0xAA));
  EXPECT_TRUE(table.contains(0xB2));
  EXPECT_TRUE(table.contains(0x093E));
  EXPECT_TRUE(table.contains(0x2160));    // Roman numeral one, Nl
  EXPECT_TRUE(table.contains(0x1D7CE));   // mathematical bold digit zero, Nd, astral
  EXPECT_FALSE(table.contains(0x1F600));  // an emoji
}

TEST(UnicodeTables, LowerCasingEachCharacterAloneEqualsIcuRootLowerCasing) {
  std::string text, buffer;
  std::size_t mismatches = 0;
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (is_surrogate(c)) continue;
    text = utf8_of(c);
    to_lowercase(text, buffer);
    const std::string expected = icu_lowercase_alone(c);
    if (text != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(LowercaseTable::get().num_changing(), 1000u);
}

TEST(Utf8Decoder, MalformedSequencesDecodeOneByteAtATime) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"\x41", 0x41, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kReplacementCharacter, 1},      // a lone continuation byte
      {"\xC0\xAF", kReplacementCharacter, 1},  // overlong lead
      {"\xC1\xBF", kReplacementCharacter, 1},
      {"\xE0\x9F\xBF", kReplacementCharacter, 1},      // overlong three-byte form
      {"\xED\xA0\x80", kReplacementCharacter, 1},      // a surrogate
      {"\xF0\x8F\xBF\xBF", kReplacementCharacter, 1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", kReplacementCharacter, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementCharacter, 1},
      {"\xFF", kReplacementCharacter, 1},
      {"\xC3", kReplacementCharacter, 1},  // cut by the end
      {"\xE2\x82", kReplacementCharacter, 1},
      {"\xF0\x9F\x98", kReplacementCharacter, 1},
      {"\xC3\x41", kReplacementCharacter, 1},  // a lead without its continuation
      {"\xE2\x41\xAC", kReplacementCharacter, 1},
  };
  for (const Case& c : cases) {
    // An exact-size heap copy: a read past the end is an ASan error, not a terminating zero.
    auto heap = std::make_unique<char[]>(c.bytes.size());
    std::memcpy(heap.get(), c.bytes.data(), c.bytes.size());
    const DecodedChar decoded = decode_utf8(std::string_view(heap.get(), c.bytes.size()), 0);
    EXPECT_EQ(decoded.code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace quarnel
