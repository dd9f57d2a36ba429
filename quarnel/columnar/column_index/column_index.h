// ColumnIndex: the document-to-rows mapping of one column (Empty for a column a segment lacks,
// Full, Optional, or Multivalued in its version-1 and version-2 forms), with the row range of a
// document or of a document range and the conversion of value rows back to documents; and
// SerializableColumnIndex, its writer-side description, with serialize_column_index and
// open_column_index. Opened indexes are immutable, share their bytes and are safe to share
// between threads.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "quarnel/columnar/column_index/cardinality.h"
#include "quarnel/columnar/column_index/optional_index.h"
#include "quarnel/columnar/column_type.h"
#include "quarnel/columnar/column_values/column_values.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

inline constexpr const char* kEmptyColumnIndexText =
    "Failed to deserialize column index. Empty buffer.";

struct SerializableMultivalueIndex {
  // The documents with at least one value, over num_rows = the number of documents.
  SerializableOptionalIndex doc_ids_with_values;
  // One entry per such document (its first value's row), then the total number of values.
  std::shared_ptr<const Iterable<std::uint32_t>> start_offsets;
};

class SerializableColumnIndex {
 public:
  struct Full {};

  static SerializableColumnIndex full() { return SerializableColumnIndex(Full{}); }
  static SerializableColumnIndex optional(SerializableOptionalIndex index) {
    return SerializableColumnIndex(std::move(index));
  }
  static SerializableColumnIndex multivalued(SerializableMultivalueIndex index) {
    return SerializableColumnIndex(std::move(index));
  }

  Cardinality cardinality() const { return static_cast<Cardinality>(value_.index()); }
  const SerializableOptionalIndex* as_optional() const {
    return std::get_if<SerializableOptionalIndex>(&value_);
  }
  const SerializableMultivalueIndex* as_multivalued() const {
    return std::get_if<SerializableMultivalueIndex>(&value_);
  }

 private:
  using Value = std::variant<Full, SerializableOptionalIndex, SerializableMultivalueIndex>;
  explicit SerializableColumnIndex(Value value) : value_(std::move(value)) {}

  Value value_;
};

// Writes the cardinality byte and the index; returns the bytes written.
[[nodiscard]] io::Result<std::uint32_t> serialize_column_index(const SerializableColumnIndex& index,
                                                               Write& writer);

class MultiValueIndex {
 public:
  // Version 1: one start offset per document plus one. Version 2: the optional index of the
  // documents with values, then one start offset per such document plus one.
  static MultiValueIndex v1(std::shared_ptr<const ColumnValues<std::uint32_t>> start_index_column);
  static MultiValueIndex v2(OptionalIndex optional_index,
                            std::shared_ptr<const ColumnValues<std::uint32_t>> start_index_column);

  bool is_v1() const { return !optional_index_.has_value(); }
  const OptionalIndex* optional_index() const {
    return optional_index_ ? &*optional_index_ : nullptr;
  }
  const ColumnValues<std::uint32_t>& start_index_column() const { return *start_index_column_; }
  const std::shared_ptr<const ColumnValues<std::uint32_t>>& start_index_column_ptr() const {
    return start_index_column_;
  }

  std::uint32_t num_docs() const;
  // Whether every start offset is at most the next one and the last is `num_vals`: one walk
  // over the offsets, for readers that go through every document (merges).
  bool offsets_are_consistent(std::uint32_t num_vals) const;
  // The rows of `doc`'s values; empty for a document without values, past the index, or whose
  // stored range ends below its start.
  RowRange range(std::uint32_t doc) const;
  RowRange docid_range_to_rowids(RowRange docs) const;
  void select_batch_in_place(std::uint32_t docid_start, std::vector<std::uint32_t>& ranks) const;

 private:
  MultiValueIndex(std::optional<OptionalIndex> optional_index,
                  std::shared_ptr<const ColumnValues<std::uint32_t>> start_index_column)
      : optional_index_(std::move(optional_index)),
        start_index_column_(std::move(start_index_column)) {}

  // start[i..i+1] as a range, empty when it ends below its start.
  RowRange offsets_range(std::uint32_t i, std::uint32_t j) const;

  std::optional<OptionalIndex> optional_index_;
  std::shared_ptr<const ColumnValues<std::uint32_t>> start_index_column_;
};

class ColumnIndex {
 public:
  struct Empty {
    std::uint32_t num_docs = 0;
  };
  struct Full {};

  static ColumnIndex empty(std::uint32_t num_docs) { return ColumnIndex(Empty{num_docs}); }
  static ColumnIndex full() { return ColumnIndex(Full{}); }
  static ColumnIndex optional(OptionalIndex index) { return ColumnIndex(std::move(index)); }
  static ColumnIndex multivalued(MultiValueIndex index) { return ColumnIndex(std::move(index)); }

  const Empty* as_empty() const { return std::get_if<Empty>(&value_); }
  bool is_full() const { return std::holds_alternative<Full>(value_); }
  const OptionalIndex* as_optional() const { return std::get_if<OptionalIndex>(&value_); }
  const MultiValueIndex* as_multivalued() const { return std::get_if<MultiValueIndex>(&value_); }

  // Empty counts as Optional with documents and as Full without.
  Cardinality get_cardinality() const;
  // The documents covered; a Full index covers as many as its column has values, which the
  // caller passes.
  std::uint32_t num_docs(std::uint32_t full_num_vals) const;

  RowRange value_row_ids(std::uint32_t doc) const;
  bool has_value(std::uint32_t doc) const;
  RowRange docid_range_to_rowids(RowRange docs) const;
  // Replaces increasing value rows, all of documents at or after `docid_start`, by their
  // documents without consecutive repeats.
  void select_batch_in_place(std::uint32_t docid_start, std::vector<std::uint32_t>& ranks) const;

 private:
  using Value = std::variant<Empty, Full, OptionalIndex, MultiValueIndex>;
  explicit ColumnIndex(Value value) : value_(std::move(value)) {}

  Value value_;
};

// The cardinality byte and the index. No byte fails with "Failed to deserialize column index.
// Empty buffer." (unexpected end), a code of 3 or more with "Invalid data"; the parts' own
// refusals pass through.
[[nodiscard]] io::Result<ColumnIndex> open_column_index(OwnedBytes bytes, Version format_version);

}  // namespace quarnel::columnar
