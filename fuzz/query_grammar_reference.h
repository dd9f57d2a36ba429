// A second reading of the query grammar, for the query fuzz target to compare trees with: each
// rule written down as it is stated, tried in order, backtracking on failure, with no nesting
// bound and no care for speed (it is meant for texts of a few dozen bytes). Its only shortcut:
// the two forms of a top-level expression share the parse of their first item, which both
// begin with. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "quarnel/query_grammar/user_input_ast.h"

namespace vorbix::fuzz {

// The tree of `query` (rewritten as the grammar's own result is), or nothing when it does not
// parse whole or is not UTF-8.
std::optional<quarnel::UserInputAst> reference_parse_to_ast(std::string_view query);

}  // namespace vorbix::fuzz
