// DynamicColumn: an opened column of any column type; the openers of DynamicColumnHandle (by
// type, and as u64 values whatever the type); and the numeric views a merge brings columns to.
// Immutable; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "quarnel/columnar/column/column.h"
#include "quarnel/columnar/column_type.h"
#include "quarnel/columnar/dynamic_column/dynamic_column_handle.h"
#include "quarnel/common/date_time.h"
#include "quarnel/common/io_error.h"
#include "quarnel/src/schema/ip_addr.h"

namespace quarnel::columnar {

class DynamicColumn {
 public:
  using Value = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>,
                             Column<double>, Column<Ipv6Addr>, Column<DateTime>, BytesColumn,
                             StrColumn>;

  template <typename C>
  DynamicColumn(C column) : value_(std::move(column)) {}  // NOLINT: a column is a dynamic one

  ColumnType column_type() const;
  const Value& value() const { return value_; }
  template <typename C>
  const C* get_if() const {
    return std::get_if<C>(&value_);
  }

  // The column index: of the term ordinals for Bytes and Str.
  const ColumnIndex& column_index() const;
  // The number of values (ordinals for Bytes and Str).
  std::uint32_t num_vals() const;
  std::uint32_t num_docs() const;

  // The column viewed as another numerical type, or none: I64 takes U64 columns whose max is
  // below 2^63, U64 takes I64 columns whose min is not negative (both through the same bits),
  // F64 takes both through the nearest double.
  std::optional<DynamicColumn> coerce_numerical(NumericalType target) const;
  // The min and max of a numerical column, tagged with its type.
  std::optional<std::pair<NumericalValue, NumericalValue>> min_max_if_numerical() const;
  // The order-preserving u64 forms of a bool, i64, u64, f64 or date column; none otherwise.
  std::optional<Column<std::uint64_t>> to_u64_monotonic() const;
  // A Str column as its BytesColumn; a Bytes column as itself.
  const BytesColumn* as_bytes_column() const;

 private:
  Value value_;
};

// Reads the handle's bytes and opens the column of its type.
[[nodiscard]] io::Result<DynamicColumn> open_dynamic_column(const DynamicColumnHandle& handle);
// Reads the handle's bytes as u64 values whatever the type: stored u64 forms, term ordinals, or
// the compact-space codes of IP addresses.
[[nodiscard]] io::Result<Column<std::uint64_t>> open_u64_lenient(const DynamicColumnHandle& handle);

}  // namespace quarnel::columnar
