// The order in which the rows of several column files appear in the merged file: stacked (every
// row kept, segment after segment) or shuffled (an explicit list of source rows, with each
// source's alive documents). Plain values, read-only once built; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/src/core/read_only_bit_set.h"

namespace quarnel::columnar {

// A row of one source: its position in the merge's input list and its row there.
struct RowAddr {
  std::uint32_t segment_ord = 0;
  std::uint32_t row_id = 0;

  friend bool operator==(const RowAddr&, const RowAddr&) = default;
};

class StackMergeOrder {
 public:
  // From the rows of each source, in input order.
  static StackMergeOrder stack_num_docs(const std::vector<std::uint32_t>& num_docs);
  // From any list of readers that answer num_docs() (the column file readers).
  template <typename Readers>
  static StackMergeOrder stack(const Readers& readers) {
    std::vector<std::uint32_t> num_docs;
    for (const auto& reader : readers) num_docs.push_back(reader.num_docs());
    return stack_num_docs(num_docs);
  }

  // Entry i: the rows of sources 0 to i (u32 arithmetic).
  const std::vector<std::uint32_t>& cumulated_row_ids() const { return cumulated_row_ids_; }
  std::uint32_t num_rows() const {
    return cumulated_row_ids_.empty() ? 0 : cumulated_row_ids_.back();
  }
  // The merged rows [start, end) of source `segment_ord`.
  std::pair<std::uint32_t, std::uint32_t> row_range(std::size_t segment_ord) const {
    return {segment_ord == 0 ? 0 : cumulated_row_ids_[segment_ord - 1],
            cumulated_row_ids_[segment_ord]};
  }

 private:
  std::vector<std::uint32_t> cumulated_row_ids_;
};

struct ShuffleMergeOrder {
  // Position = merged row.
  std::vector<RowAddr> new_row_id_to_old_row_id;
  // One per source: its alive documents, none when it has no deleted document.
  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;

  std::uint32_t num_rows() const {
    return static_cast<std::uint32_t>(new_row_id_to_old_row_id.size());
  }
};

class MergeRowOrder {
 public:
  MergeRowOrder(StackMergeOrder stack) : order_(std::move(stack)) {}
  MergeRowOrder(ShuffleMergeOrder shuffle) : order_(std::move(shuffle)) {}

  const StackMergeOrder* stack() const { return std::get_if<StackMergeOrder>(&order_); }
  const ShuffleMergeOrder* shuffled() const { return std::get_if<ShuffleMergeOrder>(&order_); }
  std::uint32_t num_rows() const {
    return std::visit([](const auto& order) { return order.num_rows(); }, order_);
  }

 private:
  std::variant<StackMergeOrder, ShuffleMergeOrder> order_;
};

}  // namespace quarnel::columnar
