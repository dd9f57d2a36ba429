// encode_column_name and the conversion of query text into a typed JSON term.
#include "quarnel/src/core/json_utils/json_utils.h"

#include <algorithm>

#include "quarnel/common/rfc3339.h"
#include "quarnel/common/text_values.h"
#include "src/util/error.h"

namespace quarnel {

// Spells the column name of a JSON path, and turns query text into a JSON term typed the way the
// indexer types its leaves. Conversion checks that the term stops right after its path, then tries
// the parsers in a fixed order; the first that accepts the text decides the type.
std::string encode_column_name(std::string_view field_name, std::string_view json_path,
                               bool expand_dots) {
  JsonPathWriter writer;
  writer.push(field_name);
  // Set only after the field name is pushed, so dots in the name survive while those inside later
  // segments split.
  writer.set_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(json_path)) writer.push(segment);
  return std::move(writer).into_string();
}

std::optional<Term> convert_to_fast_value_and_append_to_json_term(Term term, std::string_view text,
                                                                  bool truncate_date_for_search) {
  const std::span<const std::uint8_t> bytes = term.serialized_term();
  VX_INVARIANT(bytes.size() >= kTermHeaderLen && bytes[4] == type_code(Type::kJson),
               kExpectingJsonTermText);
  const std::span<const std::uint8_t> value = term.serialized_value_bytes();
  const auto end_of_path = std::find(value.begin(), value.end(), std::uint8_t{0});
  VX_INVARIANT(end_of_path != value.end(), kExpectingJsonTermText);
  // The first zero byte must also be the last, so the new type code lands directly behind the
  // path.
  VX_INVARIANT(end_of_path + 1 == value.end(), kJsonValueBytesNotEmptyText);

  if (const std::optional<DateTime> date = parse_rfc3339(text)) {
    term.append_type_and_fast_value(truncate_date_for_search
                                        ? date->truncate(DateTimePrecision::kSeconds)
                                        : *date);
    return term;
  }
  // Goes before u64 because indexing stores unsigned values up to INT64_MAX as i64: 7 must become
  // i64 here to match.
  if (const auto i = read_i64(text)) {
    term.append_type_and_fast_value(*i);
    return term;
  }
  if (const auto u = read_u64(text)) {
    term.append_type_and_fast_value(*u);
    return term;
  }
  if (const auto f = read_f64(text)) {
    term.append_type_and_fast_value(*f);
    return term;
  }
  if (const auto b = read_bool(text)) {
    term.append_type_and_fast_value(*b);
    return term;
  }
  return std::nullopt;
}

}  // namespace quarnel
