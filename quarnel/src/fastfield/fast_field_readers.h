// FastFieldReaders: the column file of one segment, opened, with the schema that names its
// fields: it resolves a field name (or a field name and a path inside a JSON field) to a column
// name and opens the columns of that name. Immutable and cheap to copy; safe to share between
// the searches of a segment. Column-store errors come back as IoError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/columnar/column/column.h"
#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/columnar/dynamic_column/dynamic_column.h"
#include "quarnel/common/file_slice.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/schema/schema.h"

namespace quarnel {

// The column type that holds values of T.
template <typename T>
struct ColumnTypeOf;
template <> struct ColumnTypeOf<std::uint64_t> { static constexpr auto kType = columnar::ColumnType::kU64; };
template <> struct ColumnTypeOf<std::int64_t> { static constexpr auto kType = columnar::ColumnType::kI64; };
template <> struct ColumnTypeOf<double> { static constexpr auto kType = columnar::ColumnType::kF64; };
template <> struct ColumnTypeOf<bool> { static constexpr auto kType = columnar::ColumnType::kBool; };
template <> struct ColumnTypeOf<DateTime> { static constexpr auto kType = columnar::ColumnType::kDateTime; };
template <> struct ColumnTypeOf<Ipv6Addr> { static constexpr auto kType = columnar::ColumnType::kIpAddr; };

class FastFieldReaders {
 public:
  // The ".fast" file without its engine footer. Errors of the column file come back as IoError.
  [[nodiscard]] static Result<FastFieldReaders> open(const FileSlice& file, Schema schema);

  const columnar::ColumnarReader& columnar() const { return columnar_; }
  const Schema& schema() const { return schema_; }

  // The column name of a field, or of a field name, a dot and a path inside a JSON field; none
  // for an unknown field or a path on a field that is not JSON. A field that is not fast fails
  // with InvalidArgument "Field \"{}\" is not configured as fast field".
  [[nodiscard]] Result<std::optional<std::string>> resolve_field(std::string_view name) const;
  [[nodiscard]] Result<std::optional<columnar::DynamicColumnHandle>> dynamic_column_handle(
      std::string_view name, columnar::ColumnType column_type) const;
  // Every column of the resolved name, one per type present, in type-code order.
  [[nodiscard]] Result<std::vector<columnar::DynamicColumnHandle>> dynamic_column_handles(
      std::string_view name) const;
  [[nodiscard]] Result<std::optional<columnar::StrColumn>> str(std::string_view name) const;
  [[nodiscard]] Result<std::optional<columnar::BytesColumn>> bytes(std::string_view name) const;
  // The first column of the name whose type is allowed (any type without a list), opened as
  // u64 values, with its type.
  [[nodiscard]] Result<std::optional<std::pair<columnar::Column<std::uint64_t>, columnar::ColumnType>>>
  u64_lenient_for_type(const std::optional<std::vector<columnar::ColumnType>>& allowed,
                       std::string_view name) const;
  // The column of the name holding values of T (an IP address column for Ipv6Addr).
  template <typename T>
  [[nodiscard]] Result<std::optional<columnar::Column<T>>> column_opt(std::string_view name) const {
    VX_ASSIGN_OR_RETURN(auto handle, dynamic_column_handle(name, ColumnTypeOf<T>::kType));
    if (!handle) return std::nullopt;
    VX_ASSIGN_OR_RETURN(columnar::DynamicColumn column, open_column(*handle));
    if (const auto* typed = column.get_if<columnar::Column<T>>()) return *typed;
    return std::nullopt;
  }

 private:
  FastFieldReaders(columnar::ColumnarReader columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}
  static Result<columnar::DynamicColumn> open_column(const columnar::DynamicColumnHandle& handle);

  columnar::ColumnarReader columnar_;
  Schema schema_;
};

}  // namespace quarnel
