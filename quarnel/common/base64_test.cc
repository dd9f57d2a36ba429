// Tests of base64 decoding.
#include "quarnel/common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quarnel {
namespace {

// Runs decode_base64 on short texts with known results. One test compares the decoded bytes, the
// other the exact debug() text of each refusal, so a change in the order of the checks or in a
// reported offset shows up. as_text turns decoded bytes into a string that can be compared with
// the literals.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, Decodes) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(as_text(*decoded), c.bytes);
  }
  // Every byte value survives.
  auto all = decode_base64("AAECAwQFBgcICQoLDA0ODw==");
  ASSERT_TRUE(all);
  // The text has 22 symbols: five full groups give 15 bytes and the last two symbols give the
  // sixteenth. The size must hold before the loop indexes the bytes.
  ASSERT_EQ(all->size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*all)[i], i);
}

TEST(Base64, Refusals) {
  // Offsets count from 0 and bytes print in decimal, so 33 is the exclamation mark. In "Zh==", h
  // is 33, whose low four bits are 1 and not zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc!", "InvalidByte(3, 33)"},
      {"Zm 9v", "InvalidByte(2, 32)"},
      {"-_-_", "InvalidByte(0, 45)"},  // the URL-safe alphabet is another one
      {"Zg==Zg==", "InvalidByte(4, 90)"},
      {"Zg=x", "InvalidByte(3, 120)"},
      {"Z", "InvalidLength"},
      {"Zm9vY", "InvalidLength"},
      {"Zm9vY===", "InvalidLength"},
      {"Zg", "InvalidPadding"},
      {"Zg=", "InvalidPadding"},
      {"Zm8", "InvalidPadding"},
      {"Zm9v=", "InvalidPadding"},
      {"Zm8==", "InvalidPadding"},
      {"AAAAAB==", "InvalidLastSymbol(5, 66)"},
      {"Zh==", "InvalidLastSymbol(1, 104)"},
      {"Zm9=", "InvalidLastSymbol(2, 57)"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().debug(), error);
  }
}

}  // namespace
}  // namespace quarnel
