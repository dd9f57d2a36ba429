// NumericalType: the column store's three numerical kinds, by their stored numbers, and
// NumericalValue, a number tagged with its kind, which is what the column writer records into
// numerical columns. Plain values; thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace quarnel {

enum class NumericalType : std::uint8_t {
  kI64 = 0,
  kU64 = 1,
  kF64 = 2,
};

// The kind of a stored byte; a byte of 3 or more is none.
constexpr std::optional<NumericalType> numerical_type_from_code(std::uint8_t code) {
  if (code > 2) return std::nullopt;
  return static_cast<NumericalType>(code);
}

constexpr std::uint8_t numerical_type_code(NumericalType type) {
  return static_cast<std::uint8_t>(type);
}

class NumericalValue {
 public:
  constexpr NumericalValue() = default;
  static constexpr NumericalValue i64(std::int64_t value) {
    return NumericalValue(NumericalType::kI64, static_cast<std::uint64_t>(value));
  }
  static constexpr NumericalValue u64(std::uint64_t value) {
    return NumericalValue(NumericalType::kU64, value);
  }
  static constexpr NumericalValue f64(double value) {
    return NumericalValue(NumericalType::kF64, std::bit_cast<std::uint64_t>(value));
  }

  constexpr NumericalType numerical_type() const { return type_; }
  // The number as its own kind; asking for another kind reads the same 64 bits.
  constexpr std::int64_t as_i64() const { return static_cast<std::int64_t>(bits_); }
  constexpr std::uint64_t as_u64() const { return bits_; }
  constexpr double as_f64() const { return std::bit_cast<double>(bits_); }

  // "I64(-1)", "U64(7)", "F64(1.5)".
  std::string debug() const {
    switch (type_) {
      case NumericalType::kI64: return fmt::format("I64({})", as_i64());
      case NumericalType::kU64: return fmt::format("U64({})", as_u64());
      case NumericalType::kF64: break;
    }
    return fmt::format("F64({})", as_f64());
  }

  friend constexpr bool operator==(const NumericalValue&, const NumericalValue&) = default;

 private:
  constexpr NumericalValue(NumericalType type, std::uint64_t bits) : type_(type), bits_(bits) {}

  NumericalType type_ = NumericalType::kI64;
  std::uint64_t bits_ = 0;
};

}  // namespace quarnel
