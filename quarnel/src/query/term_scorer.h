// TermScorer: one term's postings in one segment, scored by BM25 from the field's norms. Built,
// used and dropped by one task.
#pragma once

#include <cstdint>
#include <utility>

#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

class TermScorer final : public Scorer {
 public:
  TermScorer(SegmentPostings postings, FieldNormReader fieldnorm_reader,
             Bm25Weight similarity_weight)
      : postings_(std::move(postings)),
        fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(std::move(similarity_weight)) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  float score() override {
    return similarity_weight_.score(fieldnorm_reader_.fieldnorm_id(doc()), term_freq());
  }

  std::uint32_t term_freq() const { return postings_.term_freq(); }
  SegmentPostings& postings() { return postings_; }

 private:
  SegmentPostings postings_;
  FieldNormReader fieldnorm_reader_;
  Bm25Weight similarity_weight_;
};

}  // namespace quarnel
