// Exclude: the documents of one scorer minus those of another (MUST_NOT clauses). The
// excluding scorer is only moved forward to the documents the positive one offers. Belongs to
// one search task.
#pragma once

#include <memory>
#include <utility>

#include "quarnel/src/query/child_scorer.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

// Whether the excluding set holds `doc`; moves it forward to doc.
template <typename D>
bool is_within(D& excluding, DocId doc) {
  auto& set = child_scorer(excluding);
  return set.doc() <= doc && set.seek(doc) == doc;
}

template <typename TUnderlying = std::unique_ptr<Scorer>,
          typename TExcluding = std::unique_ptr<Scorer>>
class Exclude final : public Scorer {
 public:
  // Sits on the first document of `underlying` that `excluding` does not hold.
  Exclude(TUnderlying underlying, TExcluding excluding)
      : underlying_(std::move(underlying)), excluding_(std::move(excluding)) {
    DocId doc = positive().doc();
    while (doc != DOC_TERMINATED && is_within(excluding_, doc)) doc = positive().advance();
  }

  DocId advance() override { return skip_excluded(positive().advance()); }

  DocId seek(DocId target) override { return skip_excluded(positive().seek(target)); }

  DocId doc() const override { return child_scorer(underlying_).doc(); }
  std::uint32_t size_hint() const override { return child_scorer(underlying_).size_hint(); }
  float score() override { return positive().score(); }

 private:
  auto& positive() { return child_scorer(underlying_); }

  DocId skip_excluded(DocId doc) {
    while (doc != DOC_TERMINATED && is_within(excluding_, doc)) doc = positive().advance();
    return doc;
  }

  TUnderlying underlying_;
  TExcluding excluding_;
};

}  // namespace quarnel
