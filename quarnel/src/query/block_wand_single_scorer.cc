// block_wand_single_scorer. See block_wand_single_scorer.h.
#include "quarnel/src/query/block_wand_single_scorer.h"

#include "src/util/error.h"

namespace quarnel {

Result<void> block_wand_single_scorer(TermScorer& scorer, float threshold, std::uint32_t max_doc,
                                      const PruningCallback& callback) {
  DocId doc = scorer.doc();
  while (true) {
    // Blocks whose bound cannot beat the threshold: the skip reader alone moves past them.
    while (scorer.block_max_score() < threshold) {
      const DocId last = scorer.last_doc_in_block();
      // No block follows this one. Returning here also keeps the end marker out of the range check
      // and the + 1 below.
      if (last == DOC_TERMINATED) return {};
      VX_RETURN_IF_ERROR(check_doc_in_segment(last, max_doc));
      doc = last + 1;
      scorer.shallow_seek(doc);
    }
    // Until here only the skip reader has moved; this positions the scorer itself, possibly past
    // the document asked for.
    doc = scorer.seek(doc);
    if (doc == DOC_TERMINATED) return {};
    while (true) {
      VX_RETURN_IF_ERROR(check_doc_in_segment(doc, max_doc));
      const float score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      // Leaving at the block's end lets the outer loop test the next block's bound, against a
      // threshold the callback may have raised.
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == DOC_TERMINATED) return {};
    }
    doc = doc + 1;
    scorer.shallow_seek(doc);
  }
}

}  // namespace quarnel
