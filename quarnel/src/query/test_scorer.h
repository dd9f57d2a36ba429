// Test support for the combining scorers: a scorer over a fixed list of (document, score)
// pairs that counts how often it is moved and scored. Header-only; used from the test's own
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarnel/src/query/scorer.h"

namespace quarnel::query_test {

// How often a scorer was moved and scored; a test may keep it outside a scorer that the
// combination under test drops once it is exhausted.
struct Moves {
  std::size_t advances = 0;
  std::size_t seeks = 0;
  std::size_t scored = 0;
};

class VecScorer final : public Scorer {
 public:
  // Documents strictly increasing; each scores `score` unless `scores` gives one per document.
  explicit VecScorer(std::vector<DocId> docs, float score = 1.0f, std::vector<float> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)), score_(score) {}

  DocId advance() override {
    ++log_->advances;
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId seek(DocId target) override {
    ++log_->seeks;
    while (pos_ < docs_.size() && docs_[pos_] < target) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : DOC_TERMINATED; }
  std::uint32_t size_hint() const override {
    return hint_ ? *hint_ : static_cast<std::uint32_t>(docs_.size());
  }
  float score() override {
    ++log_->scored;
    return scores_.empty() ? score_ : scores_.at(pos_);
  }

  // Reports `hint` as size_hint instead of the number of documents.
  VecScorer& with_hint(std::uint32_t hint) {
    hint_ = hint;
    return *this;
  }

  // Counts into `sink` (which must outlive the scorer) instead of its own record.
  VecScorer& log_to(Moves& sink) {
    log_ = &sink;
    return *this;
  }
  const Moves& moves() const { return *log_; }

 private:
  Moves own_;
  Moves* log_ = &own_;
  std::vector<DocId> docs_;
  std::vector<float> scores_;
  float score_;
  std::size_t pos_ = 0;
  std::optional<std::uint32_t> hint_;
};

inline std::unique_ptr<Scorer> vec_scorer(std::vector<DocId> docs, float score = 1.0f) {
  return std::make_unique<VecScorer>(std::move(docs), score);
}

// The same, counting its moves into `sink`.
inline std::unique_ptr<Scorer> logged_scorer(std::vector<DocId> docs, float score, Moves& sink) {
  auto scorer = std::make_unique<VecScorer>(std::move(docs), score);
  scorer->log_to(sink);
  return scorer;
}

// The documents from the current one to the end, with their scores.
inline std::vector<std::pair<DocId, float>> drain_scored(Scorer& scorer) {
  std::vector<std::pair<DocId, float>> out;
  for (DocId d = scorer.doc(); d != DOC_TERMINATED; d = scorer.advance()) {
    out.emplace_back(d, scorer.score());
  }
  return out;
}

inline std::vector<DocId> drain_docs(DocSet& docs) {
  std::vector<DocId> out;
  for (DocId d = docs.doc(); d != DOC_TERMINATED; d = docs.advance()) out.push_back(d);
  return out;
}

}  // namespace quarnel::query_test
