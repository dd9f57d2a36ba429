// PhraseWeight: opening a phrase's postings and norms in one segment. Thread-safe (immutable).
#include "quarnel/src/query/phrase_weight.h"

#include "quarnel/src/query/empty_query.h"
#include "src/util/error.h"

namespace quarnel {

// Turns a phrase's terms into a scorer for one segment, or explains one document's score. Both go
// through phrase_scorer, which boosts the weight, picks the field norms and opens the terms'
// postings. A term absent from the segment gives null rather than an error, which scorer turns
// into an empty scorer and explain into a mismatch. The norms come from the first term's field, so
// the term list must not be empty.
Result<FieldNormReader> phrase_fieldnorm_reader(const SegmentReader& reader, Field field,
                                                bool scoring) {
  if (scoring) {
    VX_ASSIGN_OR_RETURN(std::optional<FieldNormReader> norms,
                        reader.fieldnorm_readers().get_field(field));
    if (norms) return std::move(*norms);
  }
  return FieldNormReader::constant(reader.max_doc(), 1);
}

Result<std::optional<std::vector<std::pair<std::uint32_t, SegmentPostings>>>> open_phrase_postings(
    const SegmentReader& reader, const std::vector<PhraseTerm>& terms) {
  std::vector<std::pair<std::uint32_t, SegmentPostings>> postings;
  postings.reserve(terms.size());
  for (const auto& [offset, term] : terms) {
    VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                        reader.inverted_index(term.field()));
    VX_ASSIGN_OR_RETURN(std::optional<SegmentPostings> term_postings,
                        inverted->read_postings(term, IndexRecordOption::kWithFreqsAndPositions));
    // One absent term rules the phrase out for the whole segment, so the remaining terms are not
    // opened.
    if (!term_postings) return std::nullopt;
    postings.emplace_back(offset, std::move(*term_postings));
  }
  return postings;
}

Result<FieldNormReader> PhraseWeight::fieldnorm_reader(const SegmentReader& reader) const {
  return phrase_fieldnorm_reader(reader, phrase_terms_.front().second.field(), scoring_enabled());
}

Result<std::unique_ptr<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& reader,
                                                                  float boost) const {
  std::optional<Bm25Weight> boosted;
  if (similarity_weight_) boosted = similarity_weight_->boost_by(boost);
  VX_ASSIGN_OR_RETURN(FieldNormReader norms, fieldnorm_reader(reader));
  VX_ASSIGN_OR_RETURN(auto postings, open_phrase_postings(reader, phrase_terms_));
  if (!postings) return nullptr;
  return std::make_unique<PhraseScorer>(std::move(*postings), std::move(boosted), std::move(norms),
                                        slop_, 0);
}

Result<std::unique_ptr<Scorer>> PhraseWeight::scorer(const SegmentReader& reader,
                                                     float boost) const {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<PhraseScorer> phrase, phrase_scorer(reader, boost));
  if (!phrase) return std::make_unique<EmptyScorer>();
  return phrase;
}

Result<Explanation> PhraseWeight::explain(const SegmentReader& reader, DocId doc) const {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<PhraseScorer> phrase, phrase_scorer(reader, 1.0f));
  // A new scorer already stands on its first match and seeking goes forward, so its position is
  // compared before the seek: with a first match at 12, document 5 is refused at once. With a
  // weight, a successful seek also leaves the phrase count of this document, which the score and
  // the detail below read.
  if (!phrase || phrase->doc() > doc || phrase->seek(doc) != doc) {
    return std::unexpected(does_not_match(doc));
  }
  VX_ASSIGN_OR_RETURN(FieldNormReader norms, fieldnorm_reader(reader));
  // The bounds check has to come before the norm is looked up by document number.
  VX_RETURN_IF_ERROR(check_doc_in_segment(doc, norms.num_docs()));
  const std::uint8_t fieldnorm_id = norms.fieldnorm_id(doc);
  Explanation explanation("Phrase Scorer", phrase->score());
  if (similarity_weight_) {
    explanation.add_detail(similarity_weight_->explain(fieldnorm_id, phrase->phrase_count()));
  }
  return explanation;
}

}  // namespace quarnel
