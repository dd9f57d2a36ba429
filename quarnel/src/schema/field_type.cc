// The per-kind answers of FieldType. Pure; thread-safe.
#include "quarnel/src/schema/field_type.h"

#include "src/util/error.h"

namespace quarnel {

// Answers questions about a field by its kind, which is the index of the alternative held in the
// options variant. Some methods switch on kind(); others try the as_* accessors in turn and use
// the first that is not null. The writer of schema JSON saves the tags given here, so they must
// match the reader's kKindTags.
const char* field_kind_tag(FieldKind kind) {
  switch (kind) {
    case FieldKind::kStr: return "text";
    case FieldKind::kU64: return "u64";
    case FieldKind::kI64: return "i64";
    case FieldKind::kF64: return "f64";
    case FieldKind::kBool: return "bool";
    case FieldKind::kDate: return "date";
    case FieldKind::kFacet: return "facet";
    case FieldKind::kBytes: return "bytes";
    case FieldKind::kJsonObject: return "json_object";
    case FieldKind::kIpAddr: return "ip_addr";
  }
  return "text";
}

// The four numeric kinds share one record type, so the kind must pick the factory and with it the
// variant index. Any other kind throws an invariant violation.
FieldType FieldType::numeric(FieldKind kind, NumericOptions options) {
  switch (kind) {
    case FieldKind::kU64: return u64(options);
    case FieldKind::kI64: return i64(options);
    case FieldKind::kF64: return f64(options);
    case FieldKind::kBool: return boolean(options);
    default: break;
  }
  VX_INVARIANT(false, "not a numeric field kind");
  return u64(options);
}

// Access goes by index because NumericOptions occurs four times in the variant, and std::get by
// type would not compile. The index follows from kind(), so the get matches the alternative held.
const NumericOptions* FieldType::as_numeric() const {
  switch (kind()) {
    case FieldKind::kU64: return &std::get<1>(options_);
    case FieldKind::kI64: return &std::get<2>(options_);
    case FieldKind::kF64: return &std::get<3>(options_);
    case FieldKind::kBool: return &std::get<4>(options_);
    default: return nullptr;
  }
}

bool FieldType::is_indexed() const {
  if (const auto* o = as_text()) return o->indexing.has_value();
  if (const auto* o = as_numeric()) return o->indexed;
  if (const auto* o = as_date()) return o->indexed;
  if (as_facet() != nullptr) return true;
  if (const auto* o = as_bytes()) return o->indexed;
  if (const auto* o = as_json_object()) return o->is_indexed();
  // IP address is the one kind left here, hence no null check. A new kind needs its own branch
  // above, or this would dereference null; the same holds in is_fast and has_fieldnorms.
  return as_ip_addr()->indexed;
}

bool FieldType::is_fast() const {
  if (const auto* o = as_text()) return o->is_fast();
  if (const auto* o = as_numeric()) return o->fast;
  if (const auto* o = as_date()) return o->fast;
  if (as_facet() != nullptr) return true;
  if (const auto* o = as_bytes()) return o->fast;
  if (const auto* o = as_json_object()) return o->fast.enabled();
  return as_ip_addr()->fast;
}

// Text, numbers and dates need indexing as well as the flag, while bytes and IP addresses answer
// the flag alone. With indexed false and fieldnorms true, a U64 field gives false and a bytes
// field gives true.
bool FieldType::has_fieldnorms() const {
  if (const auto* o = as_text()) return o->indexing.has_value() && o->indexing->fieldnorms;
  if (const auto* o = as_numeric()) return o->has_fieldnorms();
  if (const auto* o = as_date()) return o->has_fieldnorms();
  if (as_facet() != nullptr) return false;
  if (const auto* o = as_bytes()) return o->has_fieldnorms();
  if (as_json_object() != nullptr) return false;
  return as_ip_addr()->has_fieldnorms();
}

// Text and JSON fields carry a chosen record option; the other kinds give Basic when indexed.
std::optional<IndexRecordOption> FieldType::get_index_record_option() const {
  if (const auto* o = as_text()) {
    if (o->indexing) return o->indexing->record;
    return std::nullopt;
  }
  if (const auto* o = as_json_object()) {
    if (o->indexing) return o->indexing->record;
    return std::nullopt;
  }
  if (as_facet() != nullptr) return IndexRecordOption::kBasic;
  if (is_indexed()) return IndexRecordOption::kBasic;
  return std::nullopt;
}

Type FieldType::value_type() const {
  switch (kind()) {
    case FieldKind::kStr: return Type::kStr;
    case FieldKind::kU64: return Type::kU64;
    case FieldKind::kI64: return Type::kI64;
    case FieldKind::kF64: return Type::kF64;
    case FieldKind::kBool: return Type::kBool;
    case FieldKind::kDate: return Type::kDate;
    case FieldKind::kFacet: return Type::kFacet;
    case FieldKind::kBytes: return Type::kBytes;
    case FieldKind::kJsonObject: return Type::kJson;
    case FieldKind::kIpAddr: return Type::kIpAddr;
  }
  return Type::kStr;
}

}  // namespace quarnel
