// StackMergeOrder. Pure; thread-safe.
#include "quarnel/columnar/column_index/merge_row_order.h"

namespace quarnel::columnar {

// Sums the segments' row counts into running end rows, so counts {3, 2} give {3, 5} and num_rows()
// is 5.
StackMergeOrder StackMergeOrder::stack_num_docs(const std::vector<std::uint32_t>& num_docs) {
  StackMergeOrder order;
  std::uint32_t cumulated = 0;
  for (std::uint32_t n : num_docs) {
    cumulated += n;
    order.cumulated_row_ids_.push_back(cumulated);
  }
  return order;
}

}  // namespace quarnel::columnar
