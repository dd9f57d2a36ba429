// FastFieldReaders: the column file of one segment, opened, with the schema that names its
// fields. Immutable and cheap to copy; safe to share between the searches of a segment.
#pragma once

#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/common/file_slice.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/schema/schema.h"

namespace quarnel {

class FastFieldReaders {
 public:
  // The ".fast" file without its engine footer. Errors of the column file come back as IoError.
  [[nodiscard]] static Result<FastFieldReaders> open(const FileSlice& file, Schema schema);

  const columnar::ColumnarReader& columnar() const { return columnar_; }
  const Schema& schema() const { return schema_; }

 private:
  FastFieldReaders(columnar::ColumnarReader columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  columnar::ColumnarReader columnar_;
  Schema schema_;
};

}  // namespace quarnel
