// TermSetQuery: the documents holding any of a set of terms, per field; each field's set is
// matched in one ordered walk of its dictionary through an FST of the set's values, and the
// fields are united without scores. One field scores the boost, several fields 1.0. Immutable;
// thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarnel/src/query/boolean_weight.h"
#include "quarnel/src/query/combiner.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

class TermSetQuery final : public Query {
 public:
  // Groups the terms by field, each group sorted by the terms' bytes, without duplicates.
  explicit TermSetQuery(std::vector<Term> terms);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermSetQuery>(*this); }
  // "TermSetQuery { terms_map: {Field(0): [Term(...), ...]} }".
  std::string debug() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  // Every term once; none needs positions.
  void query_terms(const QueryTermVisitor& visitor) const override;

  // SchemaError "Field {} is not indexed." for a field that is not; IoError when one field's
  // value bytes cannot be ordered into a set (equal values of different types).
  [[nodiscard]] Result<BooleanWeight<DoNothingCombiner>> specialized_weight(
      const EnableScoring& enable_scoring) const;

  const std::map<Field, std::vector<Term>>& terms_map() const { return terms_map_; }

 private:
  std::map<Field, std::vector<Term>> terms_map_;
};

}  // namespace quarnel
