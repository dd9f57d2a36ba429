// Choosing the strategy of a range. Thread-safe (immutable).
#include "quarnel/src/query/range_query.h"

#include "quarnel/common/debug_text.h"
#include "quarnel/src/query/fast_field_range_weight.h"
#include "quarnel/src/query/inverted_index_range_weight.h"
#include "src/util/error.h"

namespace quarnel {

std::string RangeQuery::debug() const {
  const std::string bounds = bounds_.debug([](const Term& term) { return term.debug(); });
  return debug_struct("RangeQuery", {{"bounds", bounds}});
}

// Chooses between column and term dictionary from the schema and one bound's type alone, so both
// the choice and the JSON refusal happen without reading a segment.
Result<std::unique_ptr<Weight>> RangeQuery::weight(const EnableScoring& enable_scoring) const {
  const Schema& schema = enable_scoring.schema();
  // Either bound can stand for both, since they name the same field and value type; the pointer is
  // null when both sides are open.
  const Term* inner = bounds_.get_inner();
  VX_INVARIANT(inner != nullptr, "At least one bound must be set");
  const Field field = inner->field();
  const FieldType& field_type = schema.get_field_entry(field).field_type();
  switch (inner->typ()) {
    case Type::kStr:
    case Type::kU64:
    case Type::kI64:
    case Type::kF64:
    case Type::kBool:
    case Type::kDate:
    case Type::kJson:
    case Type::kIpAddr:
      if (field_type.is_fast()) return std::make_unique<FastFieldRangeWeight>(bounds_);
      // Leaving the switch means there is no column strategy, and the dictionary is tried next.
      break;
    default:  // facets and bytes have no column strategy
      break;
  }
  if (field_type.is_json()) {
    return std::unexpected(QuarnelError::invalid_argument(
        "RangeQuery on JSON is only supported for fast fields currently"));
  }
  // The field is passed separately, so the dictionary bounds carry only value bytes, copied into
  // vectors the weight can own.
  auto value_bytes = [](const Term& term) {
    const auto bytes = term.serialized_value_bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  // The last argument is the term limit; nullopt visits every term in the range.
  return std::make_unique<InvertedIndexRangeWeight>(field, map_bound(bounds_.lower_bound, value_bytes),
                                                    map_bound(bounds_.upper_bound, value_bytes),
                                                    std::nullopt);
}

}  // namespace quarnel
