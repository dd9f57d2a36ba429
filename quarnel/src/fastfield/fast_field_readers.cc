// FastFieldReaders. Immutable; thread-safe.
#include "quarnel/src/fastfield/fast_field_readers.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarnel/common/json_path_writer.h"

namespace quarnel {

// Turns a field name into typed columns in three steps: resolve_field maps the name to a column
// name through the schema, dynamic_column_handles asks the column file for the handles of that
// name, and the typed getters pick one handle by type and open it. An unknown name or a missing
// type is a success with no value, while a field that is not fast is an error, and each step
// passes errors on unchanged.
Result<FastFieldReaders> FastFieldReaders::open(const FileSlice& file, Schema schema) {
  VX_ASSIGN_OR_RETURN(columnar::ColumnarReader columnar, columnar::ColumnarReader::open(file));
  return FastFieldReaders(std::move(columnar), std::move(schema));
}

Result<columnar::DynamicColumn> FastFieldReaders::open_column(
    const columnar::DynamicColumnHandle& handle) {
  VX_ASSIGN_OR_RETURN(columnar::DynamicColumn column, handle.open());
  return column;
}

Result<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view name) const {
  const auto found = schema_.find_field_with_default(name);
  if (!found) return std::nullopt;
  const auto [field, path] = *found;
  const FieldEntry& entry = schema_.get_field_entry(field);
  // This check comes before the JSON one, so a known field that is not fast fails here, while a
  // name that matched no field has already returned none.
  if (!entry.is_fast()) {
    return std::unexpected(QuarnelError::invalid_argument(
        fmt::format("Field \"{}\" is not configured as fast field", name)));
  }
  const JsonObjectOptions* json = entry.field_type().as_json_object();
  // A JSON field named without a path also resolves to its bare name, the column where the writer
  // puts a leaf given directly as the field's value.
  if (json == nullptr || path.empty()) return entry.name();
  JsonPathWriter writer;
  // The field name is pushed before dot expansion is set, so the dot in attributes.v1 stays a dot.
  // FastFieldsWriter::add_doc_value builds its paths in the same order; if the two differ, lookups
  // miss the recorded columns.
  writer.push(entry.name());
  writer.set_expand_dots(json->is_expand_dots_enabled());
  // Without dot expansion, the path a\.b.c gives the segments a.b and c, each behind its own 0x01
  // separator.
  for (const std::string& segment : split_json_path(path)) writer.push(segment);
  return std::string(writer.as_str());
}

Result<std::vector<columnar::DynamicColumnHandle>> FastFieldReaders::dynamic_column_handles(
    std::string_view name) const {
  VX_ASSIGN_OR_RETURN(const std::optional<std::string> column_name, resolve_field(name));
  if (!column_name) return std::vector<columnar::DynamicColumnHandle>{};
  VX_ASSIGN_OR_RETURN(auto handles, columnar_.read_columns(*column_name));
  return handles;
}

Result<std::optional<columnar::DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view name, columnar::ColumnType column_type) const {
  VX_ASSIGN_OR_RETURN(auto handles, dynamic_column_handles(name));
  for (columnar::DynamicColumnHandle& handle : handles) {
    if (handle.column_type() == column_type) return std::move(handle);
  }
  return std::nullopt;
}

Result<std::optional<columnar::StrColumn>> FastFieldReaders::str(std::string_view name) const {
  VX_ASSIGN_OR_RETURN(auto handle, dynamic_column_handle(name, columnar::ColumnType::kStr));
  if (!handle) return std::nullopt;
  VX_ASSIGN_OR_RETURN(columnar::DynamicColumn column, open_column(*handle));
  // The dereference has no null check: it relies on a handle of type kStr opening as a StrColumn.
  return *column.get_if<columnar::StrColumn>();
}

Result<std::optional<columnar::BytesColumn>> FastFieldReaders::bytes(std::string_view name) const {
  VX_ASSIGN_OR_RETURN(auto handle, dynamic_column_handle(name, columnar::ColumnType::kBytes));
  if (!handle) return std::nullopt;
  VX_ASSIGN_OR_RETURN(columnar::DynamicColumn column, open_column(*handle));
  return *column.get_if<columnar::BytesColumn>();
}

Result<std::optional<std::pair<columnar::Column<std::uint64_t>, columnar::ColumnType>>>
FastFieldReaders::u64_lenient_for_type(const std::optional<std::vector<columnar::ColumnType>>& allowed,
                                       std::string_view name) const {
  VX_ASSIGN_OR_RETURN(auto handles, dynamic_column_handles(name));
  for (const columnar::DynamicColumnHandle& handle : handles) {
    // No list accepts any type, but an empty list accepts none. When a JSON path has columns of
    // several types, the handle order decides which accepted one wins.
    if (allowed && std::find(allowed->begin(), allowed->end(), handle.column_type()) == allowed->end()) {
      continue;
    }
    // A failure to open the first accepted column ends the lookup; later handles are not tried.
    auto column = handle.open_u64_lenient();
    if (!column) return std::unexpected(QuarnelError(std::move(column).error()));
    // The type goes along because the u64 values mean different things: for a string column they
    // are term ordinals.
    return std::make_optional(std::pair{std::move(*column), handle.column_type()});
  }
  return std::nullopt;
}

}  // namespace quarnel
