// Score combiners: the per-document accumulators of unions, disjunctions and required-optional
// scorers. SumCombiner adds the scores of the children on a document; DoNothingCombiner is
// for compilations without scores and never asks a child for its score. Plain values, one
// per task (a factory makes a fresh one wherever one is needed).
#pragma once

#include <concepts>

#include "quarnel/src/query/child_scorer.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

template <typename C>
concept Combiner = std::copyable<C> && requires(C c, const C cc, Scorer& scorer) {
  c.update(scorer);
  c.clear();
  { cc.score() } -> std::convertible_to<float>;
};

class SumCombiner {
 public:
  // Folds in the score of the child's current document; the child may be a scorer held by
  // value or by owning pointer.
  template <typename S>
  void update(S& child) {
    score_ += child_scorer(child).score();
  }
  void clear() { score_ = 0.0f; }
  float score() const { return score_; }

 private:
  float score_ = 0.0f;
};

class DoNothingCombiner {
 public:
  template <typename S>
  void update(S&) {}
  void clear() {}
  float score() const { return 1.0f; }
};

static_assert(Combiner<SumCombiner>);
static_assert(Combiner<DoNothingCombiner>);

}  // namespace quarnel
