// Tests of the query grammar: one table of inputs and the trees (or failures)
// they give, the whitespace classes, and the nesting bound with deep inputs
// that must neither overflow the stack nor take exponential time.
#include "quarnel/query_grammar/query_grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarnel {
namespace {

// The tree's debug text, or "FAIL" when the text does not parse.
std::string parsed(std::string_view query) {
  std::optional<UserInputAst> tree = parse_to_ast(query);
  return tree ? tree->debug_text() : "FAIL";
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(QueryGrammar, InputsGiveTheirTreesOrFail) {
  struct Case {
    std::string query;
    std::string tree;
  };
  const Case cases[] = {
      // Empty input and spaces; other Unicode whitespace is not spaces.
      {"", "()"},
      {" \t\r\n ", "()"},
      {"\u00A0", "FAIL"},
      {"a\u00A0b", "FAIL"},
      // Lone items, signs.
      {"a", R"("a")"},
      {"-a", R"((-"a"))"},
      {"+a", R"("a")"},
      {"  a  ", R"("a")"},
      {"+ a", "FAIL"},
      {"- a", "FAIL"},
      // Folding: items without operators keep no occur; AND binds tighter
      // than OR; an explicit sign wins; a negation joined by OR becomes an
      // optional clause.
      {"a b c", R"(("a" "b" "c"))"},
      {"a -b +c", R"(("a" -"b" +"c"))"},
      {"a AND b AND c", R"((+"a" +"b" +"c"))"},
      {"a OR b", R"((?"a" ?"b"))"},
      {"a OR b AND c", R"((?"a" ?(+"b" +"c")))"},
      {"a AND b OR c", R"((?(+"a" +"b") ?"c"))"},
      {"a AND -b", R"((+"a" -"b"))"},
      {"a OR -b", R"((?"a" ?(-"b")))"},
      {"-a OR b", R"((?(-"a") ?"b"))"},
      {"-a AND b", R"((-"a" +"b"))"},
      {"a b OR c", R"(("a" ?"b" ?"c"))"},
      {"a OR b c", R"((?"a" ?"b" "c"))"},
      {"a AND b c OR d AND e", R"((?(+"a" +"b") ?"c" ?(+"d" +"e")))"},
      {"a AND  b", R"((+"a" +"b"))"},
      {"a AND(b)", "FAIL"},
      {"x a(b)", R"(("x" "a" "b"))"},
      {"a(b)", "FAIL"},
      // Operators need exactly "AND " or "OR ", case-sensitive; the reserved
      // words fail as terms.
      {"a AND\tb", "FAIL"},
      {"a OR\nb", "FAIL"},
      {"a and b", R"(("a" "and" "b"))"},
      {"a ANDb", R"(("a" "ANDb"))"},
      {"AND", "FAIL"},
      {"AND b", "FAIL"},
      {"a AND", "FAIL"},
      {"a OR", "FAIL"},
      {"IN", "FAIL"},
      // NOT takes one leaf.
      {"NOT a", R"((-"a"))"},
      {"a NOT b", R"(("a" -"b"))"},
      {"NOT NOT a", R"((-(-"a")))"},
      {"NOT a^2", R"((-"a")^2)"},
      {"NOT(a)", "FAIL"},
      {"NOTa", R"("NOTa")"},
      // One level of rewriting: an occur-less one-member clause directly
      // below the top is lifted, deeper ones are not.
      {"a (-b)", R"(("a" -"b"))"},
      {"a ((-b))", R"(("a" -"b"))"},
      {"a (c (-d))", R"(("a" ("c" (-"d"))))"},
      {"a +(-b)", R"(("a" +(-"b")))"},
      {"(a)", R"("a")"},
      {"( a b )", R"(("a" "b"))"},
      {"()", "FAIL"},
      {"(a", "FAIL"},
      {"a)", "FAIL"},
      // Boosts: dropped within the f64 epsilon of 1; `^` without digits
      // fails; too large reads as infinity.
      {"a^2", R"("a"^2)"},
      {"a^1", R"("a")"},
      {"a^1.0", R"("a")"},
      {"a^1.0000000000000002", R"("a")"},
      {"a^1.0000000000000004", R"("a"^1.0000000000000004)"},
      {"a^0", R"("a"^0)"},
      {"a^1.5", R"("a"^1.5)"},
      {"(a b)^0.5", R"(("a" "b")^0.5)"},
      {"a^" + repeat("9", 400), R"("a"^inf)"},
      {"a^0." + repeat("0", 400) + "1", R"("a"^0)"},
      {"a^", "FAIL"},
      {"a^x", "FAIL"},
      {"a^-2", "FAIL"},
      {"a^.5", "FAIL"},
      {"a^2.", "FAIL"},
      {"a^1e5", "FAIL"},
      // Field names: spaces around the colon, escapes of special characters,
      // a backslash before other characters kept; `-` may follow the first
      // character; non-ASCII letters.
      {"title:foo", R"("title":"foo")"},
      {"title : foo", R"("title":"foo")"},
      {R"(ti\:tle:foo)", R"("ti:tle":"foo")"},
      {R"(\(x:foo)", R"("(x":"foo")"},
      {R"(a\b:c)", R"("a\\b":"c")"},
      {"a-b.c:d", R"("a-b.c":"d")"},
      {"-a:b", R"((-"a":"b"))"},
      {"título:café", R"("título":"café")"},
      {"title:", "FAIL"},
      {"http://x", R"("http":"//x")"},
      // Field groups: leaves without a field take the group's; leaves with
      // one keep it; `*` becomes exists.
      {"title:(a b)", R"(("title":"a" "title":"b"))"},
      {"title:(a other:b)", R"(("title":"a" "other":"b"))"},
      {"title:(*)", R"("title":*)"},
      {"title : ( a )", R"("title":"a")"},
      {"a:(b:(c))", R"("b":"c")"},
      {"t:([a TO b] IN [x] o:[c TO d] o: IN [y] o:* -c^2 * 'p q'~1)",
       R"(("t":["a" TO "b"] "t":IN["x"] "o":["c" TO "d"] "o":IN["y"] "o":* -"t":"c"^2 "t":* )"
       R"("t":s"p q"~1))"},
      // Exists only after a field name; `*` alone is all.
      {"title:*", R"("title":*)"},
      {"title: *", R"("title":*)"},
      {"title:* b", R"(("title":* "b"))"},
      {"title:*x", R"("title":"*x")"},
      {"*", "*"},
      {"*x", "FAIL"},
      {"+ *", "FAIL"},
      {"a - *", "FAIL"},
      {"a + *", "FAIL"},
      // Phrases: slop and prefix after quotes and negative numbers; words
      // swallow `*` and `~`.
      {R"("a b"~2)", R"(d"a b"~2)"},
      {R"("a b"*)", R"(d"a b"*)"},
      {R"('a b')", R"(s"a b")"},
      {R"("a b"~4294967295)", R"(d"a b"~4294967295)"},
      {R"("a b"~4294967296)", "FAIL"},
      {R"("a b"~)", "FAIL"},
      {R"("a b"~2*)", "FAIL"},
      {R"("")", R"(d"")"},
      {"ab*", R"("ab*")"},
      {"foo~2", R"("foo~2")"},
      {"title:-5*", R"("title":"-5"*)"},
      // Quoted strings: escapes, a required closing quote, no second phrase
      // glued on.
      {R"('it''s')", "FAIL"},
      {R"('it\'s')", R"(s"it's")"},
      {R"("say \"hi\" \\ ok")", R"(d"say \"hi\" \\ ok")"},
      {R"("a b)", "FAIL"},
      {R"('a)", "FAIL"},
      {R"("a\)", "FAIL"},
      {R"q("x:(a b)")q", R"q(d"x:(a b)")q"},
      // Words: escapes dropped before stoppers, whitespace and `-`, kept
      // before other characters; a trailing backslash fails; `+`, `!`, `*`
      // may lead.
      {R"(a\ b)", R"("a b")"},
      {R"(a\(b\))", R"q("a(b)")q"},
      {R"(\-a)", R"("-a")"},
      {R"(a\*b)", R"("a\\*b")"},
      {R"(a\\b)", R"("a\\b")"},
      {R"(a\)", "FAIL"},
      {"a!b+c.d/e<f>g=h", R"("a!b+c.d/e<f>g=h")"},
      {"!!!", R"("!!!")"},
      {"a +!b", R"(("a" +"!b"))"},
      {"a'b", "FAIL"},
      // Negative numbers; at the start of an item `-` is a sign.
      {"price:-5", R"("price":"-5")"},
      {"price:-5.5", R"("price":"-5.5")"},
      {"-5", R"((-"5"))"},
      {"price:-5x", "FAIL"},
      // Ranges.
      {"price:>=10", R"("price":["10" TO *))"},
      {"price:<=10", R"("price":(* TO "10"])"},
      {"price:>10", R"("price":{"10" TO *))"},
      {"price:<10", R"("price":(* TO "10"})"},
      {"price: > *", R"("price":{"*" TO *))"},
      {"price:>=-5", R"("price":["-5" TO *))"},
      {"d:>=2024-01-02T03:04:05.5Z", R"("d":["2024-01-02T03:04:05.5Z" TO *))"},
      {"price:[1 TO *]", R"("price":["1" TO *))"},
      {"price:{1 TO 5]", R"("price":{"1" TO "5"])"},
      {"price:[a TO b}", R"("price":["a" TO "b"})"},
      {"price:[ -5 TO 5 ]", R"("price":["-5" TO "5"])"},
      {"price:[* TO *]", R"("price":(* TO *))"},
      {"price: [1 TO 5]", R"("price":["1" TO "5"])"},
      {"[a TO b]", R"(["a" TO "b"])"},
      {">=5", R"(["5" TO *))"},
      {"- >=5", R"((-["5" TO *)))"},
      {"price:[1TO 5]", "FAIL"},
      {"price:[1 TO5]", "FAIL"},
      {"price:[1 to 5]", "FAIL"},
      {"price:[1 TO 5", "FAIL"},
      // Sets.
      {"id: IN [a 'b c' d]", R"("id":IN["a" "b c" "d"])"},
      {"id: IN []", R"("id":IN[])"},
      {"id: IN [ a]", R"("id":IN["a"])"},
      {"IN [a -1]", R"(IN["a" "-1"])"},
      {"id: IN [a ]", "FAIL"},
      {"id:IN[a]", "FAIL"},
      {"id: in [a]", "FAIL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.query), c.tree) << "query: " << c.query;
  }
}

TEST(QueryGrammar, InvalidUtf8Fails) {
  for (const std::string query : {"a \xff", "\xc3", "title:\xc0\xaf", "\"\xed\xa0\x80\"", "a\xf4\x90\x80\x80"}) {
    EXPECT_EQ(parsed(query), "FAIL");
  }
}

// Every White_Space code point ends a word; only the four spaces separate
// items, so the others leave text that fails. Characters outside the set
// (zero-width space, Mongolian vowel separator, no-break U+00A1) join words.
TEST(QueryGrammar, WhiteSpaceEndsWordsButOnlySpacesSeparate) {
  const char32_t white_space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                  0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                  0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                  0x2029, 0x202F, 0x205F, 0x3000};
  const auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  for (char32_t c : white_space) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const bool space = c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
    EXPECT_EQ(parsed("a" + utf8(c) + "b"), space ? R"(("a" "b"))" : "FAIL");
    // A range value ends there too.
    EXPECT_EQ(parsed("f:>x" + utf8(c) + "y"), space ? R"(("f":{"x" TO *) "y"))" : "FAIL");
  }
  for (char32_t c : {char32_t{0x200B}, char32_t{0x180E}, char32_t{0xA1}}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_EQ(parsed("a" + utf8(c) + "b"), "\"a" + utf8(c) + "b\"");
  }
}

// Parentheses, NOT leaves and field groups count together towards the bound.
TEST(QueryGrammar, NestingDeeperThanTheBoundFails) {
  struct Case {
    std::string name;
    std::string open;
    std::string close;
  };
  const Case kinds[] = {
      {"parentheses", "(", ")"},
      {"NOT leaves", "NOT ", ""},
      {"field groups", "f:(", ")"},
      {"parentheses around a boolean", "(a ", ")"},
      {"field groups around a boolean", "f:(a OR ", ")"},
  };
  for (const Case& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const auto nested = [&](int depth) {
      return repeat(kind.open, depth) + "x" + repeat(kind.close, depth);
    };
    EXPECT_NE(parsed(nested(kMaxQueryNesting)), "FAIL");
    EXPECT_EQ(parsed(nested(kMaxQueryNesting + 1)), "FAIL");
    // Unclosed at the bound: the failure is found as quickly.
    if (!kind.close.empty()) {
      EXPECT_EQ(parsed(repeat(kind.open, kMaxQueryNesting) + "x"), "FAIL");
    }
  }
  EXPECT_EQ(parsed(repeat("(", kMaxQueryNesting) + "x" + repeat(")", kMaxQueryNesting)), R"("x")");
  EXPECT_EQ(parsed(repeat("f:(", kMaxQueryNesting) + "x" + repeat(")", kMaxQueryNesting)),
            R"("f":"x")");

  const std::string mixed_open = repeat("(", 34) + repeat("NOT ", 33) + repeat("f:(", 33);
  const std::string mixed_close = repeat(")", 33) + repeat(")", 34);
  EXPECT_NE(parsed(mixed_open + "x" + mixed_close), "FAIL");
  EXPECT_EQ(parsed("(" + mixed_open + "x" + mixed_close + ")"), "FAIL");
  EXPECT_EQ(parsed("NOT " + mixed_open + "x" + mixed_close), "FAIL");

  // Far beyond the bound: rejected without exhausting the stack.
  EXPECT_EQ(parsed(repeat("(", 100'000)), "FAIL");
  EXPECT_EQ(parsed(repeat("(", 100'000) + "x" + repeat(")", 100'000)), "FAIL");
  EXPECT_EQ(parsed(repeat("NOT ", 100'000) + "x"), "FAIL");
  EXPECT_EQ(parsed(repeat("f:(", 100'000) + "x"), "FAIL");
  EXPECT_EQ(parsed(repeat("a (", 100'000)), "FAIL");
}

}  // namespace
}  // namespace quarnel
