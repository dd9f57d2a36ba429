// JSON values with the system's rules, over nlohmann::json: number kinds,
// kind-strict equality, a non-throwing parser and writers that return errors.
// Functions are pure; a Json value follows the usual rules for standard
// containers (concurrent reads are safe, writes need exclusive access).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::util {

// Objects keep their keys in ascending byte order (nlohmann's default map).
// Numbers: a non-negative integer is of the unsigned kind, a negative one of
// the signed kind, every other number is a finite double. Values built by code
// are brought into that form by json_normalize.
using Json = nlohmann::json;

// Nesting deeper than this is refused by the parser and the writers, so that
// no damaged file or caller-built value can exhaust a thread's stack in the
// recursive walks over a value.
inline constexpr std::size_t kJsonMaxDepth = 512;

struct JsonError {
  std::string message;
  // Byte offset in the parsed text where the fault was found (parse only).
  std::size_t position = 0;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct JsonParseOptions {
  // A repeated key in an object fails the parse instead of keeping its last
  // value (for readers whose files must not contain duplicates).
  bool reject_duplicate_keys = false;
};

// Parses one JSON text (surrounding whitespace allowed, nothing else after
// it). Never throws. The result is normalised: "-0" reads as the unsigned
// integer 0. A repeated key keeps its last value unless the options refuse it.
[[nodiscard]] std::expected<Json, JsonError> json_parse(std::string_view text,
                                                        JsonParseOptions options = {});

// Brings numbers into the system's kinds, recursively: a non-negative signed
// integer becomes unsigned, a non-finite float becomes null.
void json_normalize(Json& value);
[[nodiscard]] Json json_normalized(Json value);

// Kind-strict equality: values are equal only when of the same kind. A
// non-negative integer is one kind whether held signed or unsigned; an integer
// never equals a float (5 differs from 5.0); floats compare as doubles;
// arrays element-wise in order, objects by keys and values.
bool json_equal(const Json& a, const Json& b);

// The numeric view: an integer converted to the nearest double, a float as it
// is; no value for any other kind.
std::optional<double> json_number_as_f64(const Json& value);

bool json_is_integer(const Json& value);
bool json_is_float(const Json& value);

// Writes `value` with a writer of our own (nlohmann's dump does not always give
// the shortest float text, and throws on bad UTF-8). indent < 0 gives the compact form; indent >= 0
// the pretty form with that many spaces per level, ": " after each key, one member or element per
// line and no trailing newline (json_dump(v, 2) is the manifest form). Integral doubles keep ".0",
// numbers use the shortest text that reads back to the same value, non-finite numbers write null.
// Invalid UTF-8 in a string, or nesting above kJsonMaxDepth, gives an error value.
[[nodiscard]] std::expected<std::string, JsonError> json_dump(const Json& value, int indent = -1);

// A cheap upper bound of the length of json_dump's compact text of `value`, found without writing
// it (a string counts six bytes per byte, a number 25): for limits that need the exact length only
// for values near them. SIZE_MAX for nesting above kJsonMaxDepth, which json_dump refuses.
std::size_t json_compact_length_bound(const Json& value);

// True only when `text` is exactly json_dump's compact text of the value json_parse reads from
// it, found without building the value: such a text can be kept as it is. May answer false for
// some compact texts (keys with escapes, nesting deeper than 64 levels); a caller then parses and
// writes the text, which gives the same result.
bool json_is_compact(std::string_view text);

}  // namespace vorbix::util
