// Tests of the tokenizer registry: the default analyzers by exact name, and registrations that
// every copy of a registry sees.
#include "quarnel/src/tokenizer/tokenizer_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/src/tokenizer/raw_tokenizer.h"
#include "quarnel/src/tokenizer/token_test_support.h"
#include "quarnel/src/tokenizer/whitespace_tokenizer.h"

namespace quarnel {
namespace {

std::vector<std::string> texts_of(const TokenizerManager& manager, std::string_view name,
                                  std::string_view text) {
  std::optional<TextAnalyzer> analyzer = manager.get(name);
  if (!analyzer) return {"<none>"};
  BoxTokenStream stream = analyzer->token_stream(text);
  return token_texts(stream);
}

TEST(TokenizerManager, DefaultHoldsTheFourAnalyzersUnderTheirExactNames) {
  const TokenizerManager manager = TokenizerManager::make_default();
  // The space, the underscore, the tab and the capitals tell the analyzers apart: only the word
  // analyzers split "Foxes_x", and en_stem also cuts "foxes" to "fox".
  const std::string text = "Jumping Foxes_x\tok";
  EXPECT_EQ(texts_of(manager, "raw", text), std::vector<std::string>{text});
  EXPECT_EQ(texts_of(manager, "default", text),
            (std::vector<std::string>{"jumping", "foxes", "x", "ok"}));
  EXPECT_EQ(texts_of(manager, "en_stem", text),
            (std::vector<std::string>{"jump", "fox", "x", "ok"}));
  EXPECT_EQ(texts_of(manager, "whitespace", text),
            (std::vector<std::string>{"Jumping", "Foxes_x", "ok"}));
  for (const char* other : {"Default", "", "RAW", "default ", "en-stem", "simple", "lowercase"}) {
    EXPECT_FALSE(manager.get(other).has_value()) << '"' << other << '"';
  }
  EXPECT_FALSE(TokenizerManager().get("default").has_value()) << "a new registry is empty";
}

TEST(TokenizerManager, RegistrationThroughOneCopyIsSeenByAll) {
  const TokenizerManager manager = TokenizerManager::make_default();
  const TokenizerManager copy = manager;
  // Replaces an existing entry through a const copy; the lookup through the other object must then
  // keep capitals, which the old "default" would have lowered.
  copy.register_tokenizer("default", TextAnalyzer(WhitespaceTokenizer()));
  EXPECT_EQ(texts_of(manager, "default", "Two Words"), (std::vector<std::string>{"Two", "Words"}));
  manager.register_tokenizer("mine", TextAnalyzer(RawTokenizer()));
  EXPECT_EQ(texts_of(copy, "mine", "a b"), std::vector<std::string>{"a b"});
  // The name is case-sensitive: "Mine" is another entry.
  EXPECT_FALSE(copy.get("Mine").has_value());
}

TEST(TokenizerManager, GetHandsOutIndependentClones) {
  const TokenizerManager manager = TokenizerManager::make_default();
  TextAnalyzer first = *manager.get("default");
  TextAnalyzer second = *manager.get("default");
  BoxTokenStream a = first.token_stream("Alpha Beta");
  BoxTokenStream b = second.token_stream("Gamma Delta");
  // Both streams advance before either token is read. If the clones shared one token, the second
  // advance would overwrite "alpha" with "gamma".
  ASSERT_TRUE(a.advance());
  ASSERT_TRUE(b.advance());
  EXPECT_EQ(a.token().text, "alpha");
  EXPECT_EQ(b.token().text, "gamma");
  // Moving one stream on must leave the other's current token in place.
  ASSERT_TRUE(a.advance());
  EXPECT_EQ(a.token().text, "beta");
  EXPECT_EQ(b.token().text, "gamma");
}

}  // namespace
}  // namespace quarnel
