// The top-k loop of a single term: whole postings blocks whose stored bound is below the
// threshold are skipped without being decoded. Runs on the calling task's scorer.
#pragma once

#include <cstdint>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/query/term_scorer.h"
#include "quarnel/src/query/weight.h"

namespace quarnel {

// Hands each document whose score is strictly above the threshold to the callback, whose
// return value is the threshold from the next document on. A block whose bound equals the
// threshold is still scanned. Deleted documents are not filtered. A document at or past
// max_doc is DataCorruption.
[[nodiscard]] Result<void> block_wand_single_scorer(TermScorer& scorer, float threshold,
                                                    std::uint32_t max_doc,
                                                    const PruningCallback& callback);

}  // namespace quarnel
