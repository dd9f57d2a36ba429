// BooleanWeight: a boolean combination compiled for one search. Per segment the SHOULD
// clauses become a union (or a minimum-match disjunction), the MUST clauses an intersection,
// the MUST_NOT clauses an exclusion, and MUST with optional SHOULD clauses a required-optional
// scorer. A plain union of frequency-reading term scorers stays a list of term scorers, which
// top-k collection hands to block-max WAND. Generic over the combiner that scores a union's
// document: SumCombiner for boolean queries, DoNothingCombiner for term sets. Immutable and
// shared by the segment tasks; the combiner factory is called concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/query_grammar/occur.h"
#include "quarnel/src/query/combiner.h"
#include "quarnel/src/query/term_scorer.h"
#include "quarnel/src/query/weight.h"

namespace quarnel {

using BooleanWeightClause = std::pair<Occur, std::unique_ptr<Weight>>;

// What the clauses of one segment reduce to: the unboxed term scorers of a plain union (two
// or more, all reading frequencies), or any other scorer.
class SpecializedScorer {
 public:
  static SpecializedScorer term_union(std::vector<TermScorer> scorers) {
    return SpecializedScorer(std::move(scorers));
  }
  static SpecializedScorer other(std::unique_ptr<Scorer> scorer) {
    return SpecializedScorer(std::move(scorer));
  }

  bool is_term_union() const { return std::holds_alternative<std::vector<TermScorer>>(value_); }
  std::vector<TermScorer>& term_scorers() { return std::get<std::vector<TermScorer>>(value_); }
  std::unique_ptr<Scorer>& scorer() { return std::get<std::unique_ptr<Scorer>>(value_); }

 private:
  explicit SpecializedScorer(std::vector<TermScorer> scorers) : value_(std::move(scorers)) {}
  explicit SpecializedScorer(std::unique_ptr<Scorer> scorer) : value_(std::move(scorer)) {}

  std::variant<std::vector<TermScorer>, std::unique_ptr<Scorer>> value_;
};

template <Combiner C>
class BooleanWeight final : public Weight {
 public:
  using CombinerFactory = std::function<C()>;

  // `minimum_number_should_match` SHOULD clauses must match a document (0: none, they only
  // add to the score, unless there is nothing else).
  static BooleanWeight with_minimum_number_should_match(std::vector<BooleanWeightClause> weights,
                                                        std::size_t minimum_number_should_match,
                                                        bool scoring_enabled,
                                                        CombinerFactory score_combiner_fn) {
    return BooleanWeight(std::move(weights), minimum_number_should_match, scoring_enabled,
                         std::move(score_combiner_fn));
  }

  // No clause: nothing; one clause: its own scorer (none for MUST_NOT), whatever the minimum.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "BooleanQuery with no scoring" (1.0) without scores; otherwise "BooleanClause. sum of ..."
  // over the explanations the SHOULD and MUST clauses can give.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // The for_each family runs the combination whatever the number of clauses, with boost 1.
  Result<void> for_each(const SegmentReader& reader,
                        const DocScoreCallback& callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader,
                                 const DocBufferCallback& callback) const override;
  // Block-max WAND for a plain union of term scorers, the plain threshold loop otherwise.
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

  // The segment's combination with this weight's combiner, before boxing.
  [[nodiscard]] Result<SpecializedScorer> specialized_scorer(const SegmentReader& reader,
                                                             float boost) const;

  std::size_t minimum_number_should_match() const { return minimum_number_should_match_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  BooleanWeight(std::vector<BooleanWeightClause> weights, std::size_t minimum_number_should_match,
                bool scoring_enabled, CombinerFactory score_combiner_fn)
      : weights_(std::move(weights)),
        minimum_number_should_match_(minimum_number_should_match),
        scoring_enabled_(scoring_enabled),
        score_combiner_fn_(std::move(score_combiner_fn)) {}

  struct PerOccurScorers;
  [[nodiscard]] Result<PerOccurScorers> per_occur_scorers(const SegmentReader& reader,
                                                          float boost) const;
  template <Combiner D>
  [[nodiscard]] Result<SpecializedScorer> complex_scorer(const SegmentReader& reader, float boost,
                                                         const std::function<D()>& factory) const;

  std::vector<BooleanWeightClause> weights_;
  std::size_t minimum_number_should_match_;
  bool scoring_enabled_;
  CombinerFactory score_combiner_fn_;
};

extern template class BooleanWeight<SumCombiner>;
extern template class BooleanWeight<DoNothingCombiner>;

}  // namespace quarnel
