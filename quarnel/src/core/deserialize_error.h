// The document codec's error (DeserializeError) and the value kinds it names (de::ValueType).
// Defined with the engine error, which holds one by value. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "quarnel/src/core/directory_error.h"

namespace quarnel {

namespace de {

// The kinds the document reader reports, by these numbers and names.
enum class ValueType : std::uint8_t {
  kNull = 0,
  kString = 1,
  kU64 = 2,
  kI64 = 3,
  kF64 = 4,
  kDateTime = 5,
  kFacet = 6,
  kBytes = 7,
  kIpAddr = 8,
  kBool = 9,
  kPreTokStr = 10,
  kArray = 11,
  kObject = 12,
  kJSONObject = 13,
};

// "Null", "String", ..., "JSONObject".
const char* value_type_name(ValueType type);

}  // namespace de

class DeserializeError {
 public:
  struct UnsupportedType {
    de::ValueType type;
  };
  struct TypeMismatch {
    de::ValueType expected;
    de::ValueType actual;
  };
  struct CorruptedValue {
    SharedIoError io_error;
  };
  struct Custom {
    std::string text;
  };
  struct UnsupportedVersion {
    std::uint32_t found = 0;
    std::uint32_t max_supported = 0;
  };
  using Value = std::variant<UnsupportedType, TypeMismatch, CorruptedValue, Custom,
                             UnsupportedVersion>;

  template <typename T>
    requires std::is_constructible_v<Value, T>
  DeserializeError(T v) : value_(std::move(v)) {}
  // Every I/O error met while reading a document becomes CorruptedValue.
  static DeserializeError from(io::Error error) { return CorruptedValue{share(std::move(error))}; }

  const Value& value() const { return value_; }
  // "The value could not be read: Reach end of buffer while reading VInt", ...
  std::string display() const;
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace quarnel
