// FieldNormsWriter: collects, while a segment is written, one norm id byte per document for
// each field that is indexed and records norms, and hands them to a FieldNormsSerializer.
// Belongs to the one indexing thread of its segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/fieldnorm/fieldnorms_serializer.h"
#include "quarnel/src/schema/schema.h"

namespace quarnel {

// What record() returns for a document already recorded in a field.
inline constexpr const char* kFieldnormRecordedTwiceText =
    "Cannot register a given fieldnorm twice";

class FieldNormsWriter {
 public:
  // The fields, in field order, that are indexed and record norms: text fields whose indexing
  // asks for norms, and indexed numeric, date, bytes and IP address fields that ask for them;
  // never facet or JSON fields.
  static std::vector<Field> fields_with_fieldnorm(const Schema& schema);
  // An empty list with room for 1,000 documents for each of those fields, none for the others.
  static FieldNormsWriter for_schema(const Schema& schema);

  // Stores the norm id of `num_tokens` as the byte of (doc, field); the documents skipped since
  // the field's last record get id 0. A field beyond the schema or without norms is ignored. A
  // document at or below the last one recorded in the field returns InternalError
  // "Cannot register a given fieldnorm twice" and changes nothing.
  [[nodiscard]] Result<void> record(std::uint32_t doc, Field field, std::uint32_t num_tokens);
  // Extends every list with id 0 up to `max_doc` documents.
  void fill_up_to_max_doc(std::uint32_t max_doc);
  // The bytes reserved by the lists.
  std::size_t mem_usage() const;

  // Writes each list in field order, stopping at the first error, then closes the serializer.
  [[nodiscard]] io::Result<void> serialize(FieldNormsSerializer serializer) const;

 private:
  explicit FieldNormsWriter(std::vector<std::optional<std::vector<std::uint8_t>>> buffers)
      : fieldnorms_buffers_(std::move(buffers)) {}

  // Indexed by field number.
  std::vector<std::optional<std::vector<std::uint8_t>>> fieldnorms_buffers_;
};

}  // namespace quarnel
