// FastFieldsWriter. One thread.
#include "quarnel/src/fastfield/fast_fields_writer.h"

#include <fmt/format.h>

namespace quarnel {

namespace {

// The column a fast field's values go to, with its sort flag; none for JSON fields, whose
// columns are made per path.
std::optional<std::pair<columnar::ColumnType, bool>> declared_column(const FieldType& type) {
  using columnar::ColumnType;
  // There is no default case, so a compiler that warns about unhandled enum values can point here
  // when a kind is added. Facets are the one kind that sets the sort flag.
  switch (type.kind()) {
    case FieldKind::kStr: return std::pair{ColumnType::kStr, false};
    case FieldKind::kFacet: return std::pair{ColumnType::kStr, true};
    case FieldKind::kBytes: return std::pair{ColumnType::kBytes, false};
    case FieldKind::kU64: return std::pair{ColumnType::kU64, false};
    case FieldKind::kI64: return std::pair{ColumnType::kI64, false};
    case FieldKind::kF64: return std::pair{ColumnType::kF64, false};
    case FieldKind::kBool: return std::pair{ColumnType::kBool, false};
    case FieldKind::kDate: return std::pair{ColumnType::kDateTime, false};
    case FieldKind::kIpAddr: return std::pair{ColumnType::kIpAddr, false};
    case FieldKind::kJsonObject: break;
  }
  return std::nullopt;
}

// None means that the text is recorded whole, which covers field types without a tokenizer setting
// as well as options that name none.
std::optional<std::string_view> fast_tokenizer_name(const FieldType& type) {
  if (const TextOptions* text = type.as_text()) return text->get_fast_field_tokenizer_name();
  if (const JsonObjectOptions* json = type.as_json_object()) return json->get_fast_field_tokenizer_name();
  return std::nullopt;
}

}  // namespace

Result<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const Schema& schema, const TokenizerManager& tokenizers) {
  FastFieldsWriter writer;
  const std::size_t num_fields = schema.num_fields();
  // These vectors run in parallel, indexed by field number, with a slot for fields that are not
  // fast too, so the recording methods can index them directly.
  writer.fast_field_names_.assign(num_fields, std::nullopt);
  writer.per_field_tokenizer_.resize(num_fields);
  // Fields without date options keep this default, and record_leaf reads it for any date leaf it
  // is given.
  writer.date_precisions_.assign(num_fields, DateTimePrecision::kSeconds);
  writer.expand_dots_.assign(num_fields, false);
  writer.is_json_.assign(num_fields, false);
  for (const auto [field, entry] : schema.fields()) {
    const FieldType& type = entry.field_type();
    if (!type.is_fast()) continue;
    const std::uint32_t id = field.field_id();
    // A name in this slot is what marks the field as fast: add_doc_value returns at once when it
    // is empty.
    writer.fast_field_names_[id] = entry.name();
    if (const DateOptions* date = type.as_date()) writer.date_precisions_[id] = date->get_precision();
    if (const JsonObjectOptions* json = type.as_json_object()) {
      writer.expand_dots_[id] = json->is_expand_dots_enabled();
      writer.is_json_[id] = true;
    }
    if (const auto tokenizer_name = fast_tokenizer_name(type)) {
      std::optional<TextAnalyzer> analyzer = tokenizers.get(*tokenizer_name);
      if (!analyzer) {
        return std::unexpected(QuarnelError::invalid_argument(
            fmt::format("Tokenizer \"{}\" not found", *tokenizer_name)));
      }
      writer.per_field_tokenizer_[id] = std::move(*analyzer);
    }
    // Declaring the type up front fixes it before the first value. The declared field n in the
    // tests reads back as kU64, while a u64 under an undeclared JSON path reads back as kI64.
    if (const auto column = declared_column(type)) {
      VX_RETURN_IF_ERROR(
          writer.columnar_writer_.record_column_type(entry.name(), column->first, column->second));
    }
  }
  return writer;
}

// Each token becomes a value of the same row, so Hello World under the default tokenizer records
// hello and world, and a text that yields no token leaves the row without a value.
void FastFieldsWriter::record_text(std::uint32_t row, std::uint32_t field, std::string_view column,
                                   std::string_view text) {
  std::optional<TextAnalyzer>& analyzer = per_field_tokenizer_[field];
  if (!analyzer) {
    columnar_writer_.record_str(row, column, text);
    return;
  }
  BoxTokenStream tokens = analyzer->token_stream(text);
  while (tokens.advance()) columnar_writer_.record_str(row, column, tokens.token().text);
}

Result<void> FastFieldsWriter::serialize(Write& output) && {
  // The row count is passed on because the recordings alone cannot show rows without values: 1000
  // documents without a fast field must still give a file of 1000 rows. The method takes an
  // rvalue, so the writer is used up here.
  VX_RETURN_IF_ERROR(columnar_writer_.serialize(num_docs_, output));
  return {};
}

}  // namespace quarnel
