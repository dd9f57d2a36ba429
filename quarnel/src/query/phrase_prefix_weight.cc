// PhrasePrefixWeight: opening the complete terms and expanding the prefix in one segment.
// Thread-safe (immutable).
#include "quarnel/src/query/phrase_prefix_weight.h"

#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/inverted_index_range_weight.h"
#include "src/util/error.h"

namespace quarnel {

// Turns the compiled phrase prefix into a scorer or an explanation for one segment. Both go
// through phrase_scorer, which loads the norms, opens the complete terms and only then walks the
// segment's dictionary from the prefix to collect the expansions' postings. It gives null when a
// complete term is missing: scorer replaces that with an EmptyScorer, and explain reports that the
// document does not match. fieldnorm_reader serves both paths and tells phrase_fieldnorm_reader
// whether a BM25 weight is there to use the norms.
Result<FieldNormReader> PhrasePrefixWeight::fieldnorm_reader(const SegmentReader& reader) const {
  return phrase_fieldnorm_reader(reader, prefix_.second.field(), similarity_weight_.has_value());
}

Result<std::unique_ptr<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_scorer(
    const SegmentReader& reader, float boost) const {
  std::optional<Bm25Weight> boosted;
  if (similarity_weight_) boosted = similarity_weight_->boost_by(boost);
  VX_ASSIGN_OR_RETURN(FieldNormReader norms, fieldnorm_reader(reader));
  VX_ASSIGN_OR_RETURN(auto postings, open_phrase_postings(reader, phrase_terms_));
  // Without every complete term no document can match, so the dictionary walk is skipped. Null is
  // a result here, not an error.
  if (!postings) return nullptr;

  const Term& prefix = prefix_.second;
  VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                      reader.inverted_index(prefix.field()));
  const std::span<const std::uint8_t> key = prefix.serialized_value_bytes();
  const std::optional<std::vector<std::uint8_t>> end = prefix_end(key);
  TermStreamerBuilder range = inverted->terms().range();
  range.ge(key);
  // With no end from prefix_end the range stays open above, and the walk stops at the dictionary's
  // end or at the expansion limit.
  if (end) range.lt(*end);
  io::Result<TermStreamer> stream = std::move(range).into_stream();
  if (!stream) return std::unexpected(QuarnelError::from(std::move(stream).error()));
  std::vector<SegmentPostings> suffixes;
  suffixes.reserve(max_expansions_);
  // The limit is tested before the stream moves, so a limit of 2 over three matching terms opens
  // two postings lists, and a limit of 0 opens none.
  while (suffixes.size() < max_expansions_ && stream->advance()) {
    // Expansions are terms of the prefix's type: a damaged type byte makes no term.
    (void)prefix.typ();
    VX_ASSIGN_OR_RETURN(SegmentPostings suffix,
                        inverted->read_postings_from_terminfo(
                            stream->term_info(), IndexRecordOption::kWithFreqsAndPositions));
    suffixes.push_back(std::move(suffix));
  }
  // A walk that ended at damaged bytes must not pass for fewer expansions.
  VX_RETURN_IF_ERROR(stream->status());
  return std::make_unique<PhrasePrefixScorer>(std::move(*postings), std::move(boosted),
                                              std::move(norms), std::move(suffixes),
                                              prefix_.first);
}

Result<std::unique_ptr<Scorer>> PhrasePrefixWeight::scorer(const SegmentReader& reader,
                                                           float boost) const {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<PhrasePrefixScorer> phrase, phrase_scorer(reader, boost));
  if (!phrase) return std::make_unique<EmptyScorer>();
  return phrase;
}

Result<Explanation> PhrasePrefixWeight::explain(const SegmentReader& reader, DocId doc) const {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<PhrasePrefixScorer> phrase, phrase_scorer(reader, 1.0f));
  // The scorer already stands on its first match. If that is past doc, doc is ruled out and seek
  // is not asked to go back. A successful seek also places the scorer for the score and
  // phrase_count read below.
  if (!phrase || phrase->doc() > doc || phrase->seek(doc) != doc) {
    return std::unexpected(does_not_match(doc));
  }
  VX_ASSIGN_OR_RETURN(FieldNormReader norms, fieldnorm_reader(reader));
  VX_RETURN_IF_ERROR(check_doc_in_segment(doc, norms.num_docs()));
  const std::uint8_t fieldnorm_id = norms.fieldnorm_id(doc);
  Explanation explanation("Phrase Prefix Scorer", phrase->score());
  if (similarity_weight_) {
    // The prefix match count, while the score counts the complete terms' occurrences.
    explanation.add_detail(similarity_weight_->explain(fieldnorm_id, phrase->phrase_count()));
  }
  return explanation;
}

}  // namespace quarnel
