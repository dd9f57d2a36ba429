// FastFieldRangeWeight: a range compiled to a filter over one column of each segment's column
// file (numbers, dates, IP addresses, strings through their ordinals, and the same under JSON
// paths), read lazily in batches by RangeDocSet; every match scores the boost. Immutable;
// shared read-only by the search tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quarnel/columnar/column/column.h"
#include "quarnel/common/bounds.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/schema/ip_addr.h"
#include "quarnel/src/schema/term.h"
#include "quarnel/src/schema/type.h"

namespace quarnel {

class FastFieldRangeWeight final : public Weight {
 public:
  explicit FastFieldRangeWeight(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  // Both bounds open: every document. A bound of the wrong kind is InvalidArgument (checked
  // before the column is looked up for numbers, dates and IP addresses, after it for text and
  // JSON); a segment without the column has no match. A first bound whose type is not the
  // field's is an invariant violation.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "Const" with the score 1.0; does_not_match for a document outside the range.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  const BoundsRange<Term>& bounds() const { return bounds_; }

 private:
  BoundsRange<Term> bounds_;
};

// The scorer of a column read as u64 values and bounds in the same u64 form: exclusive bounds
// step inward, an open start is the column's smallest value (and a start below it is raised to
// it), an open end the largest; an empty range gives an EmptyScorer without scanning.
std::unique_ptr<Scorer> search_on_u64_ff(columnar::Column<std::uint64_t> column, float boost,
                                         const BoundsRange<std::uint64_t>& bounds);

// The scorer of the numeric column of a JSON path (the first of the name typed f64, i64 or u64),
// each bound converted from its own numeric type to the column's. A bound that is not a number
// is InvalidArgument.
[[nodiscard]] Result<std::unique_ptr<Scorer>> search_on_json_numerical_field(
    const SegmentReader& reader, std::string_view column_name, Type value_type,
    const BoundsRange<Term>& bounds, float boost);

// The inclusive IPv6 range of IPv6 bounds over a column whose addresses lie in [min, max]; none
// when an exclusive bound leaves nothing (past the largest address, below the zero address).
std::optional<columnar::RangeInclusive<Ipv6Addr>> bound_range_inclusive_ip(
    const Bound<Ipv6Addr>& lower, const Bound<Ipv6Addr>& upper, Ipv6Addr min, Ipv6Addr max);

}  // namespace quarnel
