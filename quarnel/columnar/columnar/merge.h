// merge_columnar: merges the column files of several segments into the column file of the
// merged segment, in a stacked or shuffled row order. Runs on one thread; the inputs are only
// read and may be searched meanwhile.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quarnel/columnar/column_index/merge_row_order.h"
#include "quarnel/columnar/column_type.h"
#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

// Writes a whole column file (no engine footer) whose row count is the order's num_rows. Every
// required (name, type) is written even when no input holds it. Conflicting required types,
// inputs that cannot take the merged type and damaged inputs fail; the output is then
// incomplete.
[[nodiscard]] io::Result<void> merge_columnar(
    const std::vector<ColumnarReader>& columnar_readers,
    const std::vector<std::pair<std::string, ColumnType>>& required_columns,
    const MergeRowOrder& merge_row_order, Write& output);

}  // namespace quarnel::columnar
