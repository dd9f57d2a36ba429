// Tests of facet parsing and text forms.
#include "quarnel/src/schema/facet.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// Checks facet text against its encoded bytes and its text form. The first test sends a table of
// accepted texts through from_text and back through to_text; the second checks refused texts,
// whose error must carry the input unchanged.
TEST(Facet, ParsesTheTextForm) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
    std::string_view shown;  // the text form of the parsed facet
  };
  // Encoded values with a zero byte are built with an explicit length, since a string_view made
  // from a plain literal would stop at that byte.
  const Case cases[] = {
      {"/", "", "/"},
      {"/a/b", std::string_view("a\0b", 3), "/a/b"},
      {"/a\\/b", "a/b", "/a\\/b"},
      {"/a\\\\b", "a\\b", "/a\\\\b"},
      {"/a//b", std::string_view("a\0\0b", 4), "/a//b"},
      {"/a/", std::string_view("a\0", 2), "/a/"},
      {"/a\\", "a", "/a"},  // a trailing lone backslash is dropped
      {"/\\x", "x", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto facet = Facet::from_text(c.text);
    // ASSERT rather than EXPECT, because the next lines dereference the result.
    ASSERT_TRUE(facet);
    EXPECT_EQ(facet->encoded_str(), c.encoded);
    EXPECT_EQ(facet->to_text(), c.shown);
    EXPECT_EQ(Facet::from_text(facet->to_text()), facet) << "the text form parses back";
  }
  EXPECT_TRUE(Facet::from_text("/")->is_root());
  EXPECT_EQ(Facet::root().debug(), "Facet(/)");
}

TEST(Facet, RefusesTextsWithoutLeadingSlashOrWithASeparatorByte) {
  // The lengths keep the embedded zero bytes in the input.
  const std::string_view refused[] = {"", "a/b", std::string_view("/a\0b", 4), std::string_view("\0", 1)};
  for (std::string_view text : refused) {
    auto facet = Facet::from_text(text);
    ASSERT_FALSE(facet);
    EXPECT_EQ(facet.error().text(), text);
  }
  EXPECT_EQ(Facet::from_text("a/b").error().display(), "Failed to parse the facet string: 'a/b'");
  EXPECT_EQ(Facet::from_text("").error().display(), "Failed to parse the facet string: ''");
}

}  // namespace
}  // namespace quarnel
