// Tests of the user input tree's value semantics: copies own their children.
#include "quarnel/query_grammar/user_input_ast.h"

#include <gtest/gtest.h>

#include "quarnel/query_grammar/query_grammar.h"

namespace quarnel {
namespace {

TEST(UserInputAst, CopiesAreDeep) {
  const std::optional<UserInputAst> parsed = parse_to_ast("(a^2 b)^3");
  ASSERT_TRUE(parsed);
  UserInputAst original = *parsed;
  UserInputAst copy = original;
  EXPECT_EQ(copy, original);

  copy.set_default_field("f");
  EXPECT_EQ(original.debug_text(), R"(("a"^2 "b")^3)");
  EXPECT_EQ(copy.debug_text(), R"(("f":"a"^2 "f":"b")^3)");
  EXPECT_NE(copy, original);

  original = copy;
  copy.set_default_field("g");  // fields are set already: nothing changes
  EXPECT_EQ(original, copy);
  original = *parsed;
  EXPECT_EQ(copy.debug_text(), R"(("f":"a"^2 "f":"b")^3)");
  EXPECT_EQ(original, *parsed);
}

}  // namespace
}  // namespace quarnel
