// FastFieldsWriter. One thread.
#include "quarnel/src/fastfield/fast_fields_writer.h"

namespace quarnel {

Result<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const Schema& schema, const TokenizerManager& tokenizers) {
  (void)tokenizers;
  FastFieldsWriter writer;
  writer.fast_field_names_.assign(schema.num_fields(), std::nullopt);
  for (const auto [field, entry] : schema.fields()) {
    if (entry.is_fast()) {
      return std::unexpected(
          QuarnelError::invalid_argument("fast fields are not supported yet"));
    }
  }
  return writer;
}

Result<void> FastFieldsWriter::serialize(Write& output) && {
  VX_RETURN_IF_ERROR(columnar_writer_.serialize(num_docs_, output));
  return {};
}

}  // namespace quarnel
