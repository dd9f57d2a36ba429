// intersect_scorers: the choice of intersection shape.
#include "quarnel/src/query/intersection.h"

#include "quarnel/src/query/empty_query.h"

namespace quarnel {

// Joins scorers into one over their common documents: an empty list gives an empty scorer, a
// single scorer is handed back unchanged, and two or more are sorted, moved to their first common
// document and wrapped in an Intersection.
std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  sort_by_size_hint(scorers);
  if (go_to_first_doc(scorers) == DOC_TERMINATED) return std::make_unique<EmptyScorer>();
  // At least two scorers remain here, so begin() + 2 is valid; the first two stay behind for the
  // branches below.
  std::vector<std::unique_ptr<Scorer>> others(std::make_move_iterator(scorers.begin() + 2),
                                              std::make_move_iterator(scorers.end()));
  if (scorers[0]->kind() == TermScorer::kKind && scorers[1]->kind() == TermScorer::kKind) {
    std::unique_ptr<TermScorer> left = downcast_scorer<TermScorer>(scorers[0]);
    std::unique_ptr<TermScorer> right = downcast_scorer<TermScorer>(scorers[1]);
    return std::make_unique<Intersection<TermScorer, std::unique_ptr<Scorer>>>(
        std::move(*left), std::move(*right), std::move(others));
  }
  return std::make_unique<Intersection<std::unique_ptr<Scorer>, std::unique_ptr<Scorer>>>(
      std::move(scorers[0]), std::move(scorers[1]), std::move(others));
}

}  // namespace quarnel
