// CompactDoc: the engine's in-memory document. Every value lives in one growing byte buffer
// (node_data) and is referred to by a ValueAddr (node type and offset, or the value
// itself for Null and Bool); field_values lists packed (field, address) pairs in the order they
// were added. Nodes are written before the nodes that refer to them and node_data only grows,
// so addresses stay valid for the document's life. A document belongs to one thread at a
// time; its views (CompactDocValue) are valid while it lives and is not changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/vint.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/schema/document/owned_value.h"
#include "quarnel/src/schema/document/value.h"
#include "quarnel/src/schema/field.h"

namespace quarnel {

namespace default_document {

// Node types: 0 to 10 are the leaf kinds; Object and Array follow in this order.
enum class ValueType : std::uint8_t {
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
  kObject = 11,
  kArray = 12,
};

}  // namespace default_document

// A node type and val_addr, held in one word so that it travels in a register.
class ValueAddr {
 public:
  constexpr ValueAddr() = default;
  constexpr ValueAddr(default_document::ValueType type_id, std::uint32_t val_addr)
      : bits_((std::uint64_t{val_addr} << 8) | static_cast<std::uint8_t>(type_id)) {}

  constexpr default_document::ValueType type_id() const {
    return static_cast<default_document::ValueType>(static_cast<std::uint8_t>(bits_));
  }
  // An offset into node_data, or the value of a Null (0) or Bool (0 or 1).
  constexpr std::uint32_t val_addr() const { return static_cast<std::uint32_t>(bits_ >> 8); }

  // The encoded form: the type byte, then val_addr as a VInt (2 to 6 bytes).
  void serialize_into(std::vector<std::uint8_t>& out) const;
  // Reads one encoded address from the front of `bytes` and advances past it. Empty input
  // fails with the unexpected-end error, a type byte above 12 with "Invalid value type id: N",
  // a cut VInt with "Reach end of buffer while reading VInt" (invalid data).
  [[nodiscard]] static io::Result<ValueAddr> deserialize(std::span<const std::uint8_t>& bytes);

  friend constexpr bool operator==(ValueAddr, ValueAddr) = default;

 private:
  std::uint64_t bits_ = 0;
};

// Packed, so that the list of a document's values stays small (7 bytes an entry).
struct __attribute__((packed)) FieldValueAddr {
  std::uint16_t field = 0;
  default_document::ValueType type_id = default_document::ValueType::kNull;
  std::uint32_t val_addr = 0;

  FieldValueAddr() = default;
  FieldValueAddr(std::uint16_t f, ValueAddr addr)
      : field(f), type_id(addr.type_id()), val_addr(addr.val_addr()) {}
  ValueAddr value_addr() const { return ValueAddr{type_id, val_addr}; }
};

inline constexpr const char* kFieldIdOverflowText = "support only up to u16::MAX field ids";

class CompactDoc;

// One value inside a CompactDoc: the document and the value's address.
class CompactDocValue {
 public:
  // Both iterators end, without an error, at the first address they cannot decode.
  class ArrayIter {
   public:
    ArrayIter(const CompactDoc* container, std::span<const std::uint8_t> addresses)
        : container_(container), node_addresses_slice_(addresses) {}
    std::optional<CompactDocValue> next();

   private:
    const CompactDoc* container_;
    std::span<const std::uint8_t> node_addresses_slice_;
  };
  class ObjectIter {
   public:
    ObjectIter(const CompactDoc* container, std::span<const std::uint8_t> addresses)
        : container_(container), node_addresses_slice_(addresses) {}
    std::optional<std::pair<std::string_view, CompactDocValue>> next();

   private:
    const CompactDoc* container_;
    std::span<const std::uint8_t> node_addresses_slice_;
  };

  CompactDocValue(const CompactDoc* container, ValueAddr value_addr)
      : container_(container), value_addr_(value_addr) {}

  // Leaves borrow from node_data (text without a new UTF-8 check); only pre-tokenized text
  // is parsed into a new object.
  ReferenceValue<CompactDocValue> as_value() const;
  std::optional<std::string_view> as_str() const { return as_value().as_str(); }
  ValueAddr value_addr() const { return value_addr_; }

 private:
  const CompactDoc* container_;
  ValueAddr value_addr_;
};

class CompactDoc {
 public:
  using Value = CompactDocValue;

  class FieldValueIter {
   public:
    FieldValueIter(const CompactDoc* doc, std::size_t next) : doc_(doc), next_(next) {}
    std::optional<std::pair<Field, CompactDocValue>> next() {
      if (next_ >= doc_->field_values_.size()) return std::nullopt;
      const FieldValueAddr entry = doc_->field_values_[next_++];
      return std::pair{Field(entry.field), CompactDocValue(doc_, entry.value_addr())};
    }

   private:
    const CompactDoc* doc_;
    std::size_t next_;
  };
  // The values of one field, in insertion order.
  class FieldIter {
   public:
    FieldIter(const CompactDoc* doc, Field field) : doc_(doc), field_(field) {}
    std::optional<CompactDocValue> next();

   private:
    const CompactDoc* doc_;
    Field field_;
    std::size_t next_ = 0;
  };

  // Room for 4 field values and 1,024 bytes of node data.
  CompactDoc();
  // A document whose offsets and lengths must stay below `limit` instead of 2^32, so that
  // the refusal of oversized documents can be exercised without gigabytes of data.
  static CompactDoc with_address_limit(std::uint64_t limit);

  // Stores the value and appends (field, address). A field above 65,535, a value nested
  // deeper than kMaxValueNesting, pre-tokenized text that cannot be written as JSON, or data
  // that would put an offset or a length at or above 2^32 fail with InvalidArgument, and the
  // document is left unchanged.
  template <quarnel::Value V>
  [[nodiscard]] Result<void> add_field_value(Field field, const V& value);
  [[nodiscard]] Result<void> add_field_value(Field field, const OwnedValue& value) {
    return add_field_value(field, OwnedValueRef(value));
  }
  [[nodiscard]] Result<void> add_field_value(Field field, std::string_view text) {
    return add_field_value(field, TextValue(text));
  }
  // Adds a leaf under a field (the leaf's pre-tokenized text, if any, is taken over).
  [[nodiscard]] Result<void> add_field_value_leaf(Field field, const ReferenceValueLeaf& leaf);

  // Stores one value, recursively, and returns its address; failures as add_field_value.
  template <quarnel::Value V>
  [[nodiscard]] Result<ValueAddr> add_value(const V& value);
  [[nodiscard]] Result<ValueAddr> add_value_leaf(const ReferenceValueLeaf& leaf);

  FieldValueIter iter_fields_and_values() const { return FieldValueIter(this, 0); }
  FieldIter get_all(Field field) const { return FieldIter(this, field); }
  std::optional<CompactDocValue> get_first(Field field) const { return get_all(field).next(); }

  bool is_empty() const { return field_values_.empty(); }
  std::size_t len() const { return field_values_.size(); }
  std::span<const std::uint8_t> node_data() const { return node_data_; }
  std::span<const FieldValueAddr> field_values() const { return field_values_; }

 private:
  friend class CompactDocValue;

  // Offsets and lengths of a document are below 2^32.
  static constexpr std::uint64_t kAddressLimit = std::uint64_t{1} << 32;

  template <quarnel::Value V>
  Result<ValueAddr> add_value_at(const V& value, std::size_t depth);
  // VInt32 length and the bytes; the offset of the length.
  Result<std::uint32_t> write_bytes_into(std::span<const std::uint8_t> bytes);
  Result<std::uint32_t> write_fixed(const std::uint8_t* bytes, std::size_t n);
  Result<std::uint32_t> next_offset() const {
    if (node_data_.size() >= address_limit_) [[unlikely]] return std::unexpected(node_data_full());
    return static_cast<std::uint32_t>(node_data_.size());
  }
  static Result<void> check_field(Field field) {
    if (field.field_id() > std::numeric_limits<std::uint16_t>::max()) [[unlikely]] {
      return std::unexpected(field_id_overflow());
    }
    return {};
  }
  static QuarnelError field_id_overflow();
  QuarnelError node_data_full() const;
  // Drops what a failed addition wrote.
  void roll_back(std::size_t node_len, std::size_t field_values_len);

  std::vector<std::uint8_t> node_data_;
  std::vector<FieldValueAddr> field_values_;
  std::uint64_t address_limit_ = kAddressLimit;
};

// ---- Template definitions ----

namespace detail {

Result<void> nesting_too_deep_error();

}  // namespace detail

template <quarnel::Value V>
Result<ValueAddr> CompactDoc::add_value_at(const V& value, std::size_t depth) {
  if constexpr (std::is_same_v<V, TextValue>) {
    // A text view, the store's every value, is a Str node without the general leaf path.
    const std::string_view text = value.text();
    VX_ASSIGN_OR_RETURN(const std::uint32_t offset,
                        write_bytes_into({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return ValueAddr{default_document::ValueType::kStr, offset};
  }
  ReferenceValue<V> view = value.as_value();
  if (const ReferenceValueLeaf* leaf = view.as_leaf()) return add_value_leaf(*leaf);
  if (depth >= kMaxValueNesting) {
    return std::unexpected(detail::nesting_too_deep_error().error());
  }
  std::vector<std::uint8_t> addresses;
  default_document::ValueType type;
  if (auto* array = view.as_array()) {
    type = default_document::ValueType::kArray;
    while (std::optional<V> element = array->next()) {
      VX_ASSIGN_OR_RETURN(const ValueAddr addr, add_value_at(*element, depth + 1));
      addr.serialize_into(addresses);
    }
  } else {
    type = default_document::ValueType::kObject;
    auto* object = view.as_object();
    while (auto entry = object->next()) {
      VX_ASSIGN_OR_RETURN(const ValueAddr key, add_value_leaf(ReferenceValueLeaf::str(entry->first)));
      VX_ASSIGN_OR_RETURN(const ValueAddr addr, add_value_at(entry->second, depth + 1));
      key.serialize_into(addresses);
      addr.serialize_into(addresses);
    }
  }
  VX_ASSIGN_OR_RETURN(const std::uint32_t offset, write_bytes_into(addresses));
  return ValueAddr{type, offset};
}

template <quarnel::Value V>
Result<ValueAddr> CompactDoc::add_value(const V& value) {
  const std::size_t node_len = node_data_.size();
  auto addr = add_value_at(value, 0);
  if (!addr) roll_back(node_len, field_values_.size());
  return addr;
}

template <quarnel::Value V>
Result<void> CompactDoc::add_field_value(Field field, const V& value) {
  VX_RETURN_IF_ERROR(check_field(field));
  VX_ASSIGN_OR_RETURN(const ValueAddr addr, add_value(value));
  field_values_.push_back(FieldValueAddr{static_cast<std::uint16_t>(field.field_id()), addr});
  return {};
}

}  // namespace quarnel
