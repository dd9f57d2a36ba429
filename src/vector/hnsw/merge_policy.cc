// The merge decision. Pure function of the policy and the segment sizes.
#include "src/vector/hnsw/merge_policy.h"

#include <algorithm>
#include <numeric>

namespace vorbix::hnsw {

std::vector<std::size_t> MergePolicy::select_merge(std::span<const uint64_t> segment_sizes) const {
  if (!enabled) return {};
  const uint64_t n = segment_sizes.size();
  const bool forced = n >= max_segments;
  if (n < 2 || (!forced && n < min_segments)) return {};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return segment_sizes[a] < segment_sizes[b];
  });
  // A forced merge takes at least enough segments to bring the count below max_segments.
  const uint64_t required = forced ? n - std::max<uint64_t>(max_segments, 1) + 2 : 1;
  std::vector<std::size_t> chosen;
  uint64_t taken = 0;
  for (std::size_t position : order) {
    const uint64_t size = segment_sizes[position];
    const double share = static_cast<double>(taken) * static_cast<double>(size_ratio_threshold);
    if (chosen.size() >= required && share < static_cast<double>(size)) break;
    chosen.push_back(position);
    taken += size;
  }
  if (chosen.size() < 2) return {};
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

bool MergePolicy::should_merge(std::span<const uint64_t> segment_sizes) const {
  return !select_merge(segment_sizes).empty();
}

}  // namespace vorbix::hnsw
