// PhrasePrefixScorer: the phrase part's matching positions checked against the expansions'.
// Belongs to one task.
#include "quarnel/src/query/phrase_prefix_scorer.h"

#include <algorithm>

#include "quarnel/src/query/phrase_positions.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

// Walks the documents of the phrase part and keeps those where some expansion stands right where
// the prefix belongs. The phrase part leads: the constructor, advance() and seek() move it to a
// candidate, and matches_prefix() then brings the expansions' postings up to that document and
// compares positions. All three stop only on a matching document or at DOC_TERMINATED. Since the
// expansions' postings are moved along and never rewound, documents must be visited in increasing
// order.
constexpr std::size_t kPrefixPositionsCapacity = 100;

}  // namespace

PhrasePrefixScorer::PhraseKind PhrasePrefixScorer::make_phrase_kind(
    std::vector<std::pair<std::uint32_t, SegmentPostings>>& term_postings,
    std::optional<Bm25Weight> similarity_weight, FieldNormReader fieldnorm_reader,
    std::uint32_t prefix_offset) {
  // The prefix is not in this list, so a single entry already means a two-term phrase.
  VX_INVARIANT(!term_postings.empty(), "PhrasePrefixScorer must have at least two terms");
  if (term_postings.size() == 1) {
    auto& [offset, postings] = term_postings.front();
    // Shifts the term's positions onto the place the prefix must take: with offsets 0 and 1, a
    // term at position 3 is compared as 4. The offset must not exceed prefix_offset, or the
    // unsigned difference wraps.
    SinglePrefix single{std::move(postings), {}, prefix_offset - offset, false};
    single.positions.reserve(kPrefixPositionsCapacity);
    return PhraseKind(std::in_place_type<SinglePrefix>, std::move(single));
  }
  // The extra offset of 1 puts an exact occurrence on the position after its last term, where
  // the expansion must stand.
  return PhraseKind(std::in_place_type<MultiPrefix>,
                    MultiPrefix{PhraseScorer(std::move(term_postings), std::move(similarity_weight),
                                             std::move(fieldnorm_reader), 0, 1)});
}

PhrasePrefixScorer::PhrasePrefixScorer(
    std::vector<std::pair<std::uint32_t, SegmentPostings>> term_postings,
    std::optional<Bm25Weight> similarity_weight, FieldNormReader fieldnorm_reader,
    std::vector<SegmentPostings> suffixes, std::uint32_t prefix_offset)
    : phrase_(make_phrase_kind(term_postings, std::move(similarity_weight),
                               std::move(fieldnorm_reader), prefix_offset)),
      suffixes_(std::move(suffixes)),
      suffix_offset_(0) {
  // Moving the postings out left the offsets in place.
  std::uint32_t max_offset = prefix_offset;
  for (const auto& [offset, postings] : term_postings) max_offset = std::max(max_offset, offset);
  suffix_offset_ = max_offset - prefix_offset;
  suffix_positions_.reserve(kPrefixPositionsCapacity);
  // The first candidate may lack an expansion, so it is checked here. This needs suffix_offset_
  // already set.
  if (doc() != DOC_TERMINATED && !matches_prefix()) advance();
}

DocId PhrasePrefixScorer::doc() const {
  if (const auto* single = std::get_if<SinglePrefix>(&phrase_)) return single->postings.doc();
  return std::get<MultiPrefix>(phrase_).phrase_scorer.doc();
}

// Counts the phrase part only, so it can exceed the number of documents that match.
std::uint32_t PhrasePrefixScorer::size_hint() const {
  if (const auto* single = std::get_if<SinglePrefix>(&phrase_)) {
    return single->postings.size_hint();
  }
  return std::get<MultiPrefix>(phrase_).phrase_scorer.size_hint();
}

std::span<const std::uint32_t> PhrasePrefixScorer::phrase_positions() {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_)) {
    // Positions are decoded once per document. The flag also tells score() that a candidate has
    // been checked.
    if (!single->positions_loaded) {
      single->postings.positions_with_offset(single->position_offset, single->positions);
      single->positions_loaded = true;
    }
    return single->positions;
  }
  return std::get<MultiPrefix>(phrase_).phrase_scorer.exact_match_positions();
}

// Adds up the matches of all expansions instead of stopping at the first: phrase positions 1 and
// 4, with one expansion at 1 and another at 4, give a count of 2.
bool PhrasePrefixScorer::matches_prefix() {
  const DocId current = doc();
  const std::span<const std::uint32_t> positions = phrase_positions();
  std::uint32_t count = 0;
  for (SegmentPostings& suffix : suffixes_) {
    // An expansion past this document waits for the phrase part to catch up.
    if (suffix.doc() > current) continue;
    // Only reached with the expansion at or before the current document, so the seek never goes
    // backwards. If it lands further on, the expansion stays there for later candidates.
    if (suffix.seek(current) != current) continue;
    suffix.positions_with_offset(suffix_offset_, suffix_positions_);
    count += count_common_positions(positions, suffix_positions_);
  }
  phrase_count_ = count;
  return count > 0;
}

DocId PhrasePrefixScorer::advance_phrase() {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_)) {
    // The cached positions belong to the document being left; kept, they would be compared with
    // the next document's expansions.
    single->positions.clear();
    single->positions_loaded = false;
    return single->postings.advance();
  }
  return std::get<MultiPrefix>(phrase_).phrase_scorer.advance();
}

DocId PhrasePrefixScorer::seek_phrase(DocId target) {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_)) {
    single->positions.clear();
    single->positions_loaded = false;
    return single->postings.seek(target);
  }
  return std::get<MultiPrefix>(phrase_).phrase_scorer.seek(target);
}

DocId PhrasePrefixScorer::advance() {
  while (true) {
    const DocId next = advance_phrase();
    if (next == DOC_TERMINATED || matches_prefix()) return next;
  }
}

DocId PhrasePrefixScorer::seek(DocId target) {
  const DocId landed = seek_phrase(target);
  // The landing document may hold the phrase without an expansion. If 5 to 9 are such documents
  // and 10 matches, seek(5) lands on 5 and advance() goes on to 10.
  if (landed == DOC_TERMINATED || matches_prefix()) return landed;
  return advance();
}

float PhrasePrefixScorer::score() {
  if (const auto* single = std::get_if<SinglePrefix>(&phrase_)) {
    // A single complete term gives a constant 1.0 on a match, whatever the frequency, and 0.0 once
    // the postings have ended, as no positions are loaded there.
    return single->positions_loaded ? 1.0f : 0.0f;
  }
  return std::get<MultiPrefix>(phrase_).phrase_scorer.score();
}

}  // namespace quarnel
