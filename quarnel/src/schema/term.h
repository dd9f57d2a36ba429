// Term: the key of the inverted index, one byte string of a field number (4 bytes
// big-endian), a value type code and the value's bytes, whose bytewise order is field, then
// type, then value order (doc/quarnel-term.md). TermView borrows a term's bytes for lookups;
// ValueBytes views the type code and value bytes; OwnedValueBytes owns them. Plain values;
// a Term being rebuilt belongs to one thread.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/date_time.h"
#include "quarnel/src/schema/facet.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/ip_addr.h"
#include "quarnel/src/schema/type.h"

namespace quarnel {

class Schema;
class OwnedValueBytes;

// Field number and type code.
inline constexpr std::size_t kTermHeaderLen = 5;
inline constexpr const char* kInvalidTypeCodeText = "The term has an invalid type code";

// The values whose 8-byte image is order-preserving: u64, i64, f64, bool and DateTime.
template <typename T>
struct FastValueImage;
template <>
struct FastValueImage<std::uint64_t> {
  static constexpr Type kType = Type::kU64;
  static constexpr std::uint64_t to_u64(std::uint64_t v) { return v; }
  static constexpr std::uint64_t from_u64(std::uint64_t v) { return v; }
};
template <>
struct FastValueImage<std::int64_t> {
  static constexpr Type kType = Type::kI64;
  static constexpr std::uint64_t to_u64(std::int64_t v) {
    return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
  }
  static constexpr std::int64_t from_u64(std::uint64_t v) {
    return static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63));
  }
};
template <>
struct FastValueImage<double> {
  static constexpr Type kType = Type::kF64;
  static constexpr std::uint64_t to_u64(double v) { return f64_to_u64(v); }
  static constexpr double from_u64(std::uint64_t v) { return u64_to_f64(v); }
};
template <>
struct FastValueImage<bool> {
  static constexpr Type kType = Type::kBool;
  static constexpr std::uint64_t to_u64(bool v) { return v ? 1 : 0; }
  // Any non-zero number is true.
  static constexpr bool from_u64(std::uint64_t v) { return v != 0; }
};
template <>
struct FastValueImage<DateTime> {
  static constexpr Type kType = Type::kDate;
  static constexpr std::uint64_t to_u64(DateTime v) {
    return FastValueImage<std::int64_t>::to_u64(v.into_timestamp_nanos());
  }
  static constexpr DateTime from_u64(std::uint64_t v) {
    return DateTime::from_timestamp_nanos(FastValueImage<std::int64_t>::from_u64(v));
  }
};

template <typename T>
concept FastValue = requires { FastValueImage<T>::kType; };

// The type code followed by the value bytes (a term from offset 4), borrowed.
class ValueBytes {
 public:
  ValueBytes() = default;
  static ValueBytes wrap(std::span<const std::uint8_t> bytes) { return ValueBytes(bytes); }
  OwnedValueBytes to_owned() const;

  // The first byte; 0 (no valid code) for empty bytes.
  std::uint8_t typ_code() const { return bytes_.empty() ? 0 : bytes_[0]; }
  // A byte that is no type code throws InvariantViolation "The term has an invalid type code".
  Type typ() const;

  // Each typed accessor is none unless the type code is its own; the 8-byte ones also need
  // exactly 8 payload bytes.
  template <FastValue T>
  std::optional<T> get_fast_type() const {
    if (typ_code() != type_code(FastValueImage<T>::kType) || payload().size() != 8) {
      return std::nullopt;
    }
    std::uint64_t image = 0;
    for (const std::uint8_t b : payload()) image = (image << 8) | b;
    return FastValueImage<T>::from_u64(image);
  }
  std::optional<std::uint64_t> as_u64() const { return get_fast_type<std::uint64_t>(); }
  std::optional<std::int64_t> as_i64() const { return get_fast_type<std::int64_t>(); }
  std::optional<double> as_f64() const { return get_fast_type<double>(); }
  std::optional<bool> as_bool() const { return get_fast_type<bool>(); }
  std::optional<DateTime> as_date() const { return get_fast_type<DateTime>(); }
  // None when not UTF-8.
  std::optional<std::string_view> as_str() const;
  // The encoded facet path; none when not UTF-8.
  std::optional<std::string_view> as_facet() const;
  std::optional<std::span<const std::uint8_t>> as_bytes() const;
  // Needs exactly 16 payload bytes.
  std::optional<Ipv6Addr> as_ip_addr() const;
  // For Json: the path bytes before the first 0x00 and the nested value after it; none when
  // there is no 0x00.
  std::optional<std::pair<std::string_view, ValueBytes>> as_json() const;
  std::optional<ValueBytes> as_json_value_bytes() const;
  // The Type of the nested value of a Json value; none when there is none or it is no code.
  std::optional<Type> json_path_type() const;

  std::span<const std::uint8_t> raw_value_bytes_payload() const { return payload(); }
  std::vector<std::uint8_t> value_bytes_payload() const {
    return {payload().begin(), payload().end()};
  }
  std::span<const std::uint8_t> as_serialized() const { return bytes_; }

  // "type=Str, \"ab\"": the type's name and the rendered value; never fails.
  std::string debug() const;

  friend bool operator==(const ValueBytes& a, const ValueBytes& b) {
    return a.bytes_.size() == b.bytes_.size() &&
           (a.bytes_.empty() || std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0);
  }

 private:
  explicit ValueBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> payload() const {
    return bytes_.empty() ? bytes_ : bytes_.subspan(1);
  }

  std::span<const std::uint8_t> bytes_;
};

// ValueBytes that own their bytes.
class OwnedValueBytes {
 public:
  OwnedValueBytes() = default;
  explicit OwnedValueBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  ValueBytes view() const { return ValueBytes::wrap(bytes_); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  friend bool operator==(const OwnedValueBytes&, const OwnedValueBytes&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A term's bytes borrowed for a lookup; the header must be complete.
class TermView {
 public:
  explicit TermView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Field field() const;
  std::span<const std::uint8_t> serialized_term() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

class Term {
 public:
  // Five zero bytes (field 0, type byte 0) with room for n value bytes; the header is meant to
  // be overwritten by set_field_and_type.
  static Term with_capacity(std::size_t n);
  // The header alone, with room for 8 value bytes.
  static Term with_type_and_field(Type type, Field field);
  // The header and the bytes, sized exactly.
  static Term with_bytes_and_field_and_payload(Type type, Field field,
                                               std::span<const std::uint8_t> bytes);

  template <FastValue T>
  static Term from_fast_value(Field field, T value) {
    Term term = with_type_and_field(FastValueImage<T>::kType, field);
    term.append_u64_be(FastValueImage<T>::to_u64(value));
    return term;
  }
  static Term from_field_u64(Field field, std::uint64_t value) { return from_fast_value(field, value); }
  static Term from_field_i64(Field field, std::int64_t value) { return from_fast_value(field, value); }
  static Term from_field_f64(Field field, double value) { return from_fast_value(field, value); }
  static Term from_field_bool(Field field, bool value) { return from_fast_value(field, value); }
  // The date with its nanoseconds.
  static Term from_field_date(Field field, DateTime value) { return from_fast_value(field, value); }
  // The date truncated toward zero to whole seconds, the precision at which dates are indexed.
  static Term from_field_date_for_search(Field field, DateTime value) {
    return from_fast_value(field, value.truncate(DateTimePrecision::kSeconds));
  }
  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_bytes(Field field, std::span<const std::uint8_t> bytes);
  static Term from_facet(Field field, const Facet& facet);
  static Term from_field_ip_addr(Field field, const Ipv6Addr& addr);
  // A Json term holding the path of the dotted `path_text` and kJsonEndOfPath, no value yet.
  static Term from_field_json_path(Field field, std::string_view path_text, bool expand_dots);

  // Mutators for a term buffer reused per value.
  void set_field_and_type(Field field, Type type);
  void clear_with_field_and_type(Type type, Field field);
  void clear_with_type(Type type);
  // Keeps the first n value bytes; never grows.
  void truncate_value_bytes(std::size_t n);
  // Replace the value bytes with the 8-byte image; the type byte is left as it is.
  template <FastValue T>
  void set_fast_value(T value) {
    data_.resize(kTermHeaderLen);
    append_u64_be(FastValueImage<T>::to_u64(value));
  }
  void set_u64(std::uint64_t value) { set_fast_value(value); }
  void set_i64(std::int64_t value) { set_fast_value(value); }
  void set_f64(double value) { set_fast_value(value); }
  void set_bool(bool value) { set_fast_value(value); }
  void set_bytes(std::span<const std::uint8_t> bytes);
  void set_ip_addr(const Ipv6Addr& addr);
  void append_bytes(std::span<const std::uint8_t> bytes);
  void append_bytes(std::string_view bytes) {
    append_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // A nested type code and the 8-byte image, after a JSON path.
  template <FastValue T>
  void append_type_and_fast_value(T value) {
    data_.push_back(type_code(FastValueImage<T>::kType));
    append_u64_be(FastValueImage<T>::to_u64(value));
  }
  void append_type_and_str(std::string_view text);
  // The path bytes, then kJsonEndOfPath. A path holding 0x00 throws InvariantViolation.
  void append_path(std::string_view path);

  Field field() const;
  // A byte that is no type code throws InvariantViolation "The term has an invalid type code".
  Type typ() const;
  ValueBytes value() const { return ValueBytes::wrap(std::span(data_).subspan(4)); }
  std::span<const std::uint8_t> serialized_term() const { return data_; }
  // The term dictionary key: everything after the header.
  std::span<const std::uint8_t> serialized_value_bytes() const {
    return std::span(data_).subspan(kTermHeaderLen);
  }
  // Type byte plus value bytes.
  std::size_t len_bytes() const { return data_.size() - 4; }
  bool is_empty() const { return data_.size() == kTermHeaderLen; }
  // For a Json term: the path bytes up to kJsonEndOfPath (or to the end without one); none
  // for other types.
  std::optional<std::string_view> get_json_path() const;
  // The field's name; for a Json term followed by '.' and the stored path bytes (segments
  // still separated by 0x01): the name of its column.
  std::string get_full_path(const Schema& schema) const;

  // "Term(field=1, type=Str, \"ab\")"; never fails.
  std::string debug() const;

  friend bool operator==(const Term&, const Term&) = default;
  // Unsigned bytewise, a proper prefix first.
  friend std::strong_ordering operator<=>(const Term& a, const Term& b);

 private:
  Term() = default;
  void append_u64_be(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      data_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  void write_header(Field field, Type type);

  std::vector<std::uint8_t> data_;
};

}  // namespace quarnel
