// DynamicColumnHandle: one column of a column file, not yet opened: its bytes, its type and the
// file's format version. Opening reads the bytes into a typed column. Cheap to copy; immutable,
// safe to share between threads.
#pragma once

#include <cstdint>

#include "quarnel/columnar/column_type.h"
#include "quarnel/common/file_slice.h"
#include "quarnel/common/io_error.h"

namespace quarnel::columnar {

class DynamicColumn;
template <typename T>
class Column;

class DynamicColumnHandle {
 public:
  DynamicColumnHandle(FileSlice file_slice, ColumnType column_type, Version format_version)
      : file_slice_(std::move(file_slice)),
        column_type_(column_type),
        format_version_(format_version) {}

  ColumnType column_type() const { return column_type_; }
  Version format_version() const { return format_version_; }
  const FileSlice& file_slice() const { return file_slice_; }
  std::size_t num_bytes() const { return file_slice_.len(); }

  // Reads the bytes and opens the column of its type (dynamic_column.h).
  [[nodiscard]] io::Result<DynamicColumn> open() const;
  // Reads the bytes as u64 values whatever the type (dynamic_column.h).
  [[nodiscard]] io::Result<Column<std::uint64_t>> open_u64_lenient() const;

 private:
  FileSlice file_slice_;
  ColumnType column_type_;
  Version format_version_;
};

}  // namespace quarnel::columnar
