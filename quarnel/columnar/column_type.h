// The type of a column of a column file: ColumnType (its one-byte code is the last byte of the
// column's key), the ColumnTypeCategory whose columns of one name merge into one column, the
// file format version, and the "Invalid data" error of malformed footers and headers.
// Plain values and pure functions; thread-safe.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <optional>

#include "quarnel/columnar/numerical_type.h"
#include "quarnel/common/io_error.h"

namespace quarnel::columnar {

using quarnel::NumericalType;
using quarnel::NumericalValue;

enum class ColumnType : std::uint8_t {
  kI64 = 0,
  kU64 = 1,
  kF64 = 2,
  kBytes = 3,
  kStr = 4,
  kBool = 5,
  kIpAddr = 6,
  kDateTime = 7,
};

inline constexpr std::uint8_t kNumColumnTypes = 8;

constexpr std::uint8_t to_code(ColumnType type) { return static_cast<std::uint8_t>(type); }

// Codes 0 to 7; any other byte is none.
constexpr std::optional<ColumnType> column_type_try_from_code(std::uint8_t code) {
  if (code >= kNumColumnTypes) return std::nullopt;
  return static_cast<ColumnType>(code);
}

// The numerical kind of I64, U64 and F64 (same code); none for the others.
constexpr std::optional<NumericalType> numerical_type(ColumnType type) {
  if (to_code(type) > 2) return std::nullopt;
  return static_cast<NumericalType>(to_code(type));
}

constexpr ColumnType column_type_of(NumericalType type) {
  return static_cast<ColumnType>(numerical_type_code(type));
}

// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
constexpr const char* column_type_debug(ColumnType type) {
  switch (type) {
    case ColumnType::kI64: return "I64";
    case ColumnType::kU64: return "U64";
    case ColumnType::kF64: return "F64";
    case ColumnType::kBytes: return "Bytes";
    case ColumnType::kStr: return "Str";
    case ColumnType::kBool: return "Bool";
    case ColumnType::kIpAddr: return "IpAddr";
    case ColumnType::kDateTime: return "DateTime";
  }
  return "?";
}

// The order of the categories is the order of same-named column groups in a merge, and it is
// the type-code order of the merged types.
enum class ColumnTypeCategory : std::uint8_t {
  kNumerical = 0,
  kBytes = 1,
  kStr = 2,
  kBool = 3,
  kIpAddr = 4,
  kDateTime = 5,
};

constexpr ColumnTypeCategory column_type_category(ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64: return ColumnTypeCategory::kNumerical;
    case ColumnType::kBytes: return ColumnTypeCategory::kBytes;
    case ColumnType::kStr: return ColumnTypeCategory::kStr;
    case ColumnType::kBool: return ColumnTypeCategory::kBool;
    case ColumnType::kIpAddr: return ColumnTypeCategory::kIpAddr;
    case ColumnType::kDateTime: return ColumnTypeCategory::kDateTime;
  }
  return ColumnTypeCategory::kNumerical;
}

// The column file format version of the footer. Files of both versions are read; only the
// multivalued column index differs between them. V2 is written.
enum class Version : std::uint32_t {
  kV1 = 1,
  kV2 = 2,
};

inline constexpr Version kCurrentVersion = Version::kV2;

inline constexpr const char* kInvalidDataText = "Invalid data";

// A malformed footer or column header: invalid data, "Invalid data".
inline io::Error invalid_data_error() { return io::Error::invalid_data(kInvalidDataText); }

inline io::Error invalid_input_error(std::string message) {
  return io::Error(io::ErrorKind::kInvalidInput, std::move(message));
}

}  // namespace quarnel::columnar
