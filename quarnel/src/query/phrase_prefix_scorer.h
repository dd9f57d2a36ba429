// PhrasePrefixScorer: one segment's documents in which the complete terms of a phrase occur
// exactly and one of the prefix's expansions follows an occurrence. The phrase part is a
// single term's postings or an exact phrase scorer; the expansions' postings are only sought
// to documents where the phrase part matches. Built, used and dropped by one task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/query/phrase_scorer.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

class PhrasePrefixScorer final : public Scorer {
 public:
  // One complete term: its postings, with the positions moved onto the prefix's.
  struct SinglePrefix {
    SegmentPostings postings;
    std::vector<std::uint32_t> positions;
    std::uint32_t position_offset = 0;
    bool positions_loaded = false;
  };
  // Two or more: an exact phrase whose occurrences line up with the position after them.
  struct MultiPrefix {
    PhraseScorer phrase_scorer;
  };
  using PhraseKind = std::variant<SinglePrefix, MultiPrefix>;

  // Over each complete term's (offset, postings) (at least one; InvariantViolation otherwise)
  // and the expansions' postings. Stands on the first matching document.
  PhrasePrefixScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> term_postings,
                     std::optional<Bm25Weight> similarity_weight, FieldNormReader fieldnorm_reader,
                     std::vector<SegmentPostings> suffixes, std::uint32_t prefix_offset);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override;
  std::uint32_t size_hint() const override;
  // One complete term: 1.0; several: the exact phrase's score (the expansions do not count).
  float score() override;

  // Whether an expansion follows a phrase occurrence in the current document; counts them.
  bool matches_prefix();
  // The (phrase occurrence, expansion) matches of the current document.
  std::uint32_t phrase_count() const { return phrase_count_; }

 private:
  static PhraseKind make_phrase_kind(
      std::vector<std::pair<std::uint32_t, SegmentPostings>>& term_postings,
      std::optional<Bm25Weight> similarity_weight, FieldNormReader fieldnorm_reader,
      std::uint32_t prefix_offset);
  std::span<const std::uint32_t> phrase_positions();
  DocId advance_phrase();
  DocId seek_phrase(DocId target);

  PhraseKind phrase_;
  std::vector<SegmentPostings> suffixes_;
  std::uint32_t suffix_offset_;
  std::uint32_t phrase_count_ = 0;
  std::vector<std::uint32_t> suffix_positions_;
};

}  // namespace quarnel
