// BooleanQuery: sub-queries tagged with the part they play (Should, Must, MustNot), combined
// into one query; compiles to a BooleanWeight that sums the matching clauses' scores.
// Immutable once built; shared read-only between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/query_grammar/occur.h"
#include "quarnel/src/query/query.h"

namespace quarnel {

// "Should", "Must" or "MustNot".
std::string occur_debug(Occur occur);

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Query>>;

  // At least one SHOULD clause must match when every clause is SHOULD (and there is one);
  // otherwise the SHOULD clauses only add to the score.
  explicit BooleanQuery(std::vector<Clause> subqueries);
  // With an explicit minimum number of matching SHOULD clauses.
  BooleanQuery(std::vector<Clause> subqueries, std::size_t minimum_number_should_match)
      : subqueries_(std::move(subqueries)),
        minimum_number_should_match_(minimum_number_should_match) {}

  std::unique_ptr<Query> box_clone() const override;
  // "BooleanQuery { subqueries: [(Should, <query>), ...], minimum_number_should_match: 1 }".
  std::string debug() const override;
  // The clauses compiled in order; the first failure is returned.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  // Every clause's terms in clause order, MUST_NOT clauses included.
  void query_terms(const QueryTermVisitor& visitor) const override;

  const std::vector<Clause>& clauses() const { return subqueries_; }
  std::size_t minimum_number_should_match() const { return minimum_number_should_match_; }

 private:
  std::vector<Clause> subqueries_;
  std::size_t minimum_number_should_match_;
};

}  // namespace quarnel
