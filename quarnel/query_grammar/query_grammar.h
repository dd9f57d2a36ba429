// The query string grammar: a user's query text to a UserInputAst, strictly
// (the whole text parses or nothing does), without looking at any schema.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "quarnel/query_grammar/user_input_ast.h"

namespace quarnel {

// Parentheses, NOT leaves and field groups together nest at most this deep;
// deeper input fails like any other text that does not parse, so a user's
// text can neither exhaust the stack nor take long to reject.
inline constexpr int kMaxQueryNesting = 100;

// The tree of `query`, or nothing when it does not parse whole (invalid UTF-8
// included). Empty text or text of spaces (U+0020, tab, line feed, carriage
// return) gives the empty query. No level of nesting is parsed twice, so deep
// input costs about as much as flat input of the same length. The grammar has
// no messages of its own: the query parser reports a failure with the whole
// query text.
[[nodiscard]] std::optional<UserInputAst> parse_to_ast(std::string_view query);

// Lifts the single member of each occur-less one-member clause directly below
// a top-level clause into its parent, so that `a (-b)` reads like `a -b`.
// Deeper levels are left alone.
[[nodiscard]] UserInputAst rewrite_ast(UserInputAst ast);

}  // namespace quarnel
