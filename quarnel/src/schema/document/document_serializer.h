// The writer of stored-document records (doc/quarnel-stored-document.md): a VInt count of the
// stored (field, value) pairs, then per pair the field number (4 bytes little-endian) and one
// encoded value (a type code and its payload; arrays and objects recursively). Works on any
// Document and any Value through their views, appending to a byte vector the caller owns.
// No shared state: one serializer per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/vint.h"
#include "quarnel/src/schema/document/stored_type_code.h"
#include "quarnel/src/schema/document/value.h"
#include "quarnel/src/schema/schema.h"

namespace quarnel {

namespace detail {

// "Unexpected number of entries written to serializer, expected {} entries, got {} entries".
io::Error unexpected_entry_count(std::size_t expected, std::size_t actual);
io::Error value_nesting_too_deep();

inline void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  out.insert(out.end(), bytes, bytes + 8);
}

inline void append_vint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t bytes[VInt::kMaxBytes];
  const std::size_t n = VInt::serialize_into(value, bytes);
  out.insert(out.end(), bytes, bytes + n);
}

// `head` (at most 5 bytes), the VInt of the length and the bytes: the head and the VInt in one
// append.
inline void append_prefixed(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> head,
                            std::span<const std::uint8_t> bytes) {
  std::uint8_t prefix[5 + VInt::kMaxBytes];
  std::size_t n = 0;
  for (const std::uint8_t b : head) prefix[n++] = b;
  std::uint8_t vint[VInt::kMaxBytes];
  const std::size_t vint_len = VInt::serialize_into(bytes.size(), vint);
  for (std::size_t i = 0; i < vint_len; ++i) prefix[n++] = vint[i];
  out.insert(out.end(), prefix, prefix + n);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace detail

class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(std::vector<std::uint8_t>& writer) : writer_(writer) {}

  void write_type_code(StoredTypeCode code) { writer_.push_back(static_cast<std::uint8_t>(code)); }
  // The code, the VInt length and the bytes.
  void serialize_with_type_code(StoredTypeCode code, std::span<const std::uint8_t> bytes) {
    detail::append_prefixed(writer_, {static_cast<std::uint8_t>(code)}, bytes);
  }
  // The VInt length and the bytes.
  void write_length_prefixed(std::span<const std::uint8_t> bytes) {
    detail::append_prefixed(writer_, {}, bytes);
  }

  // One encoded value; `depth` counts the arrays and objects around it. A value nested deeper
  // than kMaxValueNesting fails (invalid input); pre-tokenized text that cannot be written as
  // JSON fails with "Failed to dump PreTokenizedString to json." (other).
  template <quarnel::Value V>
  [[nodiscard]] io::Result<void> serialize_value(ReferenceValue<V> value, std::size_t depth = 0);

 private:
  io::Result<void> serialize_leaf(const ReferenceValueLeaf& leaf);

  std::vector<std::uint8_t>& writer_;
};

class BinaryArraySerializer {
 public:
  // Writes the VInt count.
  static BinaryArraySerializer begin(std::size_t count, std::vector<std::uint8_t>& writer,
                                     std::size_t depth) {
    detail::append_vint(writer, count);
    return BinaryArraySerializer(writer, count, depth);
  }

  template <quarnel::Value V>
  [[nodiscard]] io::Result<void> serialize_value(ReferenceValue<V> value) {
    VX_RETURN_IF_ERROR(BinaryValueSerializer(writer_).serialize_value(std::move(value), depth_));
    ++actual_length_;
    return {};
  }
  [[nodiscard]] io::Result<void> end() const {
    if (actual_length_ != expected_length_) {
      return std::unexpected(detail::unexpected_entry_count(expected_length_, actual_length_));
    }
    return {};
  }

 private:
  BinaryArraySerializer(std::vector<std::uint8_t>& writer, std::size_t expected, std::size_t depth)
      : writer_(writer), expected_length_(expected), depth_(depth) {}

  std::vector<std::uint8_t>& writer_;
  std::size_t expected_length_;
  std::size_t actual_length_ = 0;
  // Of the elements.
  std::size_t depth_;
};

class BinaryObjectSerializer {
 public:
  // Writes the VInt of twice the entry count.
  static BinaryObjectSerializer begin(std::size_t entries, std::vector<std::uint8_t>& writer,
                                      std::size_t depth) {
    return BinaryObjectSerializer(BinaryArraySerializer::begin(2 * entries, writer, depth), entries);
  }

  // The key as an encoded string, then the value.
  template <quarnel::Value V>
  [[nodiscard]] io::Result<void> serialize_entry(std::string_view key, ReferenceValue<V> value) {
    VX_RETURN_IF_ERROR(inner_.serialize_value(TextValue(key).as_value()));
    VX_RETURN_IF_ERROR(inner_.serialize_value(std::move(value)));
    ++actual_length_;
    return {};
  }
  [[nodiscard]] io::Result<void> end() const {
    if (actual_length_ != expected_length_) {
      return std::unexpected(detail::unexpected_entry_count(expected_length_, actual_length_));
    }
    return inner_.end();
  }

 private:
  BinaryObjectSerializer(BinaryArraySerializer inner, std::size_t entries)
      : inner_(inner), expected_length_(entries) {}

  BinaryArraySerializer inner_;
  std::size_t expected_length_;
  std::size_t actual_length_ = 0;
};

class BinaryDocumentSerializer {
 public:
  BinaryDocumentSerializer(std::vector<std::uint8_t>& writer, const Schema& schema)
      : writer_(writer), schema_(schema) {}

  // Appends the record of the document's stored values (fields whose entry is_stored), in
  // document order. A top-level pre-tokenized text is written as a plain string: its tokens
  // are not stored. On failure nothing of the record stays in the writer.
  template <Document D>
  [[nodiscard]] io::Result<void> serialize_doc(const D& doc);

 private:
  template <Document D>
  io::Result<void> write_pairs(const D& doc, std::size_t expected);

  std::vector<std::uint8_t>& writer_;
  const Schema& schema_;
};

// ---- Template definitions ----

template <quarnel::Value V>
io::Result<void> BinaryValueSerializer::serialize_value(ReferenceValue<V> value, std::size_t depth) {
  if (const ReferenceValueLeaf* leaf = value.as_leaf()) return serialize_leaf(*leaf);
  if (depth >= kMaxValueNesting) return std::unexpected(detail::value_nesting_too_deep());
  // The count comes first, so the elements are collected before any is written.
  if (auto* array = value.as_array()) {
    std::vector<V> elements;
    while (std::optional<V> element = array->next()) elements.push_back(std::move(*element));
    write_type_code(StoredTypeCode::kArray);
    BinaryArraySerializer serializer = BinaryArraySerializer::begin(elements.size(), writer_, depth + 1);
    for (const V& element : elements) VX_RETURN_IF_ERROR(serializer.serialize_value(element.as_value()));
    return serializer.end();
  }
  auto* object = value.as_object();
  std::vector<std::pair<std::string_view, V>> entries;
  while (auto entry = object->next()) entries.push_back(std::move(*entry));
  write_type_code(StoredTypeCode::kObject);
  BinaryObjectSerializer serializer = BinaryObjectSerializer::begin(entries.size(), writer_, depth + 1);
  for (const auto& [key, entry] : entries) {
    VX_RETURN_IF_ERROR(serializer.serialize_entry(key, entry.as_value()));
  }
  return serializer.end();
}

template <Document D>
io::Result<void> BinaryDocumentSerializer::serialize_doc(const D& doc) {
  std::size_t expected = 0;
  for (auto it = doc.iter_fields_and_values(); auto pair = it.next();) {
    if (schema_.get_field_entry(pair->first).is_stored()) ++expected;
  }
  const std::size_t start = writer_.size();
  auto written = write_pairs(doc, expected);
  if (!written) writer_.resize(start);
  return written;
}

template <Document D>
io::Result<void> BinaryDocumentSerializer::write_pairs(const D& doc, std::size_t expected) {
  detail::append_vint(writer_, expected);
  std::size_t actual = 0;
  BinaryValueSerializer serializer(writer_);
  for (auto it = doc.iter_fields_and_values(); auto pair = it.next();) {
    if (!schema_.get_field_entry(pair->first).is_stored()) continue;
    const std::uint32_t field = pair->first.field_id();
    const std::uint8_t field_bytes[4] = {
        static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
        static_cast<std::uint8_t>(field >> 16), static_cast<std::uint8_t>(field >> 24)};
    auto value = pair->second.as_value();
    const ReferenceValueLeaf* leaf = value.as_leaf();
    const auto str_code = static_cast<std::uint8_t>(StoredTypeCode::kStr);
    if (leaf != nullptr && leaf->kind() == LeafKind::kStr) {
      // The common case in one go: field, code, length and text.
      detail::append_prefixed(writer_, {field_bytes[0], field_bytes[1], field_bytes[2], field_bytes[3], str_code},
                              detail::as_bytes(*leaf->as_str()));
    } else if (leaf != nullptr && leaf->kind() == LeafKind::kPreTokStr) {
      detail::append_prefixed(writer_, {field_bytes[0], field_bytes[1], field_bytes[2], field_bytes[3], str_code},
                              detail::as_bytes(leaf->as_pre_tokenized_text()->text));
    } else {
      writer_.insert(writer_.end(), field_bytes, field_bytes + 4);
      VX_RETURN_IF_ERROR(serializer.serialize_value(std::move(value)));
    }
    ++actual;
  }
  if (actual != expected) return std::unexpected(detail::unexpected_entry_count(expected, actual));
  return {};
}

}  // namespace quarnel
