// Term sets compiled to one set automaton per field under a union without scores. Thread-safe
// (immutable).
#include "quarnel/src/query/term_set_query.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "quarnel/src/query/automaton_weight.h"
#include "quarnel/src/query/dfa_wrapper.h"
#include "src/util/debug_text.h"
#include "src/util/error.h"

namespace quarnel {

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  for (Term& term : terms) terms_map_[term.field()].push_back(std::move(term));
  for (auto& [field, list] : terms_map_) {
    std::ranges::sort(list);
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug() const {
  std::string map = "{";
  bool first_field = true;
  for (const auto& [field, list] : terms_map_) {
    if (!first_field) map += ", ";
    first_field = false;
    map += field.debug() + ": [";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) map += ", ";
      map += list[i].debug();
    }
    map += "]";
  }
  map += "}";
  return debug_struct("TermSetQuery", {{"terms_map", map}});
}

void TermSetQuery::query_terms(const QueryTermVisitor& visitor) const {
  for (const auto& [field, list] : terms_map_) {
    for (const Term& term : list) visitor(term, false);
  }
}

Result<BooleanWeight<DoNothingCombiner>> TermSetQuery::specialized_weight(
    const EnableScoring& enable_scoring) const {
  const Schema& schema = enable_scoring.schema();
  std::vector<BooleanWeightClause> sub_weights;
  sub_weights.reserve(terms_map_.size());
  for (const auto& [field, list] : terms_map_) {
    const FieldEntry& entry = schema.get_field_entry(field);
    if (!entry.field_type().is_indexed()) {
      return std::unexpected(QuarnelError::schema_error(
          fmt::format("Field {} is not indexed.", vorbix::util::debug_quoted(entry.name()))));
    }
    std::vector<std::pair<std::span<const std::uint8_t>, std::uint64_t>> keys;
    keys.reserve(list.size());
    for (const Term& term : list) keys.emplace_back(term.serialized_value_bytes(), 0);
    // Sorted by the whole term, the values of one field are out of order (or equal) only when
    // their type codes differ.
    fst::Result<fst::Map> map = fst::Map::from_iter(keys);
    if (!map) return std::unexpected(QuarnelError(io::Error::other(map.error().message())));
    sub_weights.emplace_back(
        Occur::Should,
        std::make_unique<AutomatonWeight>(field, std::make_shared<const SetDfaWrapper>(std::move(*map))));
  }
  return BooleanWeight<DoNothingCombiner>::with_minimum_number_should_match(
      std::move(sub_weights), 1, /*scoring_enabled=*/false, [] { return DoNothingCombiner(); });
}

Result<std::unique_ptr<Weight>> TermSetQuery::weight(const EnableScoring& enable_scoring) const {
  VX_ASSIGN_OR_RETURN(BooleanWeight<DoNothingCombiner> weight, specialized_weight(enable_scoring));
  return std::make_unique<BooleanWeight<DoNothingCombiner>>(std::move(weight));
}

}  // namespace quarnel
