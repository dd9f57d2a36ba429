// Schema building and lookups. Pure apart from the builder's own state.
#include "quarnel/src/schema/schema.h"

#include <fmt/format.h>

#include "quarnel/common/json_path_writer.h"
#include "src/util/error.h"

namespace quarnel {

// Builds schemas and resolves names to field numbers. SchemaBuilder fills an entry vector and a
// name map side by side, then build moves both into a shared constant InnerSchema that the lookups
// read.
std::string field_already_exists_text(std::string_view name) {
  return fmt::format("Field already exists in schema {}", name);
}

Schema::Schema() : inner_(std::make_shared<const InnerSchema>()) {}

SchemaBuilder Schema::builder() { return SchemaBuilder(); }

std::optional<Field> Schema::lookup(std::string_view name) const {
  const auto it = inner_->fields_map.find(name);
  if (it == inner_->fields_map.end()) return std::nullopt;
  return it->second;
}

Result<Field> Schema::get_field(std::string_view name) const {
  if (auto field = lookup(name)) return *field;
  return std::unexpected(QuarnelError(QuarnelError::FieldNotFound{std::string(name)}));
}

void Schema::field_outside_schema(Field field) const {
  vorbix::util::throw_invariant_violation(
      "field < num_fields", __FILE__, __LINE__,
      fmt::format("Field {} is not in the schema, which has {} fields", field.field_id(),
                  inner_->fields.size()));
}

std::optional<FieldAndPath> Schema::find_field(std::string_view full_path) const {
  // A whole-name match wins over any split at a dot. The path is an empty view at the end of the
  // caller's text.
  if (auto field = lookup(full_path)) return FieldAndPath{*field, full_path.substr(full_path.size())};
  std::vector<std::size_t> dots;
  for (std::size_t i = 0; i < full_path.size(); ++i) {
    if (full_path[i] == '\\') {
      ++i;  // the next character is escaped
    } else if (full_path[i] == '.') {
      dots.push_back(i);
    }
  }
  // Last dot first, so the longest prefix wins: "a.b.c" tries "a.b" with path "c", then "a" with
  // path "b.c".
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string_view prefix = full_path.substr(0, *it);
    const std::string_view suffix = full_path.substr(*it + 1);
    if (auto field = lookup(prefix)) return FieldAndPath{*field, suffix};
    // A field name may itself contain dots: the prefix "a\.b" is tried as written, then as "a.b".
    const std::vector<std::string> segments = split_json_path(prefix);
    std::string unescaped = segments.front();
    for (std::size_t s = 1; s < segments.size(); ++s) {
      unescaped += '.';
      unescaped += segments[s];
    }
    if (auto field = lookup(unescaped)) return FieldAndPath{*field, suffix};
  }
  return std::nullopt;
}

std::optional<FieldAndPath> Schema::find_field_with_default(std::string_view full_path) const {
  auto found = find_field(full_path);
  if (!found) return std::nullopt;
  // No shorter prefix is tried: if "a.b" is a text field and "a" a JSON field, "a.b.c" gives none.
  if (!found->second.empty() && !get_field_entry(found->first).field_type().is_json()) {
    return std::nullopt;
  }
  return found;
}

bool operator==(const Schema& a, const Schema& b) {
  // Shared content is equal without comparing entries. The name map is left out because it follows
  // from the entries.
  return a.inner_ == b.inner_ || a.inner_->fields == b.inner_->fields;
}

Field SchemaBuilder::add_field(FieldEntry entry) {
  // Taken before the push, so the number equals the entry's index.
  const Field field(static_cast<std::uint32_t>(fields_.size()));
  const auto [it, inserted] = fields_map_.try_emplace(entry.name(), field);
  // Checked before the push, so a duplicate name leaves the entries unchanged.
  VX_INVARIANT(inserted, field_already_exists_text(entry.name()));
  fields_.push_back(std::move(entry));
  return field;
}

Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<InnerSchema>();
  inner->fields = std::move(fields_);
  inner->fields_map = std::move(fields_map_);
  return Schema(std::move(inner));
}

}  // namespace quarnel
