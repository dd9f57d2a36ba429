// OwnedValue: an owned value tree (13 kinds in a fixed order), used when a stored document is
// read back and when a JSON value enters the engine; OwnedValueRef is its Value handle, whose
// leaves are views (only pre-tokenized text is copied). can_be_rfc3339_date_time is the cheap
// test before a string is tried as a date. Plain values; a tree follows the usual rules of
// standard containers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/common/date_time.h"
#include "quarnel/src/schema/document/value.h"
#include "quarnel/src/schema/facet.h"
#include "quarnel/src/schema/ip_addr.h"
#include "quarnel/src/tokenizer/pre_tokenized_string.h"
#include "src/util/json.h"

namespace quarnel {

class OwnedValue;
class OwnedValueRef;

// The kinds in declaration order.
enum class OwnedValueKind : std::uint8_t {
  kNull = 0,
  kStr,
  kPreTokStr,
  kU64,
  kI64,
  kF64,
  kBool,
  kDate,
  kFacet,
  kBytes,
  kArray,
  kObject,
  kIpAddr,
};

class OwnedValue {
 public:
  using Array = std::vector<OwnedValue>;
  // In insertion order; keys are not made unique.
  using Object = std::vector<std::pair<std::string, OwnedValue>>;

 private:
  using Variant = std::variant<std::monostate, std::string, PreTokenizedString, std::uint64_t,
                               std::int64_t, double, bool, DateTime, Facet,
                               std::vector<std::uint8_t>, Array, Object, Ipv6Addr>;

 public:
  OwnedValue() = default;
  static OwnedValue null() { return OwnedValue(); }
  static OwnedValue str(std::string v) { return OwnedValue(std::in_place_index<1>, std::move(v)); }
  static OwnedValue pre_tok_str(PreTokenizedString v) { return OwnedValue(std::in_place_index<2>, std::move(v)); }
  static OwnedValue u64(std::uint64_t v) { return OwnedValue(std::in_place_index<3>, v); }
  static OwnedValue i64(std::int64_t v) { return OwnedValue(std::in_place_index<4>, v); }
  static OwnedValue f64(double v) { return OwnedValue(std::in_place_index<5>, v); }
  static OwnedValue boolean(bool v) { return OwnedValue(std::in_place_index<6>, v); }
  static OwnedValue date(DateTime v) { return OwnedValue(std::in_place_index<7>, v); }
  static OwnedValue facet(Facet v) { return OwnedValue(std::in_place_index<8>, std::move(v)); }
  static OwnedValue bytes(std::vector<std::uint8_t> v) { return OwnedValue(std::in_place_index<9>, std::move(v)); }
  static OwnedValue array(Array v) { return OwnedValue(std::in_place_index<10>, std::move(v)); }
  static OwnedValue object(Object v) { return OwnedValue(std::in_place_index<11>, std::move(v)); }
  static OwnedValue ip_addr(Ipv6Addr v) { return OwnedValue(std::in_place_index<12>, v); }

  // A JSON value of the system's JSON reader, consumed: integers in the i64 range (also
  // non-negative ones) become I64, larger ones U64, fractions and exponents F64; a string
  // that starts with a digit and parses whole as an RFC 3339 date-time becomes Date; object
  // members come in the reader's (ascending byte) order of keys.
  static OwnedValue from(vorbix::util::Json&& json);

  OwnedValueKind kind() const { return static_cast<OwnedValueKind>(value_.index()); }

  const std::string* as_str() const { return std::get_if<1>(&value_); }
  const PreTokenizedString* as_pre_tok_str() const { return std::get_if<2>(&value_); }
  std::optional<std::uint64_t> as_u64() const { return get<3>(); }
  std::optional<std::int64_t> as_i64() const { return get<4>(); }
  std::optional<double> as_f64() const { return get<5>(); }
  std::optional<bool> as_bool() const { return get<6>(); }
  std::optional<DateTime> as_date() const { return get<7>(); }
  const Facet* as_facet() const { return std::get_if<8>(&value_); }
  const std::vector<std::uint8_t>* as_bytes() const { return std::get_if<9>(&value_); }
  const Array* as_array() const { return std::get_if<10>(&value_); }
  const Object* as_object() const { return std::get_if<11>(&value_); }
  std::optional<Ipv6Addr> as_ip_addr() const { return get<12>(); }

  // The value's read view (see OwnedValueRef).
  ReferenceValue<OwnedValueRef> as_value() const;

  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;

 private:
  template <std::size_t I, typename A>
  OwnedValue(std::in_place_index_t<I> index, A&& arg) : value_(index, std::forward<A>(arg)) {}

  template <std::size_t I>
  auto get() const -> std::optional<std::variant_alternative_t<I, Variant>> {
    if (const auto* p = std::get_if<I>(&value_)) return *p;
    return std::nullopt;
  }

  Variant value_;
};

// A reference to an OwnedValue as a Value: valid while the tree lives.
class OwnedValueRef {
 public:
  class ArrayIter {
   public:
    ArrayIter(const OwnedValue* begin, const OwnedValue* end) : next_(begin), end_(end) {}
    std::optional<OwnedValueRef> next() {
      if (next_ == end_) return std::nullopt;
      return OwnedValueRef(*next_++);
    }

   private:
    const OwnedValue* next_;
    const OwnedValue* end_;
  };
  // The walk over an object's pairs.
  class ObjectIter {
   public:
    using Pair = std::pair<std::string, OwnedValue>;
    ObjectIter(const Pair* begin, const Pair* end) : next_(begin), end_(end) {}
    std::optional<std::pair<std::string_view, OwnedValueRef>> next() {
      if (next_ == end_) return std::nullopt;
      const Pair& pair = *next_++;
      return std::pair<std::string_view, OwnedValueRef>(pair.first, OwnedValueRef(pair.second));
    }

   private:
    const Pair* next_;
    const Pair* end_;
  };

  explicit OwnedValueRef(const OwnedValue& value) : value_(&value) {}

  // Leaves are views, except that pre-tokenized text is copied.
  ReferenceValue<OwnedValueRef> as_value() const;
  const OwnedValue& get() const { return *value_; }

 private:
  const OwnedValue* value_;
};

using ObjectMapIter = OwnedValueRef::ObjectIter;

// True when the text is not empty and starts with an ASCII digit.
constexpr bool can_be_rfc3339_date_time(std::string_view text) {
  return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

}  // namespace quarnel
