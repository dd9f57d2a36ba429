// The conversion of the logical tree into query objects.
#include "quarnel/src/query/convert_to_query.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "quarnel/src/query/all_query.h"
#include "quarnel/src/query/boolean_query.h"
#include "quarnel/src/query/boost_query.h"
#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/fuzzy_term_query.h"
#include "quarnel/src/query/phrase_prefix_query.h"
#include "quarnel/src/query/phrase_query.h"
#include "quarnel/src/query/range_query.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/term_set_query.h"

namespace quarnel {

namespace {

struct LiteralToQuery {
  const FuzzySettings& fuzzy;

  std::unique_ptr<Query> operator()(const Term& term) const {
    const auto it = fuzzy.find(term.field());
    if (it != fuzzy.end()) {
      const Fuzzy& setting = it->second;
      return std::make_unique<FuzzyTermQuery>(term, setting.distance, setting.transpose_cost_one,
                                              setting.prefix);
    }
    return std::make_unique<TermQuery>(term, IndexRecordOption::kWithFreqs);
  }
  std::unique_ptr<Query> operator()(const LogicalPhrase& phrase) const {
    // The prefix query expands its last term to a bounded number of terms; a slop does not
    // apply to it.
    if (phrase.prefix) {
      return std::make_unique<PhrasePrefixQuery>(PhrasePrefixQuery::new_with_offset(phrase.terms));
    }
    return std::make_unique<PhraseQuery>(
        PhraseQuery::new_with_offset_and_slop(phrase.terms, phrase.slop));
  }
  std::unique_ptr<Query> operator()(const LogicalRange& range) const {
    return std::make_unique<RangeQuery>(BoundsRange<Term>(range.lower, range.upper));
  }
  std::unique_ptr<Query> operator()(const LogicalSet& set) const {
    return std::make_unique<TermSetQuery>(set.elements);
  }
  std::unique_ptr<Query> operator()(const LogicalAll&) const {
    return std::make_unique<AllQuery>();
  }
};

// The tree after trimming.
std::unique_ptr<Query> convert_trimmed(const FuzzySettings& fuzzy, LogicalAst& ast) {
  if (LogicalBoost* boost = std::get_if<LogicalBoost>(&ast.node())) {
    return std::make_unique<BoostQuery>(convert_to_query(fuzzy, std::move(*boost->inner)),
                                        boost->boost);
  }
  if (const LogicalLiteral* literal = ast.as_leaf()) {
    return convert_literal_to_query(fuzzy, *literal);
  }
  LogicalClause& clause = std::get<LogicalClause>(ast.node());
  const bool all_should =
      std::all_of(clause.members.begin(), clause.members.end(),
                  [](const LogicalClauseMember& m) { return m.occur == Occur::Should; });
  std::vector<BooleanQuery::Clause> subqueries;
  subqueries.reserve(clause.members.size());
  for (LogicalClauseMember& member : clause.members) {
    subqueries.emplace_back(member.occur, convert_to_query(fuzzy, std::move(member.ast)));
  }
  return std::make_unique<BooleanQuery>(std::move(subqueries), all_should ? 1 : 0);
}

}  // namespace

std::unique_ptr<Query> convert_literal_to_query(const FuzzySettings& fuzzy,
                                                const LogicalLiteral& literal) {
  return std::visit(LiteralToQuery{fuzzy}, literal);
}

std::unique_ptr<Query> convert_to_query(const FuzzySettings& fuzzy, LogicalAst ast) {
  std::optional<LogicalAst> trimmed = trim_ast(std::move(ast));
  if (!trimmed) return std::make_unique<EmptyQuery>();
  return convert_trimmed(fuzzy, *trimmed);
}

}  // namespace quarnel
