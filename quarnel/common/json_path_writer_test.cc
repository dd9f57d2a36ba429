// Tests of JSON path building and splitting.
#include "quarnel/common/json_path_writer.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// Checks the splitter against a table of dotted texts, then drives a writer through pushes and
// pops and compares the whole path along the way. The writer checks build on the state left by the
// calls before them, so their order matters. Dot expansion is checked against a second writer that
// received the same parts as separate pushes.
TEST(SplitJsonPath, SplitsAtUnescapedDots) {
  struct Case {
    std::string_view text;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"a.b", {"a", "b"}},
      {"a\\.b", {"a.b"}},
      {"", {""}},
      {"a..b", {"a", "", "b"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"a\\\\.b", {"a\\", "b"}},
      {"a\\", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_json_path(c.text), c.segments);
  }
}

TEST(JsonPathWriter, PushPopAndSeparators) {
  JsonPathWriter writer;
  writer.pop();  // nothing pushed: no effect
  EXPECT_EQ(writer.as_str(), "");
  writer.push("a");
  writer.push("b.c");
  // The literal is in two pieces because b is a hex digit and would otherwise join the \x01
  // escape.
  EXPECT_EQ(writer.as_str(), "a\x01" "b.c");
  writer.pop();
  EXPECT_EQ(writer.as_str(), "a");
  // An empty segment adds only its separator, yet counts as a push and needs its own pop.
  writer.push("");
  EXPECT_EQ(writer.as_str(), "a\x01");
  writer.pop();
  writer.pop();
  EXPECT_EQ(writer.as_str(), "");
  writer.push("x");
  writer.set_end();
  // The explicit length keeps the zero byte, where a plain literal would end.
  EXPECT_EQ(writer.as_str(), std::string_view("x\0", 2));
  writer.clear();
  EXPECT_EQ(writer.as_str(), "");
}

TEST(JsonPathWriter, ExpandDotsMakesDotsSeparators) {
  JsonPathWriter expanded = JsonPathWriter::with_expand_dots(true);
  expanded.push("a.b");
  JsonPathWriter pushed_apart;
  pushed_apart.push("a");
  pushed_apart.push("b");
  EXPECT_EQ(expanded.as_str(), pushed_apart.as_str());
  expanded.push("c");
  expanded.pop();  // pops the last push whole, not a dot-made segment
  EXPECT_EQ(expanded.as_str(), "a\x01" "b");
  expanded.clear();
  EXPECT_TRUE(expanded.expand_dots()) << "clear keeps the setting";
}

}  // namespace
}  // namespace quarnel
