// BoostQuery: another query whose scores are multiplied by a constant, with its weight and
// scorer. Without scores the inner weight is used as it is. Queries and weights are immutable
// and thread-safe; a scorer belongs to one task.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "quarnel/src/query/query.h"
#include "quarnel/src/query/scorer.h"
#include "quarnel/src/query/weight.h"

namespace quarnel {

// Multiplies the score of the scorer it owns and forwards every movement, buffer and count to it,
// so the matched documents and their order are unchanged. BoostWeight does not build one: it folds
// its factor into the boost it passes down, and a weight that cannot apply a boost itself can wrap
// its scorer in this class. BoostQuery creates the weight only when scores are wanted.
class BoostScorer final : public Scorer {
 public:
  static constexpr ScorerKind kKind = ScorerKind::kBoost;

  BoostScorer(std::unique_ptr<Scorer> underlying, float boost)
      : underlying_(std::move(underlying)), boost_(boost) {}

  ScorerKind kind() const override { return kKind; }
  DocId advance() override { return underlying_->advance(); }
  DocId seek(DocId target) override { return underlying_->seek(target); }
  // Forwarded as a whole, so that a fast block fill of the inner scorer is kept; the same goes for
  // the counts below.
  std::size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override {
    return underlying_->fill_buffer(buffer);
  }
  DocId doc() const override { return underlying_->doc(); }
  std::uint32_t size_hint() const override { return underlying_->size_hint(); }
  std::uint32_t count(const AliveBitSet& alive_bitset) override {
    return underlying_->count(alive_bitset);
  }
  std::uint32_t count_including_deleted() override {
    return underlying_->count_including_deleted();
  }
  float score() override { return underlying_->score() * boost_; }

 private:
  std::unique_ptr<Scorer> underlying_;
  float boost_;
};

class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> weight, float boost)
      : weight_(std::move(weight)), boost_(boost) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override {
    // The factors multiply on the way down: called with 3, a weight of boost 2 asks its inner
    // weight for a scorer with boost 6.
    return weight_->scorer(reader, boost * boost_);
  }
  // "Boost x<boost> of ..." over the inner explanation.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // A factor changes no match, so the inner count holds as it is, even for a boost of 0.
  Result<std::uint32_t> count(const SegmentReader& reader) const override {
    return weight_->count(reader);
  }

 private:
  std::unique_ptr<Weight> weight_;
  float boost_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> query, float boost) : query_(std::move(query)), boost_(boost) {}

  std::unique_ptr<Query> box_clone() const override {
    // The inner query is cloned too, since each boost query is the only owner of its own.
    return std::make_unique<BoostQuery>(query_->box_clone(), boost_);
  }
  QueryKind kind() const override { return QueryKind::kBoost; }
  // "Boost(query=<inner>, boost=<boost>)".
  std::string debug() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  void query_terms(const QueryTermVisitor& visitor) const override { query_->query_terms(visitor); }

  const Query& query() const { return *query_; }
  float boost() const { return boost_; }

 private:
  std::unique_ptr<Query> query_;
  float boost_;
};

}  // namespace quarnel
