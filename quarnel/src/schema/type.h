// Type: the one-byte value type code that a term carries after its field number, and the
// column store's numerical kind of the three numeric types. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "quarnel/columnar/numerical_type.h"

namespace quarnel {

enum class Type : std::uint8_t {
  kStr = 's',
  kU64 = 'u',
  kI64 = 'i',
  kF64 = 'f',
  kBool = 'o',
  kDate = 'd',
  kFacet = 'h',
  kBytes = 'b',
  kJson = 'j',
  kIpAddr = 'p',
};

constexpr std::uint8_t type_code(Type type) { return static_cast<std::uint8_t>(type); }
// The Type of one of the ten code bytes; none for any other byte.
std::optional<Type> type_from_code(std::uint8_t code);
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
const char* type_name(Type type);
// U64, I64 and F64 have a column kind; every other type none.
std::optional<NumericalType> numerical_type(Type type);

}  // namespace quarnel
