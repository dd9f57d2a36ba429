/*
 * Writes each field's norm ids to its own section of a composite file; close() consumes the
 * serializer, so it must come last.
 */
#include "quarnel/src/fieldnorm/fieldnorms_serializer.h"

#include "src/util/error.h"

namespace quarnel {

io::Result<void> FieldNormsSerializer::serialize_field(
    Field field, std::span<const std::uint8_t> fieldnorm_ids) {
  auto& write = composite_write_.for_field(field.field_id());
  VX_RETURN_IF_ERROR(write.write_all(fieldnorm_ids));
  return write.flush();
}

io::Result<void> FieldNormsSerializer::close() && { return std::move(composite_write_).close(); }

}  // namespace quarnel
