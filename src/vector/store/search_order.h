// The orders the store's searches sort by: the total order of 32-bit floats
// (-0.0 before +0.0, every NaN after +infinity whatever its sign bit), the
// candidate pair, exact top-k selection, and saturating and capped size arithmetic.
// Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorbix {

// One unfiltered candidate: a record slot and its distance.
struct CandidatePair {
  uint64_t slot = 0;
  float distance = 0.0f;

  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

// An unsigned key whose order is the total order of floats, with all NaNs
// mapped to one key above +infinity. x86 produces NaNs with the sign bit set,
// which a plain bit-pattern order would put before every number.
inline uint32_t float_order_key(float f) {
  if (std::isnan(f)) return std::numeric_limits<uint32_t>::max();
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// A strict weak order (NaNs are equivalent to one another).
inline bool float_total_less(float a, float b) { return float_order_key(a) < float_order_key(b); }

struct PairDistanceLess {
  bool operator()(const CandidatePair& a, const CandidatePair& b) const {
    return float_total_less(a.distance, b.distance);
  }
};

// The k nearest candidates, ascending by distance. With more than 4k
// candidates the rank-k one is selected in place first and only the k before
// it are sorted (ties at the cut then survive in no fixed order); otherwise
// all are sorted stably, so equal distances keep their input order.
inline void select_top_k(std::vector<CandidatePair>& candidates, uint64_t k) {
  const uint64_t n = candidates.size();
  const uint64_t four_k = k > UINT64_MAX / 4 ? UINT64_MAX : 4 * k;
  if (n > four_k) {
    auto kth = candidates.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(candidates.begin(), kth, candidates.end(), PairDistanceLess{});
    candidates.resize(k);
    std::stable_sort(candidates.begin(), candidates.end(), PairDistanceLess{});
    return;
  }
  std::stable_sort(candidates.begin(), candidates.end(), PairDistanceLess{});
  if (candidates.size() > k) candidates.resize(k);
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// A beam or k never needs to exceed the graph's node count: one that holds
// every node finds what a wider one finds. At least 1, which the graph's own
// validation requires.
inline uint64_t cap_at_nodes(uint64_t value, uint64_t nodes) {
  return std::min(value, std::max<uint64_t>(nodes, 1));
}

// ceil(k * factor) computed in 32-bit floats and converted with saturation:
// a negative or NaN product gives 0, one past the u64 range gives its maximum.
inline uint64_t ceil_scaled_count(uint64_t k, float factor) {
  const float product = std::ceil(static_cast<float>(k) * factor);
  if (!(product > 0.0f)) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (product >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

}  // namespace vorbix
