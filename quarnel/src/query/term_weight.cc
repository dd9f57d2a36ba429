// TermWeight: opening a term's postings and norms in one segment. Thread-safe (immutable).
#include "quarnel/src/query/term_weight.h"

#include "quarnel/src/query/block_wand_single_scorer.h"
#include "src/util/error.h"

namespace quarnel {

// Runs one term against one segment. Scoring, explaining and counting among deletes all start from
// specialized_scorer, which joins the term's postings, the field's norms and the boosted weight
// into a TermScorer; only a count without deletes bypasses it. Each call builds its own scorer, so
// concurrent calls share no cursor. An error while opening comes back before any callback runs.
Result<TermScorer> TermWeight::specialized_scorer(const SegmentReader& reader, float boost) const {
  VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                      reader.inverted_index(term_.field()));
  // Without scores, or without norms for the field, every document counts as one token long.
  std::optional<FieldNormReader> fieldnorm_reader;
  if (scoring_enabled_) {
    // A failed read returns here; only a field that has no norms falls through to the constant
    // reader.
    VX_ASSIGN_OR_RETURN(fieldnorm_reader, reader.fieldnorm_readers().get_field(term_.field()));
  }
  if (!fieldnorm_reader) fieldnorm_reader = FieldNormReader::constant(reader.max_doc(), 1);
  VX_ASSIGN_OR_RETURN(std::optional<SegmentPostings> postings,
                      inverted->read_postings(term_, index_record_option_));
  // A term the segment lacks is no error: it gets empty postings, so callers need no separate
  // case.
  return TermScorer(postings ? std::move(*postings) : SegmentPostings::empty(),
                    std::move(*fieldnorm_reader), similarity_weight_.boost_by(boost));
}

Result<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, float boost) const {
  VX_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, boost));
  return std::make_unique<TermScorer>(std::move(scorer));
}

Result<Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
  VX_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
  // The first test keeps seek from being asked to go backwards: with a first posting of 7 and doc
  // 3, it stops there.
  if (scorer.doc() > doc || scorer.seek(doc) != doc) return std::unexpected(does_not_match(doc));
  Explanation explanation = scorer.explain();
  explanation.add_context("Term=" + term_.debug());
  return explanation;
}

Result<std::uint32_t> TermWeight::count(const SegmentReader& reader) const {
  // doc_freq still includes deleted documents, so with deletes the postings are walked against the
  // bitset: 5 postings with 2 deleted give 3.
  if (const AliveBitSet* alive = reader.alive_bitset()) {
    VX_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
    return scorer.count(*alive);
  }
  VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                      reader.inverted_index(term_.field()));
  return inverted->doc_freq(term_);
}

Result<void> TermWeight::for_each_no_score(const SegmentReader& reader,
                                           const DocBufferCallback& callback) const {
  VX_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
  return for_each_docset_buffered(scorer, reader.max_doc(), callback);
}

Result<void> TermWeight::for_each(const SegmentReader& reader,
                                  const DocScoreCallback& callback) const {
  VX_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
  return for_each_scorer(scorer, reader.max_doc(), callback);
}

Result<void> TermWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                          const PruningCallback& callback) const {
  VX_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, 1.0f));
  // Unlike the base class's loop, which scores every match, this can pass over whole blocks as the
  // callback's return value raises the threshold.
  return block_wand_single_scorer(scorer, threshold, reader.max_doc(), callback);
}

}  // namespace quarnel
