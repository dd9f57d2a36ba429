// FieldNormsSerializer: writes a segment's ".fieldnorm" file, a composite file with one
// section (field, 0) per normed field holding one norm id byte per document
// (doc/quarnel-fieldnorm.md). Belongs to one thread.
#pragma once

#include <cstdint>
#include <span>

#include "quarnel/common/io_error.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/schema/field.h"

namespace quarnel {

class FieldNormsSerializer {
 public:
  // Over the writer of the ".fieldnorm" file.
  static FieldNormsSerializer from_write(WritePtr write) {
    return FieldNormsSerializer(CompositeWrite::wrap(std::move(write)));
  }

  // Writes `fieldnorm_ids` as the section of `field`, then flushes. A field written twice
  // throws InvariantViolation (from the composite writer).
  [[nodiscard]] io::Result<void> serialize_field(Field field,
                                                 std::span<const std::uint8_t> fieldnorm_ids);
  // Writes the composite table and footer, and terminates the file.
  [[nodiscard]] io::Result<void> close() &&;

 private:
  explicit FieldNormsSerializer(CompositeWrite composite_write)
      : composite_write_(std::move(composite_write)) {}

  CompositeWrite composite_write_;
};

}  // namespace quarnel
