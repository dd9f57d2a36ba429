// BoostQuery and BoostWeight. Thread-safe (immutable).
#include "quarnel/src/query/boost_query.h"

#include "quarnel/common/float_text.h"
#include "src/util/error.h"

namespace quarnel {

// The inner weight is asked first, so its error for a document that does not match is returned
// unchanged. Otherwise its value is multiplied and its explanation becomes the detail.
Result<Explanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
  VX_ASSIGN_OR_RETURN(Explanation inner, weight_->explain(reader, doc));
  Explanation explanation = Explanation::new_with_string(
      "Boost x" + float_text(boost_) + " of ...", inner.value() * boost_);
  // Moved only now, because the line above still reads its value.
  explanation.add_detail(std::move(inner));
  return explanation;
}

std::string BoostQuery::debug() const {
  return "Boost(query=" + query_->debug() + ", boost=" + float_text(boost_) + ")";
}

Result<std::unique_ptr<Weight>> BoostQuery::weight(const EnableScoring& enable_scoring) const {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<Weight> inner, query_->weight(enable_scoring));
  // Counting and deleting never see a boost.
  if (!enable_scoring.is_scoring_enabled()) return inner;
  // Nested boosts give nested weights, one per query, rather than one merged factor.
  return std::make_unique<BoostWeight>(std::move(inner), boost_);
}

}  // namespace quarnel
