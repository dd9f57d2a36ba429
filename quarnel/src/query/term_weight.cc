// TermWeight: opening a term's postings and norms in one segment. Thread-safe (immutable).
#include "quarnel/src/query/term_weight.h"

#include "src/util/error.h"

namespace quarnel {

namespace {

Bm25Weight boosted(const Bm25Weight& weight, float boost) {
  return boost == 1.0f ? weight
                       : Bm25Weight::new_without_explain(weight.weight() * boost / (1.0f + kBm25K1),
                                                         weight.average_fieldnorm());
}

}  // namespace

Result<TermScorer> TermWeight::specialized_scorer(const SegmentReader& reader, float boost) const {
  VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                      reader.inverted_index(term_.field()));
  std::optional<FieldNormReader> fieldnorm_reader;
  if (scoring_enabled_) {
    VX_ASSIGN_OR_RETURN(fieldnorm_reader, reader.fieldnorm_readers().get_field(term_.field()));
  }
  if (!fieldnorm_reader) fieldnorm_reader = FieldNormReader::constant(reader.max_doc(), 1);
  VX_ASSIGN_OR_RETURN(std::optional<SegmentPostings> postings,
                      inverted->read_postings(term_, index_record_option_));
  return TermScorer(postings ? std::move(*postings) : SegmentPostings::empty(),
                    std::move(*fieldnorm_reader), boosted(similarity_weight_, boost));
}

Result<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, float boost) const {
  VX_ASSIGN_OR_RETURN(TermScorer scorer, specialized_scorer(reader, boost));
  return std::make_unique<TermScorer>(std::move(scorer));
}

Result<std::uint32_t> TermWeight::count(const SegmentReader& reader) const {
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
  for_each_docset_buffered(scorer, callback);
  return {};
}

}  // namespace quarnel
