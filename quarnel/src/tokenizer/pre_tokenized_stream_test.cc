// Tests of pre-tokenized streams (tokens replayed exactly, the uninitialized-stream error) and
// of token_span, which refuses positions that would wrap into the postings' end marker.
#include "quarnel/src/tokenizer/pre_tokenized_stream.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quarnel/src/tokenizer/token_span.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

// Nothing is checked here, so a test can ask for a token whose offsets run backwards or whose
// position length is 0.
Token make_token(std::string text, std::size_t position, std::size_t from, std::size_t to,
                 std::size_t position_length = 1) {
  Token token;
  token.text = std::move(text);
  token.position = position;
  token.offset_from = from;
  token.offset_to = to;
  token.position_length = position_length;
  return token;
}

// With an empty list the first call moves the index from -1 to 0, which already equals the token
// count, and the second leaves it there.
TEST(PreTokenizedStream, WithoutTokensTheFirstAdvanceIsFalse) {
  PreTokenizedStream stream(PreTokenizedString{"some text", {}});
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_EQ(stream.next(), nullptr);
}

TEST(PreTokenizedStream, ReplaysTokensExactly) {
  // Positions that repeat and jump, offsets outside the text, a text unlike the source bytes.
  const std::vector<Token> tokens = {make_token("hi", 0, 0, 2), make_token("hello", 0, 0, 2, 3),
                                     make_token("far", 1000, 50, 70), make_token("back", 3, 2, 1),
                                     make_token("", 3, 0, 0, 0)};
  // The stream gets its own copy of the list, so the comparison below is against tokens it cannot
  // have touched.
  PreTokenizedStream stream(PreTokenizedString{"Hi", tokens});
  std::vector<Token> replayed;
  stream.process([&](const Token& token) { replayed.push_back(token); });
  EXPECT_EQ(replayed, tokens);
  EXPECT_FALSE(stream.advance());
}

TEST(PreTokenizedStream, TokenBeforeAdvanceOrPastTheEndThrows) {
  PreTokenizedStream stream(PreTokenizedString{"a", {make_token("a", 0, 0, 1)}});
  try {
    (void)stream.token();
    FAIL() << "token() before advance() must throw";
  } catch (const vorbix::util::InvariantViolation& e) {
    // The message is spelled out instead of taken from the header's constant, so a change of that
    // wording fails here.
    EXPECT_STREQ(e.what(), "TokenStream not initialized. You should call advance() at least once.");
  }
  EXPECT_THROW((void)stream.token_mut(), vorbix::util::InvariantViolation);
  // The stream is still usable afterwards.
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "a");
  // token_mut() refers to the stream's own stored token, so the edit shows through token() as
  // well.
  stream.token_mut().text = "changed";
  EXPECT_EQ(stream.token().text, "changed");
  // The index goes from 0 to 1, the token count, so the calls below fail the upper bound check and
  // not the one for a missing first advance().
  EXPECT_FALSE(stream.advance());
  EXPECT_THROW((void)stream.token(), vorbix::util::InvariantViolation);
  EXPECT_THROW((void)stream.token_mut(), vorbix::util::InvariantViolation);
}

// A span starts at start + position and ends position_length later: 7, 3 and 2 give 10 to 12. The
// largest end accepted is 4294967294, so the rows sit on both sides of it. A start of 4294967295
// is refused even with length 0.
TEST(TokenSpan, PositionsThatWouldReachTheEndMarkerAreRefused) {
  struct Case {
    std::uint32_t start;
    std::size_t position;
    std::size_t position_length;
    std::optional<TokenSpan> span;
  };
  // Adding 1 to this value wraps to 0 and adding 5 wraps to 4, so the rows that use it catch a
  // check that looks only at the finished sum.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {0, 0, 1, TokenSpan{0, 1}},
      {7, 3, 2, TokenSpan{10, 12}},
      {0, 4'294'967'293u, 1, TokenSpan{4'294'967'293u, 4'294'967'294u}},
      {0, 4'294'967'294u, 1, std::nullopt},  // its end reaches 2^32 - 1
      {0, 4'294'967'294u, 0, TokenSpan{4'294'967'294u, 4'294'967'294u}},
      {0, std::size_t{1} << 40, 1, std::nullopt},
      {0, 5, std::size_t{1} << 63, std::nullopt},
      {0, 5, kMax, std::nullopt},
      {0, kMax, 1, std::nullopt},  // the reset position, never advanced
      {4'294'967'290u, 10, 1, std::nullopt},
      {4'294'967'290u, 3, 1, TokenSpan{4'294'967'293u, 4'294'967'294u}},
      {4'294'967'295u, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Text and offsets are the same in each row; only the three printed values vary.
    EXPECT_EQ(token_span(c.start, make_token("t", c.position, 0, 1, c.position_length)), c.span)
        << "start " << c.start << " position " << c.position << " length " << c.position_length;
  }
}

}  // namespace
}  // namespace quarnel
