// Search candidates and hits, and the one total order every heap and sort of
// the graph uses: distance (NaN greatest, all NaNs equal), then node id.
// Plain values.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorbix::hnsw {

struct Candidate {
  float distance = 0.0f;
  uint32_t node_id = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// One hit of one graph: the hit's slot field and its reported distance.
struct SearchResult {
  uint32_t id = 0;
  float distance = 0.0f;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// a < b for distances under the total order: numbers as usual, NaN above
// every number and equal to NaN. Raw `<` on floats never appears in a
// comparator: with a NaN it breaks the strict weak ordering.
inline bool distance_less(float a, float b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a < b;
}

inline bool distance_greater(float a, float b) { return distance_less(b, a); }

// (is NaN, value, id).
inline bool candidate_less(const Candidate& a, const Candidate& b) {
  if (distance_less(a.distance, b.distance)) return true;
  if (distance_less(b.distance, a.distance)) return false;
  return a.node_id < b.node_id;
}

// The total order above as unsigned integers, for heaps that compare keys
// alone: distance_key(a) < distance_key(b) exactly when distance_less(a, b).
// -0 keys as +0 (they compare equal) and every NaN as the greatest key.
inline uint32_t distance_key(float d) {
  if (std::isnan(d)) return 0xFFFFFFFFu;
  const uint32_t bits = std::bit_cast<uint32_t>(d + 0.0f);  // -0 + 0 is +0
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}
// The distance of a key: the same value, but +0 for -0 and the quiet NaN for
// any NaN (neither changes a comparison).
inline float key_distance(uint32_t key) {
  if (key == 0xFFFFFFFFu) return std::numeric_limits<float>::quiet_NaN();
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key);
}
// (distance key, id) in one integer: compares as candidate_less.
inline uint64_t candidate_key(float d, uint32_t id) {
  return (uint64_t{distance_key(d)} << 32) | id;
}
inline uint32_t key_of(uint64_t candidate) { return static_cast<uint32_t>(candidate >> 32); }
inline Candidate candidate_of(uint64_t candidate) {
  return {key_distance(key_of(candidate)), static_cast<uint32_t>(candidate)};
}

// For std heaps: with CandidateLess the top is the farthest (a max-heap),
// with CandidateGreater the nearest.
struct CandidateLess {
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};
struct CandidateGreater {
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(b, a); }
};
// Distance alone, for sorts that keep no id tie-break.
struct DistanceOnlyLess {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return distance_less(a.distance, b.distance);
  }
};

}  // namespace vorbix::hnsw
