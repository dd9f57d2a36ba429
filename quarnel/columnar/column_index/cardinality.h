// Cardinality: how many values a document of a column has (exactly one, at most one, any
// number); its code is the first byte of every stored column index. Plain value; thread-safe.
#pragma once

#include <cstdint>

namespace quarnel::columnar {

// Ordered Full < Optional < Multivalued.
enum class Cardinality : std::uint8_t {
  kFull = 0,
  kOptional = 1,
  kMultivalued = 2,
};

constexpr Cardinality max_cardinality(Cardinality a, Cardinality b) { return a < b ? b : a; }

constexpr const char* cardinality_debug(Cardinality cardinality) {
  switch (cardinality) {
    case Cardinality::kFull: return "Full";
    case Cardinality::kOptional: return "Optional";
    case Cardinality::kMultivalued: return "Multivalued";
  }
  return "?";
}

}  // namespace quarnel::columnar
