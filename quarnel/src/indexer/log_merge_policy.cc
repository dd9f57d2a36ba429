// The levels of LogMergePolicy and its debug text.
#include "quarnel/src/indexer/log_merge_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarnel {
namespace {

// The project's debug form of a float: shortest round-trip digits of its own width, integral
// values with ".0".
template <typename Float>
std::string debug_float(Float value) {
  std::string text = fmt::format("{}", value);
  // fmt prints 2.0 as "2", which gains ".0" here; text with an exponent, infinities and NaN stay
  // as they are.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

float deletes_ratio(const SegmentMeta& meta) {
  // Avoids 0/0, whose NaN would compare false against every threshold.
  if (meta.max_doc() == 0) return 0.0f;
  return static_cast<float>(meta.num_deleted_docs()) / static_cast<float>(meta.max_doc());
}

std::uint32_t LogMergePolicy::clip_min_size(std::uint32_t num_docs) const {
  // With the default of 10,000, counts of 0 and 9,999 both become 10,000, which also keeps a zero
  // out of the logarithm.
  return std::max(num_docs, settings_.min_layer_size);
}

bool LogMergePolicy::has_segment_above_deletes_threshold(
    const std::vector<SegmentMeta>& level) const {
  return std::ranges::any_of(level, [&](const SegmentMeta& meta) {
    // The comparison is strict: at a threshold of 0.5, 600 deletes in 1,000 documents pass and 500
    // do not. A fully deleted segment has ratio 1.0 and does not exceed the default.
    return deletes_ratio(meta) > settings_.del_docs_ratio_before_merge;
  });
}

std::string LogMergePolicy::fmt() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, "
      "level_log_size: {}, del_docs_ratio_before_merge: {} }}",
      settings_.min_num_segments, settings_.max_docs_before_merge, settings_.min_layer_size,
      debug_float(settings_.level_log_size), debug_float(settings_.del_docs_ratio_before_merge));
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    const std::vector<SegmentMeta>& segments) const {
  const auto max_docs = static_cast<std::uint32_t>(settings_.max_docs_before_merge);
  std::vector<SegmentMeta> kept;
  for (const SegmentMeta& meta : segments) {
    // The cap looks at live documents, so deletes can bring a segment back under it.
    if (meta.num_docs() <= max_docs) kept.push_back(meta);
  }
  if (kept.empty()) return {};
  std::ranges::stable_sort(
      kept, [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });

  // The key only decreases, so a segment larger than the key (deletes make max_doc order and
  // live-count order differ) stays in the current level.
  std::vector<std::vector<SegmentMeta>> levels;
  double level_key = std::numeric_limits<double>::max();
  for (const SegmentMeta& meta : kept) {
    const double log_size = std::log2(static_cast<double>(clip_min_size(meta.num_docs())));
    // The key is the first segment of the level, not the previous one, so a chain of slowly
    // shrinking segments cannot stretch a level. For 100,000, 70,000 and 50,000 the logs are about
    // 16.61, 16.10 and 15.61; the bound is 15.86, so 50,000 opens a new level.
    if (levels.empty() || log_size < level_key - settings_.level_log_size) {
      level_key = log_size;
      levels.emplace_back();
    }
    levels.back().push_back(meta);
  }

  std::vector<MergeCandidate> candidates;
  for (const std::vector<SegmentMeta>& level : levels) {
    // Either condition is enough, so a lone segment with too many deletes becomes a candidate by
    // itself.
    if (level.size() < settings_.min_num_segments && !has_segment_above_deletes_threshold(level)) {
      continue;
    }
    MergeCandidate candidate;
    for (const SegmentMeta& meta : level) candidate.segment_ids.push_back(meta.id());
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace quarnel
