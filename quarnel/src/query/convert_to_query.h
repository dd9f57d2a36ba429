// The conversion of a parsed logical tree into query objects, and the fuzzy settings that turn
// a field's terms into fuzzy term queries. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "quarnel/src/query/logical_ast.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/schema/field.h"

namespace quarnel {

struct Fuzzy {
  bool prefix = false;
  std::uint8_t distance = 0;
  bool transpose_cost_one = false;
};

using FuzzySettings = std::map<Field, Fuzzy>;

// The query of one literal: terms become term queries (frequencies read, for BM25) or, in a
// field with fuzzy settings, fuzzy term queries; phrases phrase or phrase prefix queries.
std::unique_ptr<Query> convert_literal_to_query(const FuzzySettings& fuzzy,
                                                const LogicalLiteral& literal);

// The query of a whole tree, trimmed first: nothing left is the empty query; a clause becomes a
// boolean query that needs one of its members only when all of them are Should. A clause
// below the root whose members all exclude matches what none of them matches: as a required
// member its exclusions join its clause ("a AND NOT b" is "a -b"), otherwise it becomes `*`
// with those exclusions ("a OR -b" is "a OR (* -b)").
std::unique_ptr<Query> convert_to_query(const FuzzySettings& fuzzy, LogicalAst ast);

}  // namespace quarnel
