// The top-k loop of a plain union of term scorers: documents whose terms' maximum scores
// cannot add up past the threshold are skipped (pivoting), and so are whole block
// combinations whose stored bounds cannot beat it, read from the skip data without decoding.
// Runs on the calling task's scorers, which it consumes.
#pragma once

#include <cstdint>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/query/term_scorer.h"
#include "quarnel/src/query/weight.h"

namespace quarnel {

// What one call spent on its working list of entries (the postings' own work aside), for tests
// that bound how it grows with the number of scorers.
struct BlockWandWork {
  std::uint64_t list_steps = 0;
};

// Hands each document whose summed score is strictly above the threshold to the callback, in
// increasing order and at most once; the callback's return value is the threshold from then
// on. Deleted documents are not filtered. A document (or a block end) at or past max_doc is
// DataCorruption. Each step costs O(log n) in the n scorers, besides the postings' work.
[[nodiscard]] Result<void> block_wand(std::vector<TermScorer> scorers, float threshold,
                                      std::uint32_t max_doc, const PruningCallback& callback,
                                      BlockWandWork* work = nullptr);

}  // namespace quarnel
