// DynamicColumn and the handle openers. Immutable; thread-safe.
#include "quarnel/columnar/dynamic_column/dynamic_column.h"

#include <limits>

#include "quarnel/columnar/column/serialize.h"
#include "quarnel/columnar/column_values/monotonic_mapping.h"

namespace quarnel::columnar {

namespace {

// Turns a column handle into a typed column held in a variant, and answers questions about
// whichever type it holds. open_dynamic_column reads the handle's bytes and picks an opener by
// column type; open_u64_lenient also reads them but ends in a u64 column for every type. On an
// opened column, the accessors visit the variant or go through as_bytes_column, which folds the
// Bytes and Str cases into one. coerce_numerical and to_u64_monotonic build converted columns
// through mapped, which passes the source's index on and converts only the values.
template <typename M, typename T>
Column<typename M::Out> mapped(const Column<T>& column) {
  return Column<typename M::Out>(column.index(), map_column_values<M>(column.values()));
}

}  // namespace

ColumnType DynamicColumn::column_type() const {
  // The entries follow the order of the alternatives in Value, because the variant's index picks
  // the entry: Column<double> is alternative 3 and gives kF64. A change to one list needs the same
  // change in the other.
  constexpr ColumnType kTypes[] = {ColumnType::kBool,   ColumnType::kI64,      ColumnType::kU64,
                                   ColumnType::kF64,    ColumnType::kIpAddr,   ColumnType::kDateTime,
                                   ColumnType::kBytes,  ColumnType::kStr};
  return kTypes[value_.index()];
}

// Null for the six other types, so callers also use the result as the test for a column of term
// ordinals.
const BytesColumn* DynamicColumn::as_bytes_column() const {
  if (const auto* bytes = get_if<BytesColumn>()) return bytes;
  if (const auto* str = get_if<StrColumn>()) return &str->bytes_column();
  return nullptr;
}

const ColumnIndex& DynamicColumn::column_index() const {
  if (const BytesColumn* bytes = as_bytes_column()) return bytes->term_ord_column().index();
  return std::visit(
      [](const auto& column) -> const ColumnIndex& {
        // The lambda is compiled for every alternative, Bytes and Str included, although those two
        // have already returned above. The requires test picks a branch that compiles for each
        // type.
        if constexpr (requires { column.index(); }) {
          return column.index();
        } else {
          return column.term_ord_column().index();
        }
      },
      value_);
}

std::uint32_t DynamicColumn::num_vals() const {
  if (const BytesColumn* bytes = as_bytes_column()) return bytes->term_ord_column().values()->num_vals();
  return std::visit(
      [](const auto& column) -> std::uint32_t {
        if constexpr (requires { column.values(); }) {
          return column.values()->num_vals();
        } else {
          // Needed only so that the lambda compiles for a type without values(); Bytes and Str
          // columns have been counted above.
          return 0;
        }
      },
      value_);
}

std::uint32_t DynamicColumn::num_docs() const {
  return std::visit([](const auto& column) { return column.num_docs(); }, value_);
}

std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType target) const {
  // The largest number that both i64 and u64 can hold, 2^63 - 1.
  constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (target) {
    case NumericalType::kI64:
      if (const auto* i64 = get_if<Column<std::int64_t>>()) return DynamicColumn(*i64);
      if (const auto* u64 = get_if<Column<std::uint64_t>>()) {
        // An empty column has no maximum to test and converts as it is. Otherwise a single value
        // out of range refuses the whole column: a max of 2^63 - 1 passes, 2^63 does not.
        if (u64->values()->num_vals() > 0 && u64->max_value() > kI64Max) return std::nullopt;
        return DynamicColumn(mapped<MapU64ToI64>(*u64));
      }
      return std::nullopt;
    case NumericalType::kU64:
      if (const auto* u64 = get_if<Column<std::uint64_t>>()) return DynamicColumn(*u64);
      if (const auto* i64 = get_if<Column<std::int64_t>>()) {
        // The same rule from the other side: a min of 0 passes, while -1 has no unsigned
        // counterpart and refuses the column.
        if (i64->values()->num_vals() > 0 && i64->min_value() < 0) return std::nullopt;
        return DynamicColumn(mapped<MapI64ToU64>(*i64));
      }
      return std::nullopt;
    // The F64 target is handled after the switch. It has no range test, since every 64-bit integer
    // has a nearest double, but large ones may be rounded: 2^53 + 1 becomes 2^53.
    case NumericalType::kF64: break;
  }
  if (const auto* f64 = get_if<Column<double>>()) return DynamicColumn(*f64);
  if (const auto* i64 = get_if<Column<std::int64_t>>()) return DynamicColumn(mapped<MapI64ToF64>(*i64));
  if (const auto* u64 = get_if<Column<std::uint64_t>>()) return DynamicColumn(mapped<MapU64ToF64>(*u64));
  return std::nullopt;
}

// Covers the three numerical types only; bool and date columns give none here, although
// to_u64_monotonic accepts them.
std::optional<std::pair<NumericalValue, NumericalValue>> DynamicColumn::min_max_if_numerical() const {
  if (const auto* i64 = get_if<Column<std::int64_t>>()) {
    return std::pair{NumericalValue::i64(i64->min_value()), NumericalValue::i64(i64->max_value())};
  }
  if (const auto* u64 = get_if<Column<std::uint64_t>>()) {
    return std::pair{NumericalValue::u64(u64->min_value()), NumericalValue::u64(u64->max_value())};
  }
  if (const auto* f64 = get_if<Column<double>>()) {
    return std::pair{NumericalValue::f64(f64->min_value()), NumericalValue::f64(f64->max_value())};
  }
  return std::nullopt;
}

// A u64 column is its own ordered form and passes through unmapped. IP addresses, at 128 bits, and
// the Bytes and Str columns give none.
std::optional<Column<std::uint64_t>> DynamicColumn::to_u64_monotonic() const {
  if (const auto* u64 = get_if<Column<std::uint64_t>>()) return *u64;
  if (const auto* i64 = get_if<Column<std::int64_t>>()) {
    return mapped<StrictlyMonotonicMappingToInternal<std::int64_t>>(*i64);
  }
  if (const auto* f64 = get_if<Column<double>>()) {
    return mapped<StrictlyMonotonicMappingToInternal<double>>(*f64);
  }
  if (const auto* b = get_if<Column<bool>>()) return mapped<StrictlyMonotonicMappingToInternal<bool>>(*b);
  if (const auto* date = get_if<Column<DateTime>>()) {
    return mapped<StrictlyMonotonicMappingToInternal<DateTime>>(*date);
  }
  return std::nullopt;
}

io::Result<DynamicColumn> open_dynamic_column(const DynamicColumnHandle& handle) {
  // The read comes before the choice of type, so a failed read returns its error whatever the
  // column type.
  VX_ASSIGN_OR_RETURN(OwnedBytes bytes, handle.file_slice().read_bytes());
  const Version version = handle.format_version();
  switch (handle.column_type()) {
    case ColumnType::kI64: {
      VX_ASSIGN_OR_RETURN(auto column, open_column_u64_based<std::int64_t>(std::move(bytes), version));
      return DynamicColumn(std::move(column));
    }
    case ColumnType::kU64: {
      VX_ASSIGN_OR_RETURN(auto column, open_column_u64(std::move(bytes), version));
      return DynamicColumn(std::move(column));
    }
    case ColumnType::kF64: {
      VX_ASSIGN_OR_RETURN(auto column, open_column_u64_based<double>(std::move(bytes), version));
      return DynamicColumn(std::move(column));
    }
    case ColumnType::kBool: {
      VX_ASSIGN_OR_RETURN(auto column, open_column_u64_based<bool>(std::move(bytes), version));
      return DynamicColumn(std::move(column));
    }
    case ColumnType::kDateTime: {
      VX_ASSIGN_OR_RETURN(auto column, open_column_u64_based<DateTime>(std::move(bytes), version));
      return DynamicColumn(std::move(column));
    }
    case ColumnType::kIpAddr: {
      VX_ASSIGN_OR_RETURN(auto column, open_column_ip(std::move(bytes), version));
      return DynamicColumn(std::move(column));
    }
    case ColumnType::kBytes: {
      VX_ASSIGN_OR_RETURN(auto column, open_column_bytes(std::move(bytes), version));
      return DynamicColumn(std::move(column));
    }
    // A string column is opened by the bytes opener like kBytes and differs only in the StrColumn
    // wrapper, which is what makes column_type() report kStr.
    case ColumnType::kStr: break;
  }
  VX_ASSIGN_OR_RETURN(auto column, open_column_bytes(std::move(bytes), version));
  return DynamicColumn(StrColumn(std::move(column)));
}

io::Result<Column<std::uint64_t>> open_u64_lenient(const DynamicColumnHandle& handle) {
  VX_ASSIGN_OR_RETURN(OwnedBytes bytes, handle.file_slice().read_bytes());
  const Version version = handle.format_version();
  switch (handle.column_type()) {
    case ColumnType::kBytes:
    case ColumnType::kStr: {
      VX_ASSIGN_OR_RETURN(BytesColumn column, open_column_bytes(std::move(bytes), version));
      // The caller gets the ordinals without the dictionary, so it can count or compare terms
      // within this column but not read their bytes.
      return column.term_ord_column();
    }
    case ColumnType::kIpAddr: return open_column_ip_as_u64(std::move(bytes), version);
    // Bool, i64, u64, f64 and date columns all end here and are opened as plain u64. For an f64
    // column the results are therefore the stored forms, not the numbers themselves.
    default: break;
  }
  return open_column_u64(std::move(bytes), version);
}

}  // namespace quarnel::columnar

namespace quarnel::columnar {

io::Result<DynamicColumn> DynamicColumnHandle::open() const { return open_dynamic_column(*this); }

io::Result<Column<std::uint64_t>> DynamicColumnHandle::open_u64_lenient() const {
  // The qualified name is needed: inside the class, the plain name would find this method, which
  // takes no argument, and hide the free function.
  return ::quarnel::columnar::open_u64_lenient(*this);
}

}  // namespace quarnel::columnar
