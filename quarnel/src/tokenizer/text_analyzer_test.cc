// Tests of the stream contract through analyzers: exhaustion, process, a fresh token per
// stream, clones that share nothing, and the one-stream-at-a-time check.
#include "quarnel/src/tokenizer/text_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/src/tokenizer/raw_tokenizer.h"
#include "quarnel/src/tokenizer/token_test_support.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

// The registry is a temporary, but get hands out a clone, so the analyzer outlives it.
TextAnalyzer english_analyzer() { return *TokenizerManager::make_default().get("default"); }

TEST(TokenStream, NextOnAnExhaustedStreamStaysNone) {
  TextAnalyzer analyzer = english_analyzer();
  BoxTokenStream stream = analyzer.token_stream("one");
  const Token* first = stream.next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "one");
  // Repeats both calls because an exhausted stream must neither restart nor show its last token
  // again.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stream.next(), nullptr);
    EXPECT_FALSE(stream.advance());
  }
}

TEST(TokenStream, ProcessCallsTheSinkOncePerTokenInOrder) {
  TextAnalyzer analyzer = english_analyzer();
  BoxTokenStream stream = analyzer.token_stream("alpha beta gamma");
  std::vector<std::pair<std::string, std::size_t>> seen;
  stream.process([&](const Token& token) { seen.emplace_back(token.text, token.position); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{
                      {"alpha", 0}, {"beta", 1}, {"gamma", 2}}));
  EXPECT_FALSE(stream.advance());
}

TEST(TokenStream, EachNewStreamStartsFromAResetToken) {
  // "next" comes out unchanged from lower-casing and English stemming, so one expected text serves
  // all four analyzers.
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    TextAnalyzer analyzer = *TokenizerManager::make_default().get(name);
    {
      BoxTokenStream first = analyzer.token_stream("several words in the first text");
      // Draining the stream leaves old values in the token that the analyzer keeps. The enclosing
      // block then destroys this stream, since the second may open only when no other is in use.
      while (first.advance()) {
      }
    }
    BoxTokenStream second = analyzer.token_stream("next");
    ASSERT_TRUE(second.advance()) << name;
    EXPECT_EQ(second.token().position, 0u) << name;
    EXPECT_EQ(second.token().offset_from, 0u) << name;
    EXPECT_EQ(second.token().text, "next") << name;
  }
}

TEST(TextAnalyzer, CloneSharesNoTokenWithTheOriginal) {
  TextAnalyzer original = english_analyzer();
  BoxTokenStream open = original.token_stream("First Second Third");
  ASSERT_TRUE(open.advance());
  EXPECT_EQ(open.token().text, "first");

  // Copied while a stream is open on the original, so the clone must get its own token and not the
  // one in use.
  TextAnalyzer clone = original;
  {
    // Runs the clone to its end with a non-ASCII capital among the words; a token shared with the
    // original would be overwritten by now.
    BoxTokenStream other = clone.token_stream("ÉCLAIR other words entirely");
    EXPECT_EQ(token_texts(other),
              (std::vector<std::string>{"éclair", "other", "words", "entirely"}));
  }
  // The open stream goes on where it was, with its own token and lower-casing buffer.
  EXPECT_EQ(open.token().text, "first");
  std::vector<TokenView> rest = collect_tokens(open);
  // Positions continue from the token already read, and offsets count bytes of the original text:
  // "First " takes 6, so "Second" spans 6 to 12.
  EXPECT_EQ(rest, (std::vector<TokenView>{{"second", 1, 6, 12}, {"third", 2, 13, 18}}));
}

TEST(TextAnalyzer, MovedAnalyzerKeepsServingItsOpenStream) {
  TextAnalyzer analyzer = TextAnalyzer(RawTokenizer());
  std::optional<TextAnalyzer> moved;  // declared first: it must outlive the stream
  BoxTokenStream stream = analyzer.token_stream("kept");
  // The move hands over the pointer to the boxed tokenizer, which stays at its address, so what
  // the stream borrowed is still there.
  moved.emplace(std::move(analyzer));
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "kept");
}

#ifndef NDEBUG
TEST(TextAnalyzer, ASecondOpenStreamIsRefusedInBuildsWithAssertions) {
  TextAnalyzer analyzer = english_analyzer();
  {
    BoxTokenStream first = analyzer.token_stream("a b");
    // The refused call must not disturb the first stream, which still delivers its token below.
    // Once the block ends and that stream is gone, the analyzer accepts a new one.
    EXPECT_THROW((void)analyzer.token_stream("c"), vorbix::util::InvariantViolation);
    ASSERT_TRUE(first.advance());
    EXPECT_EQ(first.token().text, "a");
  }
  BoxTokenStream after = analyzer.token_stream("c");
  EXPECT_EQ(token_texts(after), std::vector<std::string>{"c"});
}
#endif

}  // namespace
}  // namespace quarnel
