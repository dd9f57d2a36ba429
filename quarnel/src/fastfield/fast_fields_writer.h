// FastFieldsWriter: turns the values of a segment's fast fields into recordings of its column
// writer, one row per document, and writes the segment's column file. A plain fast field's
// column has the field's name; a value inside a JSON fast field has the field name and the
// keys of its path, joined by the byte 0x01. Used by the one indexing thread that writes the
// segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/columnar/columnar/columnar_writer.h"
#include "quarnel/common/date_time.h"
#include "quarnel/common/json_path_writer.h"
#include "quarnel/common/write.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/schema/document/value.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/tokenizer/text_analyzer.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace quarnel {

// The nesting a JSON fast field value is recorded through: deeper leaves are ignored.
inline constexpr std::uint32_t kJsonDepthBudget = 20;

class FastFieldsWriter {
 public:
  // Declares the columns of the schema's fast fields. A fast-field tokenizer name that the
  // registry does not hold fails with InvalidArgument "Tokenizer \"{}\" not found".
  [[nodiscard]] static Result<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const Schema& schema, const TokenizerManager& tokenizers);

  // Records every value of the document's fast fields for row num_docs(), then counts the
  // document; the first error of a value is returned.
  template <Document D>
  [[nodiscard]] Result<void> add_document(const D& document) {
    auto values = document.iter_fields_and_values();
    while (auto entry = values.next()) {
      VX_RETURN_IF_ERROR(add_doc_value(num_docs_, entry->first, entry->second));
    }
    ++num_docs_;
    return {};
  }

  // Records one value of `field` for `row`; returns at once when the field is not fast. Arrays
  // record each element; facets, bytes, IP addresses and pre-tokenized text inside a JSON
  // value are skipped.
  template <Value V>
  [[nodiscard]] Result<void> add_doc_value(std::uint32_t row, Field field, const V& value);

  std::uint32_t num_docs() const { return num_docs_; }
  // The column writer's memory.
  std::size_t mem_usage() const { return columnar_writer_.mem_usage(); }

  // Writes the column file for num_docs() rows; the output's error comes back as IoError.
  [[nodiscard]] Result<void> serialize(Write& output) &&;

 private:
  FastFieldsWriter() = default;

  template <Value V>
  Result<void> record_leaf(std::uint32_t row, std::uint32_t field, const std::string& name,
                           const ReferenceValueLeaf& leaf);
  template <typename ObjectIter>
  Result<void> record_json_obj(std::uint32_t row, std::uint32_t field, ObjectIter& entries,
                               std::uint32_t depth_budget);
  template <Value V>
  Result<void> record_json_value(std::uint32_t row, std::uint32_t field, const V& value,
                                 std::uint32_t depth_budget);
  // Records the text whole, or each token of the field's fast-field analyzer.
  void record_text(std::uint32_t row, std::uint32_t field, std::string_view column,
                   std::string_view text);

  columnar::ColumnarWriter columnar_writer_;
  // By field number: the name of a fast field, none for the others.
  std::vector<std::optional<std::string>> fast_field_names_;
  std::vector<std::optional<TextAnalyzer>> per_field_tokenizer_;
  std::vector<DateTimePrecision> date_precisions_;
  std::vector<bool> expand_dots_;
  std::vector<bool> is_json_;
  JsonPathWriter json_path_buffer_;
  std::uint32_t num_docs_ = 0;
};

// ---- Template definitions ----

template <Value V>
Result<void> FastFieldsWriter::add_doc_value(std::uint32_t row, Field field, const V& value) {
  const std::uint32_t id = field.field_id();
  if (id >= fast_field_names_.size() || !fast_field_names_[id]) return {};
  const std::string& name = *fast_field_names_[id];
  ReferenceValue<V> view = value.as_value();
  if (const ReferenceValueLeaf* leaf = view.as_leaf()) return record_leaf<V>(row, id, name, *leaf);
  if (auto* array = view.as_array()) {
    while (std::optional<V> element = array->next()) {
      VX_RETURN_IF_ERROR(add_doc_value(row, field, *element));
    }
    return {};
  }
  if (!is_json_[id]) return {};
  json_path_buffer_.set_expand_dots(false);
  json_path_buffer_.clear();
  json_path_buffer_.push(name);
  json_path_buffer_.set_expand_dots(expand_dots_[id]);
  return record_json_obj(row, id, *view.as_object(), kJsonDepthBudget);
}

template <Value V>
Result<void> FastFieldsWriter::record_leaf(std::uint32_t row, std::uint32_t field,
                                           const std::string& name, const ReferenceValueLeaf& leaf) {
  switch (leaf.kind()) {
    case LeafKind::kNull: break;
    case LeafKind::kStr: record_text(row, field, name, *leaf.as_str()); break;
    case LeafKind::kU64:
      VX_RETURN_IF_ERROR(columnar_writer_.record_numerical(row, name, NumericalValue::u64(*leaf.as_u64())));
      break;
    case LeafKind::kI64:
      VX_RETURN_IF_ERROR(columnar_writer_.record_numerical(row, name, NumericalValue::i64(*leaf.as_i64())));
      break;
    case LeafKind::kF64:
      VX_RETURN_IF_ERROR(columnar_writer_.record_numerical(row, name, NumericalValue::f64(*leaf.as_f64())));
      break;
    case LeafKind::kDate:
      columnar_writer_.record_datetime(row, name, leaf.as_datetime()->truncate(date_precisions_[field]));
      break;
    case LeafKind::kFacet: columnar_writer_.record_str(row, name, *leaf.as_facet()); break;
    case LeafKind::kBytes: columnar_writer_.record_bytes(row, name, *leaf.as_bytes()); break;
    case LeafKind::kIpAddr: columnar_writer_.record_ip_addr(row, name, *leaf.as_ip_addr()); break;
    case LeafKind::kBool: columnar_writer_.record_bool(row, name, *leaf.as_bool()); break;
    case LeafKind::kPreTokStr:
      for (const Token& token : leaf.as_pre_tokenized_text()->tokens) {
        columnar_writer_.record_str(row, name, token.text);
      }
      break;
  }
  return {};
}

template <typename ObjectIter>
Result<void> FastFieldsWriter::record_json_obj(std::uint32_t row, std::uint32_t field,
                                               ObjectIter& entries, std::uint32_t depth_budget) {
  while (auto entry = entries.next()) {
    json_path_buffer_.push(entry->first);
    auto recorded = record_json_value(row, field, entry->second, depth_budget);
    json_path_buffer_.pop();
    VX_RETURN_IF_ERROR(recorded);
  }
  return {};
}

template <Value V>
Result<void> FastFieldsWriter::record_json_value(std::uint32_t row, std::uint32_t field,
                                                 const V& value, std::uint32_t depth_budget) {
  if (depth_budget == 0) return {};
  ReferenceValue<V> view = value.as_value();
  if (auto* array = view.as_array()) {
    while (std::optional<V> element = array->next()) {
      VX_RETURN_IF_ERROR(record_json_value(row, field, *element, depth_budget - 1));
    }
    return {};
  }
  if (auto* object = view.as_object()) return record_json_obj(row, field, *object, depth_budget - 1);
  const ReferenceValueLeaf& leaf = *view.as_leaf();
  const std::string path(json_path_buffer_.as_str());
  switch (leaf.kind()) {
    case LeafKind::kStr: record_text(row, field, path, *leaf.as_str()); break;
    case LeafKind::kU64:
    case LeafKind::kI64:
    case LeafKind::kF64:
    case LeafKind::kBool: return record_leaf<V>(row, field, path, leaf);
    case LeafKind::kDate: columnar_writer_.record_datetime(row, path, *leaf.as_datetime()); break;
    // Null records nothing; facets, bytes, IP addresses and pre-tokenized text have no JSON
    // column form and are skipped.
    default: break;
  }
  return {};
}

}  // namespace quarnel
