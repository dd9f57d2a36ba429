// JSON form of pre-tokenized text. Pure; thread-safe.
#include "quarnel/src/tokenizer/pre_tokenized_string.h"

#include <cstddef>

#include <fmt/format.h>

namespace quarnel {

namespace {

// from_json() picks the fields by their index in this list, 0 for the text and 1 for the tokens,
// so a new order here needs the same change there.
constexpr RecordKey kStringKeys[] = {{"text", true}, {"tokens", true}};
// read_token() relies on this order: the text is index 3, between the counts.
constexpr RecordKey kTokenKeys[] = {{"offset_from", true},
                                    {"offset_to", true},
                                    {"position", true},
                                    {"text", true},
                                    {"position_length", true}};

// The unsigned test must come first, because is_number_integer() also holds for unsigned numbers.
// What reaches the second test is a negative such as -1, refused as an invalid value; 1.5 or a
// string is refused as an invalid type.
std::expected<std::size_t, JsonError> read_count(const OrderedJson& value) {
  if (value.is_number_unsigned()) return static_cast<std::size_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    return std::unexpected(JsonError::data(
        fmt::format("invalid value: {}, expected usize", json_kind_text(value))));
  }
  return std::unexpected(
      JsonError::data(fmt::format("invalid type: {}, expected usize", json_kind_text(value))));
}

std::expected<std::string, JsonError> read_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(
      JsonError::data(fmt::format("invalid type: {}, expected a string", json_kind_text(value))));
}

// The first error ends the read. The counts are read before the text, so a token with both a bad
// position and a bad text reports the position.
std::expected<Token, JsonError> read_token(const OrderedJson& value) {
  auto fields = json_read_record(value, kTokenKeys, "Token", /*accept_array=*/true);
  if (!fields) return std::unexpected(std::move(fields).error());
  Token token;
  // Each pair joins a field's index in kTokenKeys to the member that receives it; index 3 is left
  // out because it is no count.
  for (auto [index, target] : {std::pair{0, &token.offset_from}, std::pair{1, &token.offset_to},
                               std::pair{2, &token.position}, std::pair{4, &token.position_length}}) {
    auto count = read_count(*(*fields)[index]);
    if (!count) return std::unexpected(std::move(count).error());
    *target = *count;
  }
  auto text = read_text(*(*fields)[3]);
  if (!text) return std::unexpected(std::move(text).error());
  token.text = std::move(*text);
  return token;
}

}  // namespace

std::expected<std::string, JsonError> PreTokenizedString::to_json() const {
  // Made as an array from the start, so a string without tokens is written with an empty list and
  // not null.
  OrderedJson token_array = OrderedJson::array();
  for (const Token& token : tokens) {
    OrderedJson object = OrderedJson::object();
    object["offset_from"] = token.offset_from;
    object["offset_to"] = token.offset_to;
    object["position"] = token.position;
    object["text"] = token.text;
    object["position_length"] = token.position_length;
    token_array.push_back(std::move(object));
  }
  OrderedJson value = OrderedJson::object();
  value["text"] = text;
  value["tokens"] = std::move(token_array);
  return json_write(value);
}

// Checks the shape of the input only: a token whose offset_to is below its offset_from, or past
// the end of the text, is accepted as it stands.
std::expected<PreTokenizedString, JsonError> PreTokenizedString::from_json(
    std::string_view json) {
  auto value = json_read_strict(json);
  if (!value) return std::unexpected(std::move(value).error());
  auto fields = json_read_record(*value, kStringKeys, "PreTokenizedString", /*accept_array=*/true);
  if (!fields) return std::unexpected(std::move(fields).error());
  PreTokenizedString result;
  auto text = read_text(*(*fields)[0]);
  if (!text) return std::unexpected(std::move(text).error());
  result.text = std::move(*text);
  const OrderedJson& tokens = *(*fields)[1];
  // Needed before the loop, since iterating a JSON null visits nothing and would pass for an empty
  // list.
  if (!tokens.is_array()) {
    return std::unexpected(JsonError::data(
        fmt::format("invalid type: {}, expected a sequence", json_kind_text(tokens))));
  }
  result.tokens.reserve(tokens.size());
  for (const OrderedJson& element : tokens) {
    auto token = read_token(element);
    // One malformed token fails the whole input; those already read are dropped with result.
    if (!token) return std::unexpected(std::move(token).error());
    result.tokens.push_back(std::move(*token));
  }
  return result;
}

}  // namespace quarnel
