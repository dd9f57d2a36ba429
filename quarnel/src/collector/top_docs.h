// TopDocs: the top-k collector. Per segment it drives the weight's pruning loop into a
// TopNComputer, handing the running threshold back after every document so that the weight
// can skip what cannot enter the result, and drops deleted documents; the merge keeps the best
// of all segments, ties going to the lower segment ordinal, then the lower document. Immutable
// during a search: collect_segment may run for several segments at once.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quarnel/src/docset/doc_address.h"
#include "quarnel/src/query/collector.h"

namespace quarnel {

// Best first.
using TopDocsFruit = std::vector<std::pair<float, DocAddress>>;

class TopDocs final : public Collector<TopDocsFruit> {
 public:
  // InvariantViolation "Limit must be strictly greater than 0." for 0; any other limit is
  // valid, however large.
  static TopDocs with_limit(std::uint64_t limit);

  // The weight's error, or DataCorruption when it delivers a document at or past max_doc
  // (nothing more is accepted from the segment after that).
  [[nodiscard]] Result<TopDocsFruit> collect_segment(const Weight& weight,
                                                     std::uint32_t segment_ord,
                                                     const SegmentReader& reader) const override;
  // The `limit` best of the fruits (given in segment order); does not fail.
  [[nodiscard]] Result<TopDocsFruit> merge_fruits(std::vector<TopDocsFruit> fruits) const override;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t offset() const { return offset_; }
  // limit + offset, saturating.
  std::uint64_t top_n() const;

 private:
  explicit TopDocs(std::uint64_t limit) : limit_(limit) {}

  std::uint64_t limit_;
  std::uint64_t offset_ = 0;
};

}  // namespace quarnel
