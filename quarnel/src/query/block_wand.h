// The top-k loop of a plain union of term scorers: documents whose terms' maximum scores
// cannot add up past the threshold are skipped (pivoting), and so are whole block
// combinations whose stored bounds cannot beat it, read from the skip data without decoding.
// Runs on the calling task's scorers, which it consumes.
#pragma once

#include <cstddef>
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
// DataCorruption. Up to kVectorWandScorers scorers run block_wand_vector, more run
// block_wand_tree.
[[nodiscard]] Result<void> block_wand(std::vector<TermScorer> scorers, float threshold,
                                      std::uint32_t max_doc, const PruningCallback& callback);

// The two ways of keeping the working list, which report the same documents with the same
// scores to the bit (a document's score is summed in list order, and both keep the same
// order). A vector sorted by shifting entries is the cheapest for the usual short queries but
// makes a step cost O(n) in the n scorers; a balanced tree makes it O(log n), which queries of
// thousands of words need.
inline constexpr std::size_t kVectorWandScorers = 512;
[[nodiscard]] Result<void> block_wand_vector(std::vector<TermScorer> scorers, float threshold,
                                             std::uint32_t max_doc,
                                             const PruningCallback& callback);
[[nodiscard]] Result<void> block_wand_tree(std::vector<TermScorer> scorers, float threshold,
                                           std::uint32_t max_doc, const PruningCallback& callback,
                                           BlockWandWork* work = nullptr);

}  // namespace quarnel
