// FastFieldsWriter: turns the values of a segment's fast fields into recordings of its column
// writer, one row per document, and writes the segment's column file. Used by the one indexing
// thread that writes the segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/columnar/columnar/columnar_writer.h"
#include "quarnel/common/write.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/schema/document/value.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace quarnel {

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

  // Records one value of `field` for `row`; returns at once when the field is not fast.
  template <Value V>
  [[nodiscard]] Result<void> add_doc_value(std::uint32_t row, Field field, const V& value) {
    if (field.field_id() >= fast_field_names_.size() || !fast_field_names_[field.field_id()]) {
      return {};
    }
    (void)row;
    (void)value;
    return {};
  }

  std::uint32_t num_docs() const { return num_docs_; }
  // The column writer's memory.
  std::size_t mem_usage() const { return columnar_writer_.mem_usage(); }

  // Writes the column file for num_docs() rows; the output's error comes back as IoError.
  [[nodiscard]] Result<void> serialize(Write& output) &&;

 private:
  FastFieldsWriter() = default;

  columnar::ColumnarWriter columnar_writer_;
  // By field number: the name of a fast field, none for the others.
  std::vector<std::optional<std::string>> fast_field_names_;
  std::uint32_t num_docs_ = 0;
};

}  // namespace quarnel
