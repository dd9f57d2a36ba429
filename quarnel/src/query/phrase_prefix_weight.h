// PhrasePrefixWeight: a phrase prefix query with complete terms, compiled for one search: the
// complete terms, the prefix, the expansion limit and the BM25 weight of the complete terms
// when scoring is enabled. Immutable; shared read-only by the segment tasks, each of which
// expands the prefix in its own dictionary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/query/phrase_prefix_scorer.h"
#include "quarnel/src/query/phrase_weight.h"
#include "quarnel/src/query/weight.h"

namespace quarnel {

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(std::vector<PhraseTerm> phrase_terms, PhraseTerm prefix,
                     std::optional<Bm25Weight> similarity_weight, std::uint32_t max_expansions)
      : phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        similarity_weight_(std::move(similarity_weight)),
        max_expansions_(max_expansions) {}

  // The phrase prefix scorer, or an empty scorer when a complete term is absent from the
  // segment.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "Phrase Prefix Scorer", with the BM25 explanation of the prefix match count when scoring.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  // None when a complete term is absent. The prefix expands to the first max_expansions
  // dictionary terms that start with it, in byte order; a damaged dictionary fails the
  // expansion rather than cutting it short.
  [[nodiscard]] Result<std::unique_ptr<PhrasePrefixScorer>> phrase_scorer(
      const SegmentReader& reader, float boost) const;
  [[nodiscard]] Result<FieldNormReader> fieldnorm_reader(const SegmentReader& reader) const;

 private:
  std::vector<PhraseTerm> phrase_terms_;
  PhraseTerm prefix_;
  std::optional<Bm25Weight> similarity_weight_;
  std::uint32_t max_expansions_;
};

}  // namespace quarnel
