// Tests of tokens and the JSON form of pre-tokenized text.
#include "quarnel/src/tokenizer/pre_tokenized_string.h"

#include <limits>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

constexpr std::string_view kExample =
    R"({"text":"Hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1}]})";

// The value that kExample spells out; position_length is not set here because a new token already
// has 1.
PreTokenizedString example() {
  Token token;
  token.offset_from = 0;
  token.offset_to = 2;
  token.position = 0;
  token.text = "hi";
  return PreTokenizedString{"Hi", {token}};
}

TEST(Token, ResetStateWrapsToPositionZero) {
  Token token;
  // The largest size_t stands for "before the first token": the increment in a stream's first
  // advance wraps it to 0.
  EXPECT_EQ(token.position, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(token.position_length, 1u);
  token.position += 1;
  EXPECT_EQ(token.position, 0u);
  token.text = "word";
  token.offset_to = 4;
  token.position_length = 3;
  token.reset();
  // Text, offset_to, position (now 0) and position_length all differ from a new token's before the
  // reset.
  EXPECT_EQ(token, Token());
}

TEST(PreTokenizedString, WritesTheCompactFormInKeyOrder) {
  auto json = example().to_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, kExample);
  // Positions stay machine words: nothing narrows them to 32 bits.
  PreTokenizedString wide = example();
  // 2^40 has its low 32 bits all zero, so a narrowing on the way out or back would turn it into 0
  // and fail the comparison below.
  wide.tokens[0].position = std::size_t{1} << 40;
  auto back = PreTokenizedString::from_json(*wide.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tokens[0].position, std::size_t{1} << 40);
}

TEST(PreTokenizedString, ReadsEveryAcceptedForm) {
  // In turn: the written form, the keys reversed, unknown keys at both levels, arrays at both
  // levels, and an object holding a token as an array. Each must read as the same value.
  const std::string_view forms[] = {
      kExample,
      R"({"tokens":[{"position_length":1,"text":"hi","position":0,"offset_to":2,"offset_from":0}],"text":"Hi"})",
      R"({"text":"Hi","extra":[1,{"x":null}],"tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1,"more":true}]})",
      R"(["Hi", [[0, 2, 0, "hi", 1]]])",
      R"({"text":"Hi","tokens":[[0,2,0,"hi",1]]})",
  };
  for (std::string_view form : forms) {
    SCOPED_TRACE(form);
    auto value = PreTokenizedString::from_json(form);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, example());
  }
}

TEST(PreTokenizedString, RefusesMissingKeysAndBadValues) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // Each case breaks one rule and pins the exact message. A count written as 1.0 is refused even
  // though it is whole, an empty object does not pass for an empty list, and a short array reports
  // the length it has.
  const Case cases[] = {
      {R"({"text":"Hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi"}]})",
       "missing field `position_length`"},
      {R"({"text":"Hi"})", "missing field `tokens`"},
      {R"({"text":"Hi","tokens":[{"offset_from":-1,"offset_to":2,"position":0,"text":"hi","position_length":1}]})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"text":"Hi","tokens":[{"offset_from":1.0,"offset_to":2,"position":0,"text":"hi","position_length":1}]})",
       "invalid type: floating point `1`, expected usize"},
      {R"({"text":7,"tokens":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"text":"Hi","tokens":{}})", "invalid type: map, expected a sequence"},
      {R"(["Hi"])", "invalid length 1, expected struct PreTokenizedString with 2 elements"},
      {R"(["Hi", [[0, 2, 0, "hi"]]])", "invalid length 4, expected struct Token with 5 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = PreTokenizedString::from_json(c.json);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), c.message);
  }
  // For a repeated key and for cut-off input only the failure is checked, not the message.
  EXPECT_FALSE(PreTokenizedString::from_json(R"({"text":"a","text":"b","tokens":[]})"))
      << "a key given twice";
  EXPECT_FALSE(PreTokenizedString::from_json("{"));
}

}  // namespace
}  // namespace quarnel
