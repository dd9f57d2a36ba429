// TermQuery compilation. Thread-safe.
#include "quarnel/src/query/term_query.h"

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// The weight that scores nothing: idf 1 (weight 2.2) over an average field norm of 1.
Bm25Weight no_score_weight() { return Bm25Weight::new_without_explain(1.0f, 1.0f); }

Result<Bm25Weight> bm25_weight_for(const Term& term, const Bm25StatisticsProvider& statistics) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t total_num_docs, statistics.total_num_docs());
  VX_ASSIGN_OR_RETURN(const std::uint64_t total_num_tokens,
                      statistics.total_num_tokens(term.field()));
  VX_ASSIGN_OR_RETURN(const std::uint64_t doc_freq, statistics.doc_freq(term));
  const float average_fieldnorm = total_num_docs == 0 ? 0.0f
                                                      : static_cast<float>(total_num_tokens) /
                                                            static_cast<float>(total_num_docs);
  return Bm25Weight::for_one_term_without_explain(doc_freq, total_num_docs, average_fieldnorm);
}

}  // namespace

Result<TermWeight> TermQuery::specialized_weight(const EnableScoring& enable_scoring) const {
  const FieldEntry& entry = enable_scoring.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return std::unexpected(QuarnelError::schema_error(
        fmt::format("Field {} is not indexed.", debug_str(entry.name()))));
  }
  if (!enable_scoring.is_scoring_enabled()) {
    return TermWeight(term_, IndexRecordOption::kBasic, no_score_weight(), false);
  }
  VX_ASSIGN_OR_RETURN(Bm25Weight weight,
                      bm25_weight_for(term_, *enable_scoring.statistics_provider()));
  return TermWeight(term_, index_record_option_, std::move(weight), true);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(const EnableScoring& enable_scoring) const {
  VX_ASSIGN_OR_RETURN(TermWeight weight, specialized_weight(enable_scoring));
  return std::make_unique<TermWeight>(std::move(weight));
}

}  // namespace quarnel
