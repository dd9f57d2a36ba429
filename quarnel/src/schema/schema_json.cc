// Schema JSON writer and reader. Pure; thread-safe.
#include "quarnel/src/schema/schema_json.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

namespace {

// Writes a Schema as a JSON array of field objects and reads it back. Writing picks the options
// layout by the field's kind. Reading takes an entry's name and kind first, then hands its options
// to the reader for that kind, which lays the values out by a key table and converts them one at a
// time. Errors travel up as JsonError values, and the first one ends the read without a schema.
// The name tables tie both directions together, since a name's position doubles as its enum value.
constexpr std::array<const char*, 3> kRecordNames = {"basic", "freq", "position"};
// In DateTimePrecision order: the writer indexes this table with the enum value, and the reader
// casts the position found back to the enum.
constexpr std::array<const char*, 4> kPrecisionNames = {"seconds", "milliseconds",
                                                        "microseconds", "nanoseconds"};
// In FieldKind order, because read_entry casts the position to the kind. The strings must equal
// those of field_kind_tag, which the writer uses.
constexpr std::array<const char*, kNumFieldKinds> kKindTags = {
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};

// ---- Writing ----

OrderedJson indexing_to_json(const TextFieldIndexing& indexing) {
  OrderedJson out = OrderedJson::object();
  out["record"] = index_record_option_json_name(indexing.record);
  out["fieldnorms"] = indexing.fieldnorms;
  out["tokenizer"] = indexing.tokenizer.name();
  return out;
}

OrderedJson fast_to_json(const FastFieldTextOptions& fast) {
  // The two forms differ in JSON type, a bare boolean or an object, and read_fast tells them apart
  // by that.
  if (const auto* flag = std::get_if<FastFieldTextOptions::IsEnabled>(&fast.value())) {
    return flag->enabled;
  }
  OrderedJson out = OrderedJson::object();
  out["with_tokenizer"] = std::get<FastFieldTextOptions::EnabledWithTokenizer>(fast.value())
                              .with_tokenizer.name();
  return out;
}

OrderedJson options_to_json(const FieldType& type) {
  OrderedJson out = OrderedJson::object();
  if (const auto* o = type.as_text()) {
    // A text field that is not indexed has no "indexing" key, which read_indexing takes as none.
    if (o->indexing) out["indexing"] = indexing_to_json(*o->indexing);
    out["stored"] = o->stored;
    out["fast"] = fast_to_json(o->fast);
    // Written only when set; read_flag turns the missing key back into false.
    if (o->coerce) out["coerce"] = true;
  } else if (const auto* o = type.as_numeric()) {
    out["indexed"] = o->indexed;
    // The raw flag is saved, not has_fieldnorms(), so a flag set on an unindexed field survives
    // the round trip.
    out["fieldnorms"] = o->fieldnorms;
    out["fast"] = o->fast;
    out["stored"] = o->stored;
    if (o->coerce) out["coerce"] = true;
  } else if (const auto* o = type.as_date()) {
    out["indexed"] = o->indexed;
    out["fieldnorms"] = o->fieldnorms;
    out["fast"] = o->fast;
    out["stored"] = o->stored;
    out["precision"] = kPrecisionNames[static_cast<std::size_t>(o->precision)];
  } else if (const auto* o = type.as_facet()) {
    out["stored"] = o->stored;
  } else if (const auto* o = type.as_bytes()) {
    out["indexed"] = o->indexed;
    out["fieldnorms"] = o->fieldnorms;
    out["fast"] = o->fast;
    out["stored"] = o->stored;
  } else if (const auto* o = type.as_json_object()) {
    out["stored"] = o->stored;
    // Written as null when not indexed, where a text field drops the key; read_indexing treats
    // both alike.
    out["indexing"] = o->indexing ? indexing_to_json(*o->indexing) : OrderedJson(nullptr);
    out["fast"] = fast_to_json(o->fast);
    out["expand_dots_enabled"] = o->expand_dots_enabled;
  } else if (const auto* o = type.as_ip_addr()) {
    out["fast"] = o->fast;
    out["stored"] = o->stored;
    out["indexed"] = o->indexed;
    out["fieldnorms"] = o->fieldnorms;
  }
  return out;
}

// ---- Reading ----

using Fields = std::vector<const OrderedJson*>;
template <typename T>
using Read = std::expected<T, JsonError>;

std::unexpected<JsonError> data_error(std::string reason) {
  return std::unexpected(JsonError::data(std::move(reason)));
}

std::unexpected<JsonError> invalid_type(const OrderedJson& value, std::string_view expected) {
  return data_error(fmt::format("invalid type: {}, expected {}", json_kind_text(value), expected));
}

// An options record: an object read by the table, or an array of the values in table order
// that may stop early only where every key left out may be absent. `array_min_len` is the
// number of leading keys an array must hold.
Read<Fields> read_options_record(const OrderedJson& value, std::span<const RecordKey> keys,
                                 std::string_view record_name, std::size_t array_min_len) {
  // Anything but an array, including a value that is no object either, is left to
  // json_read_record.
  if (!value.is_array()) return json_read_record(value, keys, record_name);
  // With kNumericKeys the minimum is 4 and the table has 5 keys, so lengths 4 and 5 pass while 3
  // and 6 fail.
  if (value.size() < array_min_len || value.size() > keys.size()) {
    return data_error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                  value.size(), record_name, keys.size()));
  }
  // Places past the end of the array stay null, which the readers take as absent. The pointers
  // refer into `value`, which must outlive them.
  Fields fields(keys.size(), nullptr);
  for (std::size_t k = 0; k < value.size(); ++k) fields[k] = &value[k];
  return fields;
}

// The number of leading keys up to the last required one.
std::size_t required_prefix(std::span<const RecordKey> keys) {
  // Optional keys ahead of a required one count too, since an array cannot skip a place.
  // kNumericKeys gives 4 though just two of its keys are required, and kTextKeys gives 0.
  std::size_t n = 0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].required) n = k + 1;
  }
  return n;
}

// The default covers a missing value alone; a JSON null is an error here, unlike in
// read_optional_flag.
Read<bool> read_flag(const OrderedJson* value, bool when_absent) {
  if (value == nullptr) return when_absent;
  if (!value->is_boolean()) return invalid_type(*value, "a boolean");
  return value->get<bool>();
}

// A flag that may also be null; absent and null give none.
Read<std::optional<bool>> read_optional_flag(const OrderedJson* value) {
  // None is kept apart from false so that into_options can replace it with the value of `indexed`.
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return invalid_type(*value, "a boolean or null");
  return std::optional<bool>(value->get<bool>());
}

Read<std::string> read_string(const OrderedJson& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

std::string expected_names(std::span<const char* const> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

// The match is exact and case-sensitive. The result is the position in `names`, which callers cast
// to an enum, so the tables must keep enum order.
Read<std::size_t> read_variant_name(std::string_view name, std::span<const char* const> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return i;
  }
  return data_error(
      fmt::format("unknown variant `{}`, expected one of {}", name, expected_names(names)));
}

// A name of `names`, its index as a number, or, when `object_form`, an object whose one key
// is the name and whose value is null or {}.
Read<std::size_t> read_variant(const OrderedJson& value, std::span<const char* const> names,
                               std::string_view what, bool object_form) {
  if (value.is_string()) return read_variant_name(value.get_ref<const std::string&>(), names);
  if (value.is_number_integer()) {
    // The unsigned test comes first so that a negative number is refused instead of wrapping in
    // the conversion. Against kRecordNames, 2 gives the position of "position", while 3 and -1 end
    // in the error below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() < names.size()) {
      return static_cast<std::size_t>(value.get<std::uint64_t>());
    }
    return data_error(fmt::format("invalid value: {}, expected variant index 0 <= i < {}",
                                  json_kind_text(value), names.size()));
  }
  if (object_form && value.is_object()) {
    // Exactly one key is required, which also makes begin() below valid. Both {"freq": null} and
    // {"freq": {}} give 1, while {"freq": 5} is refused.
    if (value.size() != 1) {
      return data_error(fmt::format("invalid length {}, expected {} as a map with one key",
                                    value.size(), what));
    }
    auto index = read_variant_name(value.begin().key(), names);
    if (!index) return index;
    const OrderedJson& unit = value.begin().value();
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) {
      return invalid_type(unit, fmt::format("null or {{}} for the unit variant `{}`", names[*index]));
    }
    return index;
  }
  // Reached by null, booleans, fractions and arrays, and by objects when `object_form` is false.
  return invalid_type(value, fmt::format("{} ({} or its number)", what, expected_names(names)));
}

constexpr RecordKey kIndexingKeys[] = {{"record", false}, {"fieldnorms", false}, {"tokenizer", false}};

Read<std::optional<TextFieldIndexing>> read_indexing(const OrderedJson* value) {
  // Null and absent mean not indexed, whereas an empty object or array means indexed with the
  // defaults.
  if (value == nullptr || value->is_null()) return std::optional<TextFieldIndexing>();
  VX_ASSIGN_OR_RETURN(const Fields f,
                      read_options_record(*value, kIndexingKeys, "TextFieldIndexing", 0));
  TextFieldIndexing indexing;
  if (f[0] != nullptr) {
    VX_ASSIGN_OR_RETURN(const std::size_t record,
                        read_variant(*f[0], kRecordNames, "an index record option", true));
    // The cast relies on kRecordNames following the order of IndexRecordOption.
    indexing.record = static_cast<IndexRecordOption>(record);
  }
  // Norms are on unless the record turns them off.
  VX_ASSIGN_OR_RETURN(indexing.fieldnorms, read_flag(f[1], true));
  if (f[2] != nullptr) {
    VX_ASSIGN_OR_RETURN(std::string tokenizer, read_string(*f[2]));
    indexing.tokenizer = TokenizerName(std::move(tokenizer));
  }
  return std::optional<TextFieldIndexing>(std::move(indexing));
}

Read<FastFieldTextOptions> read_fast(const OrderedJson* value) {
  if (value == nullptr) return FastFieldTextOptions();
  if (value->is_boolean()) return FastFieldTextOptions::is_enabled(value->get<bool>());
  if (value->is_object()) {
    // Marked required because the code below dereferences the value without a null check.
    static constexpr RecordKey kKeys[] = {{"with_tokenizer", true}};
    auto fields = json_read_record(*value, kKeys, "EnabledWithTokenizer");
    // A failed record and a tokenizer that is not a string both fall through to the general error,
    // so the inner error's detail is dropped.
    if (fields && (*fields)[0]->is_string()) {
      return FastFieldTextOptions::with_tokenizer((*fields)[0]->get<std::string>());
    }
  }
  return data_error(
      "data did not match any accepted form of FastFieldTextOptions: a boolean, or an object "
      "with the string key \"with_tokenizer\"");
}

// In these tables the row order is the value order of the array form and also the index the reader
// uses in f[...], and the flag tells whether the key is required. Moving a row changes the meaning
// of saved arrays and must be matched in the reader.
constexpr RecordKey kTextKeys[] = {
    {"indexing", false}, {"stored", false}, {"fast", false}, {"coerce", false}};
// "fieldnorms" is optional here because NumericOptionsDeser can derive it; kDateKeys requires it.
constexpr RecordKey kNumericKeys[] = {
    {"indexed", true}, {"fieldnorms", false}, {"fast", false}, {"stored", true}, {"coerce", false}};
constexpr RecordKey kDateKeys[] = {{"indexed", true},
                                   {"fieldnorms", true},
                                   {"fast", false},
                                   {"stored", true},
                                   {"precision", false}};
constexpr RecordKey kFacetKeys[] = {{"stored", true}};
// The optional "fieldnorms" stands before required keys, so an array needs all four places, with
// null to leave it open: [true, null, false, true] gives fieldnorms true, taken from `indexed`.
constexpr RecordKey kBytesKeys[] = {
    {"indexed", true}, {"fieldnorms", false}, {"fast", true}, {"stored", true}};
constexpr RecordKey kJsonObjectKeys[] = {
    {"stored", true}, {"indexing", false}, {"fast", true}, {"expand_dots_enabled", false}};
// "fast" and "stored" come first here, unlike in the numeric, date and bytes tables, so [true,
// false, true, false] means fast and indexed.
constexpr RecordKey kIpAddrKeys[] = {
    {"fast", true}, {"stored", true}, {"indexed", true}, {"fieldnorms", true}};

Read<FieldType> read_text_options(const OrderedJson& value) {
  // No key is required, so {} and [] both describe a text field that is neither indexed nor
  // stored.
  VX_ASSIGN_OR_RETURN(const Fields f,
                      read_options_record(value, kTextKeys, "TextOptions", required_prefix(kTextKeys)));
  TextOptions o;
  VX_ASSIGN_OR_RETURN(o.indexing, read_indexing(f[0]));
  VX_ASSIGN_OR_RETURN(o.stored, read_flag(f[1], false));
  VX_ASSIGN_OR_RETURN(o.fast, read_fast(f[2]));
  VX_ASSIGN_OR_RETURN(o.coerce, read_flag(f[3], false));
  return FieldType::str(std::move(o));
}

// Serves four kinds with one layout; `kind` matters only at the end, where it selects the variant
// alternative.
Read<FieldType> read_numeric_options(FieldKind kind, const OrderedJson& value) {
  VX_ASSIGN_OR_RETURN(const Fields f, read_options_record(value, kNumericKeys, "NumericOptions",
                                                          required_prefix(kNumericKeys)));
  NumericOptionsDeser o;
  VX_ASSIGN_OR_RETURN(o.indexed, read_flag(f[0], false));
  VX_ASSIGN_OR_RETURN(o.fieldnorms, read_optional_flag(f[1]));
  VX_ASSIGN_OR_RETURN(o.fast, read_flag(f[2], false));
  VX_ASSIGN_OR_RETURN(o.stored, read_flag(f[3], false));
  VX_ASSIGN_OR_RETURN(o.coerce, read_flag(f[4], false));
  // Absent norms are settled here: indexed true without "fieldnorms" gives true, while an explicit
  // false stays false.
  return FieldType::numeric(kind, o.into_options());
}

Read<FieldType> read_date_options(const OrderedJson& value) {
  VX_ASSIGN_OR_RETURN(const Fields f,
                      read_options_record(value, kDateKeys, "DateOptions", required_prefix(kDateKeys)));
  DateOptions o;
  VX_ASSIGN_OR_RETURN(o.indexed, read_flag(f[0], false));
  VX_ASSIGN_OR_RETURN(o.fieldnorms, read_flag(f[1], false));
  VX_ASSIGN_OR_RETURN(o.fast, read_flag(f[2], false));
  VX_ASSIGN_OR_RETURN(o.stored, read_flag(f[3], false));
  // Without a precision the kSeconds default of DateOptions stands. A JSON null is not taken as
  // absent; read_variant refuses it.
  if (f[4] != nullptr) {
    VX_ASSIGN_OR_RETURN(const std::size_t precision,
                        read_variant(*f[4], kPrecisionNames, "a date precision", true));
    o.precision = static_cast<DateTimePrecision>(precision);
  }
  return FieldType::date(o);
}

// Just "stored" is read, since indexing, fast access and the lack of norms are fixed for facets.
Read<FieldType> read_facet_options(const OrderedJson& value) {
  VX_ASSIGN_OR_RETURN(const Fields f, read_options_record(value, kFacetKeys, "FacetOptions",
                                                          required_prefix(kFacetKeys)));
  FacetOptions o;
  VX_ASSIGN_OR_RETURN(o.stored, read_flag(f[0], false));
  return FieldType::facet(o);
}

Read<FieldType> read_bytes_options(const OrderedJson& value) {
  VX_ASSIGN_OR_RETURN(const Fields f, read_options_record(value, kBytesKeys, "BytesOptions",
                                                          required_prefix(kBytesKeys)));
  // Read through the Deser form so that a missing or null "fieldnorms" follows `indexed`, as for
  // numbers.
  BytesOptionsDeser o;
  VX_ASSIGN_OR_RETURN(o.indexed, read_flag(f[0], false));
  VX_ASSIGN_OR_RETURN(o.fieldnorms, read_optional_flag(f[1]));
  VX_ASSIGN_OR_RETURN(o.fast, read_flag(f[2], false));
  VX_ASSIGN_OR_RETURN(o.stored, read_flag(f[3], false));
  return FieldType::bytes(o.into_options());
}

// The minimum of 3 is written out but equals required_prefix(kJsonObjectKeys), so a change to the
// table's required keys must be carried over by hand. The shortest arrays, such as [true, null,
// false], leave dot expansion off.
Read<FieldType> read_json_object_options(const OrderedJson& value) {
  // In the array form "indexing" must be given (null allowed), so an array holds at least
  // "stored", "indexing" and "fast".
  VX_ASSIGN_OR_RETURN(const Fields f,
                      read_options_record(value, kJsonObjectKeys, "JsonObjectOptions", 3));
  JsonObjectOptions o;
  VX_ASSIGN_OR_RETURN(o.stored, read_flag(f[0], false));
  VX_ASSIGN_OR_RETURN(o.indexing, read_indexing(f[1]));
  VX_ASSIGN_OR_RETURN(o.fast, read_fast(f[2]));
  VX_ASSIGN_OR_RETURN(o.expand_dots_enabled, read_flag(f[3], false));
  return FieldType::json_object(std::move(o));
}

Read<FieldType> read_ip_addr_options(const OrderedJson& value) {
  VX_ASSIGN_OR_RETURN(const Fields f, read_options_record(value, kIpAddrKeys, "IpAddrOptions",
                                                          required_prefix(kIpAddrKeys)));
  IpAddrOptions o;
  VX_ASSIGN_OR_RETURN(o.fast, read_flag(f[0], false));
  VX_ASSIGN_OR_RETURN(o.stored, read_flag(f[1], false));
  VX_ASSIGN_OR_RETURN(o.indexed, read_flag(f[2], false));
  VX_ASSIGN_OR_RETURN(o.fieldnorms, read_flag(f[3], false));
  return FieldType::ip_addr(o);
}

// `kind` selects both the key table and the record type, so the same JSON can be valid for one
// kind and refused for another: {} passes as text options but lacks required keys for the rest.
Read<FieldType> read_field_type(FieldKind kind, const OrderedJson& options) {
  switch (kind) {
    case FieldKind::kStr: return read_text_options(options);
    case FieldKind::kU64:
    case FieldKind::kI64:
    case FieldKind::kF64:
    case FieldKind::kBool: return read_numeric_options(kind, options);
    case FieldKind::kDate: return read_date_options(options);
    case FieldKind::kFacet: return read_facet_options(options);
    case FieldKind::kBytes: return read_bytes_options(options);
    case FieldKind::kJsonObject: return read_json_object_options(options);
    case FieldKind::kIpAddr: return read_ip_addr_options(options);
  }
  return read_text_options(options);
}

// All three are required, and read_entry relies on that when it dereferences them unchecked.
constexpr RecordKey kEntryKeys[] = {{"name", true}, {"type", true}, {"options", true}};

Read<FieldEntry> read_entry(const OrderedJson& value) {
  // Calls json_read_record directly, so the array form accepted for options does not apply to the
  // entry itself.
  VX_ASSIGN_OR_RETURN(const Fields f, json_read_record(value, kEntryKeys, "FieldEntry"));
  VX_ASSIGN_OR_RETURN(std::string name, read_string(*f[0]));
  // The type may be a tag or its number, "u64" or 1, but the object form is switched off. It must
  // be known before the options can be read.
  VX_ASSIGN_OR_RETURN(const std::size_t kind, read_variant(*f[1], kKindTags, "a field type", false));
  VX_ASSIGN_OR_RETURN(FieldType type, read_field_type(static_cast<FieldKind>(kind), *f[2]));
  return FieldEntry(std::move(name), std::move(type));
}

}  // namespace

OrderedJson schema_to_json(const Schema& schema) {
  OrderedJson out = OrderedJson::array();
  // Field-number order must be kept: numbers are not saved, and the reader assigns them again by
  // position in the array.
  for (const FieldEntry& entry : schema.field_entries()) {
    OrderedJson object = OrderedJson::object();
    object["name"] = entry.name();
    object["type"] = field_kind_tag(entry.field_type().kind());
    object["options"] = options_to_json(entry.field_type());
    out.push_back(std::move(object));
  }
  return out;
}

std::expected<Schema, JsonError> schema_from_json(const OrderedJson& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  // An empty array is accepted and gives a schema without fields.
  SchemaBuilder builder;
  for (const OrderedJson& element : value) {
    VX_ASSIGN_OR_RETURN(FieldEntry entry, read_entry(element));
    // Tested before add_field, which would throw on a duplicate, so that bad input comes back as a
    // JsonError like the other failures. It must also precede the move of `entry`.
    if (builder.contains(entry.name())) return data_error(field_already_exists_text(entry.name()));
    builder.add_field(std::move(entry));
  }
  // build can be called only on an rvalue, as it moves the entries and the name map out of the
  // builder.
  return std::move(builder).build();
}

}  // namespace quarnel
