// EmptyQuery: no document, with its weight and scorer (also the scorer of a segment that
// lacks a term some query needs). Stateless; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "quarnel/src/query/query.h"
#include "quarnel/src/query/scorer.h"
#include "quarnel/src/query/weight.h"

namespace quarnel {

// Matches nothing at each stage of a search: the query makes a weight, and the weight makes a
// scorer that already sits at DOC_TERMINATED when built. Scorer, counts and collection loops
// answer with constants, so no segment, boost or searcher is read. Only explain gives an error,
// since a document that cannot match has no score to explain.
class EmptyScorer final : public Scorer {
 public:
  static constexpr ScorerKind kKind = ScorerKind::kEmpty;

  ScorerKind kind() const override { return kKind; }
  DocId advance() override { return DOC_TERMINATED; }
  DocId seek(DocId) override { return DOC_TERMINATED; }
  // The buffer is left as it was, so a caller must go by the returned 0 and read no entry.
  std::size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN>) override { return 0; }
  DocId doc() const override { return DOC_TERMINATED; }
  std::uint32_t size_hint() const override { return 0; }
  std::uint32_t count(const AliveBitSet&) override { return 0; }
  std::uint32_t count_including_deleted() override { return 0; }
  float score() override { return 0.0f; }
};

class EmptyWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, float) const override {
    return std::make_unique<EmptyScorer>();
  }
  Result<Explanation> explain(const SegmentReader&, DocId doc) const override {
    return std::unexpected(does_not_match(doc));
  }
  Result<std::uint32_t> count(const SegmentReader&) const override { return 0u; }
  Result<void> for_each(const SegmentReader&, const DocScoreCallback&) const override {
    return {};
  }
  Result<void> for_each_no_score(const SegmentReader&,
                                 const DocBufferCallback& callback) const override {
    // The callback runs once, with an empty batch, so it must accept a span of size zero; the two
    // scoring loops never call theirs.
    callback(std::span<const DocId>());
    return {};
  }
  Result<void> for_each_pruning(float, const SegmentReader&,
                                const PruningCallback&) const override {
    return {};
  }
};

class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
  QueryKind kind() const override { return QueryKind::kEmpty; }
  std::string debug() const override { return "EmptyQuery"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring&) const override {
    return std::make_unique<EmptyWeight>();
  }
  // Nothing is compiled.
  Result<std::uint64_t> count(const Searcher&) const override { return 0u; }
};

}  // namespace quarnel
