// The "schema" value of "meta.json": a JSON array with one {"name", "type", "options"}
// object per field, in field-number order (doc/quarnel-schema-json.md). The writer produces
// the fixed key orders; the reader takes keys in any order, defaults for optional keys,
// numeric tags and array forms. Pure functions; thread-safe.
#pragma once

#include <expected>

#include "quarnel/common/json.h"
#include "quarnel/src/schema/schema.h"

namespace quarnel {

// The array, in the key orders the metadata file keeps.
OrderedJson schema_to_json(const Schema& schema);

// A new schema, or the reader's error naming the key, the value or the accepted names; the
// only message of its own is "Field already exists in schema <name>". No partial schema.
[[nodiscard]] std::expected<Schema, JsonError> schema_from_json(const OrderedJson& value);

}  // namespace quarnel
