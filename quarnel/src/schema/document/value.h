// The one read view of every document value: ReferenceValueLeaf (eleven scalar kinds, views
// of the value they came from, or an owned copy of pre-tokenized text), ReferenceValue<V> (a
// leaf, an array iterator or an object iterator), and the Value and Document concepts that a
// representation satisfies. TextValue is the plain text view. Views are valid while the value
// they came from lives; iterators belong to one thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "quarnel/common/date_time.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/ip_addr.h"
#include "quarnel/src/tokenizer/pre_tokenized_string.h"

namespace quarnel {

// The deepest nesting of arrays and objects that a document may hold, when it is built, when
// it is stored and when it is read back, so that no value (or damaged record) can exhaust the
// stack of the recursive walks.
inline constexpr std::size_t kMaxValueNesting = 256;

// The kinds of a leaf, by their fixed numbers.
enum class LeafKind : std::uint8_t {
  kNull = 0,
  kStr = 1,
  kU64 = 2,
  kI64 = 3,
  kF64 = 4,
  kDate = 5,
  kFacet = 6,
  kBytes = 7,
  kIpAddr = 8,
  kBool = 9,
  kPreTokStr = 10,
};

class ReferenceValueLeaf {
 public:
  static ReferenceValueLeaf null() { return ReferenceValueLeaf(std::in_place_index<0>); }
  static ReferenceValueLeaf str(std::string_view text) { return ReferenceValueLeaf(std::in_place_index<1>, text); }
  static ReferenceValueLeaf u64(std::uint64_t v) { return ReferenceValueLeaf(std::in_place_index<2>, v); }
  static ReferenceValueLeaf i64(std::int64_t v) { return ReferenceValueLeaf(std::in_place_index<3>, v); }
  static ReferenceValueLeaf f64(double v) { return ReferenceValueLeaf(std::in_place_index<4>, v); }
  static ReferenceValueLeaf date(DateTime v) { return ReferenceValueLeaf(std::in_place_index<5>, v); }
  // The facet's encoded text.
  static ReferenceValueLeaf facet(std::string_view encoded) { return ReferenceValueLeaf(std::in_place_index<6>, encoded); }
  static ReferenceValueLeaf bytes(std::span<const std::uint8_t> v) { return ReferenceValueLeaf(std::in_place_index<7>, v); }
  static ReferenceValueLeaf ip_addr(const Ipv6Addr& v) { return ReferenceValueLeaf(std::in_place_index<8>, v); }
  static ReferenceValueLeaf boolean(bool v) { return ReferenceValueLeaf(std::in_place_index<9>, v); }
  static ReferenceValueLeaf pre_tok_str(std::unique_ptr<PreTokenizedString> v) {
    return ReferenceValueLeaf(std::in_place_index<10>, std::move(v));
  }

  LeafKind kind() const { return static_cast<LeafKind>(value_.index()); }

  // The content when the leaf is exactly of that kind, else none.
  std::optional<std::string_view> as_str() const { return get<1>(); }
  std::optional<std::uint64_t> as_u64() const { return get<2>(); }
  std::optional<std::int64_t> as_i64() const { return get<3>(); }
  std::optional<double> as_f64() const { return get<4>(); }
  std::optional<DateTime> as_datetime() const { return get<5>(); }
  std::optional<std::string_view> as_facet() const { return get<6>(); }
  std::optional<std::span<const std::uint8_t>> as_bytes() const { return get<7>(); }
  std::optional<Ipv6Addr> as_ip_addr() const { return get<8>(); }
  std::optional<bool> as_bool() const { return get<9>(); }
  const PreTokenizedString* as_pre_tokenized_text() const {
    const auto* p = std::get_if<10>(&value_);
    return p ? p->get() : nullptr;
  }
  // The owned pre-tokenized text, or nullptr for another kind.
  std::unique_ptr<PreTokenizedString> into_pre_tokenized_text() && {
    auto* p = std::get_if<10>(&value_);
    return p ? std::move(*p) : nullptr;
  }

 private:
  using Variant = std::variant<std::monostate, std::string_view, std::uint64_t, std::int64_t,
                               double, DateTime, std::string_view, std::span<const std::uint8_t>,
                               Ipv6Addr, bool, std::unique_ptr<PreTokenizedString>>;

  template <std::size_t I, typename... A>
  explicit ReferenceValueLeaf(std::in_place_index_t<I> index, A&&... args)
      : value_(index, std::forward<A>(args)...) {}

  template <std::size_t I>
  auto get() const -> std::optional<std::variant_alternative_t<I, Variant>> {
    if (const auto* p = std::get_if<I>(&value_)) return *p;
    return std::nullopt;
  }

  Variant value_;
};

// A value seen through its representation V: a leaf, or an iterator over the elements of an
// array (next() gives std::optional<V>) or over the entries of an object (next() gives
// std::optional<std::pair<std::string_view, V>>, in stored order).
template <typename V>
class ReferenceValue {
 public:
  using ArrayIter = typename V::ArrayIter;
  using ObjectIter = typename V::ObjectIter;

  static ReferenceValue leaf(ReferenceValueLeaf leaf) {
    return ReferenceValue(std::in_place_index<0>, std::move(leaf));
  }
  static ReferenceValue array(ArrayIter iter) {
    return ReferenceValue(std::in_place_index<1>, std::move(iter));
  }
  static ReferenceValue object(ObjectIter iter) {
    return ReferenceValue(std::in_place_index<2>, std::move(iter));
  }

  // Nothing for an array or object.
  const ReferenceValueLeaf* as_leaf() const { return std::get_if<0>(&value_); }
  ReferenceValueLeaf* as_leaf() { return std::get_if<0>(&value_); }
  ArrayIter* as_array() { return std::get_if<1>(&value_); }
  ObjectIter* as_object() { return std::get_if<2>(&value_); }
  bool is_array() const { return value_.index() == 1; }
  bool is_object() const { return value_.index() == 2; }

  std::optional<std::string_view> as_str() const { return leaf_get(&ReferenceValueLeaf::as_str); }
  std::optional<std::uint64_t> as_u64() const { return leaf_get(&ReferenceValueLeaf::as_u64); }
  std::optional<std::int64_t> as_i64() const { return leaf_get(&ReferenceValueLeaf::as_i64); }
  std::optional<double> as_f64() const { return leaf_get(&ReferenceValueLeaf::as_f64); }
  std::optional<bool> as_bool() const { return leaf_get(&ReferenceValueLeaf::as_bool); }
  std::optional<DateTime> as_datetime() const { return leaf_get(&ReferenceValueLeaf::as_datetime); }
  std::optional<Ipv6Addr> as_ip_addr() const { return leaf_get(&ReferenceValueLeaf::as_ip_addr); }
  std::optional<std::string_view> as_facet() const { return leaf_get(&ReferenceValueLeaf::as_facet); }
  std::optional<std::span<const std::uint8_t>> as_bytes() const {
    return leaf_get(&ReferenceValueLeaf::as_bytes);
  }
  std::unique_ptr<PreTokenizedString> into_pre_tokenized_text() && {
    if (auto* leaf = as_leaf()) return std::move(*leaf).into_pre_tokenized_text();
    return nullptr;
  }

 private:
  template <std::size_t I, typename A>
  ReferenceValue(std::in_place_index_t<I> index, A&& arg) : value_(index, std::forward<A>(arg)) {}

  template <typename R>
  R leaf_get(R (ReferenceValueLeaf::*accessor)() const) const {
    if (const auto* leaf = as_leaf()) return (leaf->*accessor)();
    return R();
  }

  std::variant<ReferenceValueLeaf, ArrayIter, ObjectIter> value_;
};

// A value representation: cheap to copy (a handle), with its two iterator types and as_value.
template <typename V>
concept Value = std::copy_constructible<V> && requires(const V& v) {
  typename V::ArrayIter;
  typename V::ObjectIter;
  { v.as_value() } -> std::same_as<ReferenceValue<V>>;
};

// An indexable document: iter_fields_and_values() gives an iterator whose next() yields
// std::optional<std::pair<Field, V>> in the order the values were added.
template <typename D>
concept Document = Value<typename D::Value> && requires(const D& d) {
  { d.iter_fields_and_values().next() } -> std::same_as<std::optional<std::pair<Field, typename D::Value>>>;
};

// A plain text as a value: always a Str leaf; its iterators yield nothing.
class TextValue {
 public:
  struct ArrayIter {
    std::optional<TextValue> next() { return std::nullopt; }
  };
  struct ObjectIter {
    std::optional<std::pair<std::string_view, TextValue>> next() { return std::nullopt; }
  };

  constexpr explicit TextValue(std::string_view text) : text_(text) {}

  ReferenceValue<TextValue> as_value() const {
    return ReferenceValue<TextValue>::leaf(ReferenceValueLeaf::str(text_));
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace quarnel
