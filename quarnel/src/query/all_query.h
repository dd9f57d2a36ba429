// AllQuery: every document of every segment, deleted ones included in the enumerations (the
// counts honour deletes), each scoring 1.0, with its weight and scorer. Queries and weights
// are immutable and thread-safe; a scorer belongs to one task.
#pragma once

#include <memory>
#include <string>

#include "quarnel/src/query/query.h"
#include "quarnel/src/query/scorer.h"
#include "quarnel/src/query/weight.h"

namespace quarnel {

// Documents 0 to max_doc - 1.
class AllScorer final : public Scorer {
 public:
  static constexpr ScorerKind kKind = ScorerKind::kAll;

  explicit AllScorer(std::uint32_t max_doc)
      : doc_(max_doc == 0 ? DOC_TERMINATED : 0), max_doc_(max_doc) {}

  ScorerKind kind() const override { return kKind; }
  DocId advance() override {
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : DOC_TERMINATED;
    return doc_;
  }
  // 64 consecutive numbers at once while the block lies wholly below max_doc.
  std::size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  // Without stepping; the scorer is terminated afterwards.
  std::uint32_t count_including_deleted() override;
  float score() override { return 1.0f; }

 private:
  DocId doc_;
  std::uint32_t max_doc_;
};

class AllWeight final : public Weight {
 public:
  // Always an AllScorer inside a BoostScorer carrying the boost.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // The alive documents; max_doc without deletes.
  Result<std::uint32_t> count(const SegmentReader& reader) const override;
};

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  QueryKind kind() const override { return QueryKind::kAll; }
  std::string debug() const override { return "AllQuery"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring&) const override {
    return std::make_unique<AllWeight>();
  }
};

}  // namespace quarnel
