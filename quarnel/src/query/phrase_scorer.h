// PhraseScorer: one segment's documents holding a phrase, exactly or within a slop: the
// intersection of the terms' postings (rarest first) finds the candidates, and their positions,
// shifted so that one phrase occurrence lines up, decide and count the matches. Built, used and
// dropped by one task; its position buffers are reused from document to document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/src/docset/postings.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/query/intersection.h"
#include "quarnel/src/query/phrase_positions.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

// A term's postings whose positions all come shifted by `offset`.
class PostingsWithOffset final : public Postings {
 public:
  PostingsWithOffset(SegmentPostings postings, std::uint32_t offset)
      : postings_(std::move(postings)), offset_(offset) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  std::uint32_t term_freq() const override { return postings_.term_freq(); }
  void append_positions_with_offset(std::uint32_t offset,
                                    std::vector<std::uint32_t>& output) override {
    postings_.append_positions_with_offset(offset_ + offset, output);
  }

 private:
  SegmentPostings postings_;
  std::uint32_t offset_;
};

class PhraseScorer final : public Scorer {
 public:
  // Over each term's (offset, postings), at least two; `extra_offset` moves every aligned
  // position that much further (the phrase prefix scorer lines occurrences up with the
  // position after them). Stands on the first document holding the phrase.
  PhraseScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> term_postings,
               std::optional<Bm25Weight> similarity_weight, FieldNormReader fieldnorm_reader,
               std::uint32_t slop, std::uint32_t extra_offset);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return intersection_.doc(); }
  // The document frequency of the rarest term.
  std::uint32_t size_hint() const override { return intersection_.size_hint(); }
  // BM25 of the phrase count, or 1.0 without a weight.
  float score() override;

  // The occurrences in the current document (counted only with a weight).
  std::uint32_t phrase_count() const { return phrase_count_; }
  // The aligned positions of the exact occurrences in the current document, narrowed in place
  // from the buffers the last match left (narrowing again changes nothing).
  std::span<const std::uint32_t> exact_match_positions();

 private:
  using TermIntersection = Intersection<PostingsWithOffset, PostingsWithOffset>;

  // The term at `ord` in the intersection's order (rarest first).
  PostingsWithOffset& term(std::size_t ord);
  bool phrase_match();
  DocId advance_to_match(DocId doc);

  TermIntersection intersection_;
  std::size_t num_terms_;
  CarriedPositions left_;
  std::vector<std::uint32_t> right_positions_;
  std::uint32_t phrase_count_ = 0;
  FieldNormReader fieldnorm_reader_;
  std::optional<Bm25Weight> similarity_weight_;
  std::uint32_t slop_;
};

}  // namespace quarnel
