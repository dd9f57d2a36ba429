// TermWeight: a TermQuery compiled for a search or a delete: the term, how much of its postings
// is read, and its BM25 weight (the no-score weight when scoring is disabled). Immutable;
// shared read-only by the segment tasks, each of which opens its own postings.
#pragma once

#include <cstdint>
#include <memory>

#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/query/term_scorer.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/schema/index_record_option.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, IndexRecordOption index_record_option, Bm25Weight similarity_weight,
             bool scoring_enabled)
      : term_(std::move(term)),
        index_record_option_(index_record_option),
        similarity_weight_(std::move(similarity_weight)),
        scoring_enabled_(scoring_enabled) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // With boost 1, and the context line "Term=<the term's debug text>".
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // Without deletes one dictionary lookup; with deletes the live postings are counted.
  Result<std::uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader,
                        const DocScoreCallback& callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader,
                                 const DocBufferCallback& callback) const override;
  // Skips the postings blocks whose bound is below the threshold.
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

  // The concrete scorer. Absent terms give an empty, terminated scorer.
  [[nodiscard]] Result<TermScorer> specialized_scorer(const SegmentReader& reader,
                                                      float boost) const;

  const Term& term() const { return term_; }
  IndexRecordOption index_record_option() const { return index_record_option_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  Term term_;
  IndexRecordOption index_record_option_;
  Bm25Weight similarity_weight_;
  bool scoring_enabled_;
};

}  // namespace quarnel
