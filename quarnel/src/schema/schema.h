// Schema: the fields of an index (FieldEntry by Field number, and a name lookup), built once
// by SchemaBuilder and never changed afterwards; copies share the content. A built Schema is
// read from any thread without a lock; a SchemaBuilder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/field_entry.h"

namespace quarnel {

namespace detail {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>()(name);
  }
};

}  // namespace detail

// Looked up by name only, never iterated.
using FieldsMap = std::unordered_map<std::string, Field, detail::NameHash, std::equal_to<>>;

struct InnerSchema {
  std::vector<FieldEntry> fields;
  FieldsMap fields_map;
};

// A field and the rest of a dotted path into it (a view into the caller's text).
using FieldAndPath = std::pair<Field, std::string_view>;

class SchemaBuilder;

// (Field, FieldEntry) pairs in field-number order.
class SchemaFields {
 public:
  class Iterator {
   public:
    using value_type = std::pair<Field, const FieldEntry&>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const std::vector<FieldEntry>* entries, std::size_t index)
        : entries_(entries), index_(index) {}
    value_type operator*() const {
      return {Field(static_cast<std::uint32_t>(index_)), (*entries_)[index_]};
    }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    const std::vector<FieldEntry>* entries_ = nullptr;
    std::size_t index_ = 0;
  };

  explicit SchemaFields(const std::vector<FieldEntry>& entries) : entries_(&entries) {}
  Iterator begin() const { return Iterator(entries_, 0); }
  Iterator end() const { return Iterator(entries_, entries_->size()); }

 private:
  const std::vector<FieldEntry>* entries_;
};

class Schema {
 public:
  // An empty schema.
  Schema();
  static SchemaBuilder builder();

  // Exact, case-sensitive. FieldNotFound carrying the name otherwise.
  [[nodiscard]] Result<Field> get_field(std::string_view name) const;
  // A number at or above num_fields throws InvariantViolation.
  const FieldEntry& get_field_entry(Field field) const {
    if (field.field_id() >= inner_->fields.size()) [[unlikely]] field_outside_schema(field);
    return inner_->fields[field.field_id()];
  }
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name(); }
  std::size_t num_fields() const { return inner_->fields.size(); }
  // The entries in field-number order; entry i is Field(i).
  const std::vector<FieldEntry>& field_entries() const { return inner_->fields; }
  // The (Field, FieldEntry) pairs in field-number order, valid while the schema lives.
  SchemaFields fields() const { return SchemaFields(inner_->fields); }

  // Resolves a field reference that may continue into a JSON field: the whole text as a name
  // with an empty path, else the longest prefix before an unescaped '.' that names a field
  // (taken literally, then with its escapes removed), with the text after that dot as the
  // path (escapes kept). None when nothing matches.
  std::optional<FieldAndPath> find_field(std::string_view full_path) const;
  // find_field, but none when a field that is not a JSON object keeps a non-empty path.
  std::optional<FieldAndPath> find_field_with_default(std::string_view full_path) const;

  // Value equality: the same entries in the same order.
  friend bool operator==(const Schema& a, const Schema& b);

 private:
  friend class SchemaBuilder;
  explicit Schema(std::shared_ptr<const InnerSchema> inner) : inner_(std::move(inner)) {}

  std::optional<Field> lookup(std::string_view name) const;
  [[noreturn]] void field_outside_schema(Field field) const;

  std::shared_ptr<const InnerSchema> inner_;
};

class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // The new field's number is the current field count. A name already added throws
  // InvariantViolation "Field already exists in schema <name>".
  Field add_field(FieldEntry entry);
  Field add_text_field(std::string name, TextOptions options) {
    return add_field(FieldEntry::new_text(std::move(name), std::move(options)));
  }
  bool contains(std::string_view name) const { return fields_map_.find(name) != fields_map_.end(); }

  Schema build() &&;

 private:
  std::vector<FieldEntry> fields_;
  FieldsMap fields_map_;
};

// "Field already exists in schema {}".
std::string field_already_exists_text(std::string_view name);

}  // namespace quarnel
