// RequiredOptionalScorer: the documents of a required scorer, scored together with an optional
// scorer when that one also holds the document (MUST plus optional SHOULD clauses). The
// optional scorer is sought only when a score is asked for, and each document's score is
// computed once. Belongs to one search task.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "quarnel/src/query/child_scorer.h"
#include "quarnel/src/query/combiner.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

template <Combiner C, typename TReq = std::unique_ptr<Scorer>,
          typename TOpt = std::unique_ptr<Scorer>>
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(TReq required, TOpt optional)
      : req_scorer_(std::move(required)), opt_scorer_(std::move(optional)) {}

  DocId advance() override {
    score_cache_.reset();
    return required().advance();
  }
  DocId seek(DocId target) override {
    score_cache_.reset();
    return required().seek(target);
  }
  DocId doc() const override { return child_scorer(req_scorer_).doc(); }
  std::uint32_t size_hint() const override { return child_scorer(req_scorer_).size_hint(); }

  float score() override {
    if (score_cache_) return *score_cache_;
    const DocId doc = required().doc();
    C combiner{};
    combiner.update(required());
    auto& optional = child_scorer(opt_scorer_);
    if (optional.doc() <= doc && optional.seek(doc) == doc) combiner.update(optional);
    score_cache_ = combiner.score();
    return *score_cache_;
  }

 private:
  auto& required() { return child_scorer(req_scorer_); }

  TReq req_scorer_;
  TOpt opt_scorer_;
  std::optional<float> score_cache_;
};

}  // namespace quarnel
