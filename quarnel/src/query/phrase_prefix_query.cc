// PhrasePrefixQuery construction and compilation. Thread-safe (immutable).
#include "quarnel/src/query/phrase_prefix_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "quarnel/src/query/inverted_index_range_weight.h"
#include "quarnel/src/query/phrase_prefix_weight.h"
#include "quarnel/src/query/phrase_query.h"
#include "src/util/error.h"

namespace quarnel {

// Splits a list of offset and term pairs into complete terms and one trailing prefix, then picks
// the weight that runs them. Sorting comes first, because the prefix is whatever ends up last.
// With no complete terms left, weight() hands over to a dictionary range. Otherwise it checks the
// field for positions and builds the phrase prefix weight, with BM25 statistics only when scoring
// is on.
PhrasePrefixQuery PhrasePrefixQuery::new_with_offset(std::vector<PhraseTerm> terms) {
  VX_INVARIANT(!terms.empty(), "A phrase prefix query is required to have at least one term.");
  // Stability decides ties: of several terms sharing the largest offset, the one given last
  // becomes the prefix.
  std::ranges::stable_sort(terms, {}, &PhraseTerm::first);
  const Field field = terms.front().second.field();
  for (const PhraseTerm& term : terms) {
    VX_INVARIANT(term.second.field() == field,
                 "All terms from a phrase query must belong to the same field");
  }
  PhraseTerm prefix = std::move(terms.back());
  terms.pop_back();
  return PhrasePrefixQuery(field, std::move(terms), std::move(prefix));
}

std::string PhrasePrefixQuery::debug() const {
  return debug_struct(
      "PhrasePrefixQuery",
      {{"field", field_.debug()},
       {"phrase_terms", debug_phrase_terms(phrase_terms_)},
       {"prefix", fmt::format("({}, {})", prefix_.first, prefix_.second.debug())},
       {"max_expansions", std::to_string(max_expansions_)}});
}

void PhrasePrefixQuery::query_terms(const QueryTermVisitor& visitor) const {
  for (const PhraseTerm& term : phrase_terms_) visitor(term.second, true);
}

std::unique_ptr<Weight> PhrasePrefixQuery::prefix_range_weight() const {
  // Positions are not needed: the documents of the first dictionary terms with the prefix.
  const std::span<const std::uint8_t> key = prefix_.second.serialized_value_bytes();
  using ValueBound = InvertedIndexRangeWeight::ValueBound;
  ValueBound lower = ValueBound::included(std::vector<std::uint8_t>(key.begin(), key.end()));
  // The prefix itself is the included lower bound, so a term equal to the prefix matches too.
  // Without an end key the range runs to the end of the field's terms.
  std::optional<std::vector<std::uint8_t>> end = prefix_end(key);
  ValueBound upper = end ? ValueBound::excluded(std::move(*end)) : ValueBound::unbounded();
  return std::make_unique<InvertedIndexRangeWeight>(field_, std::move(lower), std::move(upper),
                                                    max_expansions_);
}

Result<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(
    const EnableScoring& enable_scoring) const {
  // Must precede the positions check: the range works on fields indexed without positions, which
  // that check refuses.
  if (phrase_terms_.empty()) return prefix_range_weight();
  VX_RETURN_IF_ERROR(check_field_has_positions(enable_scoring.schema(), field_));
  std::optional<Bm25Weight> similarity_weight;
  if (enable_scoring.is_scoring_enabled()) {
    std::vector<Term> terms;
    terms.reserve(phrase_terms_.size());
    // The prefix stays out of the statistics, so the expansion found does not change the score.
    for (const PhraseTerm& term : phrase_terms_) terms.push_back(term.second);
    VX_ASSIGN_OR_RETURN(similarity_weight,
                        Bm25Weight::for_terms(*enable_scoring.statistics_provider(), terms));
  }
  return std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, std::move(similarity_weight),
                                              max_expansions_);
}

}  // namespace quarnel
