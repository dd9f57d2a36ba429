// merge_column_index and its lazy row lists. The merging thread only.
#include "quarnel/columnar/column_index/merge_column_index.h"

#include <algorithm>

#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// The documents of one input that hold values, with their value counts, in document order.
class SegmentDocs {
 public:
  // Opens the document cursor once, so that next() can resume from it. docs_ stays unset for a
  // full index, an empty one and a multivalued one without an optional index; for the full and the
  // multivalued case next() counts documents with next_doc_ instead.
  SegmentDocs(const ColumnIndex* index, std::uint32_t num_docs) : index_(index), num_docs_(num_docs) {
    if (const auto* optional = index->as_optional()) {
      docs_.emplace(optional->iter_docs());
    } else if (const auto* multivalued = index->as_multivalued()) {
      if (const OptionalIndex* with_values = multivalued->optional_index()) {
        docs_.emplace(with_values->iter_docs());
      }
    }
  }

  // (document, number of values); none at the end.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> next() {
    // The order of these checks matters: once empty, full and optional are ruled out, the index is
    // taken as multivalued and dereferenced without a test.
    if (index_->as_empty() != nullptr) return std::nullopt;
    // A full index is built without a document count, so the caller's num_docs_ is what ends this
    // walk.
    if (index_->is_full()) {
      if (next_doc_ >= num_docs_) return std::nullopt;
      return std::pair{next_doc_++, 1u};
    }
    if (index_->as_optional() != nullptr) {
      auto doc = docs_->next();
      if (!doc) return std::nullopt;
      return std::pair{*doc, 1u};
    }
    const MultiValueIndex& multivalued = *index_->as_multivalued();
    while (true) {
      std::uint32_t doc;
      if (docs_) {
        auto next_doc = docs_->next();
        if (!next_doc) return std::nullopt;
        doc = *next_doc;
      } else {
        // Without a list of documents holding values, each document is visited and the ones with
        // an empty range are dropped below.
        if (next_doc_ >= multivalued.num_docs()) return std::nullopt;
        doc = next_doc_++;
      }
      const RowRange rows = multivalued.range(doc);
      // The count returned is therefore at least 1, which keeps the document list and the start
      // offsets aligned entry by entry.
      if (!rows.is_empty()) return std::pair{doc, rows.len()};
    }
  }

 private:
  const ColumnIndex* index_;
  std::uint32_t num_docs_;
  std::uint32_t next_doc_ = 0;
  std::optional<OptionalIndexDocIter> docs_;
};

// kOptionalRows and kDocsWithValues produce the same rows; the first also refuses multivalued
// inputs. kStartOffsets produces a leading 0 and then one running total per document with values.
enum class StackedList { kOptionalRows, kDocsWithValues, kStartOffsets };

// The three row lists of a stacked merge.
class StackedIterable final : public Iterable<std::uint32_t> {
 public:
  // Only the pointers are stored, so the vectors and the order must outlive this list and the
  // iterators made from it.
  StackedIterable(const std::vector<ColumnIndex>* indexes, const std::vector<std::uint32_t>* num_docs,
                  const StackMergeOrder* order, StackedList list)
      : indexes_(indexes), num_docs_(num_docs), order_(order), list_(list) {}

  // Each call starts a new walk at segment 0. The iterator points back at this object and must not
  // outlive it.
  std::unique_ptr<ValueIterator<std::uint32_t>> boxed_iter() const override {
    return std::make_unique<Iter>(this);
  }

 private:
  class Iter final : public ValueIterator<std::uint32_t> {
   public:
    explicit Iter(const StackedIterable* parent) : parent_(parent) {}

    std::optional<std::uint32_t> next() override {
      // The leading 0 comes out before any segment is opened, so n documents with values give n +
      // 1 offsets, and an input without values still gives the single offset 0.
      if (parent_->list_ == StackedList::kStartOffsets && !started_) {
        started_ = true;
        return 0;
      }
      while (true) {
        if (!segment_) {
          if (segment_ord_ >= parent_->indexes_->size()) return std::nullopt;
          const ColumnIndex& index = (*parent_->indexes_)[segment_ord_];
          // This runs when the walk reaches the segment, not when the list is built.
          VX_INVARIANT(parent_->list_ != StackedList::kOptionalRows || !index.as_multivalued(),
                       "No multivalued index is allowed when stacking column index");
          segment_.emplace(&index, (*parent_->num_docs_)[segment_ord_]);
          // The merged row of the segment's first document. With 3 and 3 documents the second
          // segment starts at 3, so its document 1 becomes row 4.
          offset_ = parent_->order_->row_range(segment_ord_).first;
        }
        if (auto doc = segment_->next()) {
          if (parent_->list_ != StackedList::kStartOffsets) return offset_ + doc->first;
          // The total carries on across segments: a full segment of 2 documents followed by one
          // with counts {2, 0} gives 0, 1, 2, 4.
          running_ += doc->second;
          return running_;
        }
        // A segment that is used up, or never had a value, does not end the walk; the loop opens
        // the next one.
        segment_.reset();
        ++segment_ord_;
      }
    }

   private:
    const StackedIterable* parent_;
    std::size_t segment_ord_ = 0;
    std::optional<SegmentDocs> segment_;
    std::uint32_t offset_ = 0;
    std::uint32_t running_ = 0;
    bool started_ = false;
  };

  const std::vector<ColumnIndex>* indexes_;
  const std::vector<std::uint32_t>* num_docs_;
  const StackMergeOrder* order_;
  StackedList list_;
};

// The merged rows holding values, or (start_offsets) the running value counts from 0, of a
// shuffled merge.
class ShuffledIterable final : public Iterable<std::uint32_t> {
 public:
  ShuffledIterable(const std::vector<ColumnIndex>* indexes, const ShuffleMergeOrder* order,
                   bool start_offsets)
      : indexes_(indexes), order_(order), start_offsets_(start_offsets) {}

  std::unique_ptr<ValueIterator<std::uint32_t>> boxed_iter() const override {
    return std::make_unique<Iter>(this);
  }

 private:
  class Iter final : public ValueIterator<std::uint32_t> {
   public:
    explicit Iter(const ShuffledIterable* parent) : parent_(parent) {}

    // Walks the merged rows in order and looks up each source row's value count. The alive bitsets
    // are not consulted here: a deleted document stays out only because the row order does not
    // list it.
    std::optional<std::uint32_t> next() override {
      if (parent_->start_offsets_ && !started_) {
        started_ = true;
        return 0;
      }
      const std::vector<RowAddr>& rows = parent_->order_->new_row_id_to_old_row_id;
      while (new_row_ < rows.size()) {
        const RowAddr addr = rows[new_row_++];
        const std::uint32_t count =
            (*parent_->indexes_)[addr.segment_ord].value_row_ids(addr.row_id).len();
        // Rows without values are left out of both lists, so entry i of the rows belongs to
        // offsets i and i + 1.
        if (count == 0) continue;
        // new_row_ has already moved past this row, hence the minus 1.
        if (!parent_->start_offsets_) return static_cast<std::uint32_t>(new_row_ - 1);
        running_ += count;
        return running_;
      }
      return std::nullopt;
    }

   private:
    const ShuffledIterable* parent_;
    std::size_t new_row_ = 0;
    std::uint32_t running_ = 0;
    bool started_ = false;
  };

  const std::vector<ColumnIndex>* indexes_;
  const ShuffleMergeOrder* order_;
  bool start_offsets_;
};

// The cardinality of one input counting only its alive documents; a null `alive` means that all
// are alive. Value counts {2, 1, 3, 1} with documents 1 and 3 alive give kFull, although the index
// itself is multivalued.
Cardinality shuffled_segment_cardinality(const ColumnIndex& index, const ReadOnlyBitSet* alive) {
  if (const auto* empty = index.as_empty()) {
    if (alive == nullptr) return empty->num_docs > 0 ? Cardinality::kOptional : Cardinality::kFull;
    // An input without documents must not lower the merge, so it counts as kFull, the starting
    // value of the maximum.
    if (empty->num_docs == 0) return Cardinality::kFull;
  } else if (alive == nullptr || index.is_full()) {
    // Deleting documents from a full index leaves it full, and without deletes the index's own
    // answer holds; neither case needs the scan.
    return index.get_cardinality();
  }
  // The highest result this kind of index can reach, so the scan stops as soon as it is found.
  const Cardinality cap = index.as_multivalued() ? Cardinality::kMultivalued : Cardinality::kOptional;
  Cardinality result = Cardinality::kFull;
  for (std::uint32_t doc = 0; doc < alive->max_value() && result < cap; ++doc) {
    if (!alive->contains(doc)) continue;
    const std::uint32_t count = index.value_row_ids(doc).len();
    const Cardinality of_doc = count == 0   ? Cardinality::kOptional
                               : count == 1 ? Cardinality::kFull
                                            : Cardinality::kMultivalued;
    result = max_cardinality(result, of_doc);
  }
  return result;
}

}  // namespace

// Takes the maximum over the inputs, starting from kFull, so a merge of no inputs is full.
Cardinality merged_cardinality(const std::vector<ColumnIndex>& column_indexes,
                               const MergeRowOrder& merge_row_order) {
  Cardinality result = Cardinality::kFull;
  if (merge_row_order.stack() != nullptr) {
    for (const ColumnIndex& index : column_indexes) {
      result = max_cardinality(result, index.get_cardinality());
    }
    return result;
  }
  const ShuffleMergeOrder& shuffle = *merge_row_order.shuffled();
  const std::size_t k = std::min(shuffle.alive_bitsets.size(), column_indexes.size());
  // Nothing ranks above kMultivalued, so the remaining inputs need no scan once it is reached.
  for (std::size_t i = 0; i < k && result != Cardinality::kMultivalued; ++i) {
    const auto& alive = shuffle.alive_bitsets[i];
    result = max_cardinality(
        result, shuffled_segment_cardinality(column_indexes[i], alive ? &*alive : nullptr));
  }
  return result;
}

SerializableColumnIndex merge_column_index(const std::vector<ColumnIndex>& column_indexes,
                                           const std::vector<std::uint32_t>& num_docs_per_segment,
                                           const MergeRowOrder& merge_row_order) {
  const Cardinality cardinality = merged_cardinality(column_indexes, merge_row_order);
  const std::uint32_t num_rows = merge_row_order.num_rows();
  // A full column needs no row list, so it returns before one is built.
  if (cardinality == Cardinality::kFull) return SerializableColumnIndex::full();
  std::shared_ptr<const Iterable<std::uint32_t>> rows, starts;
  if (const StackMergeOrder* stack = merge_row_order.stack()) {
    // An optional result means that no input is multivalued, so the stricter list fits. A
    // multivalued result may mix all kinds of input.
    const StackedList rows_list = cardinality == Cardinality::kOptional
                                      ? StackedList::kOptionalRows
                                      : StackedList::kDocsWithValues;
    rows = std::make_shared<const StackedIterable>(&column_indexes, &num_docs_per_segment, stack,
                                                   rows_list);
    starts = std::make_shared<const StackedIterable>(&column_indexes, &num_docs_per_segment, stack,
                                                     StackedList::kStartOffsets);
  } else {
    // The row order holds one of two alternatives, so this pointer is set whenever stack() is
    // null.
    const ShuffleMergeOrder* shuffle = merge_row_order.shuffled();
    rows = std::make_shared<const ShuffledIterable>(&column_indexes, shuffle, false);
    starts = std::make_shared<const ShuffledIterable>(&column_indexes, shuffle, true);
  }
  SerializableOptionalIndex with_values{std::move(rows), num_rows};
  // `starts` is dropped unread here; building it cost no walk over the inputs.
  if (cardinality == Cardinality::kOptional) return SerializableColumnIndex::optional(with_values);
  return SerializableColumnIndex::multivalued({std::move(with_values), std::move(starts)});
}

}  // namespace quarnel::columnar
