// Order-preserving maps between value types and their stored u64 form (the form every column
// value type but IP addresses is stored in), the strictly monotonic mappings between column
// value types, and MonotonicMappingColumn, a ColumnValues view through such a mapping.
// Pure functions and immutable views; thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "quarnel/columnar/column_values/column_values.h"
#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/date_time.h"

namespace quarnel::columnar {

inline constexpr std::uint64_t kHighBit = std::uint64_t{1} << 63;

template <typename T>
struct MonotonicallyMappableToU64;

template <>
struct MonotonicallyMappableToU64<std::uint64_t> {
  static constexpr std::uint64_t to_u64(std::uint64_t v) { return v; }
  static constexpr std::uint64_t from_u64(std::uint64_t u) { return u; }
};
template <>
struct MonotonicallyMappableToU64<std::uint32_t> {
  static constexpr std::uint64_t to_u64(std::uint32_t v) { return v; }
  static constexpr std::uint32_t from_u64(std::uint64_t u) { return static_cast<std::uint32_t>(u); }
};
template <>
struct MonotonicallyMappableToU64<std::int64_t> {
  static constexpr std::uint64_t to_u64(std::int64_t v) {
    return static_cast<std::uint64_t>(v) ^ kHighBit;
  }
  static constexpr std::int64_t from_u64(std::uint64_t u) {
    return static_cast<std::int64_t>(u ^ kHighBit);
  }
};
template <>
struct MonotonicallyMappableToU64<DateTime> {
  static constexpr std::uint64_t to_u64(DateTime v) {
    return MonotonicallyMappableToU64<std::int64_t>::to_u64(v.into_timestamp_nanos());
  }
  static constexpr DateTime from_u64(std::uint64_t u) {
    return DateTime::from_timestamp_nanos(MonotonicallyMappableToU64<std::int64_t>::from_u64(u));
  }
};
template <>
struct MonotonicallyMappableToU64<bool> {
  static constexpr std::uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static constexpr bool from_u64(std::uint64_t u) { return u != 0; }
};
template <>
struct MonotonicallyMappableToU64<double> {
  static constexpr std::uint64_t to_u64(double v) { return f64_to_u64(v); }
  static constexpr double from_u64(std::uint64_t u) { return u64_to_f64(u); }
};

template <typename T>
constexpr std::uint64_t to_u64(T value) {
  return MonotonicallyMappableToU64<T>::to_u64(value);
}
template <typename T>
constexpr T from_u64(std::uint64_t value) {
  return MonotonicallyMappableToU64<T>::from_u64(value);
}

// A mapping M has In and Out types, Out mapping(In) and In inverse(Out), both order-preserving.

// T to its stored form.
template <typename T>
struct StrictlyMonotonicMappingToInternal {
  using In = T;
  using Out = std::uint64_t;
  static constexpr Out mapping(In v) { return to_u64(v); }
  static constexpr In inverse(Out u) { return from_u64<T>(u); }
};

template <typename M>
struct StrictlyMonotonicMappingInverter {
  using In = typename M::Out;
  using Out = typename M::In;
  static constexpr Out mapping(In v) { return M::inverse(v); }
  static constexpr In inverse(Out v) { return M::mapping(v); }
};

// The stored forms read as values of T.
template <typename T>
using FromInternal = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>;

// u64 to the nearest f64; back by truncation toward zero, saturating (NaN and negatives give
// 0, 2^64 and more give 2^64 - 1).
struct MapU64ToF64 {
  using In = std::uint64_t;
  using Out = double;
  static Out mapping(In v) { return static_cast<double>(v); }
  static In inverse(Out v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  }
};

// i64 to the nearest f64; back by truncation toward zero, saturating at the i64 limits, NaN 0.
struct MapI64ToF64 {
  using In = std::int64_t;
  using Out = double;
  static Out mapping(In v) { return static_cast<double>(v); }
  static In inverse(Out v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }
};

// The same 64 bits.
struct MapI64ToU64 {
  using In = std::int64_t;
  using Out = std::uint64_t;
  static constexpr Out mapping(In v) { return static_cast<std::uint64_t>(v); }
  static constexpr In inverse(Out v) { return static_cast<std::int64_t>(v); }
};
struct MapU64ToI64 {
  using In = std::uint64_t;
  using Out = std::int64_t;
  static constexpr Out mapping(In v) { return static_cast<std::int64_t>(v); }
  static constexpr In inverse(Out v) { return static_cast<std::uint64_t>(v); }
};

// The values of `From` (a concrete reader, or a ColumnValues of M::In) seen through M.
// Holding the concrete reader type lets get_val inline the reader's own.
template <typename From, typename M>
class MonotonicMappingColumn final : public ColumnValues<typename M::Out> {
 public:
  using In = typename M::In;
  using Out = typename M::Out;

  explicit MonotonicMappingColumn(std::shared_ptr<const From> from) : from_(std::move(from)) {}

  Out get_val(std::uint32_t idx) const override { return M::mapping(from_->get_val(idx)); }
  void get_row_ids_for_value_range(const RangeInclusive<Out>& range, RowRange rows,
                                   std::vector<std::uint32_t>& hits) const override {
    from_->get_row_ids_for_value_range(
        RangeInclusive<In>{M::inverse(range.start), M::inverse(range.end)}, rows, hits);
  }
  Out min_value() const override { return M::mapping(from_->min_value()); }
  Out max_value() const override { return M::mapping(from_->max_value()); }
  std::uint32_t num_vals() const override { return from_->num_vals(); }

  const std::shared_ptr<const From>& from_column() const { return from_; }

 private:
  std::shared_ptr<const From> from_;
};

// A shared ColumnValues seen through M.
template <typename M>
std::shared_ptr<const ColumnValues<typename M::Out>> map_column_values(
    std::shared_ptr<const ColumnValues<typename M::In>> from) {
  return std::make_shared<const MonotonicMappingColumn<ColumnValues<typename M::In>, M>>(
      std::move(from));
}

// The iterable of the stored forms of an iterable of T.
template <typename T>
class ToU64Iterable final : public Iterable<std::uint64_t> {
 public:
  explicit ToU64Iterable(const Iterable<T>& values) : values_(&values) {}
  std::unique_ptr<ValueIterator<std::uint64_t>> boxed_iter() const override {
    return std::make_unique<Iter>(values_->boxed_iter());
  }

 private:
  class Iter final : public ValueIterator<std::uint64_t> {
   public:
    explicit Iter(std::unique_ptr<ValueIterator<T>> inner) : inner_(std::move(inner)) {}
    std::optional<std::uint64_t> next() override {
      auto value = inner_->next();
      if (!value) return std::nullopt;
      return to_u64(*value);
    }

   private:
    std::unique_ptr<ValueIterator<T>> inner_;
  };

  const Iterable<T>* values_;
};

}  // namespace quarnel::columnar
