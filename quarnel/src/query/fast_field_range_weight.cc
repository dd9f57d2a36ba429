// The column strategy of ranges: bounds converted to the column's value form, then a lazily
// scanned RangeDocSet. Thread-safe (immutable).
#include "quarnel/src/query/fast_field_range_weight.h"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/src/query/all_query.h"
#include "quarnel/src/query/const_scorer.h"
#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/range_doc_set.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

using columnar::ColumnType;
using columnar::NumericalType;
using U64Bound = Bound<std::uint64_t>;

// Turns a pair of term bounds into a scan of one column of a segment. The scorer method picks a
// branch by the field's type, decodes the bounds into the column's own form (an order-preserving
// u64, a dictionary ordinal or an IPv6 address), opens the column and checks its document count
// against the segment. The bounds then become one inclusive range, which a RangeDocSet inside a
// ConstScorer reads. JSON terms are unwrapped first, and their numeric bounds are also converted
// between integer and float types. A missing column gives an EmptyScorer, a bound of an unfit type
// an error.
std::uint64_t read_u64_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  // The first byte is the most significant: 01 02 gives 0x0102. The length is not checked here, so
  // callers test for 8 bytes first; with more, the leading ones would be shifted out.
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

QuarnelError expected_number(const Term& term) {
  return QuarnelError::invalid_argument(
      fmt::format("Expected term with u64, i64, f64 or date, but got {}", term.debug()));
}

QuarnelError unsupported_json_value(const Term& term) {
  return QuarnelError::invalid_argument(fmt::format(
      "unsupported value bytes type in json term value_bytes {}", type_name(term.typ())));
}

// The 8 value bytes of a u64, i64, f64 or date term: the order-preserving u64 form.
Result<std::uint64_t> fast_value_of(const Term& term) {
  const Type type = term.typ();
  const auto bytes = term.serialized_value_bytes();
  if ((type != Type::kU64 && type != Type::kI64 && type != Type::kF64 && type != Type::kDate) ||
      bytes.size() != 8) {
    return std::unexpected(expected_number(term));
  }
  return read_u64_be(bytes);
}

// The nested value of a JSON term (type and bytes after the path), or the JSON message.
Result<std::pair<Type, std::span<const std::uint8_t>>> json_value_of(const Term& term) {
  // Fails in two ways with the same message: the value does not parse as a JSON value, or its type
  // code is unknown. The returned span owns nothing, so the bytes behind it must outlive the
  // result.
  const std::optional<ValueBytes> inner = term.value().as_json_value_bytes();
  if (!inner) return std::unexpected(unsupported_json_value(term));
  const std::optional<Type> type = type_from_code(inner->typ_code());
  if (!type) return std::unexpected(unsupported_json_value(term));
  return std::pair{*type, inner->raw_value_bytes_payload()};
}

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

// A column is read by document number up to its own count; one that covers more documents than
// the segment holds is damaged, and its numbers would index past the alive bit set.
Result<void> check_column_docs(std::uint32_t column_docs, const SegmentReader& reader,
                               std::string_view column_name) {
  // A column may cover fewer documents than the segment: with max_doc 10, counts up to 10 pass and
  // 11 is reported as corruption.
  if (column_docs <= reader.max_doc()) return {};
  return std::unexpected(QuarnelError(DataCorruption::comment_only(fmt::format(
      "column {} covers {} documents, more than the segment's max_doc {}", column_name,
      column_docs, reader.max_doc()))));
}

// Ordinal bounds of text bounds over a string column's dictionary, then the ordinal column.
Result<std::unique_ptr<Scorer>> search_on_str_column(
    const SegmentReader& reader, std::string_view column_name,
    const Bound<std::vector<std::uint8_t>>& lower, const Bound<std::vector<std::uint8_t>>& upper,
    const std::optional<std::vector<ColumnType>>& ordinal_types, float boost) {
  VX_ASSIGN_OR_RETURN(std::optional<columnar::StrColumn> str, reader.fast_fields().str(column_name));
  if (!str) return empty_scorer();
  // Text is compared only here, once per segment; documents are then filtered by ordinal. Ordinals
  // belong to this column's dictionary, so the bounds hold for this segment alone.
  VX_ASSIGN_OR_RETURN(auto ord_bounds, str->dictionary().term_bounds_to_ord(lower, upper));
  VX_ASSIGN_OR_RETURN(auto column, reader.fast_fields().u64_lenient_for_type(ordinal_types, column_name));
  if (!column) return empty_scorer();
  // The count is read before the column is moved into the call below, after which it could no
  // longer be relied on.
  VX_RETURN_IF_ERROR(check_column_docs(column->first.num_docs(), reader, column_name));
  return search_on_u64_ff(std::move(column->first), boost,
                          BoundsRange<std::uint64_t>(ord_bounds.first, ord_bounds.second));
}

// What a bound becomes on a column of another numeric type.
struct Converted {
  std::optional<U64Bound> bound;  // none: the range matches nothing
};

// Differs from unbounded(): this makes the caller drop the whole range, whereas unbounded() opens
// one side and leaves the other bound in force.
Converted nothing() { return Converted{std::nullopt}; }
Converted bound_of(BoundKind kind, std::uint64_t value) {
  return Converted{U64Bound::of_kind(kind, value)};
}
Converted unbounded() { return Converted{U64Bound::unbounded()}; }

// Flipping the sign bit makes unsigned order agree with signed order: the smallest i64 becomes 0,
// -1 becomes 2^63 - 1 and 0 becomes 2^63.
constexpr std::uint64_t i64_to_u64(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63); }
// The two overloads let float_to_integer use one name for both integer types: signed values get
// the sign flip, unsigned ones are already in column form.
std::uint64_t to_column_u64(std::int64_t v) { return i64_to_u64(v); }
std::uint64_t to_column_u64(std::uint64_t v) { return v; }

// A float bound on an integer column whose type spans [min, max] (as f64). A bound with a
// fraction becomes the integer inside it, inclusive: ceil for a lower bound, floor for an upper.
template <typename Int>
Converted float_to_integer(double v, BoundKind kind, bool is_lower) {
  const double min = static_cast<double>(std::numeric_limits<Int>::min());
  // These are 2^63 and 2^64, which a double holds exactly; 2^63 - 1 and 2^64 - 1 have no exact
  // double.
  const double max = std::is_signed_v<Int> ? 9223372036854775808.0 : 18446744073709551616.0;
  // NaN compares false with everything, so it would slip past the limit tests and reach the cast
  // to Int, which is undefined for it.
  if (std::isnan(v)) return nothing();
  if (is_lower) {
    // On a u64 column, a lower bound of -3.5 is met by every value, so the side opens; one of 1e30
    // is met by none, so the range is empty.
    if (v < min) return unbounded();
    if (v > max) return nothing();
  } else {
    // Every value of the type lies below such a bound, so it becomes an inclusive one at the
    // largest integer, whatever its kind was.
    if (v > max) return bound_of(BoundKind::kIncluded, to_column_u64(std::numeric_limits<Int>::max()));
    if (v < min) return nothing();
  }
  double integral = v;
  // A lower bound of 2.5 becomes 3 inclusive and an upper bound of 2.5 becomes 2 inclusive. The
  // kind has to change as well: an exclusive 2.5 kept exclusive would turn into "above 3" and lose
  // the value 3.
  if (std::trunc(v) != v) {
    integral = is_lower ? std::ceil(v) : std::floor(v);
    kind = BoundKind::kIncluded;
  }
  // Saturate at the type's limits: max as f64 is one above the largest value.
  Int n;
  // Casting a double outside the type's range is undefined, so values at the limits are assigned
  // and only those strictly between them are cast.
  if (integral >= max) {
    n = std::numeric_limits<Int>::max();
  } else if (integral <= min) {
    n = std::numeric_limits<Int>::min();
  } else {
    n = static_cast<Int>(integral);
  }
  return bound_of(kind, to_column_u64(n));
}

// Decodes the bound by its own type, then restates it in the column's type, so an integer bound
// can filter a float column and the reverse. is_lower matters once the value lies outside what the
// column can hold: the same value then opens one side but empties the range on the other.
Result<Converted> convert_json_bound(const Bound<Term>& bound, NumericalType column_type,
                                     bool is_lower) {
  if (bound.is_unbounded()) return unbounded();
  const Term& term = *bound.value();
  VX_ASSIGN_OR_RETURN(const auto value, json_value_of(term));
  const auto [type, bytes] = value;
  if ((type != Type::kU64 && type != Type::kI64 && type != Type::kF64) || bytes.size() != 8) {
    return std::unexpected(unsupported_json_value(term));
  }
  const std::uint64_t image = read_u64_be(bytes);
  const BoundKind kind = bound.kind();
  switch (type) {
    case Type::kI64: {
      const std::int64_t v = FastValueImage<std::int64_t>::from_u64(image);
      switch (column_type) {
        // The stored image is already the form of an i64 column, so it passes through; only the
        // other column types need the decoded v.
        case NumericalType::kI64: return bound_of(kind, image);
        case NumericalType::kU64:
          // A u64 column has no negative values: "at least -5" holds for all of them, "at most -5"
          // for none.
          if (v < 0) return is_lower ? unbounded() : nothing();
          return bound_of(kind, static_cast<std::uint64_t>(v));
        case NumericalType::kF64: return bound_of(kind, f64_to_u64(static_cast<double>(v)));
      }
      break;
    }
    case Type::kU64: {
      const std::uint64_t v = image;
      switch (column_type) {
        case NumericalType::kI64:
          // The mirror of the negative case: no i64 exceeds 2^63 - 1, so a larger lower bound
          // matches nothing and a larger upper bound excludes nothing.
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return is_lower ? nothing() : unbounded();
          }
          return bound_of(kind, i64_to_u64(static_cast<std::int64_t>(v)));
        case NumericalType::kU64: return bound_of(kind, v);
        case NumericalType::kF64: return bound_of(kind, f64_to_u64(static_cast<double>(v)));
      }
      break;
    }
    // Only kF64 gets here, since the test above lets through just three types and the other two
    // have their own cases.
    default: {
      const double v = u64_to_f64(image);
      switch (column_type) {
        case NumericalType::kI64: return float_to_integer<std::int64_t>(v, kind, is_lower);
        case NumericalType::kU64: return float_to_integer<std::uint64_t>(v, kind, is_lower);
        case NumericalType::kF64: return bound_of(kind, image);
      }
      break;
    }
  }
  // Reached only when column_type is none of the types the inner switches list.
  return nothing();
}

Result<Ipv6Addr> ip_value_of(const Term& term) {
  const auto bytes = term.serialized_value_bytes();
  if (term.typ() != Type::kIpAddr || bytes.size() != 16) {
    return std::unexpected(QuarnelError::invalid_argument("Expected ip address"));
  }
  Ipv6Addr addr;
  // The bytes keep their stored order. The length test above is what bounds this copy.
  std::copy(bytes.begin(), bytes.end(), addr.octets.begin());
  return addr;
}

// Copies the bytes out of the spans, because search_on_str_column takes bounds that own their
// bytes.
Bound<std::vector<std::uint8_t>> bytes_bound(const Bound<std::span<const std::uint8_t>>& bound) {
  return map_bound(bound, [](std::span<const std::uint8_t> bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

}  // namespace

std::unique_ptr<Scorer> search_on_u64_ff(columnar::Column<std::uint64_t> column, float boost,
                                         const BoundsRange<std::uint64_t>& bounds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t column_min = column.min_value();
  std::uint64_t start = column_min;
  if (const std::uint64_t* v = bounds.lower_bound.value()) {
    if (bounds.lower_bound.kind() == BoundKind::kExcluded) {
      // Nothing lies above the largest u64. Without this test the addition would wrap to 0 and the
      // range would take in the whole column.
      if (*v == kMax) return empty_scorer();
      start = *v + 1;
    } else {
      start = *v;
    }
  }
  // Over a column holding 10 to 20, the bounds "above 4" and "below 8" give start 5, raised to 10,
  // and end 7, so the test below finds the range empty without a scan.
  start = std::max(start, column_min);
  std::uint64_t end = column.max_value();
  if (const std::uint64_t* v = bounds.upper_bound.value()) {
    if (bounds.upper_bound.kind() == BoundKind::kExcluded) {
      // Subtracting 1 from 0 would wrap to the largest u64 and turn an empty range into one
      // without an upper limit.
      if (*v == 0) return empty_scorer();
      end = *v - 1;
    } else {
      end = *v;
    }
  }
  // Also catches bounds given in reverse, such as 9 to 3. A given end is not lowered to the
  // column's maximum, so 25 to 30 over values 10 to 20 still builds a RangeDocSet.
  if (end < start) return empty_scorer();
  return std::make_unique<ConstScorer<RangeDocSet<std::uint64_t>>>(
      RangeDocSet<std::uint64_t>(columnar::RangeInclusive<std::uint64_t>{start, end}, std::move(column)),
      boost);
}

Result<std::unique_ptr<Scorer>> search_on_json_numerical_field(const SegmentReader& reader,
                                                               std::string_view column_name,
                                                               Type value_type,
                                                               const BoundsRange<Term>& bounds,
                                                               float boost) {
  (void)value_type;  // each bound is converted from its own type
  VX_ASSIGN_OR_RETURN(auto column, reader.fast_fields().u64_lenient_for_type(
                                       std::vector<ColumnType>{ColumnType::kF64, ColumnType::kI64,
                                                               ColumnType::kU64},
                                       column_name));
  if (!column) return empty_scorer();
  VX_RETURN_IF_ERROR(check_column_docs(column->first.num_docs(), reader, column_name));
  // The dereference relies on the lookup above, which asks only for the three numeric column
  // types.
  const NumericalType column_type = *columnar::numerical_type(column->second);
  VX_ASSIGN_OR_RETURN(const Converted lower, convert_json_bound(bounds.lower_bound, column_type, true));
  VX_ASSIGN_OR_RETURN(const Converted upper, convert_json_bound(bounds.upper_bound, column_type, false));
  // One impossible side is enough to empty the range, even when the other side is open.
  if (!lower.bound || !upper.bound) return empty_scorer();
  return search_on_u64_ff(std::move(column->first), boost,
                          BoundsRange<std::uint64_t>(*lower.bound, *upper.bound));
}

std::optional<columnar::RangeInclusive<Ipv6Addr>> bound_range_inclusive_ip(
    const Bound<Ipv6Addr>& lower, const Bound<Ipv6Addr>& upper, Ipv6Addr min, Ipv6Addr max) {
  constexpr u128 kMax = ~u128{0};
  // min and max only fill in an open side; a given bound replaces them, and the two ends are not
  // compared here.
  u128 start = min.to_u128();
  if (const Ipv6Addr* v = lower.value()) {
    start = v->to_u128();
    if (lower.kind() == BoundKind::kExcluded) {
      // Stepping past the all-ones address would wrap to the zero address. Otherwise an exclusive
      // ::1 starts the range at ::2.
      if (start == kMax) return std::nullopt;
      ++start;
    }
  }
  u128 end = max.to_u128();
  if (const Ipv6Addr* v = upper.value()) {
    end = v->to_u128();
    if (upper.kind() == BoundKind::kExcluded) {
      if (end == 0) return std::nullopt;
      --end;
    }
  }
  return columnar::RangeInclusive<Ipv6Addr>{Ipv6Addr::from_u128(start), Ipv6Addr::from_u128(end)};
}

Result<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const SegmentReader& reader,
                                                             float boost) const {
  // With both sides open there is no term to learn the field from, so this comes before the
  // dereference below. No column is consulted, so documents without a value match too.
  if (bounds_.is_unbounded()) return std::make_unique<AllScorer>(reader.max_doc());
  // One term stands for both sides when the field and the column name are looked up, so both
  // bounds must be built on the same field and, for JSON, the same path.
  const Term& first = *bounds_.get_inner();
  const Schema& schema = reader.schema();
  const FieldType& field_type = schema.get_field_entry(first.field()).field_type();
  if (field_type.value_type() != first.typ()) {
    VX_INVARIANT(false, fmt::format("Field is of type {}, but got term of type {}",
                                    type_name(field_type.value_type()), type_name(first.typ())));
  }
  const std::string column_name = first.get_full_path(schema);
  const FastFieldReaders& fast_fields = reader.fast_fields();
  switch (field_type.value_type()) {
    case Type::kU64:
    case Type::kI64:
    case Type::kF64:
    case Type::kBool:
    case Type::kDate: {
      VX_ASSIGN_OR_RETURN(const U64Bound lower, map_bound_res(bounds_.lower_bound, fast_value_of));
      VX_ASSIGN_OR_RETURN(const U64Bound upper, map_bound_res(bounds_.upper_bound, fast_value_of));
      VX_ASSIGN_OR_RETURN(auto column, fast_fields.u64_lenient_for_type(
                                           std::vector<ColumnType>{ColumnType::kU64, ColumnType::kI64,
                                                                   ColumnType::kF64, ColumnType::kDateTime},
                                           column_name));
      if (!column) return empty_scorer();
      VX_RETURN_IF_ERROR(check_column_docs(column->first.num_docs(), reader, column_name));
      // The column's type in column->second is not consulted and no conversion is made, unlike for
      // JSON numbers: the bound's image is compared directly with the column's u64 values, which
      // relies on both having the same type.
      return search_on_u64_ff(std::move(column->first), boost, BoundsRange<std::uint64_t>(lower, upper));
    }
    case Type::kStr: {
      const auto value_bytes = [](const Term& term) {
        const auto bytes = term.serialized_value_bytes();
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      };
      return search_on_str_column(reader, column_name, map_bound(bounds_.lower_bound, value_bytes),
                                  map_bound(bounds_.upper_bound, value_bytes), std::nullopt, boost);
    }
    case Type::kIpAddr: {
      VX_ASSIGN_OR_RETURN(const Bound<Ipv6Addr> lower, map_bound_res(bounds_.lower_bound, ip_value_of));
      VX_ASSIGN_OR_RETURN(const Bound<Ipv6Addr> upper, map_bound_res(bounds_.upper_bound, ip_value_of));
      VX_ASSIGN_OR_RETURN(std::optional<columnar::Column<Ipv6Addr>> column,
                          fast_fields.column_opt<Ipv6Addr>(column_name));
      if (!column) return empty_scorer();
      VX_RETURN_IF_ERROR(check_column_docs(column->num_docs(), reader, column_name));
      // The column's smallest and largest addresses serve as the ends of open sides, and are read
      // before the column is moved into the doc set.
      const auto range = bound_range_inclusive_ip(lower, upper, column->min_value(), column->max_value());
      if (!range) return empty_scorer();
      return std::make_unique<ConstScorer<RangeDocSet<Ipv6Addr>>>(
          RangeDocSet<Ipv6Addr>(*range, std::move(*column)), boost);
    }
    case Type::kJson: {
      // The schema says only that the field is JSON; the type of the value is in the term itself,
      // so this bound selects the branch.
      VX_ASSIGN_OR_RETURN(const auto first_value, json_value_of(first));
      const Type json_type = first_value.first;
      switch (json_type) {
        case Type::kU64:
        case Type::kI64:
        case Type::kF64:
          // The two bounds may differ in numeric type, such as a u64 lower and an f64 upper,
          // because each is converted on its own. Text and dates below must agree in type.
          return search_on_json_numerical_field(reader, column_name, json_type, bounds_, boost);
        case Type::kStr:
        case Type::kDate: {
          // The other bound must hold a value of the same type.
          const auto same_type_bytes = [&](const Term& term) -> Result<std::span<const std::uint8_t>> {
            VX_ASSIGN_OR_RETURN(const auto value, json_value_of(term));
            if (value.first != json_type) return std::unexpected(unsupported_json_value(term));
            return value.second;
          };
          VX_ASSIGN_OR_RETURN(const auto lower, map_bound_res(bounds_.lower_bound, same_type_bytes));
          VX_ASSIGN_OR_RETURN(const auto upper, map_bound_res(bounds_.upper_bound, same_type_bytes));
          if (json_type == Type::kStr) {
            return search_on_str_column(reader, column_name, bytes_bound(lower), bytes_bound(upper),
                                        std::vector<ColumnType>{ColumnType::kStr}, boost);
          }
          const auto date_image = [&](std::span<const std::uint8_t> bytes) -> Result<std::uint64_t> {
            // The type was matched earlier but not the length, which read_u64_be needs to be 8.
            // The error is built from first because a bare span no longer carries its term.
            if (bytes.size() != 8) return std::unexpected(unsupported_json_value(first));
            return read_u64_be(bytes);
          };
          VX_ASSIGN_OR_RETURN(const U64Bound lower_u64, map_bound_res(lower, date_image));
          VX_ASSIGN_OR_RETURN(const U64Bound upper_u64, map_bound_res(upper, date_image));
          // Only a date column will do: a number column under the same path would hold images with
          // another meaning.
          VX_ASSIGN_OR_RETURN(auto column, fast_fields.u64_lenient_for_type(
                                               std::vector<ColumnType>{ColumnType::kDateTime}, column_name));
          if (!column) return empty_scorer();
          VX_RETURN_IF_ERROR(check_column_docs(column->first.num_docs(), reader, column_name));
          return search_on_u64_ff(std::move(column->first), boost,
                                  BoundsRange<std::uint64_t>(lower_u64, upper_u64));
        }
        default:
          return std::unexpected(unsupported_json_value(first));
      }
    }
    default:
      break;
  }
  // Facets and bytes never reach the column strategy.
  return std::unexpected(QuarnelError::invalid_argument(
      fmt::format("Range queries are not supported on fields of type {}", type_name(field_type.value_type()))));
}

Result<Explanation> FastFieldRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  // The position is tested first because seek only goes forward: if the first match is 7 and doc
  // is 3, the answer is no without a seek. At DOC_TERMINATED an empty range fails here as well.
  if (scorer->doc() > doc || scorer->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("Const", scorer->score());
}

}  // namespace quarnel
