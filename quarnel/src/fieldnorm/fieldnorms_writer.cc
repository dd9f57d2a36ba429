/*
 * Keeps norm ids in memory until the segment is serialized, in one byte list per normed field. A
 * list's size is the next document it accepts, so documents must come in rising order within a
 * field, while fields advance independently. fill_up_to_max_doc has to run before serialize:
 * otherwise a field without values in the last documents gets a section shorter than max_doc,
 * which FieldNormReaders::get_field refuses.
 */
#include "quarnel/src/fieldnorm/fieldnorms_writer.h"

#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

constexpr std::size_t kReservedDocs = 1000;

}  // namespace

std::vector<Field> FieldNormsWriter::fields_with_fieldnorm(const Schema& schema) {
  std::vector<Field> fields;
  const auto& entries = schema.field_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_indexed() && entries[i].has_fieldnorms()) {
      fields.push_back(Field(static_cast<std::uint32_t>(i)));
    }
  }
  return fields;
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  std::vector<std::optional<std::vector<std::uint8_t>>> buffers(schema.num_fields());
  for (Field field : fields_with_fieldnorm(schema)) {
    auto& buffer = buffers[field.field_id()].emplace();
    buffer.reserve(kReservedDocs);
  }
  return FieldNormsWriter(std::move(buffers));
}

Result<void> FieldNormsWriter::record(std::uint32_t doc, Field field, std::uint32_t num_tokens) {
  if (field.field_id() >= fieldnorms_buffers_.size()) return {};
  auto& buffer = fieldnorms_buffers_[field.field_id()];
  if (!buffer) return {};
  // Padded documents count as recorded too: after documents 0 and 3 the size is 4, so 2 is
  // refused.
  if (buffer->size() > doc)
    return std::unexpected(QuarnelError::internal_error(kFieldnormRecordedTwiceText));
  // With size 1 and document 3, this adds id 0 for documents 1 and 2, so the push lands at index
  // 3.
  buffer->resize(doc, 0);
  buffer->push_back(fieldnorm_to_id(num_tokens));
  return {};
}

void FieldNormsWriter::fill_up_to_max_doc(std::uint32_t max_doc) {
  for (auto& buffer : fieldnorms_buffers_) {
    // Without the size test, resize would cut a longer list.
    if (buffer && buffer->size() < max_doc) buffer->resize(max_doc, 0);
  }
}

std::size_t FieldNormsWriter::mem_usage() const {
  std::size_t total = 0;
  for (const auto& buffer : fieldnorms_buffers_) {
    if (buffer) total += buffer->capacity();
  }
  return total;
}

io::Result<void> FieldNormsWriter::serialize(FieldNormsSerializer serializer) const {
  for (std::size_t i = 0; i < fieldnorms_buffers_.size(); ++i) {
    if (!fieldnorms_buffers_[i]) continue;
    VX_RETURN_IF_ERROR(
        serializer.serialize_field(Field(static_cast<std::uint32_t>(i)), *fieldnorms_buffers_[i]));
  }
  return std::move(serializer).close();
}

}  // namespace quarnel
