// FastFieldReaders. Immutable; thread-safe.
#include "quarnel/src/fastfield/fast_field_readers.h"

namespace quarnel {

Result<FastFieldReaders> FastFieldReaders::open(const FileSlice& file, Schema schema) {
  VX_ASSIGN_OR_RETURN(columnar::ColumnarReader columnar, columnar::ColumnarReader::open(file));
  return FastFieldReaders(std::move(columnar), std::move(schema));
}

}  // namespace quarnel
