// Search candidates and hits, and the one total order every heap and sort of
// the graph uses: distance (NaN greatest, all NaNs equal), then node id.
// Plain values.
#pragma once

#include <cmath>
#include <cstdint>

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
