// PhraseScorer: candidate documents from the terms' intersection, decided by their positions.
// Belongs to one task.
#include "quarnel/src/query/phrase_scorer.h"

#include <algorithm>

#include "src/util/error.h"

namespace quarnel {
namespace {

// Walks the documents that hold every term of a phrase and stops at those where the positions line
// up. The postings are intersected first, each with a shift that brings one occurrence to a single
// position; phrase_match then narrows the first term's positions by those of the later terms and,
// with a weight present, leaves the count that score reads. The constructor, advance and seek all
// move through phrase_match, so the position buffers and the count belong to the document last
// tested.
Intersection<PostingsWithOffset, PostingsWithOffset> intersect_term_postings(
    std::vector<std::pair<std::uint32_t, SegmentPostings>>& term_postings,
    std::uint32_t extra_offset) {
  VX_INVARIANT(term_postings.size() >= 2, "num_docsets >= 2");
  std::uint32_t max_offset = 0;
  for (const auto& [offset, postings] : term_postings) max_offset = std::max(max_offset, offset);
  max_offset += extra_offset;
  std::vector<PostingsWithOffset> members;
  members.reserve(term_postings.size());
  for (auto& [offset, postings] : term_postings) {
    // Offsets 0, 1, 2 get shifts 2, 1, 0, so words at positions 7, 8, 9 all land on 9; an
    // extra_offset of 1 would make that 10.
    members.emplace_back(std::move(postings), max_offset - offset);
  }
  return Intersection<PostingsWithOffset, PostingsWithOffset>::create(std::move(members));
}

constexpr std::size_t kPositionsCapacity = 100;

}  // namespace

// intersection_ is initialised first and moves the postings out of the vector's elements. The
// vector itself keeps its length, so num_terms_ can still be read from it.
PhraseScorer::PhraseScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> term_postings,
                           std::optional<Bm25Weight> similarity_weight,
                           FieldNormReader fieldnorm_reader, std::uint32_t slop,
                           std::uint32_t extra_offset)
    : intersection_(intersect_term_postings(term_postings, extra_offset)),
      num_terms_(term_postings.size()),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_weight_(std::move(similarity_weight)),
      slop_(slop) {
  left_.positions.reserve(kPositionsCapacity);
  left_.slops.reserve(kPositionsCapacity);
  left_.positions_scratch.reserve(kPositionsCapacity);
  left_.slops_scratch.reserve(kPositionsCapacity);
  right_positions_.reserve(kPositionsCapacity);
  if (doc() != DOC_TERMINATED && !phrase_match()) advance();
}

PostingsWithOffset& PhraseScorer::term(std::size_t ord) {
  if (ord == 0) return intersection_.left();
  if (ord == 1) return intersection_.right();
  return intersection_.others()[ord - 2];
}

bool PhraseScorer::phrase_match() {
  term(0).positions(left_.positions);
  if (slop_ != 0) left_.slops.clear();
  // The last term stays out of the loop because it can be counted or merely tested without
  // building another narrowed list. With two terms the loop does not run.
  for (std::size_t k = 1; k + 1 < num_terms_; ++k) {
    term(k).positions(right_positions_);
    if (slop_ == 0) {
      intersect_positions_in_place(left_.positions, right_positions_);
    } else {
      intersect_carrying_slop(left_, right_positions_, slop_, CarryMode::kUpdate);
    }
    if (left_.positions.empty()) return false;
  }
  term(num_terms_ - 1).positions(right_positions_);
  if (similarity_weight_) {
    if (slop_ == 0) {
      phrase_count_ = count_common_positions(left_.positions, right_positions_);
    } else if (num_terms_ == 2) {
      phrase_count_ = count_pairs_within_slop(left_.positions, right_positions_, slop_);
    } else {
      phrase_count_ = intersect_carrying_slop(left_, right_positions_, slop_, CarryMode::kCount);
    }
    return phrase_count_ > 0;
  }
  // Without scores only existence matters, and the carried slops are not consulted.
  if (slop_ == 0) return has_common_position(left_.positions, right_positions_);
  return has_pair_within_slop(left_.positions, right_positions_, slop_);
}

DocId PhraseScorer::advance_to_match(DocId doc) {
  while (doc != DOC_TERMINATED && !phrase_match()) doc = intersection_.advance();
  return doc;
}

DocId PhraseScorer::advance() { return advance_to_match(intersection_.advance()); }

DocId PhraseScorer::seek(DocId target) {
  return advance_to_match(intersection_.seek(target));
}

float PhraseScorer::score() {
  if (!similarity_weight_) return 1.0f;
  return similarity_weight_->score(fieldnorm_reader_.scoring_fieldnorm_id(doc()), phrase_count_);
}

// Without a weight the match only tested for a common position, so left_ still lacks the last
// term's narrowing, which happens here. The span points into left_ and is overwritten once the
// scorer tests another document.
std::span<const std::uint32_t> PhraseScorer::exact_match_positions() {
  intersect_positions_in_place(left_.positions, right_positions_);
  return left_.positions;
}

}  // namespace quarnel
