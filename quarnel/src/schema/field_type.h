// FieldType: a field's kind (FieldKind, ten kinds in a fixed order) with its options record,
// and the questions the writers and readers ask of it: indexed, fast, stored, field norms,
// record option, value type. Plain value; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "quarnel/src/schema/field_options.h"
#include "quarnel/src/schema/index_record_option.h"
#include "quarnel/src/schema/text_options.h"
#include "quarnel/src/schema/type.h"

namespace quarnel {

enum class FieldKind : std::uint8_t {
  kStr = 0,
  kU64 = 1,
  kI64 = 2,
  kF64 = 3,
  kBool = 4,
  kDate = 5,
  kFacet = 6,
  kBytes = 7,
  kJsonObject = 8,
  kIpAddr = 9,
};

inline constexpr std::size_t kNumFieldKinds = 10;

// The saved "type" tag: "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes",
// "json_object", "ip_addr".
const char* field_kind_tag(FieldKind kind);

class FieldType {
 public:
  // The alternatives in kind order: the index is the FieldKind.
  using Options = std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions,
                               NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;

  static FieldType str(TextOptions options) { return FieldType(std::in_place_index<0>, std::move(options)); }
  static FieldType u64(NumericOptions options) { return FieldType(std::in_place_index<1>, options); }
  static FieldType i64(NumericOptions options) { return FieldType(std::in_place_index<2>, options); }
  static FieldType f64(NumericOptions options) { return FieldType(std::in_place_index<3>, options); }
  static FieldType boolean(NumericOptions options) { return FieldType(std::in_place_index<4>, options); }
  static FieldType date(DateOptions options) { return FieldType(std::in_place_index<5>, options); }
  static FieldType facet(FacetOptions options) { return FieldType(std::in_place_index<6>, options); }
  static FieldType bytes(BytesOptions options) { return FieldType(std::in_place_index<7>, options); }
  static FieldType json_object(JsonObjectOptions options) {
    return FieldType(std::in_place_index<8>, std::move(options));
  }
  static FieldType ip_addr(IpAddrOptions options) { return FieldType(std::in_place_index<9>, options); }
  // A numeric kind (U64, I64, F64 or Bool) with its options.
  static FieldType numeric(FieldKind kind, NumericOptions options);

  FieldKind kind() const { return static_cast<FieldKind>(options_.index()); }
  const Options& options() const { return options_; }

  // The options record of the kind, or nullptr for another kind. as_numeric answers for all
  // four numeric kinds.
  const TextOptions* as_text() const { return std::get_if<0>(&options_); }
  const NumericOptions* as_numeric() const;
  const DateOptions* as_date() const { return std::get_if<5>(&options_); }
  const FacetOptions* as_facet() const { return std::get_if<6>(&options_); }
  const BytesOptions* as_bytes() const { return std::get_if<7>(&options_); }
  const JsonObjectOptions* as_json_object() const { return std::get_if<8>(&options_); }
  const IpAddrOptions* as_ip_addr() const { return std::get_if<9>(&options_); }

  bool is_indexed() const;
  bool is_fast() const;
  bool is_stored() const {
    return std::visit([](const auto& o) { return o.stored; }, options_);
  }
  bool has_fieldnorms() const;
  // None when the field is not indexed.
  std::optional<IndexRecordOption> get_index_record_option() const;
  // get_index_record_option with Basic in place of none.
  IndexRecordOption index_record_option() const {
    return get_index_record_option().value_or(IndexRecordOption::kBasic);
  }
  Type value_type() const;
  bool is_json() const { return kind() == FieldKind::kJsonObject; }

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  template <std::size_t I, typename T>
  FieldType(std::in_place_index_t<I> index, T options) : options_(index, std::move(options)) {}

  Options options_;
};

}  // namespace quarnel
