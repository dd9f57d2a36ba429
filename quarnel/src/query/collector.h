// Collector: what a search gathers. `collect_segment` runs once per (segment ordinal, segment
// reader) with the compiled weight, possibly on several threads at once; `merge_fruits` then
// merges the per-segment results in segment order on the searching thread. Header-only, with
// the definition of Searcher::search, so that the readers link nothing of the queries.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/query/enable_scoring.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/reader/searcher.h"
#include "quarnel/src/reader/segment_reader.h"
#include "src/util/error.h"

namespace quarnel {

template <typename SegmentFruitT, typename FruitT = SegmentFruitT>
class Collector {
 public:
  using SegmentFruit = SegmentFruitT;
  using Fruit = FruitT;

  virtual ~Collector() = default;
  // Whether the weight must compute scores.
  virtual bool requires_scoring() const { return true; }
  [[nodiscard]] virtual Result<SegmentFruit> collect_segment(const Weight& weight,
                                                             std::uint32_t segment_ord,
                                                             const SegmentReader& reader) const = 0;
  [[nodiscard]] virtual Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const = 0;
};

template <typename C>
Result<typename C::Fruit> Searcher::search(const Query& query, const C& collector) const {
  const EnableScoring enable_scoring = collector.requires_scoring()
                                           ? EnableScoring::enabled_from_searcher(*this)
                                           : EnableScoring::disabled_from_searcher(*this);
  VX_ASSIGN_OR_RETURN(std::unique_ptr<Weight> weight, query.weight(enable_scoring));
  std::vector<std::uint32_t> segment_ords(segment_readers().size());
  for (std::uint32_t ord = 0; ord < segment_ords.size(); ++ord) segment_ords[ord] = ord;
  VX_ASSIGN_OR_RETURN(std::vector<typename C::SegmentFruit> fruits,
                      executor().map(
                          [&](std::uint32_t ord) {
                            const SegmentReader& reader = segment_reader(ord);
                            auto fruit = collector.collect_segment(*weight, ord, reader);
                            if (!fruit) {
                              return decltype(fruit)(std::unexpected(
                                  reader.naming_searched_files(std::move(fruit).error())));
                            }
                            return fruit;
                          },
                          std::move(segment_ords)));
  return collector.merge_fruits(std::move(fruits));
}

}  // namespace quarnel
