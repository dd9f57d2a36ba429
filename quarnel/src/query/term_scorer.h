// TermScorer: one term's postings in one segment, scored by BM25 from the field's norms, with
// the block-level moves that pruning uses (skip-only seeks, block bounds). Built, used and
// dropped by one task.
#pragma once

#include <cstdint>
#include <utility>

#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/query/explanation.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

class TermScorer final : public Scorer {
 public:
  static constexpr ScorerKind kKind = ScorerKind::kTerm;

  TermScorer(SegmentPostings postings, FieldNormReader fieldnorm_reader,
             Bm25Weight similarity_weight)
      : postings_(std::move(postings)),
        fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(std::move(similarity_weight)) {}

  ScorerKind kind() const override { return kKind; }
  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  // Only valid after a decoded move (not after shallow_seek alone). A document past the
  // segment's end (damaged postings, reported by the collector) scores as one token long.
  float score() override { return similarity_weight_.score(fieldnorm_id(), term_freq()); }

  std::uint32_t term_freq() const { return postings_.term_freq(); }
  std::uint8_t fieldnorm_id() const { return fieldnorm_reader_.scoring_fieldnorm_id(doc()); }
  Explanation explain() const { return similarity_weight_.explain(fieldnorm_id(), term_freq()); }

  // Moves the skip reader to the block that can hold `target`, decoding nothing.
  void shallow_seek(DocId target) { postings_.block_cursor().shallow_seek(target); }
  // An upper bound of the scores of the skip reader's current block.
  float block_max_score() {
    return postings_.block_cursor().block_max_score(fieldnorm_reader_, similarity_weight_);
  }
  // DOC_TERMINATED for the tail block and past the last block.
  DocId last_doc_in_block() const { return postings_.block_cursor().last_doc_in_block(); }
  float max_score() const { return similarity_weight_.max_score(); }

  SegmentPostings& postings() { return postings_; }
  const SegmentPostings& postings() const { return postings_; }
  const FieldNormReader& fieldnorm_reader() const { return fieldnorm_reader_; }

 private:
  SegmentPostings postings_;
  FieldNormReader fieldnorm_reader_;
  Bm25Weight similarity_weight_;
};

}  // namespace quarnel
