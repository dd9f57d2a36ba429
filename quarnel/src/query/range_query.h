// RangeQuery: the documents whose value in one field lies between two bounds (each inclusive,
// exclusive or open), all scored with one constant. A fast field is filtered through its
// column; any other indexed field through its term dictionary. Immutable; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "quarnel/common/bounds.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

class RangeQuery final : public Query {
 public:
  // Both bounds name the same field and value type; at least one must be set for the query to
  // compile.
  explicit RangeQuery(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  // "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(...)), ... } }".
  std::string debug() const override;
  // InvalidArgument for a JSON field that is not fast, before any segment is read. Both bounds
  // open is an invariant violation ("At least one bound must be set").
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;

  const BoundsRange<Term>& bounds() const { return bounds_; }

 private:
  BoundsRange<Term> bounds_;
};

}  // namespace quarnel
