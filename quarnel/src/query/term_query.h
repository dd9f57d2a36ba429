// TermQuery: the documents whose field holds one term, scored by BM25; also what a delete by
// term compiles (with Basic postings and scoring disabled). Immutable; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "quarnel/src/query/query.h"
#include "quarnel/src/query/term_weight.h"
#include "quarnel/src/schema/index_record_option.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

class TermQuery final : public Query {
 public:
  TermQuery(Term term, IndexRecordOption index_record_option)
      : term_(std::move(term)), index_record_option_(index_record_option) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  QueryKind kind() const override { return QueryKind::kTerm; }
  // "TermQuery(<the term's debug text>)".
  std::string debug() const override { return "TermQuery(" + term_.debug() + ")"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  void query_terms(const QueryTermVisitor& visitor) const override { visitor(term_, false); }

  // SchemaError "Field {} is not indexed." (the field name quoted) for a field that is not.
  // Scoring disabled: the no-score weight and Basic postings.
  [[nodiscard]] Result<TermWeight> specialized_weight(const EnableScoring& enable_scoring) const;

  const Term& term() const { return term_; }
  IndexRecordOption index_record_option() const { return index_record_option_; }

 private:
  Term term_;
  IndexRecordOption index_record_option_;
};

}  // namespace quarnel
