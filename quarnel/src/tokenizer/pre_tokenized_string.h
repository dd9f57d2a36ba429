// PreTokenizedString: a text with the tokens its caller made, indexed as given instead of
// being analyzed, and its JSON form (compact, keys "text", "tokens"; per token "offset_from",
// "offset_to", "position", "text", "position_length"). Plain value; copies copy the tokens.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/common/json.h"
#include "quarnel/tokenizer_api/token.h"

namespace quarnel {

struct PreTokenizedString {
  std::string text;
  // Used unchanged: nothing checks offsets, texts or the order of positions.
  std::vector<Token> tokens;

  // The compact JSON text. Fails only when a text is not UTF-8.
  [[nodiscard]] std::expected<std::string, JsonError> to_json() const;
  // Reads the JSON form: keys in any order, unknown keys skipped, or arrays of the values in
  // key order (two for the string, five for a token). Every key is required; the counts must
  // be non-negative integers.
  [[nodiscard]] static std::expected<PreTokenizedString, JsonError> from_json(
      std::string_view json);

  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

// The texts under which the document codec reports a failed conversion.
inline constexpr const char* kPreTokenizedParseFailedText =
    "Failed to parse string data as PreTokenizedString.";
inline constexpr const char* kPreTokenizedDumpFailedText =
    "Failed to dump PreTokenizedString to json.";

}  // namespace quarnel
