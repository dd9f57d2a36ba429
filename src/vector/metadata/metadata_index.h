// The metadata index: an inverted index from top-level metadata fields to Roaring
// bitmaps of record slots (keyword, boolean and numeric fields) and its byte form.
// No locking of its own: writers hold the store lock exclusively, readers shared.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "src/util/bitmap.h"
#include "src/util/byte_chain.h"
#include "src/util/error.h"
#include "src/util/json.h"
#include "src/vector/metadata/encoded_blocks.h"
#include "src/vector/metadata/numeric_column.h"

namespace vorbix {

struct MetadataIndexCodec;

// The kind of a field index; the value is also its kind byte in the byte form.
enum class FieldKind : uint8_t {
  kKeyword = 0,
  kBoolean = 1,
  kNumeric = 2,
};

// Total order on numeric keys: IEEE order for numbers (so -0.0 and 0.0 are one
// key), and NaN above every number and equal to itself.
struct NumericKeyLess {
  bool operator()(double a, double b) const {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  }
};

// Lets the maps keyed by std::string be searched with a string_view.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The byte form of one term (length, bytes, bitmap length, bitmap) and of one numeric key
// (its bits, bitmap length, bitmap), as the index's byte form lays them out.
struct KeywordEntryCodec {
  static std::size_t size(const std::string& term, const util::Bitmap& slots);
  [[nodiscard]] static util::Result<void> write(std::vector<uint8_t>& out, const std::string& term,
                                                const util::Bitmap& slots);
};
struct NumericEntryCodec {
  static std::size_t size(double key, const util::Bitmap& slots);
  [[nodiscard]] static util::Result<void> write(std::vector<uint8_t>& out, double key,
                                                const util::Bitmap& slots);
};

// String values of one field: exact bytes (case-sensitive) to the slots holding them, in byte
// order (the order of the byte form).
class KeywordIndex {
 public:
  using Terms = std::map<std::string, util::Bitmap, std::less<>>;

  KeywordIndex() = default;

  void insert(std::string_view term, uint32_t slot);
  // Removes the slot from every term; terms left empty are dropped.
  void remove(uint32_t slot);
  // Removes the slot from one term only; the term is dropped when left empty.
  void remove_term(std::string_view term, uint32_t slot);

  const Terms& terms() const { return terms_; }
  // The term's slots, or null when the term is not held.
  const util::Bitmap* find(std::string_view term) const;

  // Same terms and slots.
  friend bool operator==(const KeywordIndex& a, const KeywordIndex& b) {
    return a.terms_ == b.terms_;
  }

 private:
  friend class MetadataIndex;
  friend struct MetadataIndexCodec;
  Terms terms_;  // never holds an empty bitmap after a public operation
  EncodedBlocks<Terms, KeywordEntryCodec> encoded_;  // the terms' byte form
};

// true and false of one field; both bitmaps exist even when empty.
class BooleanIndex {
 public:
  BooleanIndex() = default;

  // Puts the slot under `value` and takes it out of the other bitmap.
  void insert(bool value, uint32_t slot);
  void remove(uint32_t slot);

  const util::Bitmap& true_docs() const { return true_docs_; }
  const util::Bitmap& false_docs() const { return false_docs_; }

  friend bool operator==(const BooleanIndex& a, const BooleanIndex& b) {
    return a.true_docs_ == b.true_docs_ && a.false_docs_ == b.false_docs_;
  }

 private:
  friend class MetadataIndex;
  friend struct MetadataIndexCodec;
  util::Bitmap true_docs_;
  util::Bitmap false_docs_;
  std::optional<std::vector<uint8_t>> encoded_;  // the body's byte form; none after a change
};

// Numbers of one field, keyed by their 64-bit float view in ascending order.
class NumericIndex {
 public:
  using Entries = std::map<double, util::Bitmap, NumericKeyLess>;

  NumericIndex() = default;

  // A NaN value is never inserted; -0.0 is held under the key 0.0.
  void insert(double value, uint32_t slot);
  // Removes the slot from every key; keys left empty are dropped.
  void remove(uint32_t slot);
  // Removes the slot from one key only; the key is dropped when left empty.
  void remove_key(double value, uint32_t slot);

  // A new bitmap: the union of the bitmaps of all keys k with lower <= k <= upper
  // in the key order. Empty when upper is not NaN and lies below lower. An upper
  // bound of NaN covers every key at or above lower.
  // A range over many keys is gathered from the field's column (built by the
  // first such range after a change), in time that follows the slots in range
  // rather than the keys. Safe from concurrent readers.
  util::Bitmap get_range(double lower, double upper) const;
  // Union of the keys strictly above / strictly below `threshold` in the key order.
  util::Bitmap get_above(double threshold) const;
  util::Bitmap get_below(double threshold) const;

  const Entries& entries() const { return entries_; }
  // The key's slots, or null when the key is not held.
  const util::Bitmap* find(double key) const;

  // Same keys and slots.
  friend bool operator==(const NumericIndex& a, const NumericIndex& b) {
    return a.entries_ == b.entries_;
  }

 private:
  friend class MetadataIndex;
  friend struct MetadataIndexCodec;
  // The union of the keys in [first, last).
  util::Bitmap union_of(Entries::const_iterator first, Entries::const_iterator last) const;

  Entries entries_;  // never holds an empty bitmap after a public operation
  NumericColumn column_;  // entries_ as (key, slot) pairs; reset by every change
  EncodedBlocks<Entries, NumericEntryCodec> encoded_;  // the keys' byte form
};

// One field's index; its kind is fixed when the field is created.
class FieldIndex {
 public:
  static FieldIndex keyword() { return FieldIndex(KeywordIndex()); }
  static FieldIndex boolean() { return FieldIndex(BooleanIndex()); }
  static FieldIndex numeric() { return FieldIndex(NumericIndex()); }

  explicit FieldIndex(KeywordIndex index) : index_(std::move(index)) {}
  explicit FieldIndex(BooleanIndex index) : index_(std::move(index)) {}
  explicit FieldIndex(NumericIndex index) : index_(std::move(index)) {}

  FieldKind kind() const { return static_cast<FieldKind>(index_.index()); }

  // The held index when the field is of that kind, else null.
  const KeywordIndex* as_keyword() const { return std::get_if<KeywordIndex>(&index_); }
  const BooleanIndex* as_boolean() const { return std::get_if<BooleanIndex>(&index_); }
  const NumericIndex* as_numeric() const { return std::get_if<NumericIndex>(&index_); }
  KeywordIndex* as_keyword() { return std::get_if<KeywordIndex>(&index_); }
  BooleanIndex* as_boolean() { return std::get_if<BooleanIndex>(&index_); }
  NumericIndex* as_numeric() { return std::get_if<NumericIndex>(&index_); }

  void remove(uint32_t slot);

  friend bool operator==(const FieldIndex&, const FieldIndex&) = default;

 private:
  // Alternative order matches FieldKind.
  std::variant<KeywordIndex, BooleanIndex, NumericIndex> index_;
};

class MetadataIndex {
 public:
  using Fields = std::unordered_map<std::string, FieldIndex, StringKeyHash, std::equal_to<>>;

  // An empty index.
  MetadataIndex() = default;

  // Indexes the top-level fields of `metadata` under `slot`. A field's kind is
  // fixed by the first value indexed for it; later values of another kind, and
  // null, arrays and objects, are not indexed (and create no field). Nothing
  // happens for a value that is not an object. Cannot fail.
  void index_json(uint32_t slot, const util::Json& metadata);

  // Removes the slot from every bitmap of every field, whatever values it held.
  // Linear in the number of terms and keys of all fields. Fields stay, even when
  // left empty.
  void remove(uint32_t slot);

  // Removes the slot only under the values `metadata` would have indexed it with.
  // Leaves the index exactly as remove(slot) does provided `metadata` is what the
  // slot was last indexed with (the store keeps the index built from its records),
  // at a cost proportional to the record's fields instead of the whole index.
  void remove_indexed(uint32_t slot, const util::Json& metadata);

  // The field's index, or null when the field is unknown.
  const FieldIndex* field(std::string_view name) const;
  const Fields& fields() const { return fields_; }

  // An estimate of the heap bytes the index holds (names, terms, keys and the
  // bitmaps at their serialised size), for memory reports.
  std::size_t memory_bytes() const;

  // Same fields with the same kinds, terms, keys and slots.
  friend bool operator==(const MetadataIndex& a, const MetadataIndex& b) {
    return a.fields_ == b.fields_;
  }

  // The byte form (see doc/metadata-index.md), written whole. Fails only when a count or
  // length does not fit 32 bits: "{label} exceeds u32::MAX: {value}".
  [[nodiscard]] util::Result<std::vector<uint8_t>> to_bytes() const;
  // The same bytes, from the index's kept byte form: only the parts that changed since the
  // last call are written again (on the worker pool). The pieces are the index's own buffers,
  // valid until its next change. Fails as to_bytes does.
  [[nodiscard]] util::Result<util::ByteChain> encode();

  // Decodes the byte form. Every count and length is checked against its limit
  // and against the bytes that remain before anything is allocated for it; all
  // or nothing. Bytes after the last field are ignored. Errors are of the
  // corruption kind.
  [[nodiscard]] static util::Result<MetadataIndex> from_bytes(std::span<const uint8_t> bytes);

  // A fresh index from records, for an open that has no usable index bytes.
  // `records` yields (slot, metadata) pairs in ascending slot order, one per
  // live record; the metadata may be a Json, a pointer to one (null: no
  // metadata) or an optional Json (empty: no metadata).
  template <std::ranges::input_range Records>
  static MetadataIndex rebuild_from_records(Records&& records) {
    MetadataIndex index;
    for (auto&& record : records) {
      const auto& [slot, metadata] = record;
      if (const util::Json* value = metadata_pointer(metadata)) {
        index.index_json(static_cast<uint32_t>(slot), *value);
      }
    }
    return index;
  }

  // The index rebuild_from_records gives for the slots below `slot_count`, built in slot ranges
  // on the worker pool and joined in slot order (a field's kind is that of its first value in
  // slot order, whichever range holds it). `metadata_of` gives a slot's metadata, or null for a
  // slot without a live record or without metadata; it is called concurrently.
  static MetadataIndex rebuild_parallel(
      uint32_t slot_count, const std::function<const util::Json*(uint32_t)>& metadata_of);

  // The internal accessors behind index_json: the field's index of the requested
  // kind, created when the field is absent; null when the field has another kind.
  KeywordIndex* keyword_index(std::string_view name);
  BooleanIndex* boolean_index(std::string_view name);
  NumericIndex* numeric_index(std::string_view name);

 private:
  FieldIndex& field_or_create(std::string_view name, FieldIndex (*make)());
  // Appends one field's byte form to `out`, its frame (name, kind, count) in `frame`.
  static util::Result<void> encode_field(const std::string& name, FieldIndex& field,
                                         std::vector<uint8_t>& frame, util::ByteChain& out);

  static const util::Json* metadata_pointer(const util::Json& value) { return &value; }
  static const util::Json* metadata_pointer(const util::Json* value) { return value; }
  static const util::Json* metadata_pointer(const std::optional<util::Json>& value) {
    return value ? &*value : nullptr;
  }

  Fields fields_;
  // The small parts of the last encode()'s result: the field count and each field's frame.
  std::vector<std::vector<uint8_t>> frames_;
};

namespace metadata_detail {

// The writer's 32-bit check: fails with "{label} exceeds u32::MAX: {value}".
[[nodiscard]] util::Result<uint32_t> to_u32(std::string_view label, uint64_t value);

}  // namespace metadata_detail

}  // namespace vorbix
