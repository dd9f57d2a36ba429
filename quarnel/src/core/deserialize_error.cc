// Texts of the document codec's error. Pure; thread-safe.
#include "quarnel/src/core/deserialize_error.h"

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "src/util/overloaded.h"

namespace quarnel {

namespace de {

// Names the enumerators without their k prefix, as literals that need no freeing. The switch has
// no default, so a compiler can warn when a ValueType is added without a name here.
const char* value_type_name(ValueType type) {
  switch (type) {
    case ValueType::kNull: return "Null";
    case ValueType::kString: return "String";
    case ValueType::kU64: return "U64";
    case ValueType::kI64: return "I64";
    case ValueType::kF64: return "F64";
    case ValueType::kDateTime: return "DateTime";
    case ValueType::kFacet: return "Facet";
    case ValueType::kBytes: return "Bytes";
    case ValueType::kIpAddr: return "IpAddr";
    case ValueType::kBool: return "Bool";
    case ValueType::kPreTokStr: return "PreTokStr";
    case ValueType::kArray: return "Array";
    case ValueType::kObject: return "Object";
    case ValueType::kJSONObject: return "JSONObject";
  }
  // A number outside the enumerators, such as 14 cast to ValueType, ends here and is reported as
  // Null.
  return "Null";
}

}  // namespace de

namespace {

using vorbix::util::Overloaded;

}  // namespace

// The lambdas must between them cover the whole variant, and std::visit needs the same return type
// from each, here std::string. The Custom lambda returns a copy of its text unchanged, with no
// prefix or quoting, while debug() wraps and quotes it.
std::string DeserializeError::display() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) {
            // For kU64 this reads "Unsupported Type: U64 cannot be deserialized from the given
            // visitor".
            return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                               de::value_type_name(e.type));
          },
          [](const TypeMismatch& e) {
            return fmt::format("Type Mismatch: Expected {} but found {}",
                               de::value_type_name(e.expected), de::value_type_name(e.actual));
          },
          [](const CorruptedValue& e) {
            // io_error is dereferenced without a check, so it must not be null.
            // DeserializeError::from meets this by filling it through share(); code that builds a
            // CorruptedValue by hand has to do the same.
            return fmt::format("The value could not be read: {}", e.io_error->message());
          },
          [](const Custom& e) { return e.text; },
          [](const UnsupportedVersion& e) {
            // The version found comes first: found 9 with max_supported 2 gives "Version 9, Max
            // version supported: 2".
            return fmt::format("Version {}, Max version supported: {}", e.found, e.max_supported);
          }},
      value_);
}

// Names the alternative and shows its fields. Type names and numbers go in bare, and the I/O error
// brings its own debug text; of the fields, just the free text of Custom needs debug_str.
std::string DeserializeError::debug() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) {
            return debug_tuple("UnsupportedType", {de::value_type_name(e.type)});
          },
          [](const TypeMismatch& e) {
            // Both fields are type names, so they are labelled; as a bare pair, expected and
            // actual could not be told apart.
            return debug_struct("TypeMismatch", {{"expected", de::value_type_name(e.expected)},
                                                 {"actual", de::value_type_name(e.actual)}});
          },
          [](const CorruptedValue& e) { return debug_tuple("CorruptedValue", {e.io_error->debug()}); },
          [](const Custom& e) { return debug_tuple("Custom", {debug_str(e.text)}); },
          [](const UnsupportedVersion& e) {
            // Positional, in the same order as the display text: found, then max_supported.
            return debug_tuple("UnsupportedVersion",
                               {std::to_string(e.found), std::to_string(e.max_supported)});
          }},
      value_);
}

}  // namespace quarnel
