// FieldEntry: one field's definition, its name (any text) and its FieldType; each question is
// put to the field type. Plain value; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "quarnel/src/schema/field_type.h"

namespace quarnel {

class FieldEntry {
 public:
  FieldEntry(std::string name, FieldType field_type)
      : name_(std::move(name)), field_type_(std::move(field_type)) {}
  static FieldEntry new_text(std::string name, TextOptions options) {
    return FieldEntry(std::move(name), FieldType::str(std::move(options)));
  }

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return field_type_; }

  bool is_indexed() const { return field_type_.is_indexed(); }
  bool is_fast() const { return field_type_.is_fast(); }
  bool is_stored() const { return field_type_.is_stored(); }
  bool has_fieldnorms() const { return field_type_.has_fieldnorms(); }
  std::optional<IndexRecordOption> get_index_record_option() const {
    return field_type_.get_index_record_option();
  }

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;

 private:
  std::string name_;
  FieldType field_type_;
};

}  // namespace quarnel
