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

// A clause that can only exclude: it has members, and all of them are MustNot.
bool only_excludes(const LogicalAst& ast) {
  const LogicalClause* clause = ast.as_clause();
  return clause != nullptr && !clause->members.empty() &&
         std::all_of(clause->members.begin(), clause->members.end(),
                     [](const LogicalClauseMember& m) { return m.occur == Occur::MustNot; });
}

void exclude_from_all(LogicalAst& ast) {
  std::vector<LogicalClauseMember>& members = std::get<LogicalClause>(ast.node()).members;
  members.insert(members.begin(), {Occur::Must, LogicalAst::leaf(LogicalAll{})});
}

// Gives every clause below the root that only excludes the documents to exclude from: all of
// them, so that it matches what none of its members matches, as `*` with those exclusions
// would ("a OR -b" is "a OR (* -b)"). A required member that only excludes rather moves its
// exclusions up into its clause, which has the same matches and keeps the scores of the form
// with signs ("a AND NOT b" is "a -b"); when that leaves optional members and nothing
// required, the clause itself starts from all documents. Bottom up, so that a clause left
// with nothing but exclusions once its members are resolved is resolved in turn. Boosts are
// resolved when they are converted, after their insides are trimmed.
void resolve_exclusions(LogicalAst& ast) {
  LogicalClause* clause = std::get_if<LogicalClause>(&ast.node());
  if (clause == nullptr) return;
  std::vector<LogicalClauseMember> members;
  members.reserve(clause->members.size());
  bool lifted = false;
  for (LogicalClauseMember& member : clause->members) {
    resolve_exclusions(member.ast);
    if (only_excludes(member.ast)) {
      if (member.occur == Occur::Must) {
        for (LogicalClauseMember& exclusion : std::get<LogicalClause>(member.ast.node()).members) {
          members.push_back(std::move(exclusion));
        }
        lifted = true;
        continue;
      }
      exclude_from_all(member.ast);
    }
    members.push_back(std::move(member));
  }
  clause->members = std::move(members);
  const auto has = [&](Occur occur) {
    return std::any_of(clause->members.begin(), clause->members.end(),
                       [&](const LogicalClauseMember& m) { return m.occur == occur; });
  };
  if (lifted && !has(Occur::Must) && has(Occur::Should)) exclude_from_all(ast);
}

std::unique_ptr<Query> convert_tree(const FuzzySettings& fuzzy, LogicalAst ast, bool nested);

// A trimmed and resolved tree. `nested`: below the root of the whole query.
std::unique_ptr<Query> convert_prepared(const FuzzySettings& fuzzy, LogicalAst& ast, bool nested) {
  if (LogicalBoost* boost = std::get_if<LogicalBoost>(&ast.node())) {
    return std::make_unique<BoostQuery>(convert_tree(fuzzy, std::move(*boost->inner), nested),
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
    subqueries.emplace_back(member.occur, convert_prepared(fuzzy, member.ast, /*nested=*/true));
  }
  return std::make_unique<BooleanQuery>(std::move(subqueries), all_should ? 1 : 0);
}

// At the root a clause that only excludes has nothing to exclude from and matches nothing (the
// parser refuses such queries before they get here).
std::unique_ptr<Query> convert_tree(const FuzzySettings& fuzzy, LogicalAst ast, bool nested) {
  std::optional<LogicalAst> trimmed = trim_ast(std::move(ast));
  if (!trimmed) return std::make_unique<EmptyQuery>();
  resolve_exclusions(*trimmed);
  if (nested && only_excludes(*trimmed)) exclude_from_all(*trimmed);
  return convert_prepared(fuzzy, *trimmed, nested);
}

}  // namespace

std::unique_ptr<Query> convert_literal_to_query(const FuzzySettings& fuzzy,
                                                const LogicalLiteral& literal) {
  return std::visit(LiteralToQuery{fuzzy}, literal);
}

std::unique_ptr<Query> convert_to_query(const FuzzySettings& fuzzy, LogicalAst ast) {
  return convert_tree(fuzzy, std::move(ast), /*nested=*/false);
}

}  // namespace quarnel
