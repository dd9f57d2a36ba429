// ConstScorer: any doc set with one fixed score for every document, the scorer of the queries
// that match without scoring (ranges, term sets, fuzzy terms). Belongs to one search task.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "quarnel/src/query/scorer.h"

namespace quarnel {

template <typename D>
class ConstScorer final : public Scorer {
 public:
  ConstScorer(D docset, float score) : docset_(std::move(docset)), score_(score) {}

  DocId advance() override { return docset_.advance(); }
  DocId seek(DocId target) override { return docset_.seek(target); }
  std::size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override {
    return docset_.fill_buffer(buffer);
  }
  DocId doc() const override { return docset_.doc(); }
  std::uint32_t size_hint() const override { return docset_.size_hint(); }
  float score() override { return score_; }

  D& docset() { return docset_; }

 private:
  D docset_;
  float score_;
};

}  // namespace quarnel
