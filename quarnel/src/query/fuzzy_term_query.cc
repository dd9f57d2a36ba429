// Fuzzy terms compiled to Levenshtein DFAs. Thread-safe (immutable; the shared builder cells
// are built under a one-time initialisation).
#include "quarnel/src/query/fuzzy_term_query.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "quarnel/levenshtein/levenshtein_automaton_builder.h"
#include "quarnel/src/query/dfa_wrapper.h"
#include "src/util/coding.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

// Turns a fuzzy term into an AutomatonWeight. specialized_weight refuses a bad distance first,
// then a term that is not valid text, and only then takes the shared builder's DFA for the text;
// weight() puts the result on the heap behind the Weight interface. This limit is the first
// distance refused, one past what the builders support.
constexpr std::uint8_t kDistanceLimit = levenshtein::kMaxDistance + 1;

// A view of the same bytes without a copy, so it must not outlive the term they belong to.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string FuzzyTermQuery::debug() const {
  return debug_struct("FuzzyTermQuery",
                      {{"term", term_.debug()},
                       {"distance", std::to_string(distance_)},
                       {"transposition_cost_one", transposition_cost_one_ ? "true" : "false"},
                       {"prefix", prefix_ ? "true" : "false"}});
}

Result<AutomatonWeight> FuzzyTermQuery::specialized_weight() const {
  // Has to come before shared_builder, so that only supported distances are used to pick a
  // builder.
  if (distance_ >= kDistanceLimit) {
    return std::unexpected(QuarnelError::invalid_argument(
        fmt::format("Levenshtein distance of {} is not allowed. Choose a value less than {}",
                    distance_, kDistanceLimit)));
  }
  const levenshtein::LevenshteinAutomatonBuilder& builder =
      levenshtein::shared_builder(distance_, transposition_cost_one_);
  const std::span<const std::uint8_t> value = term_.serialized_value_bytes();
  // Filled for JSON terms only; whether it is set decides the kind of weight built at the end.
  std::optional<std::vector<std::uint8_t>> json_path_bytes;
  switch (term_.typ()) {
    case Type::kStr:
      if (!vorbix::util::is_valid_utf8(value)) {
        return std::unexpected(
            QuarnelError::invalid_argument("The fuzzy term query requires a string term."));
      }
      break;
    case Type::kJson: {
      // A JSON value is laid out as path, zero byte, type code, text, so the first zero ends the
      // path.
      const auto end_of_path = std::ranges::find(value, std::uint8_t{0});
      if (end_of_path != value.end()) {
        // A zero as the last byte leaves no type code to read; the check keeps the access inside
        // the value, and the invariant below then fails.
        const std::optional<Type> value_type =
            end_of_path + 1 != value.end() ? type_from_code(*(end_of_path + 1)) : std::nullopt;
        VX_INVARIANT(value_type.has_value(), "The term has an invalid type code");
        if (*value_type != Type::kStr) {
          return std::unexpected(QuarnelError::invalid_argument(fmt::format(
              "The fuzzy term query requires a string path type for a json term. Found {}",
              type_name(*value_type))));
        }
        // The closing zero is copied along, so the path "color" cannot also stand for the start of
        // "colors".
        json_path_bytes.emplace(value.begin(), end_of_path + 1);
      }
      if (!vorbix::util::is_valid_utf8(value)) {
        return std::unexpected(QuarnelError::invalid_argument(
            "Failed to convert json term value bytes to utf8 string."));
      }
      break;
    }
    default:
      return std::unexpected(
          QuarnelError::invalid_argument("The fuzzy term query requires a string term."));
  }
  // For a JSON term this is still the whole value, with path and type code in front, so the DFA
  // reads the full term value and not just the text.
  const std::string_view text = as_text(value);
  auto automaton = std::make_shared<const DfaWrapper>(prefix_ ? builder.build_prefix_dfa(text)
                                                              : builder.build_dfa(text));
  if (json_path_bytes) {
    // The path is handed over beside the DFA to keep the walk to terms under it.
    return AutomatonWeight::new_for_json_path(term_.field(), std::move(automaton),
                                              std::move(*json_path_bytes));
  }
  return AutomatonWeight(term_.field(), std::move(automaton));
}

Result<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const EnableScoring& enable_scoring) const {
  (void)enable_scoring;
  VX_ASSIGN_OR_RETURN(AutomatonWeight weight, specialized_weight());
  return std::make_unique<AutomatonWeight>(std::move(weight));
}

}  // namespace quarnel
