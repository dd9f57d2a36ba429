// Walking a field's dictionary through an automaton. Thread-safe (immutable).
#include "quarnel/src/query/automaton_weight.h"

#include "quarnel/src/query/inverted_index_range_weight.h"
#include "quarnel/src/query/postings_bit_set.h"
#include "src/util/error.h"

namespace quarnel {

AutomatonWeight AutomatonWeight::new_for_json_path(Field field,
                                                   std::shared_ptr<const fst::Automaton> automaton,
                                                   std::vector<std::uint8_t> json_path_bytes) {
  AutomatonWeight weight(field, std::move(automaton));
  weight.json_path_bytes_ = std::move(json_path_bytes);
  return weight;
}

Result<ConstScorer<BitSetDocSet>> AutomatonWeight::specialized_scorer(const SegmentReader& reader,
                                                                      float boost) const {
  // One bit per document: the terms' documents can arrive in any order, and a document holding
  // several accepted terms is still returned once.
  BitSet docs = BitSet::with_max_value(reader.max_doc());
  VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                      reader.inverted_index(field_));
  const TermDictionary& terms = inverted->terms();
  TermStreamerBuilder builder = terms.search(automaton_);
  // Declared outside the branch so that the bytes outlive it and are still there when the stream
  // is built and walked.
  std::optional<std::vector<std::uint8_t>> path_end;
  if (json_path_bytes_) {
    // Only the keys under the path: [path, prefix_end(path)).
    builder.ge(fst::KeyBytes(*json_path_bytes_));
    path_end = prefix_end(*json_path_bytes_);
    // Without an end key the walk is bounded only from below. For the path bytes 61 00, the key 61
    // 00 05 is inside the range and 61 01 is not.
    if (path_end) builder.lt(fst::KeyBytes(*path_end));
  }
  VX_ASSIGN_OR_RETURN(TermStreamer stream, std::move(builder).into_stream());
  const std::string& field_name = reader.schema().get_field_name(field_);
  while (stream.advance()) {
    // A failure on one term abandons the whole set; a partly filled one is never returned.
    VX_ASSIGN_OR_RETURN(const TermInfo term_info, terms.term_info_from_ord(stream.term_ord()));
    VX_RETURN_IF_ERROR(insert_term_docs(*inverted, term_info, field_name, docs));
  }
  // The loop also ends when advance stops on an error, so the status tells a finished walk from a
  // broken one before the set is used.
  VX_RETURN_IF_ERROR(stream.status());
  return ConstScorer<BitSetDocSet>(BitSetDocSet(std::move(docs)), boost);
}

Result<std::unique_ptr<Scorer>> AutomatonWeight::scorer(const SegmentReader& reader,
                                                        float boost) const {
  VX_ASSIGN_OR_RETURN(ConstScorer<BitSetDocSet> scorer, specialized_scorer(reader, boost));
  return std::make_unique<ConstScorer<BitSetDocSet>>(std::move(scorer));
}

Result<Explanation> AutomatonWeight::explain(const SegmentReader& reader, DocId doc) const {
  // Walks the dictionary again and builds the full set just to test one document.
  VX_ASSIGN_OR_RETURN(ConstScorer<BitSetDocSet> scorer, specialized_scorer(reader, 1.0f));
  // The scorer already stands on its first document and only moves forward, so a smaller doc is
  // rejected before seeking. With documents 5 and 9, 3 fails on the first test, 7 fails because
  // seek lands on 9, and 9 matches.
  if (scorer.doc() > doc || scorer.seek(doc) != doc) {
    return std::unexpected(QuarnelError::invalid_argument("Document does not exist"));
  }
  return Explanation("AutomatonScorer", 1.0f);
}

}  // namespace quarnel
