// The reader of stored-document records (doc/quarnel-stored-document.md). A value
// deserializer reads one type code and hands the payload to a typed read or, through
// deserialize_any, to a visitor; arrays and objects are read through access objects, so a
// record can be read into OwnedValue trees, into plain strings, or into other targets.
// Every length, count and code is checked against the bytes that remain; every failure is a
// DeserializeError and ends the read of the whole record. A reader consumes input its caller
// owns: one reader per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnel/common/date_time.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/src/core/deserialize_error.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/document/doc_store_version.h"
#include "quarnel/src/schema/document/owned_value.h"
#include "quarnel/src/schema/facet.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/ip_addr.h"
#include "quarnel/src/tokenizer/pre_tokenized_string.h"
#include "src/util/json.h"

namespace quarnel {

template <typename T>
using DeserializeResult = std::expected<T, DeserializeError>;

class BinaryValueDeserializer;

// A type that can be read from a value deserializer: specialisations for OwnedValue (every
// kind) and std::string (String only).
template <typename T>
struct ValueDeserialize;

// Defaults for the visitor operations: each answers UnsupportedType with its kind. A visitor
// derives from it, sets Output and defines the operations it accepts.
template <typename Out>
struct DefaultValueVisitor {
  using Output = Out;
  static DeserializeResult<Out> unsupported(de::ValueType type) {
    return std::unexpected(DeserializeError(DeserializeError::UnsupportedType{type}));
  }
  DeserializeResult<Out> visit_null() { return unsupported(de::ValueType::kNull); }
  DeserializeResult<Out> visit_string(std::string_view) { return unsupported(de::ValueType::kString); }
  DeserializeResult<Out> visit_u64(std::uint64_t) { return unsupported(de::ValueType::kU64); }
  DeserializeResult<Out> visit_i64(std::int64_t) { return unsupported(de::ValueType::kI64); }
  DeserializeResult<Out> visit_f64(double) { return unsupported(de::ValueType::kF64); }
  DeserializeResult<Out> visit_bool(bool) { return unsupported(de::ValueType::kBool); }
  DeserializeResult<Out> visit_datetime(DateTime) { return unsupported(de::ValueType::kDateTime); }
  DeserializeResult<Out> visit_facet(std::string_view) { return unsupported(de::ValueType::kFacet); }
  DeserializeResult<Out> visit_bytes(std::span<const std::uint8_t>) {
    return unsupported(de::ValueType::kBytes);
  }
  DeserializeResult<Out> visit_ip_address(Ipv6Addr) { return unsupported(de::ValueType::kIpAddr); }
  DeserializeResult<Out> visit_pre_tokenized_string(PreTokenizedString&&) {
    return unsupported(de::ValueType::kPreTokStr);
  }
  template <typename Access>
  DeserializeResult<Out> visit_array(Access&) {
    return unsupported(de::ValueType::kArray);
  }
  template <typename Access>
  DeserializeResult<Out> visit_object(Access&) {
    return unsupported(de::ValueType::kObject);
  }
};

// The elements of an array: next_element<T> yields nothing once `length` elements are read.
class BinaryArrayDeserializer {
 public:
  BinaryArrayDeserializer(std::span<const std::uint8_t>& reader, std::uint64_t length,
                          DocStoreVersion version, std::size_t depth)
      : reader_(&reader), length_(length), version_(version), depth_(depth) {}

  template <typename T>
  DeserializeResult<std::optional<T>> next_element();
  bool is_complete() const { return position_ >= length_; }
  std::uint64_t length() const { return length_; }
  // Room worth reserving: never more items than bytes remain (each takes at least one).
  std::size_t size_hint() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(length_ - position_, reader_->size()));
  }

 private:
  std::span<const std::uint8_t>* reader_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  DocStoreVersion version_;
  // Of the elements.
  std::size_t depth_;
};

// The entries of an object: a String key and a value of any kind, `length()` of them.
class BinaryObjectDeserializer {
 public:
  explicit BinaryObjectDeserializer(BinaryArrayDeserializer inner) : inner_(inner) {}

  template <typename K, typename V>
  DeserializeResult<std::optional<std::pair<K, V>>> next_entry();
  std::uint64_t length() const { return inner_.length() / 2; }
  std::size_t size_hint() const { return inner_.size_hint() / 2; }

 private:
  BinaryArrayDeserializer inner_;
};

// The members of a legacy JSON object (code 8), in ascending byte order of their keys; only
// string keys and OwnedValue values can be read from it.
class LegacyJsonObjectAccess {
 public:
  explicit LegacyJsonObjectAccess(vorbix::util::Json object)
      : object_(std::move(object)), next_(object_.begin()) {}
  // It holds an iterator into its own object.
  LegacyJsonObjectAccess(const LegacyJsonObjectAccess&) = delete;
  LegacyJsonObjectAccess& operator=(const LegacyJsonObjectAccess&) = delete;

  template <typename K, typename V>
  DeserializeResult<std::optional<std::pair<K, V>>> next_entry() {
    static_assert(std::is_same_v<K, std::string> && std::is_same_v<V, OwnedValue>,
                  "a legacy JSON object is read as strings and OwnedValue");
    if (next_ == object_.end()) return std::optional<std::pair<K, V>>();
    std::pair<K, V> entry(next_.key(), OwnedValue::from(std::move(next_.value())));
    ++next_;
    return std::optional<std::pair<K, V>>(std::move(entry));
  }
  std::uint64_t length() const { return object_.size(); }
  std::size_t size_hint() const { return object_.size(); }

 private:
  vorbix::util::Json object_;
  vorbix::util::Json::iterator next_;
};

class BinaryValueDeserializer {
 public:
  // Reads the type code (and the extension code after code 7). `depth` counts the arrays and
  // objects around the value; a container past kMaxValueNesting is refused.
  [[nodiscard]] static DeserializeResult<BinaryValueDeserializer> from_reader(
      std::span<const std::uint8_t>& reader, DocStoreVersion version, std::size_t depth = 0);

  de::ValueType value_type() const { return value_type_; }

  // Typed reads: TypeMismatch unless the value is of that kind, then the payload.
  DeserializeResult<std::string> deserialize_string();
  DeserializeResult<std::uint64_t> deserialize_u64();
  DeserializeResult<std::int64_t> deserialize_i64();
  DeserializeResult<double> deserialize_f64();
  DeserializeResult<DateTime> deserialize_datetime();
  DeserializeResult<Facet> deserialize_facet();
  DeserializeResult<std::vector<std::uint8_t>> deserialize_bytes();
  DeserializeResult<Ipv6Addr> deserialize_ip_address();
  DeserializeResult<bool> deserialize_bool();
  DeserializeResult<PreTokenizedString> deserialize_pre_tokenized_string();

  // Reads the payload of whatever kind the code named and hands it to the visitor.
  template <typename Visitor>
  DeserializeResult<typename std::decay_t<Visitor>::Output> deserialize_any(Visitor&& visitor);

 private:
  BinaryValueDeserializer(std::span<const std::uint8_t>& reader, de::ValueType type,
                          DocStoreVersion version, std::size_t depth)
      : reader_(&reader), value_type_(type), version_(version), depth_(depth) {}

  DeserializeResult<void> validate_type(de::ValueType expected) const;
  // Payload reads; texts and byte strings are views into the input.
  DeserializeResult<std::string_view> read_text();
  DeserializeResult<std::span<const std::uint8_t>> read_byte_string();
  DeserializeResult<std::uint64_t> read_u64();
  DeserializeResult<DateTime> read_datetime();
  DeserializeResult<Ipv6Addr> read_ip_address();
  DeserializeResult<bool> read_bool();
  DeserializeResult<PreTokenizedString> read_pre_tokenized_string();
  DeserializeResult<std::uint64_t> read_count();
  DeserializeResult<vorbix::util::Json> read_legacy_json_object();

  std::span<const std::uint8_t>* reader_;
  de::ValueType value_type_;
  DocStoreVersion version_;
  std::size_t depth_;
};

// Reads a record's pairs: next_field<T> yields nothing once the announced count is read.
// Bytes after the last pair are ignored.
class BinaryDocumentDeserializer {
 public:
  // Reads the pair count.
  [[nodiscard]] static DeserializeResult<BinaryDocumentDeserializer> from_reader(
      std::span<const std::uint8_t>& reader, DocStoreVersion version);

  template <typename T>
  DeserializeResult<std::optional<std::pair<Field, T>>> next_field();
  // The same for a caller that reads the value itself: reads the field number, starts a value
  // deserializer and calls read_value(field, value_deserializer), which returns a
  // DeserializeResult<void>. False once every announced pair is read.
  template <typename F>
  DeserializeResult<bool> next_field_with(F&& read_value);
  std::uint64_t length() const { return length_; }
  std::uint64_t position() const { return position_; }

 private:
  BinaryDocumentDeserializer(std::span<const std::uint8_t>& reader, std::uint64_t length,
                             DocStoreVersion version)
      : reader_(&reader), length_(length), doc_store_version_(version) {}

  std::span<const std::uint8_t>* reader_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  DocStoreVersion doc_store_version_;
};

// Rebuilds the CompactDoc of one record: every pair read as an OwnedValue and added in record
// order. A field above 65,535 is CorruptedValue.
[[nodiscard]] DeserializeResult<CompactDoc> deserialize_compact_doc(
    std::span<const std::uint8_t> record, DocStoreVersion version);
[[nodiscard]] inline DeserializeResult<CompactDoc> deserialize_compact_doc(
    const OwnedBytes& record, DocStoreVersion version) {
  return deserialize_compact_doc(record.as_slice(), version);
}

// Builds an OwnedValue of every kind; entries keep their stored order.
struct OwnedValueVisitor : DefaultValueVisitor<OwnedValue> {
  DeserializeResult<OwnedValue> visit_null() { return OwnedValue::null(); }
  DeserializeResult<OwnedValue> visit_string(std::string_view v) { return OwnedValue::str(std::string(v)); }
  DeserializeResult<OwnedValue> visit_u64(std::uint64_t v) { return OwnedValue::u64(v); }
  DeserializeResult<OwnedValue> visit_i64(std::int64_t v) { return OwnedValue::i64(v); }
  DeserializeResult<OwnedValue> visit_f64(double v) { return OwnedValue::f64(v); }
  DeserializeResult<OwnedValue> visit_bool(bool v) { return OwnedValue::boolean(v); }
  DeserializeResult<OwnedValue> visit_datetime(DateTime v) { return OwnedValue::date(v); }
  DeserializeResult<OwnedValue> visit_facet(std::string_view encoded) {
    return OwnedValue::facet(Facet::from_encoded(std::string(encoded)));
  }
  DeserializeResult<OwnedValue> visit_bytes(std::span<const std::uint8_t> v) {
    return OwnedValue::bytes(std::vector<std::uint8_t>(v.begin(), v.end()));
  }
  DeserializeResult<OwnedValue> visit_ip_address(Ipv6Addr v) { return OwnedValue::ip_addr(v); }
  DeserializeResult<OwnedValue> visit_pre_tokenized_string(PreTokenizedString&& v) {
    return OwnedValue::pre_tok_str(std::move(v));
  }
  template <typename Access>
  DeserializeResult<OwnedValue> visit_array(Access& access) {
    OwnedValue::Array elements;
    elements.reserve(access.size_hint());
    while (true) {
      auto element = access.template next_element<OwnedValue>();
      if (!element) return std::unexpected(std::move(element).error());
      if (!element->has_value()) break;
      elements.push_back(std::move(**element));
    }
    return OwnedValue::array(std::move(elements));
  }
  template <typename Access>
  DeserializeResult<OwnedValue> visit_object(Access& access) {
    OwnedValue::Object entries;
    entries.reserve(access.size_hint());
    while (true) {
      auto entry = access.template next_entry<std::string, OwnedValue>();
      if (!entry) return std::unexpected(std::move(entry).error());
      if (!entry->has_value()) break;
      entries.push_back(std::move(**entry));
    }
    return OwnedValue::object(std::move(entries));
  }
};

template <>
struct ValueDeserialize<OwnedValue> {
  static DeserializeResult<OwnedValue> deserialize(BinaryValueDeserializer& d) {
    return d.deserialize_any(OwnedValueVisitor{});
  }
};

template <>
struct ValueDeserialize<std::string> {
  static DeserializeResult<std::string> deserialize(BinaryValueDeserializer& d) {
    return d.deserialize_string();
  }
};

// ---- Template definitions ----

template <typename T>
DeserializeResult<std::optional<T>> BinaryArrayDeserializer::next_element() {
  if (position_ >= length_) return std::optional<T>();
  auto value = BinaryValueDeserializer::from_reader(*reader_, version_, depth_);
  if (!value) return std::unexpected(std::move(value).error());
  auto element = ValueDeserialize<T>::deserialize(*value);
  if (!element) return std::unexpected(std::move(element).error());
  ++position_;
  return std::optional<T>(std::move(*element));
}

template <typename K, typename V>
DeserializeResult<std::optional<std::pair<K, V>>> BinaryObjectDeserializer::next_entry() {
  using Entry = std::optional<std::pair<K, V>>;
  if (inner_.is_complete()) return Entry();
  auto key = inner_.next_element<K>();
  if (!key) return std::unexpected(std::move(key).error());
  auto value = inner_.next_element<V>();
  if (!value) return std::unexpected(std::move(value).error());
  if (!key->has_value() || !value->has_value()) return Entry();
  return Entry(std::pair<K, V>(std::move(**key), std::move(**value)));
}

template <typename Visitor>
DeserializeResult<typename std::decay_t<Visitor>::Output> BinaryValueDeserializer::deserialize_any(
    Visitor&& visitor) {
  using Out = typename std::decay_t<Visitor>::Output;
  const auto forward = [&](auto&& payload, auto&& visit) -> DeserializeResult<Out> {
    if (!payload) return std::unexpected(std::move(payload).error());
    return visit(std::move(*payload));
  };
  switch (value_type_) {
    case de::ValueType::kNull: return visitor.visit_null();
    case de::ValueType::kString:
      return forward(read_text(), [&](std::string_view v) { return visitor.visit_string(v); });
    case de::ValueType::kU64:
      return forward(read_u64(), [&](std::uint64_t v) { return visitor.visit_u64(v); });
    case de::ValueType::kI64:
      return forward(read_u64(), [&](std::uint64_t v) {
        return visitor.visit_i64(static_cast<std::int64_t>(v));
      });
    case de::ValueType::kF64:
      return forward(read_u64(), [&](std::uint64_t v) { return visitor.visit_f64(u64_to_f64(v)); });
    case de::ValueType::kDateTime:
      return forward(read_datetime(), [&](DateTime v) { return visitor.visit_datetime(v); });
    case de::ValueType::kFacet:
      return forward(read_text(), [&](std::string_view v) { return visitor.visit_facet(v); });
    case de::ValueType::kBytes:
      return forward(read_byte_string(),
                     [&](std::span<const std::uint8_t> v) { return visitor.visit_bytes(v); });
    case de::ValueType::kIpAddr:
      return forward(read_ip_address(), [&](Ipv6Addr v) { return visitor.visit_ip_address(v); });
    case de::ValueType::kBool:
      return forward(read_bool(), [&](bool v) { return visitor.visit_bool(v); });
    case de::ValueType::kPreTokStr:
      return forward(read_pre_tokenized_string(), [&](PreTokenizedString&& v) {
        return visitor.visit_pre_tokenized_string(std::move(v));
      });
    case de::ValueType::kArray:
      return forward(read_count(), [&](std::uint64_t count) {
        BinaryArrayDeserializer access(*reader_, count, version_, depth_ + 1);
        return visitor.visit_array(access);
      });
    case de::ValueType::kObject: {
      auto count = read_count();
      if (!count) return std::unexpected(std::move(count).error());
      if (*count % 2 != 0) {
        return std::unexpected(DeserializeError::from(io::Error::invalid_data(
            "an object announces an odd number of keys and values: " + std::to_string(*count))));
      }
      BinaryObjectDeserializer access(BinaryArrayDeserializer(*reader_, *count, version_, depth_ + 1));
      return visitor.visit_object(access);
    }
    case de::ValueType::kJSONObject:
      return forward(read_legacy_json_object(), [&](vorbix::util::Json&& object) {
        LegacyJsonObjectAccess access(std::move(object));
        return visitor.visit_object(access);
      });
  }
  return visitor.visit_null();
}

template <typename F>
DeserializeResult<bool> BinaryDocumentDeserializer::next_field_with(F&& read_value) {
  if (position_ >= length_) return false;
  auto field = binary_deserialize<Field>(*reader_);
  if (!field) return std::unexpected(DeserializeError::from(std::move(field).error()));
  auto value_deserializer = BinaryValueDeserializer::from_reader(*reader_, doc_store_version_);
  if (!value_deserializer) return std::unexpected(std::move(value_deserializer).error());
  DeserializeResult<void> read = read_value(*field, *value_deserializer);
  if (!read) return std::unexpected(std::move(read).error());
  ++position_;
  return true;
}

template <typename T>
DeserializeResult<std::optional<std::pair<Field, T>>> BinaryDocumentDeserializer::next_field() {
  std::optional<std::pair<Field, T>> pair;
  auto more = next_field_with([&](Field field, BinaryValueDeserializer& d) -> DeserializeResult<void> {
    auto value = ValueDeserialize<T>::deserialize(d);
    if (!value) return std::unexpected(std::move(value).error());
    pair.emplace(field, std::move(*value));
    return {};
  });
  if (!more) return std::unexpected(std::move(more).error());
  return pair;
}

}  // namespace quarnel
