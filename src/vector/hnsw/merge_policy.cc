// The merge decision. Pure function of the policy and the segment sizes.
#include "src/vector/hnsw/merge_policy.h"

#include <algorithm>

namespace vorbix::hnsw {

bool MergePolicy::should_merge(std::span<const uint64_t> segment_sizes) const {
  if (!enabled) return false;
  const uint64_t n = segment_sizes.size();
  if (n >= max_segments) return true;
  if (n < min_segments) return false;
  uint64_t total = 0;
  for (uint64_t s : segment_sizes) total += s;
  if (total >= min_vectors) return true;
  if (n == 1) return false;
  const auto [smallest, largest] = std::minmax_element(segment_sizes.begin(), segment_sizes.end());
  // The ratio is taken in f32 on purpose: thresholds are stored as f32.
  const float ratio =
      static_cast<float>(*largest) / static_cast<float>(std::max<uint64_t>(*smallest, 1));
  return ratio > size_ratio_threshold;
}

}  // namespace vorbix::hnsw
