// InvertedIndexRangeWeight: a range compiled to a walk of one field's term dictionary between
// two bounds over value bytes, gathering every term's documents into a bit set scored with one
// constant. An optional limit caps the number of terms visited (the phrase prefix's expansion).
// Immutable; shared read-only by the search tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/common/bounds.h"
#include "quarnel/src/query/bitset_doc_set.h"
#include "quarnel/src/query/const_scorer.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/schema/field.h"

namespace quarnel {

// The smallest key above every key that begins with `prefix`: the prefix without its trailing
// 0xFF bytes, its last byte plus one; none when nothing remains (no key bounds them).
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix);

class InvertedIndexRangeWeight final : public Weight {
 public:
  using ValueBound = Bound<std::vector<std::uint8_t>>;

  InvertedIndexRangeWeight(Field field, ValueBound lower_bound, ValueBound upper_bound,
                           std::optional<std::uint64_t> limit)
      : field_(field),
        lower_bound_(std::move(lower_bound)),
        upper_bound_(std::move(upper_bound)),
        limit_(limit) {}

  // Deleted documents are in the set; the collectors and count filter them. Errors opening the
  // field, the stream or a postings list are returned as they come; a damaged dictionary that
  // ends the walk early is its error, not a shorter set.
  [[nodiscard]] Result<ConstScorer<BitSetDocSet>> specialized_scorer(const SegmentReader& reader,
                                                                     float boost) const;
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "RangeQuery", 1.0, whatever the boost; does_not_match for a document outside the range.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  Field field() const { return field_; }
  const ValueBound& lower_bound() const { return lower_bound_; }
  const ValueBound& upper_bound() const { return upper_bound_; }
  std::optional<std::uint64_t> limit() const { return limit_; }

 private:
  Field field_;
  ValueBound lower_bound_;
  ValueBound upper_bound_;
  std::optional<std::uint64_t> limit_;
};

}  // namespace quarnel
