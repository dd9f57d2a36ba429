// TopDocs' per-segment collection and merge.
#include "quarnel/src/collector/top_docs.h"

#include <limits>
#include <optional>

#include "quarnel/src/collector/top_n_computer.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// Selects the best hits in two rounds that share one tool, a TopNComputer. In the first, the
// weight calls back with each document, the callback checks and pushes it, and the returned
// threshold steers what the weight delivers next. The sorted hits then get their segment ordinal,
// and the merge pushes them through a second computer before it cuts off the offset.
constexpr float kLowest = std::numeric_limits<float>::lowest();
// Returned once a damaged segment is detected: no score is above it, so the weight delivers
// nothing more.
constexpr float kStop = std::numeric_limits<float>::infinity();

}  // namespace

TopDocs TopDocs::with_limit(std::uint64_t limit) {
  VX_INVARIANT(limit > 0, "Limit must be strictly greater than 0.");
  return TopDocs(limit);
}

std::uint64_t TopDocs::top_n() const { return saturating_add(limit_, offset_); }

Result<TopDocsFruit> TopDocs::collect_segment(const Weight& weight, std::uint32_t segment_ord,
                                              const SegmentReader& reader) const {
  const std::uint32_t max_doc = reader.max_doc();
  // Keeps limit plus offset hits per segment, since those the merge skips may all come from one
  // segment.
  TopNComputer<DocId> computer(top_n(), max_doc);
  std::optional<QuarnelError> damaged;
  const AliveBitSet* alive = reader.alive_bitset();
  // Deleted documents are scored like the others and dropped here, without moving the
  // threshold; the lowest finite threshold lets every real score through.
  if (alive) computer.set_threshold(kLowest);
  Result<void> collected = weight.for_each_pruning(kLowest, reader, [&](DocId doc, float score) {
    if (auto in_segment = check_doc_in_segment(doc, max_doc); !in_segment) {
      // The callback can only return a score, so the error waits here until the loop has ended.
      damaged = std::move(in_segment.error());
      return kStop;
    }
    // No threshold may be set yet, in which case the lowest finite one keeps the weight
    // delivering.
    if (alive && alive->is_deleted(doc)) return computer.threshold().value_or(kLowest);
    computer.push(score, doc);
    return computer.threshold().value_or(kLowest);
  });
  if (!collected) return std::unexpected(std::move(collected.error()));
  if (damaged) return std::unexpected(std::move(*damaged));
  std::vector<ComparableDoc<DocId>> sorted = std::move(computer).into_sorted_vec();
  TopDocsFruit fruit;
  fruit.reserve(sorted.size());
  for (const ComparableDoc<DocId>& entry : sorted) {
    fruit.emplace_back(entry.feature, DocAddress{segment_ord, entry.doc});
  }
  return fruit;
}

Result<TopDocsFruit> TopDocs::merge_fruits(std::vector<TopDocsFruit> fruits) const {
  if (limit_ == 0) return TopDocsFruit{};
  std::uint64_t total = 0;
  for (const TopDocsFruit& fruit : fruits) total += fruit.size();
  TopNComputer<DocAddress> computer(top_n(), total);
  for (const TopDocsFruit& fruit : fruits) {
    for (const auto& [score, address] : fruit) computer.push(score, address);
  }
  std::vector<ComparableDoc<DocAddress>> sorted = std::move(computer).into_sorted_vec();
  TopDocsFruit merged;
  // Clamped before the cast, so the subtraction below cannot wrap. With five sorted hits, an
  // offset of 2 leaves three and an offset of 9 leaves none.
  const std::size_t skip =
      offset_ >= sorted.size() ? sorted.size() : static_cast<std::size_t>(offset_);
  merged.reserve(sorted.size() - skip);
  for (std::size_t i = skip; i < sorted.size(); ++i) {
    merged.emplace_back(sorted[i].feature, sorted[i].doc);
  }
  return merged;
}

}  // namespace quarnel
