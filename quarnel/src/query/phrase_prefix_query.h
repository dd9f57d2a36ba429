// PhrasePrefixQuery: a phrase whose last term is only a prefix: the complete terms as an exact
// phrase followed by one of at most 50 dictionary terms that start with the prefix. The prefix
// alone is a range over the term dictionary (no positions needed). Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarnel/src/query/phrase_weight.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

inline constexpr std::uint32_t kDefaultMaxExpansions = 50;

class PhrasePrefixQuery final : public Query {
 public:
  // Sorts the terms by offset (stably) and takes the last one as the prefix. No term, or terms
  // of different fields, throw InvariantViolation.
  static PhrasePrefixQuery new_with_offset(std::vector<PhraseTerm> terms);

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<PhrasePrefixQuery>(*this);
  }
  QueryKind kind() const override { return QueryKind::kPhrasePrefix; }
  // "PhrasePrefixQuery { field: Field(1), phrase_terms: [...], prefix: (2, Term(...)),
  // max_expansions: 50 }".
  std::string debug() const override;
  // With complete terms the phrase prefix weight (SchemaError for a field without positions);
  // the prefix alone, the range of its first max_expansions dictionary terms.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  // The complete terms, needing positions; the prefix is not visited.
  void query_terms(const QueryTermVisitor& visitor) const override;

  Field field() const { return field_; }
  const std::vector<PhraseTerm>& phrase_terms() const { return phrase_terms_; }
  const PhraseTerm& prefix() const { return prefix_; }
  std::uint32_t max_expansions() const { return max_expansions_; }

 private:
  PhrasePrefixQuery(Field field, std::vector<PhraseTerm> phrase_terms, PhraseTerm prefix)
      : field_(field),
        phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        max_expansions_(kDefaultMaxExpansions) {}
  // The prefix alone: the documents of its first max_expansions dictionary terms.
  std::unique_ptr<Weight> prefix_range_weight() const;

  Field field_;
  std::vector<PhraseTerm> phrase_terms_;
  PhraseTerm prefix_;
  std::uint32_t max_expansions_;
};

}  // namespace quarnel
