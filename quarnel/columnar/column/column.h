// Column<T>: an opened typed column, its column index (documents to value rows) and its shared
// values; BytesColumn and StrColumn: a sorted dictionary of the distinct keys and a column of
// term ordinals. Immutable; share the file's bytes; safe to share between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/columnar/column_index/column_index.h"
#include "quarnel/columnar/column_values/column_values.h"
#include "quarnel/common/io_error.h"
#include "quarnel/sstable/dictionary.h"

namespace quarnel::columnar {

template <typename T>
class Column {
 public:
  Column(ColumnIndex index, std::shared_ptr<const ColumnValues<T>> values)
      : index_(std::move(index)), values_(std::move(values)) {}

  const ColumnIndex& index() const { return index_; }
  const std::shared_ptr<const ColumnValues<T>>& values() const { return values_; }
  Cardinality get_cardinality() const { return index_.get_cardinality(); }

  // The documents covered: the values of a Full column, the index's count otherwise.
  std::uint32_t num_docs() const { return index_.num_docs(values_->num_vals()); }
  // The smallest and largest value of the column.
  T min_value() const { return values_->min_value(); }
  T max_value() const { return values_->max_value(); }

  // The value rows of `doc`, never past the values (damaged offsets, or a document past a full
  // column, cannot point outside them).
  RowRange value_rows(std::uint32_t doc) const {
    RowRange rows = index_.value_row_ids(doc);
    rows.end = std::min(rows.end, values_->num_vals());
    return rows;
  }
  // Appends the document's values, in row order.
  void values_for_doc(std::uint32_t doc, std::vector<T>& out) const {
    const RowRange rows = value_rows(doc);
    for (std::uint32_t row = rows.start; row < rows.end; ++row) out.push_back(values_->get_val(row));
  }
  std::optional<T> first(std::uint32_t doc) const {
    const RowRange rows = value_rows(doc);
    if (rows.is_empty()) return std::nullopt;
    return values_->get_val(rows.start);
  }

  // Replaces `docs_out` with the documents of `selected_docs`, in increasing order and each
  // once, that hold a value in `value_range`.
  void get_docids_for_value_range(const RangeInclusive<T>& value_range, RowRange selected_docs,
                                  std::vector<std::uint32_t>& docs_out) const {
    docs_out.clear();
    const RowRange rows = index_.docid_range_to_rowids(selected_docs);
    if (rows.is_empty()) return;
    values_->get_row_ids_for_value_range(value_range, rows, docs_out);
    index_.select_batch_in_place(selected_docs.start, docs_out);
  }

 private:
  ColumnIndex index_;
  std::shared_ptr<const ColumnValues<T>> values_;
};

class BytesColumn {
 public:
  BytesColumn(sstable::Dictionary dictionary, Column<std::uint64_t> term_ord_column)
      : dictionary_(std::move(dictionary)), term_ord_column_(std::move(term_ord_column)) {}

  // The sorted distinct keys; a key's ordinal is its position.
  const sstable::Dictionary& dictionary() const { return dictionary_; }
  const Column<std::uint64_t>& term_ord_column() const { return term_ord_column_; }
  std::uint64_t num_terms() const { return dictionary_.num_terms(); }
  std::uint32_t num_docs() const { return term_ord_column_.num_docs(); }

  // Appends the document's ordinals, in stored order.
  void term_ords(std::uint32_t doc, std::vector<std::uint64_t>& out) const {
    term_ord_column_.values_for_doc(doc, out);
  }
  // The key of an ordinal into `out`; false past the last ordinal (a damaged file may store
  // such ordinals; merges refuse them).
  [[nodiscard]] io::Result<bool> ord_to_bytes(std::uint64_t ordinal,
                                              std::vector<std::uint8_t>& out) const {
    out.clear();
    return dictionary_.ord_to_term(ordinal, out);
  }
  // The ordinal of a key; none when absent.
  [[nodiscard]] io::Result<std::optional<std::uint64_t>> term_ord(
      std::span<const std::uint8_t> key) const;

 private:
  sstable::Dictionary dictionary_;
  Column<std::uint64_t> term_ord_column_;
};

// A BytesColumn whose keys are UTF-8 texts.
class StrColumn {
 public:
  explicit StrColumn(BytesColumn bytes) : bytes_(std::move(bytes)) {}

  const BytesColumn& bytes_column() const { return bytes_; }
  const sstable::Dictionary& dictionary() const { return bytes_.dictionary(); }
  const Column<std::uint64_t>& term_ord_column() const { return bytes_.term_ord_column(); }
  std::uint32_t num_docs() const { return bytes_.num_docs(); }
  void term_ords(std::uint32_t doc, std::vector<std::uint64_t>& out) const {
    bytes_.term_ords(doc, out);
  }
  // The text of an ordinal into `out`; false past the last ordinal.
  [[nodiscard]] io::Result<bool> ord_to_str(std::uint64_t ordinal, std::string& out) const;
  [[nodiscard]] io::Result<std::optional<std::uint64_t>> term_ord(std::string_view key) const {
    return bytes_.term_ord(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }

 private:
  BytesColumn bytes_;
};

}  // namespace quarnel::columnar
