// AutomatonWeight: the documents of a segment holding any term of one field that an automaton
// accepts, gathered by one ordered walk of the field's dictionary into a bit set and scored with
// one constant. A JSON path restricts the walk to the keys under that path. The automaton is
// shared by the weight and its per-segment walks; the weight is immutable and shared read-only
// by the search tasks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "quarnel/fst/automaton.h"
#include "quarnel/src/query/bitset_doc_set.h"
#include "quarnel/src/query/const_scorer.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/schema/field.h"

namespace quarnel {

class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(Field field, std::shared_ptr<const fst::Automaton> automaton)
      : field_(field), automaton_(std::move(automaton)) {}
  // `json_path_bytes`: a JSON path with the byte 0 that ends it.
  static AutomatonWeight new_for_json_path(Field field,
                                           std::shared_ptr<const fst::Automaton> automaton,
                                           std::vector<std::uint8_t> json_path_bytes);

  // Deleted documents are in the set. Errors of the segment (the field, the walk, postings) are
  // returned as they come; nothing is cached, so a later call tries again.
  [[nodiscard]] Result<ConstScorer<BitSetDocSet>> specialized_scorer(const SegmentReader& reader,
                                                                     float boost) const;
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "AutomatonScorer", 1.0; InvalidArgument "Document does not exist" for a document outside.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  Field field() const { return field_; }
  const std::optional<std::vector<std::uint8_t>>& json_path_bytes() const { return json_path_bytes_; }

 private:
  Field field_;
  std::shared_ptr<const fst::Automaton> automaton_;
  std::optional<std::vector<std::uint8_t>> json_path_bytes_;
};

}  // namespace quarnel
