// The sparse vector: strictly increasing u32 dimensions with finite f32
// weights, built from caller pairs. A plain value; safe to share for reading.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/util/error.h"

namespace vorbix {

struct SparseVector {
  std::vector<uint32_t> indices;  // strictly increasing
  std::vector<float> values;      // finite, one per index; zeros are kept

  // Stable sort by dimension, the first of equal dimensions wins, then every
  // kept weight must be finite, else "sparse vector weights must be finite,
  // found {}" (the weight as inf, -inf or NaN). A non-finite weight on a
  // dropped duplicate is not reported.
  [[nodiscard]] static util::Result<SparseVector> from_pairs(
      std::span<const std::pair<uint32_t, float>> pairs);

  std::size_t size() const { return indices.size(); }
  bool empty() const { return indices.empty(); }
};

// Same dimensions and bit-identical weights.
bool operator==(const SparseVector& a, const SparseVector& b);

// A float as the store's messages print it: "inf", "-inf", "NaN", or the
// shortest decimal text that reads back to the value, in fixed notation and
// without a fractional part for a whole value.
std::string sparse_float_text(float value);

}  // namespace vorbix
