// LogMergePolicy groups segments into levels of similar live-document counts on a base-2
// logarithmic scale and proposes every level that has grown large enough (or holds a segment with
// too many deletions) as one merge. Immutable after construction; safe for concurrent callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarnel/src/indexer/merge_policy.h"

namespace quarnel {

class LogMergePolicy final : public MergePolicy {
 public:
  struct Settings {
    std::size_t min_num_segments = 8;
    std::size_t max_docs_before_merge = 10'000'000;
    std::uint32_t min_layer_size = 10'000;
    double level_log_size = 0.75;
    float del_docs_ratio_before_merge = 1.0f;
  };

  LogMergePolicy() = default;
  explicit LogMergePolicy(Settings settings) : settings_(settings) {}

  const Settings& settings() const { return settings_; }

  std::string fmt() const override;
  // Whole levels, largest first; within a level, segments by decreasing max_doc, ties in input
  // order. Levels are never trimmed to min_num_segments.
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>& segments) const override;

  // The live document count, raised to min_layer_size.
  std::uint32_t clip_min_size(std::uint32_t num_docs) const;
  // Some segment's deleted/max_doc ratio strictly above the threshold.
  bool has_segment_above_deletes_threshold(const std::vector<SegmentMeta>& level) const;

 private:
  Settings settings_;
};

// num_deleted_docs / max_doc as 32-bit floats; 0 for an empty segment.
float deletes_ratio(const SegmentMeta& meta);

}  // namespace quarnel
