// AllScorer and AllWeight. The weight is thread-safe (stateless); a scorer belongs to one task.
#include "quarnel/src/query/all_query.h"

#include "quarnel/src/query/boost_query.h"

namespace quarnel {

std::size_t AllScorer::fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) {
  if (doc_ == DOC_TERMINATED) return 0;
  // The sum is taken in 64 bits so it cannot wrap. The strict comparison leaves doc_ on a real
  // document afterwards: with max_doc 128, the call at 0 takes this path, while the one at 64
  // falls through to the base class, which handles the end.
  if (static_cast<std::uint64_t>(doc_) + DOC_BUFFER_LEN < max_doc_) {
    for (std::size_t i = 0; i < DOC_BUFFER_LEN; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
    doc_ += static_cast<DocId>(DOC_BUFFER_LEN);
    return DOC_BUFFER_LEN;
  }
  return DocSet::fill_buffer(buffer);
}

std::uint32_t AllScorer::count_including_deleted() {
  // The current document counts as remaining: at 3 of 10 the result is 7.
  const std::uint32_t remaining = doc_ == DOC_TERMINATED ? 0 : max_doc_ - doc_;
  doc_ = DOC_TERMINATED;
  return remaining;
}

Result<std::unique_ptr<Scorer>> AllWeight::scorer(const SegmentReader& reader, float boost) const {
  return std::make_unique<BoostScorer>(std::make_unique<AllScorer>(reader.max_doc()), boost);
}

Result<Explanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
  if (doc >= reader.max_doc()) return std::unexpected(does_not_match(doc));
  return Explanation("AllQuery", 1.0f);
}

Result<std::uint32_t> AllWeight::count(const SegmentReader& reader) const {
  const AliveBitSet* alive = reader.alive_bitset();
  if (alive == nullptr) return reader.max_doc();
  std::uint32_t count = 0;
  // Tests each document in turn, so the cost grows with max_doc once a segment has an alive set.
  for (DocId doc = 0; doc < reader.max_doc(); ++doc) count += alive->is_alive(doc) ? 1 : 0;
  return count;
}

}  // namespace quarnel
