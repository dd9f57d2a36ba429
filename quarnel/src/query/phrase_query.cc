// PhraseQuery construction and compilation. Thread-safe (immutable).
#include "quarnel/src/query/phrase_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "src/util/error.h"

namespace quarnel {

// Builds phrase queries and compiles them to weights. new_with_offset_and_slop checks and sorts
// the terms, and the other methods rely on what it leaves: at least two terms, one shared field,
// ascending offsets. weight only moves the result of phrase_weight to the heap; phrase_weight
// checks the field first and gathers BM25 statistics only when scoring is enabled.
std::string debug_phrase_terms(const std::vector<PhraseTerm>& terms) {
  std::string out = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", terms[i].first, terms[i].second.debug());
  }
  return out + "]";
}

Result<void> check_field_has_positions(const Schema& schema, Field field) {
  const FieldEntry& entry = schema.get_field_entry(field);
  const FieldType& type = entry.field_type();
  // JSON fields pass the same test as text, and both need the full option: frequencies without
  // positions cannot tell where the terms stand.
  const bool positions = (type.kind() == FieldKind::kStr || type.is_json()) &&
                         type.get_index_record_option() == IndexRecordOption::kWithFreqsAndPositions;
  if (positions) return {};
  return std::unexpected(QuarnelError::schema_error(fmt::format(
      "Applied phrase query on field {}, which does not have positions indexed",
      debug_str(entry.name()))));
}

PhraseQuery PhraseQuery::new_with_offset_and_slop(std::vector<PhraseTerm> terms,
                                                  std::uint32_t slop) {
  VX_INVARIANT(terms.size() > 1, "A phrase query is required to have strictly more than one term.");
  // The count check above comes first because front() below needs a term. The stable sort keeps
  // terms that share an offset in the caller's order; (2, b), (0, a) becomes (0, a), (2, b).
  std::ranges::stable_sort(terms, {}, &PhraseTerm::first);
  const Field field = terms.front().second.field();
  for (const PhraseTerm& term : terms) {
    VX_INVARIANT(term.second.field() == field,
                 "All terms from a phrase query must belong to the same field");
  }
  return PhraseQuery(field, std::move(terms), slop);
}

std::string PhraseQuery::debug() const {
  return debug_struct("PhraseQuery", {{"field", field_.debug()},
                                      {"phrase_terms", debug_phrase_terms(phrase_terms_)},
                                      {"slop", std::to_string(slop_)}});
}

std::vector<Term> PhraseQuery::phrase_terms() const {
  std::vector<Term> terms;
  terms.reserve(phrase_terms_.size());
  for (const PhraseTerm& term : phrase_terms_) terms.push_back(term.second);
  return terms;
}

void PhraseQuery::query_terms(const QueryTermVisitor& visitor) const {
  for (const PhraseTerm& term : phrase_terms_) visitor(term.second, true);
}

Result<PhraseWeight> PhraseQuery::phrase_weight(const EnableScoring& enable_scoring) const {
  // Checked before any statistics are read, so a field without positions is refused even with
  // scoring disabled.
  VX_RETURN_IF_ERROR(check_field_has_positions(enable_scoring.schema(), field_));
  std::optional<Bm25Weight> similarity_weight;
  if (enable_scoring.is_scoring_enabled()) {
    const std::vector<Term> terms = phrase_terms();
    // One weight covers the whole phrase. A term that stands at two offsets is passed twice, since
    // phrase_terms keeps duplicates.
    VX_ASSIGN_OR_RETURN(similarity_weight,
                        Bm25Weight::for_terms(*enable_scoring.statistics_provider(), terms));
  }
  return PhraseWeight(phrase_terms_, std::move(similarity_weight), slop_);
}

Result<std::unique_ptr<Weight>> PhraseQuery::weight(const EnableScoring& enable_scoring) const {
  VX_ASSIGN_OR_RETURN(PhraseWeight weight, phrase_weight(enable_scoring));
  return std::make_unique<PhraseWeight>(std::move(weight));
}

}  // namespace quarnel
