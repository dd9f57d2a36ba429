// merge_columnar. One thread.
#include "quarnel/columnar/columnar/merge.h"

#include "quarnel/columnar/columnar/columnar_serializer.h"

namespace quarnel::columnar {

io::Result<void> merge_columnar(const std::vector<ColumnarReader>& columnar_readers,
                                const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                                const MergeRowOrder& merge_row_order, Write& output) {
  for (const ColumnarReader& reader : columnar_readers) {
    VX_ASSIGN_OR_RETURN(auto columns, reader.list_columns());
    if (!columns.empty()) {
      return std::unexpected(invalid_input_error("merging columns is not available yet"));
    }
  }
  if (!required_columns.empty()) {
    return std::unexpected(invalid_input_error("merging columns is not available yet"));
  }
  ColumnarSerializer serializer(output);
  return std::move(serializer).finalize(merge_row_order.num_rows());
}

}  // namespace quarnel::columnar
