// Disjunction: the documents on which at least `minimum_matches_required` children sit, each
// scored over every child on it. A min-heap of the children keyed by their cached current
// document; the children are only ever advanced, never sought. Belongs to one search task.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "quarnel/src/query/child_scorer.h"
#include "quarnel/src/query/combiner.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

template <Combiner C, typename T = std::unique_ptr<Scorer>>
class Disjunction final : public Scorer {
 public:
  // Positioned on its first document; when more matches are required than there are children
  // it matches nothing and no child is moved.
  Disjunction(std::vector<T> docsets, C score_combiner, std::size_t minimum_matches_required)
      : minimum_matches_required_(minimum_matches_required),
        score_combiner_(std::move(score_combiner)) {
    chains_.reserve(docsets.size());
    for (T& child : docsets) {
      const DocId doc = child_scorer(child).doc();
      chains_.push_back(ScorerWrapper{std::move(child), doc});
    }
    std::make_heap(chains_.begin(), chains_.end(), later);
    if (minimum_matches_required_ > chains_.size()) return;
    advance();
  }

  DocId advance() override {
    std::size_t matches = 0;
    while (true) {
      if (chains_.empty()) {
        if (matches < minimum_matches_required_) current_doc_ = DOC_TERMINATED;
        current_score_ = score_combiner_.score();
        return current_doc_;
      }
      std::pop_heap(chains_.begin(), chains_.end(), later);
      if (chains_.back().current_doc == DOC_TERMINATED) {
        chains_.pop_back();
        continue;
      }
      ScorerWrapper& top = chains_.back();
      if (top.current_doc != current_doc_) {
        if (matches >= minimum_matches_required_) {
          std::push_heap(chains_.begin(), chains_.end(), later);
          current_score_ = score_combiner_.score();
          return current_doc_;
        }
        matches = 0;
        current_doc_ = top.current_doc;
        score_combiner_.clear();
      }
      ++matches;
      score_combiner_.update(top.scorer);
      top.current_doc = child_scorer(top.scorer).advance();
      std::push_heap(chains_.begin(), chains_.end(), later);
    }
  }

  DocId doc() const override { return current_doc_; }
  // The largest hint of the children still in the heap.
  std::uint32_t size_hint() const override {
    std::uint32_t hint = 0;
    for (const ScorerWrapper& entry : chains_) {
      hint = std::max(hint, child_scorer(entry.scorer).size_hint());
    }
    return hint;
  }
  float score() override { return current_score_; }

 private:
  struct ScorerWrapper {
    T scorer;
    DocId current_doc;
  };
  // The heap's order: the smallest document on top.
  static bool later(const ScorerWrapper& a, const ScorerWrapper& b) {
    return a.current_doc > b.current_doc;
  }

  std::vector<ScorerWrapper> chains_;
  std::size_t minimum_matches_required_;
  C score_combiner_;
  DocId current_doc_ = DOC_TERMINATED;
  float current_score_ = 0.0f;
};

}  // namespace quarnel
