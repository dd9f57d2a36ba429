// The "schema" value of "meta.json", carried as an opaque JSON array until the engine's Schema
// takes its place. This is the one seam to change then: the type and its two conversions.
// Plain values; thread-safe.
#pragma once

#include <expected>

#include "quarnel/common/json.h"

namespace quarnel {

using MetaSchema = OrderedJson;

// An empty field list.
inline MetaSchema empty_meta_schema() { return OrderedJson::array(); }

inline OrderedJson meta_schema_to_json(const MetaSchema& schema) { return schema; }

// Anything but an array is refused.
[[nodiscard]] std::expected<MetaSchema, JsonError> meta_schema_from_json(const OrderedJson& value);

}  // namespace quarnel
