// NumericalType: the column store's three numerical kinds, by their stored numbers.
// Plain value; thread-safe.
#pragma once

#include <cstdint>

namespace quarnel {

enum class NumericalType : std::uint8_t {
  kI64 = 0,
  kU64 = 1,
  kF64 = 2,
};

}  // namespace quarnel
