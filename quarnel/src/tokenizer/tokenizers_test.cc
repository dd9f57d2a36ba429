// Tests of the tokenizers: the default registry's word and whitespace analyzers on texts that
// show their character classes, the raw and facet tokenizers, and malformed UTF-8 (run it
// under ASan: every text sits in an exact-size heap buffer).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarnel/src/tokenizer/facet_tokenizer.h"
#include "quarnel/src/tokenizer/raw_tokenizer.h"
#include "quarnel/src/tokenizer/token_test_support.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace quarnel {
namespace {

std::vector<TokenView> analyze_with(std::string_view analyzer_name, std::string_view text) {
  static const TokenizerManager manager = TokenizerManager::make_default();
  std::optional<TextAnalyzer> analyzer = manager.get(analyzer_name);
  EXPECT_TRUE(analyzer.has_value()) << analyzer_name;
  if (!analyzer) return {};
  // An exact-size heap copy: a read past the end of the text is an ASan error.
  auto heap = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(heap.get(), text.data(), text.size());
  BoxTokenStream stream = analyzer->token_stream(std::string_view(heap.get(), text.size()));
  return collect_tokens(stream);
}

struct Case {
  const char* analyzer;
  std::string text;
  std::vector<TokenView> tokens;
};

TEST(Tokenizers, AnalyzersOfTheDefaultRegistry) {
  const Case cases[] = {
      {"default", "Hello, World! 42", {{"hello", 0, 0, 5}, {"world", 1, 7, 12}, {"42", 2, 14, 16}}},
      // Offsets count UTF-8 bytes.
      {"default", "naïve Ünïcode", {{"naïve", 0, 0, 6}, {"ünïcode", 1, 7, 16}}},
      // Underscore and apostrophe separate.
      {"default",
       "snake_case don't",
       {{"snake", 0, 0, 5}, {"case", 1, 6, 10}, {"don", 2, 11, 14}, {"t", 3, 15, 16}}},
      // U+00AA (Lo) and U+00B2 (No) are token characters; U+0080..U+00A9 separate.
      {"default", "a\u00AAb c\u00B2d", {{"a\u00AAb", 0, 0, 4}, {"c\u00B2d", 1, 5, 9}}},
      {"default",
       "a\u0080b\u00A0c\u00A9d",
       {{"a", 0, 0, 1}, {"b", 1, 3, 4}, {"c", 2, 6, 7}, {"d", 3, 9, 10}}},
      // A consonant with an Alphabetic vowel sign (category Mc) stays one token.
      {"default", "\u0915\u093E", {{"\u0915\u093E", 0, 0, 6}}},
      // CJK runs are one token each; astral letters count, and lower (Deseret).
      {"default", "東京 \U00010400b", {{"東京", 0, 0, 6}, {"\U00010428b", 1, 7, 12}}},
      {"default", "", {}},
      {"default", " ,.;!", {}},
      // Only five ASCII separators: vertical tab, U+0085 and U+00A0 belong to tokens.
      {"whitespace", "a\vb c", {{"a\vb", 0, 0, 3}, {"c", 1, 4, 5}}},
      {"whitespace", "\tx\u0085y\u00A0z\r\n\fQ ", {{"x\u0085y\u00A0z", 0, 1, 8}, {"Q", 1, 11, 12}}},
      {"whitespace", "    ", {}},
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", "  Mixed Case, kept ", {{"  Mixed Case, kept ", 0, 0, 19}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(analyze_with(c.analyzer, c.text), c.tokens)
        << c.analyzer << " on " << testing::PrintToString(c.text);
  }
}

TEST(Tokenizers, MalformedUtf8SeparatesWordsAndStaysInsideWhitespaceTokens) {
  // Each invalid byte is one replacement character: a separator for the word analyzers, a
  // token character for the whitespace analyzer, which keeps the bytes as they were.
  const Case cases[] = {
      {"default",
       "ab\xFF"
       "cd\xC3",
       {{"ab", 0, 0, 2}, {"cd", 1, 3, 5}}},
      {"default",
       "\xE2\x82"
       "x\xF0\x9F\x98",
       {{"x", 0, 2, 3}}},
      {"default",
       "\xC3\xA9t\xC3"
       "\xE9",
       {{"\xC3\xA9t", 0, 0, 3}}},
      {"en_stem",
       "Runs\x80"
       "jumps\xED\xA0\x80",
       {{"run", 0, 0, 4}, {"jump", 1, 5, 10}}},
      {"whitespace", "a\xFF b\xC3", {{"a\xFF", 0, 0, 2}, {"b\xC3", 1, 3, 5}}},
      {"raw", "\xF4\x90", {{"\xF4\x90", 0, 0, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(analyze_with(c.analyzer, c.text), c.tokens)
        << c.analyzer << " on " << testing::PrintToString(c.text);
  }
}

TEST(Tokenizers, FacetTokenizerYieldsTheRootAndEveryPrefix) {
  FacetTokenizer tokenizer;
  const std::string path("a\0b\0c", 5);
  FacetTokenStream stream = tokenizer.token_stream(path);
  std::vector<std::string> texts;
  stream.process([&](const Token& token) {
    EXPECT_EQ(token.position, 0u);
    EXPECT_EQ(token.offset_from, 0u);
    EXPECT_EQ(token.offset_to, 0u);
    EXPECT_EQ(token.position_length, 1u);
    texts.push_back(token.text);
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"", "a", std::string("a\0b", 3), path}));
  EXPECT_FALSE(stream.advance());

  // The root facet: exactly one empty token. A one-segment facet: the root and the segment.
  FacetTokenStream root = tokenizer.token_stream("");
  EXPECT_EQ(token_texts(root), std::vector<std::string>{""});
  FacetTokenStream single = tokenizer.token_stream("top");
  EXPECT_EQ(token_texts(single), (std::vector<std::string>{"", "top"}));
}

TEST(Tokenizers, RawTokenizerResetsItsTokenForEachText) {
  RawTokenizer tokenizer;
  {
    RawTokenStream stream = tokenizer.token_stream("first text");
    ASSERT_TRUE(stream.advance());
    stream.token_mut().position_length = 7;
    EXPECT_FALSE(stream.advance());
    EXPECT_FALSE(stream.advance());
  }
  RawTokenStream stream = tokenizer.token_stream("x");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "x");
  EXPECT_EQ(stream.token().position, 0u);
  EXPECT_EQ(stream.token().offset_to, 1u);
  EXPECT_EQ(stream.token().position_length, 1u);
}

}  // namespace
}  // namespace quarnel
