// Type codes and names. Pure; thread-safe.
#include "quarnel/src/schema/type.h"

namespace quarnel {

// Plain switches translate between raw code bytes, Type values, display names and column kinds,
// with no shared state. type_from_code is the checked way in from a byte: 'u' gives kU64, while
// 'z' gives none, which the caller must handle.
std::optional<Type> type_from_code(std::uint8_t code) {
  switch (code) {
    case 's': return Type::kStr;
    case 'u': return Type::kU64;
    case 'i': return Type::kI64;
    case 'f': return Type::kF64;
    case 'o': return Type::kBool;
    case 'd': return Type::kDate;
    case 'h': return Type::kFacet;
    case 'b': return Type::kBytes;
    case 'j': return Type::kJson;
    case 'p': return Type::kIpAddr;
    default: return std::nullopt;
  }
}

const char* type_name(Type type) {
  switch (type) {
    case Type::kStr: return "Str";
    case Type::kU64: return "U64";
    case Type::kI64: return "I64";
    case Type::kF64: return "F64";
    case Type::kBool: return "Bool";
    case Type::kDate: return "Date";
    case Type::kFacet: return "Facet";
    case Type::kBytes: return "Bytes";
    case Type::kJson: return "Json";
    case Type::kIpAddr: return "IpAddr";
  }
  // Reached only by a value outside the enumerators, such as one cast from an unchecked byte; it
  // then reads the same as kStr.
  return "Str";
}

std::optional<NumericalType> numerical_type(Type type) {
  switch (type) {
    case Type::kU64: return NumericalType::kU64;
    case Type::kI64: return NumericalType::kI64;
    case Type::kF64: return NumericalType::kF64;
    default: return std::nullopt;
  }
}

}  // namespace quarnel
