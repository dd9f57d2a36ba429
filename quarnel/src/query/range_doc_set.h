// RangeDocSet: the documents of a segment whose column value lies in an inclusive range, found
// by scanning the column in batches as the doc set is advanced. Batches start at 128 documents
// and double up to 100,000 while the doc set is walked, and fall back to 128 after a long jump
// of seek, so that a doc set only probed at a few documents reads little. Generic over the
// column's value type (u64 values or IPv6 addresses). Belongs to one search task.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quarnel/columnar/column/column.h"
#include "quarnel/src/docset/doc_set.h"

namespace quarnel {

template <typename T>
class RangeDocSet final : public DocSet {
 public:
  static constexpr std::uint32_t kDefaultFetchHorizon = 128;
  static constexpr std::uint32_t kMaxFetchHorizon = 100'000;

  // Positioned on the first match (the first batches scanned at once).
  RangeDocSet(columnar::RangeInclusive<T> value_range, columnar::Column<T> column)
      : value_range_(std::move(value_range)), column_(std::move(column)) {
    loaded_docs_.reserve(32);
    fetch_block();
  }

  DocId advance() override {
    if (current_pos_ + 1 < loaded_docs_.size()) {
      ++current_pos_;
      return doc();
    }
    current_pos_ = loaded_docs_.size();
    if (next_fetch_start_ >= column_.num_docs()) return DOC_TERMINATED;
    fetch_block();
    return doc();
  }

  DocId seek(DocId target) override {
    if (!last_seek_pos_opt_ ||
        static_cast<std::uint64_t>(target) >=
            static_cast<std::uint64_t>(*last_seek_pos_opt_) + kDefaultFetchHorizon) {
      fetch_horizon_ = kDefaultFetchHorizon;
    }
    // The documents before the target are never scanned.
    if (target > next_fetch_start_) next_fetch_start_ = target;
    while (doc() < target) advance();
    last_seek_pos_opt_ = target;
    return doc();
  }

  DocId doc() const override {
    return current_pos_ < loaded_docs_.size() ? loaded_docs_[current_pos_] : DOC_TERMINATED;
  }
  std::uint32_t size_hint() const override { return column_.num_docs(); }

  const columnar::RangeInclusive<T>& value_range() const { return value_range_; }
  // The scan's progress, for tests: the first document not scanned and the next batch's size.
  std::uint32_t next_fetch_start() const { return next_fetch_start_; }
  std::uint32_t fetch_horizon() const { return fetch_horizon_; }

 private:
  void fetch_block() {
    const std::uint32_t num_docs = column_.num_docs();
    while (true) {
      std::uint64_t end = static_cast<std::uint64_t>(next_fetch_start_) + fetch_horizon_;
      const bool last = end >= num_docs;
      if (last) end = num_docs;
      // A flag and a value rather than an optional: GCC 12 takes the optional's value for
      // uninitialized on the path where it is empty.
      const bool had_docs = !loaded_docs_.empty();
      const DocId previous_last = had_docs ? loaded_docs_.back() : 0;
      column_.get_docids_for_value_range(
          value_range_, columnar::RowRange{next_fetch_start_, static_cast<std::uint32_t>(end)},
          loaded_docs_);
      current_pos_ = 0;
      while (had_docs && current_pos_ < loaded_docs_.size() &&
             loaded_docs_[current_pos_] == previous_last) {
        ++current_pos_;
      }
      next_fetch_start_ = static_cast<std::uint32_t>(end);
      if (last) return;
      fetch_horizon_ = std::min(fetch_horizon_ * 2, kMaxFetchHorizon);
      if (current_pos_ < loaded_docs_.size()) return;
    }
  }

  columnar::RangeInclusive<T> value_range_;
  columnar::Column<T> column_;
  std::uint32_t next_fetch_start_ = 0;
  std::uint32_t fetch_horizon_ = kDefaultFetchHorizon;
  std::vector<DocId> loaded_docs_;
  std::size_t current_pos_ = 0;
  std::optional<DocId> last_seek_pos_opt_;
};

}  // namespace quarnel
