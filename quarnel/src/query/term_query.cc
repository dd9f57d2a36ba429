// TermQuery compilation. Thread-safe.
#include "quarnel/src/query/term_query.h"

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "src/util/error.h"

namespace quarnel {

// The index check comes first, so an unindexed field fails whether or not scoring is enabled.
Result<TermWeight> TermQuery::specialized_weight(const EnableScoring& enable_scoring) const {
  const FieldEntry& entry = enable_scoring.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return std::unexpected(QuarnelError::schema_error(
        fmt::format("Field {} is not indexed.", debug_str(entry.name()))));
  }
  // Returns before the statistics provider is touched, so a schema alone suffices; the record
  // option given to the constructor is ignored.
  if (!enable_scoring.is_scoring_enabled()) {
    return TermWeight(term_, IndexRecordOption::kBasic, Bm25Weight::no_score(), false);
  }
  // The one term is viewed in place as a span of length 1. A failure to read statistics returns
  // from here.
  VX_ASSIGN_OR_RETURN(Bm25Weight weight,
                      Bm25Weight::for_terms(*enable_scoring.statistics_provider(),
                                            std::span<const Term>(&term_, 1)));
  return TermWeight(term_, index_record_option_, std::move(weight), true);
}

// Boxes the concrete weight and passes errors on unchanged.
Result<std::unique_ptr<Weight>> TermQuery::weight(const EnableScoring& enable_scoring) const {
  VX_ASSIGN_OR_RETURN(TermWeight weight, specialized_weight(enable_scoring));
  return std::make_unique<TermWeight>(std::move(weight));
}

}  // namespace quarnel
