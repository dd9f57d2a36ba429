// PhraseQuery: the documents in which several terms of one field stand at given relative
// positions, exactly or within a slop, scored by BM25 with the number of phrase occurrences
// as the term frequency. Needs a field indexed with positions. Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/phrase_weight.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

// "[(0, Term(...)), (1, Term(...))]": the debug form of a phrase's terms.
std::string debug_phrase_terms(const std::vector<PhraseTerm>& terms);

class PhraseQuery final : public Query {
 public:
  // Sorts the terms by offset (stably). Fewer than two terms, or terms of different fields,
  // throw InvariantViolation.
  static PhraseQuery new_with_offset_and_slop(std::vector<PhraseTerm> terms, std::uint32_t slop);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  QueryKind kind() const override { return QueryKind::kPhrase; }
  // "PhraseQuery { field: Field(1), phrase_terms: [...], slop: 0 }".
  std::string debug() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  // Every phrase term, needing positions.
  void query_terms(const QueryTermVisitor& visitor) const override;

  // SchemaError "Applied phrase query on field {}, which does not have positions indexed" for
  // a field that is neither text nor JSON indexed with positions; statistics errors unchanged.
  [[nodiscard]] Result<PhraseWeight> phrase_weight(const EnableScoring& enable_scoring) const;

  Field field() const { return field_; }
  // The terms in offset order.
  std::vector<Term> phrase_terms() const;
  const std::vector<PhraseTerm>& phrase_terms_with_offsets() const { return phrase_terms_; }
  std::uint32_t slop() const { return slop_; }

 private:
  PhraseQuery(Field field, std::vector<PhraseTerm> phrase_terms, std::uint32_t slop)
      : field_(field), phrase_terms_(std::move(phrase_terms)), slop_(slop) {}

  Field field_;
  std::vector<PhraseTerm> phrase_terms_;
  std::uint32_t slop_;
};

// The positions check shared with the phrase prefix query.
[[nodiscard]] Result<void> check_field_has_positions(const Schema& schema, Field field);

}  // namespace quarnel
