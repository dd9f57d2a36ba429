// The engine's JSON: an order-keeping writer over nlohmann::ordered_json, a strict reader into
// ordered_json (duplicate keys and trailing characters refused, integers and floats kept
// apart, reasons with line and column), and a record reader that checks an object against a
// key table. Engine files have fixed key orders, so they never go through the sorting
// vorbix::util::Json. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnel {

using OrderedJson = nlohmann::ordered_json;

struct JsonError {
  enum class Category {
    kSyntax,  // the text is not JSON
    kEof,     // the text ends too early
    kData,    // JSON, but not the expected shape (missing key, wrong type, ...)
  };

  Category category = Category::kSyntax;
  std::string reason;
  // 1-based position of the fault in the text; 0 when the fault has no position (shape errors
  // found after parsing).
  std::size_t line = 0;
  std::size_t column = 0;

  // "trailing characters at line 3 column 1", or the reason alone without a position.
  std::string message() const;
  // JsonError { reason: "trailing characters", line: 3, column: 1 }
  std::string debug() const;

  static JsonError data(std::string reason) { return {Category::kData, std::move(reason), 0, 0}; }
};

// The deepest nesting the reader accepts, so that no input exhausts the stack.
inline constexpr std::size_t kEngineJsonMaxDepth = 128;

// Compact form (indent < 0) or the pretty form with `indent` spaces per level, ": " after keys,
// one member per line and [] / {} for empty containers; no final line feed. Invalid UTF-8 in
// a string is an error, never an exception.
[[nodiscard]] std::expected<std::string, JsonError> json_write(const OrderedJson& value,
                                                               int indent = -1);

// One JSON text with white space around it and nothing else. Members keep their order; a key
// repeated in one object is refused. A number without fraction or exponent is an unsigned
// integer (or a signed one when negative) when it fits, otherwise a float.
[[nodiscard]] std::expected<OrderedJson, JsonError> json_read_strict(std::string_view text);

// One known key of a record.
struct RecordKey {
  const char* name;
  bool required;
};

// Reads `value` as the record `record_name` with `keys`: an object with its keys in any order
// (unknown keys ignored, each known key at most once, the first missing required key in table
// order reported), or, when `accept_array`, an array of exactly the values in table order.
// The result has one entry per key, nullptr for an absent optional key. The pointers point
// into `value`.
[[nodiscard]] std::expected<std::vector<const OrderedJson*>, JsonError> json_read_record(
    const OrderedJson& value, std::span<const RecordKey> keys, std::string_view record_name,
    bool accept_array = false);

// "a string", "an integer", ...: how shape errors name a value's kind.
std::string json_kind_text(const OrderedJson& value);

}  // namespace quarnel
