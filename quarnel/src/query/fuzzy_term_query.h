// FuzzyTermQuery: the documents holding any term of one field within a small edit distance of a
// text (or, in prefix form, beginning within that distance of it), all scored with one constant.
// The Levenshtein builders are built once per process and cell, the DFA once per weight.
// Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quarnel/src/query/automaton_weight.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, std::uint8_t distance, bool transposition_cost_one, bool prefix)
      : term_(std::move(term)),
        distance_(distance),
        transposition_cost_one_(transposition_cost_one),
        prefix_(prefix) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  // "FuzzyTermQuery { term: Term(...), distance: 1, transposition_cost_one: true, prefix: false }".
  std::string debug() const override;
  // Scoring plays no part.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;

  // InvalidArgument for a distance of 3 or more, for a term that is not text (or a JSON term
  // whose value is not text), and for value bytes that are not UTF-8.
  [[nodiscard]] Result<AutomatonWeight> specialized_weight() const;

  const Term& term() const { return term_; }
  std::uint8_t distance() const { return distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }
  bool prefix() const { return prefix_; }

 private:
  Term term_;
  std::uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace quarnel
