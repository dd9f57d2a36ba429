// BooleanQuery. Thread-safe (immutable).
#include "quarnel/src/query/boolean_query.h"

#include <algorithm>

#include "quarnel/common/debug_text.h"
#include "quarnel/src/query/boolean_weight.h"
#include "quarnel/src/query/combiner.h"
#include "src/util/error.h"

namespace quarnel {

// Holds clauses tagged with an occur and compiles them into one weight. Construction fixes the
// clause vector and the minimum; cloning, printing, compiling and term visiting then walk that
// vector in order. Compiling hands the clause weights, the minimum and the scoring flag to a
// BooleanWeight, which decides how they combine.
std::string occur_debug(Occur occur) {
  switch (occur) {
    case Occur::Should:
      return "Should";
    case Occur::Must:
      return "Must";
    case Occur::MustNot:
      return "MustNot";
  }
  return "Occur(" + std::to_string(static_cast<int>(occur)) + ")";
}

namespace {

std::size_t default_minimum(const std::vector<BooleanQuery::Clause>& subqueries) {
  const bool all_should = std::ranges::all_of(
      subqueries, [](const BooleanQuery::Clause& clause) { return clause.first == Occur::Should; });
  // The emptiness test is needed because all_of is true for an empty range: no clauses give 0, two
  // SHOULD clauses 1, SHOULD with MUST_NOT 0.
  return !subqueries.empty() && all_should ? 1 : 0;
}

}  // namespace

// The minimum is computed before the move in the body. subqueries_ is declared first and so
// initialized first; moving into it in the initializer list would leave default_minimum an empty
// vector and a result of 0.
BooleanQuery::BooleanQuery(std::vector<Clause> subqueries)
    : minimum_number_should_match_(default_minimum(subqueries)) {
  subqueries_ = std::move(subqueries);
}

std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<Clause> copies;
  copies.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) copies.emplace_back(occur, query->box_clone());
  // The stored minimum is passed on, since deriving it again would turn an explicit 2 over two
  // SHOULD clauses into 1.
  return std::make_unique<BooleanQuery>(std::move(copies), minimum_number_should_match_);
}

std::string BooleanQuery::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) list += ", ";
    list += debug_tuple("", {occur_debug(subqueries_[i].first), subqueries_[i].second->debug()});
  }
  list += "]";
  const std::string minimum = std::to_string(minimum_number_should_match_);
  return debug_struct("BooleanQuery",
                      {{"subqueries", list}, {"minimum_number_should_match", minimum}});
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(const EnableScoring& enable_scoring) const {
  std::vector<BooleanWeightClause> weights;
  weights.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Weight> compiled, query->weight(enable_scoring));
    weights.emplace_back(occur, std::move(compiled));
  }
  return std::make_unique<BooleanWeight<SumCombiner>>(
      BooleanWeight<SumCombiner>::with_minimum_number_should_match(
          std::move(weights), minimum_number_should_match_, enable_scoring.is_scoring_enabled(),
          [] { return SumCombiner(); }));
}

void BooleanQuery::query_terms(const QueryTermVisitor& visitor) const {
  for (const auto& [occur, query] : subqueries_) query->query_terms(visitor);
}

}  // namespace quarnel
