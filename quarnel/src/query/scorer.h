// Scorer: a doc set of one segment that can also score its current document, with a kind tag
// by which combinators recognise the concrete scorers they specialise (and move them out of
// their box). Header-only interface; a scorer is built, used and dropped by one task.
#pragma once

#include <cstdint>
#include <memory>

#include "quarnel/src/docset/doc_set.h"

namespace quarnel {

enum class ScorerKind : std::uint8_t { kOther, kTerm, kEmpty, kAll, kBoost };

class Scorer : public DocSet {
 public:
  virtual ScorerKind kind() const { return ScorerKind::kOther; }
  // The score of the current document.
  virtual float score() = 0;
};

// The concrete scorer behind `scorer` when its kind is T's, moved out of its box; none (and
// `scorer` left as it was) otherwise.
template <typename T>
std::unique_ptr<T> downcast_scorer(std::unique_ptr<Scorer>& scorer) {
  if (!scorer || scorer->kind() != T::kKind) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(scorer.release()));
}

}  // namespace quarnel
