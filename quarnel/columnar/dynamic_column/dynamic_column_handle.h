// DynamicColumnHandle: one column of a column file, not yet opened: its bytes, its type and the
// file's format version. Opening reads the bytes into a typed column. Cheap to copy; immutable,
// safe to share between threads.
#pragma once

#include "quarnel/columnar/column_type.h"
#include "quarnel/common/file_slice.h"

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

 private:
  FileSlice file_slice_;
  ColumnType column_type_;
  Version format_version_;
};

}  // namespace quarnel::columnar
