// merge_column_index: the column index of a merged column, derived from the input columns'
// indexes and the merge's row order without materializing it: the merged cardinality, and
// lazy row lists that re-read the inputs on every walk. The result borrows the inputs and the
// row order; it lives while one merged column is written, on the merging thread.
#pragma once

#include <vector>

#include "quarnel/columnar/column_index/column_index.h"
#include "quarnel/columnar/column_index/merge_row_order.h"

namespace quarnel::columnar {

// One index per input segment (Empty with the segment's documents for a segment without the
// column). Every input must cover exactly its segment's documents (num_docs_per_segment) and
// every row order entry must name a row inside its segment; merge_columnar checks both.
SerializableColumnIndex merge_column_index(const std::vector<ColumnIndex>& column_indexes,
                                           const std::vector<std::uint32_t>& num_docs_per_segment,
                                           const MergeRowOrder& merge_row_order);

// The merged cardinality alone.
Cardinality merged_cardinality(const std::vector<ColumnIndex>& column_indexes,
                               const MergeRowOrder& merge_row_order);

}  // namespace quarnel::columnar
