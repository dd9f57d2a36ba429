// PhraseWeight: a phrase query compiled for one search: its terms with their offsets, the
// slop, and the BM25 weight of all its terms together when scoring is enabled. Immutable;
// shared read-only by the segment tasks, each of which opens its own postings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/query/phrase_scorer.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

// A term with its position inside a phrase.
using PhraseTerm = std::pair<std::uint32_t, Term>;

// The field norms a phrase scorer reads: the field's own when scoring and the segment has
// them, otherwise every document counts as one token long.
[[nodiscard]] Result<FieldNormReader> phrase_fieldnorm_reader(const SegmentReader& reader,
                                                              Field field, bool scoring);

// Opens each term's postings with positions in `reader`, in the terms' order; none when some
// term is absent from the segment.
[[nodiscard]] Result<std::optional<std::vector<std::pair<std::uint32_t, SegmentPostings>>>>
open_phrase_postings(const SegmentReader& reader, const std::vector<PhraseTerm>& terms);

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(std::vector<PhraseTerm> phrase_terms, std::optional<Bm25Weight> similarity_weight,
               std::uint32_t slop)
      : phrase_terms_(std::move(phrase_terms)),
        similarity_weight_(std::move(similarity_weight)),
        slop_(slop) {}

  // The phrase scorer, or an empty scorer when some term is absent from the segment.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "Phrase Scorer" with the BM25 explanation of the phrase count beneath it when scoring.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  // None when some term is absent from the segment.
  [[nodiscard]] Result<std::unique_ptr<PhraseScorer>> phrase_scorer(const SegmentReader& reader,
                                                                    float boost) const;
  [[nodiscard]] Result<FieldNormReader> fieldnorm_reader(const SegmentReader& reader) const;

  const std::vector<PhraseTerm>& phrase_terms() const { return phrase_terms_; }
  std::uint32_t slop() const { return slop_; }
  bool scoring_enabled() const { return similarity_weight_.has_value(); }

 private:
  std::vector<PhraseTerm> phrase_terms_;
  std::optional<Bm25Weight> similarity_weight_;
  std::uint32_t slop_;
};

}  // namespace quarnel
