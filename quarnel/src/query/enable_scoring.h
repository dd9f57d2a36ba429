// EnableScoring: how a query is compiled into a weight: with scores (a searcher and the
// statistics provider the BM25 weights are computed from) or without (a schema, and a searcher
// when one is at hand; deletes are compiled from the schema alone). Header-only; a plain value
// holding shared handles, safe to pass between threads.
#pragma once

#include <memory>
#include <utility>

#include "quarnel/src/query/bm25_statistics_provider.h"
#include "quarnel/src/reader/searcher.h"
#include "quarnel/src/schema/schema.h"

namespace quarnel {

class EnableScoring {
 public:
  // Scores from the searcher's own statistics.
  static EnableScoring enabled_from_searcher(const Searcher& searcher) {
    return enabled_from_statistics_provider(std::make_shared<SearcherStatistics>(searcher),
                                            searcher);
  }
  static EnableScoring enabled_from_statistics_provider(
      std::shared_ptr<const Bm25StatisticsProvider> statistics_provider, const Searcher& searcher) {
    return EnableScoring(true, searcher.schema(), searcher, std::move(statistics_provider));
  }
  static EnableScoring disabled_from_searcher(const Searcher& searcher) {
    return EnableScoring(false, searcher.schema(), searcher, nullptr);
  }
  static EnableScoring disabled_from_schema(const Schema& schema) {
    return EnableScoring(false, schema, std::nullopt, nullptr);
  }

  bool is_scoring_enabled() const { return enabled_; }
  const Schema& schema() const { return schema_; }
  const std::optional<Searcher>& searcher() const { return searcher_; }
  // Set exactly when scoring is enabled.
  const Bm25StatisticsProvider* statistics_provider() const { return statistics_provider_.get(); }

 private:
  // A searcher answering for the whole index (the sums of its segments).
  class SearcherStatistics final : public Bm25StatisticsProvider {
   public:
    explicit SearcherStatistics(Searcher searcher) : searcher_(std::move(searcher)) {}
    Result<std::uint64_t> total_num_tokens(Field field) const override {
      return searcher_.total_num_tokens(field);
    }
    Result<std::uint64_t> total_num_docs() const override { return searcher_.total_num_docs(); }
    Result<std::uint64_t> doc_freq(const Term& term) const override {
      return searcher_.doc_freq(term);
    }

   private:
    Searcher searcher_;
  };

  EnableScoring(bool enabled, Schema schema, std::optional<Searcher> searcher,
                std::shared_ptr<const Bm25StatisticsProvider> statistics_provider)
      : enabled_(enabled),
        schema_(std::move(schema)),
        searcher_(std::move(searcher)),
        statistics_provider_(std::move(statistics_provider)) {}

  bool enabled_;
  Schema schema_;
  std::optional<Searcher> searcher_;
  std::shared_ptr<const Bm25StatisticsProvider> statistics_provider_;
};

}  // namespace quarnel
