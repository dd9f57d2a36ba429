// LOCAL STUB (uncommitted)
#pragma once
#include "quarnel/src/query/query.h"
#include "quarnel/src/schema/index_record_option.h"
#include "quarnel/src/schema/term.h"
namespace quarnel {
class TermQuery final : public Query {
 public:
  TermQuery(Term term, IndexRecordOption option) : term_(std::move(term)), option_(option) {}
  Result<std::unique_ptr<Weight>> weight(const EnableScoring&) const override {
    return std::unexpected(QuarnelError::schema_error("stub"));
  }
 private:
  Term term_;
  IndexRecordOption option_;
};
}  // namespace quarnel
