// merge_columnar: grouping, type decision, coercion and the merge of each column category.
// One thread; the inputs are only read.
#include "quarnel/columnar/columnar/merge.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "quarnel/columnar/column/serialize.h"
#include "quarnel/columnar/column_index/merge_column_index.h"
#include "quarnel/columnar/columnar/columnar_serializer.h"
#include "quarnel/columnar/columnar/columnar_writer.h"
#include "quarnel/columnar/columnar/term_merger.h"
#include "quarnel/columnar/dynamic_column/dynamic_column.h"
#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/bit_set.h"
#include "quarnel/common/counting_writer.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// Returned when one name is required with two different types of the same category, since a group
// can be written as only one type.
inline constexpr const char* kRequiredConflictText =
    "Required column conflicts with another required column of the same type category.";

// For inputs that contradict each other or themselves; requests that cannot be met use
// `invalid_input_error` instead.
io::Error invalid(std::string message) { return io::Error::invalid_data(std::move(message)); }

// ---- Checks of the inputs ----

io::Result<void> check_row_order(const std::vector<ColumnarReader>& readers,
                                 const MergeRowOrder& order) {
  if (const StackMergeOrder* stack = order.stack()) {
    const auto& cumulated = stack->cumulated_row_ids();
    // Must come before the loop, which asks the order for a row range for each reader.
    if (cumulated.size() != readers.size()) {
      return std::unexpected(invalid(fmt::format("a stacked order of {} segments for {} inputs",
                                                 cumulated.size(), readers.size())));
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const auto [start, end] = stack->row_range(i);
      // A reversed range is tested by itself because its difference, computed modulo the integer
      // width, could still equal the document count.
      if (end - start != readers[i].num_docs() || end < start) {
        return std::unexpected(invalid(fmt::format(
            "the stacked order gives segment {} {} rows, its column file has {}", i, end - start,
            readers[i].num_docs())));
      }
    }
    return {};
  }
  const ShuffleMergeOrder& shuffle = *order.shuffled();
  // `contributes_rows` and `serialize_merged_dict` index the bit sets by segment without a check
  // of their own, so there has to be one entry for each input, even if that entry is empty.
  if (shuffle.alive_bitsets.size() != readers.size()) {
    return std::unexpected(invalid(fmt::format("{} alive bit sets for {} segments",
                                               shuffle.alive_bitsets.size(), readers.size())));
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const auto& alive = shuffle.alive_bitsets[i];
    // An empty entry means that all rows are alive. `max_value` is an exclusive bound, so for a
    // segment of 10 documents it must be 10; otherwise the walks over alive documents would ask
    // the column for rows it does not have.
    if (alive && alive->max_value() != readers[i].num_docs()) {
      return std::unexpected(invalid(fmt::format(
          "the alive bit set of segment {} covers {} documents, its column file has {}", i,
          alive->max_value(), readers[i].num_docs())));
    }
  }
  for (const RowAddr& addr : shuffle.new_row_id_to_old_row_id) {
    // The merged iterator uses these addresses as indexes without testing them again. The segment
    // is compared first so that `readers` is not indexed with an ordinal past its end.
    if (addr.segment_ord >= readers.size() || addr.row_id >= readers[addr.segment_ord].num_docs()) {
      return std::unexpected(invalid(fmt::format("row {} of segment {} lies outside the inputs",
                                                 addr.row_id, addr.segment_ord)));
    }
  }
  return {};
}

// ---- Grouping ----

struct GroupKey {
  std::string name;
  ColumnTypeCategory category;

  // The map's order is the order in which `merge_columnar` writes the columns: by name, then by
  // category. The same name in another category therefore forms a separate group.
  friend bool operator<(const GroupKey& a, const GroupKey& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.category < b.category;
  }
};

struct GroupedColumnsHandle {
  // Indexed by segment; an entry is empty when that segment has no such column.
  std::vector<std::optional<DynamicColumnHandle>> columns;
  std::optional<ColumnType> required_column_type;
};

struct GroupedColumns {
  // Indexed by segment like the handles, but an entry is also empty when its column keeps no value
  // in the merged segment.
  std::vector<std::optional<DynamicColumn>> columns;
  std::optional<ColumnType> required_column_type;

  // A required column counts as present even when no segment contributes to it, so it is still
  // written, without values.
  bool is_empty() const {
    if (required_column_type) return false;
    for (const auto& column : columns) {
      if (column) return false;
    }
    return true;
  }
};

io::Result<std::map<GroupKey, GroupedColumnsHandle>> group_columns_for_merge(
    const std::vector<ColumnarReader>& readers,
    const std::vector<std::pair<std::string, ColumnType>>& required_columns) {
  std::map<GroupKey, GroupedColumnsHandle> groups;
  auto group_of = [&](const std::string& name, ColumnType type) -> GroupedColumnsHandle& {
    GroupedColumnsHandle& group = groups[GroupKey{name, column_type_category(type)}];
    // An empty vector marks a group just created by the map lookup; sizing it here gives every
    // group one slot for each reader, whichever loop creates it.
    if (group.columns.empty()) group.columns.resize(readers.size());
    return group;
  };
  for (const auto& [name, type] : required_columns) {
    GroupedColumnsHandle& group = group_of(name, type);
    // Requiring the same type twice is accepted; a second, different type in the category is an
    // error.
    if (!group.required_column_type) {
      group.required_column_type = type;
    } else if (*group.required_column_type != type) {
      return std::unexpected(invalid_input_error(kRequiredConflictText));
    }
  }
  // Required groups already exist at this point, so columns found in the segments join them and
  // are later coerced to the required type.
  for (std::size_t i = 0; i < readers.size(); ++i) {
    VX_ASSIGN_OR_RETURN(ColumnsIter columns, readers[i].iter_columns());
    while (true) {
      VX_ASSIGN_OR_RETURN(auto column, columns.next());
      // An empty optional marks the end of a segment's columns; read errors have already returned
      // through the macro.
      if (!column) break;
      group_of(column->first, column->second.column_type()).columns[i] = std::move(column->second);
    }
  }
  return groups;
}

// Whether the column keeps at least one value in the merged segment.
bool contributes_rows(const DynamicColumn& column, const MergeRowOrder& order,
                      std::size_t segment_ord) {
  if (column.num_vals() == 0) return false;
  const ShuffleMergeOrder* shuffle = order.shuffled();
  // A stacked order keeps all rows, and so does a segment without a bit set, so having one value
  // is enough.
  if (shuffle == nullptr || !shuffle->alive_bitsets[segment_ord]) return true;
  const ReadOnlyBitSet& alive = *shuffle->alive_bitsets[segment_ord];
  const ColumnIndex& index = column.column_index();
  if (index.as_empty() != nullptr) return false;
  // Each document of a full column has a value, so one alive document is enough.
  if (index.is_full()) return alive.len() > 0;
  if (const OptionalIndex* optional = index.as_optional()) {
    // Visits only the documents that have a value and stops at the first alive one.
    OptionalIndexDocIter docs = optional->iter_docs();
    while (auto doc = docs.next()) {
      if (alive.contains(*doc)) return true;
    }
    return false;
  }
  // A multivalued index can hold documents with no values, so being alive is not enough and the
  // row's value range must be non-empty as well.
  for (std::uint32_t doc = 0; doc < alive.max_value(); ++doc) {
    if (alive.contains(doc) && !index.value_row_ids(doc).is_empty()) return true;
  }
  return false;
}

// Every stored ordinal lies below the term count: the merge indexes its tables with them.
io::Result<void> check_term_ordinals(const BytesColumn& column, std::size_t segment_ord) {
  // Reads the whole ordinal column once before the merge. `compute_term_bitset` and
  // `RemappedOrdinals` then use stored ordinals as indexes without a bounds check of their own, so
  // this pass must not be skipped.
  ColumnValuesIter<std::uint64_t> ordinals = column.term_ord_column().values()->iter();
  while (auto ordinal = ordinals.next()) {
    if (*ordinal >= column.num_terms()) {
      return std::unexpected(invalid(fmt::format(
          "term ordinal {} of segment {} lies past its {} terms", *ordinal, segment_ord,
          column.num_terms())));
    }
  }
  return {};
}

io::Result<GroupedColumns> open_group(const GroupedColumnsHandle& handles,
                                      const std::vector<ColumnarReader>& readers,
                                      const MergeRowOrder& order) {
  GroupedColumns group;
  group.required_column_type = handles.required_column_type;
  group.columns.resize(handles.columns.size());
  for (std::size_t i = 0; i < handles.columns.size(); ++i) {
    if (!handles.columns[i]) continue;
    VX_ASSIGN_OR_RETURN(DynamicColumn column, handles.columns[i]->open());
    // The merge maps rows by the segment's document count, so a column that covers another number
    // would shift or lose values.
    if (column.num_docs() != readers[i].num_docs()) {
      return std::unexpected(invalid(fmt::format(
          "a column of segment {} covers {} documents, the segment has {}", i, column.num_docs(),
          readers[i].num_docs())));
    }
    // The merge walks every document: its offsets must describe the values exactly.
    const MultiValueIndex* multivalued = column.column_index().as_multivalued();
    // Example of what must hold: with 5 values, the start offsets of the documents have to lead up
    // to exactly 5, or value ranges would overlap or run past the values.
    if (multivalued != nullptr && !multivalued->offsets_are_consistent(column.num_vals())) {
      return std::unexpected(invalid(fmt::format(
          "the start offsets of a column of segment {} do not describe its {} values", i,
          column.num_vals())));
    }
    if (const BytesColumn* bytes = column.as_bytes_column()) {
      VX_RETURN_IF_ERROR(check_term_ordinals(*bytes, i));
    }
    // Comes after the checks, so a damaged column is an error even if none of its rows survive. A
    // dropped column has no say in the merged type: an F64 column whose rows are all deleted does
    // not turn the I64 columns of the other segments into F64.
    if (contributes_rows(column, order, i)) group.columns[i] = std::move(column);
  }
  return group;
}

ColumnType column_type_after_merge(const GroupedColumns& group) {
  // The required type wins without looking at the values; whether they fit it is decided in
  // `coerce_columns`.
  if (group.required_column_type) return *group.required_column_type;
  std::set<ColumnType> types;
  for (const auto& column : group.columns) {
    if (column) types.insert(column->column_type());
  }
  // With one type in all segments it is kept as it is, so U64 columns with small values stay U64.
  // The set cannot be empty here, because the caller skips groups that are empty and a required
  // type has returned above.
  if (types.size() == 1) return *types.begin();
  CompatibleNumericalTypes compatible;
  for (const auto& column : group.columns) {
    if (!column) continue;
    // The smallest and largest value stand for the whole column, since only the range matters. I64
    // values from -5 to 10 merged with U64 values up to 100 give I64; if the U64 maximum is 2^63,
    // neither integer type holds both ends and the result is F64.
    if (const auto min_max = column->min_max_if_numerical()) {
      // The result can be ignored: `compatible` is not static, so there is no declared type that a
      // value could contradict.
      compatible.accept_value(min_max->first);
      compatible.accept_value(min_max->second);
    }
  }
  return column_type_of(compatible.to_numerical_type());
}

io::Result<void> coerce_columns(ColumnType target, GroupedColumns& group) {
  for (auto& column : group.columns) {
    if (!column) continue;
    // Numerical columns are converted before the merge because `merge_column` writes their u64
    // codes under a single column type, and codes made from different types would not mean the
    // same values. Columns of other types are not converted, only compared with the target.
    if (const auto numerical = numerical_type(target)) {
      auto coerced = column->coerce_numerical(*numerical);
      if (!coerced) return std::unexpected(invalid_input_error(""));
      column = std::move(*coerced);
    } else if (column->column_type() != target) {
      return std::unexpected(invalid_input_error(
          fmt::format("Cannot coerce column of type `{}` to `{}`",
                      column_type_debug(column->column_type()), column_type_debug(target))));
    }
  }
  return {};
}

// ---- Merged values ----

template <typename T>
class MergedColumnValues final : public Iterable<T> {
 public:
  // `values` holds a null pointer for a segment without the column. The indexes and the order are
  // borrowed, so both must outlive this object and its iterators.
  MergedColumnValues(const std::vector<ColumnIndex>* indexes,
                     std::vector<std::shared_ptr<const ColumnValues<T>>> values,
                     const MergeRowOrder* order)
      : indexes_(indexes), values_(std::move(values)), order_(order) {}

  // Each call starts a new walk from the first merged value, so a serializer can pass over the
  // values more than once.
  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    return std::make_unique<Iter>(this);
  }

 private:
  class Iter final : public ValueIterator<T> {
   public:
    explicit Iter(const MergedColumnValues* parent) : parent_(parent) {}
    std::optional<T> next() override {
      while (true) {
        // The loop is needed because a run may be empty: a row without values ends at once, and
        // `advance` is called again until a run has a value or the order is used up.
        if (row_ < rows_.end) return parent_->values_[segment_]->get_val(row_++);
        if (!advance()) return std::nullopt;
      }
    }

   private:
    // Moves to the next run of value rows.
    bool advance() {
      // In a shuffled order each new row is one run, the value range of the old row it came from.
      // If that row's range is 4 to 6, the iterator yields values 4 and 5 and then moves on to the
      // next new row.
      if (const ShuffleMergeOrder* shuffle = parent_->order_->shuffled()) {
        while (next_ < shuffle->new_row_id_to_old_row_id.size()) {
          const RowAddr addr = shuffle->new_row_id_to_old_row_id[next_++];
          // A segment without the column adds no value here; that the row exists is recorded by
          // the merged column index.
          if (!parent_->values_[addr.segment_ord]) continue;
          segment_ = addr.segment_ord;
          rows_ = (*parent_->indexes_)[segment_].value_row_ids(addr.row_id);
          // Keeps `get_val` within the stored values even if the index gives a longer range. An
          // end that falls below the start simply makes an empty run.
          rows_.end = std::min(rows_.end, parent_->values_[segment_]->num_vals());
          row_ = rows_.start;
          return true;
        }
        return false;
      }
      // In a stacked order the rows of a segment stay together and in order, so all its values
      // form one run and the index is not needed.
      while (next_ < parent_->values_.size()) {
        segment_ = next_++;
        if (!parent_->values_[segment_]) continue;
        rows_ = RowRange{0, parent_->values_[segment_]->num_vals()};
        row_ = 0;
        return true;
      }
      return false;
    }

    const MergedColumnValues* parent_;
    // Counts new rows in a shuffled order and segments in a stacked one.
    std::size_t next_ = 0;
    std::size_t segment_ = 0;
    RowRange rows_;
    std::uint32_t row_ = 0;
  };

  const std::vector<ColumnIndex>* indexes_;
  std::vector<std::shared_ptr<const ColumnValues<T>>> values_;
  const MergeRowOrder* order_;
};

// ---- Dictionaries ----

class TermOrdinalMapping {
 public:
  // Must be called once for each segment, in segment order, because the position in the outer
  // vector is the segment ordinal. Terms start out mapped to 0, and those that the merge drops
  // keep that entry.
  void add_segment(std::uint64_t num_terms) { per_segment_new_term_ordinals_.emplace_back(num_terms, 0); }
  // Does not check its indexes; the caller compares `from` with the segment's term count first.
  void register_from_to(std::size_t segment_ord, std::uint64_t from, std::uint64_t to) {
    per_segment_new_term_ordinals_[segment_ord][from] = to;
  }
  const std::vector<std::uint64_t>& get_segment(std::size_t segment_ord) const {
    return per_segment_new_term_ordinals_[segment_ord];
  }

 private:
  // Indexed by segment and then by old ordinal, giving the merged ordinal.
  std::vector<std::vector<std::uint64_t>> per_segment_new_term_ordinals_;
};

// A segment's term ordinals, each replaced by its merged ordinal.
class RemappedOrdinals final : public ColumnValues<std::uint64_t> {
 public:
  // Borrows the mapping of one segment, which has to stay in place while this object is read.
  RemappedOrdinals(std::shared_ptr<const ColumnValues<std::uint64_t>> ordinals,
                   const std::vector<std::uint64_t>* new_ordinals)
      : ordinals_(std::move(ordinals)), new_ordinals_(new_ordinals) {}

  std::uint64_t get_val(std::uint32_t idx) const override {
    // Example: a segment with terms b, d merged with one holding a, b gives the merged terms a, b,
    // d. The first segment's mapping is then {1, 2}, and its stored ordinal 1 (d) reads as 2.
    return (*new_ordinals_)[ordinals_->get_val(idx)];
  }
  std::uint64_t min_value() const override { return (*new_ordinals_)[ordinals_->min_value()]; }
  std::uint64_t max_value() const override { return (*new_ordinals_)[ordinals_->max_value()]; }
  std::uint32_t num_vals() const override { return ordinals_->num_vals(); }

 private:
  std::shared_ptr<const ColumnValues<std::uint64_t>> ordinals_;
  const std::vector<std::uint64_t>* new_ordinals_;
};

// The term ordinals of the merged rows, remapped: an Iterable walked any number of times.
using RemappedTermOrdinalsValues = MergedColumnValues<std::uint64_t>;

io::Result<BitSet> compute_term_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive) {
  // Ordinals are narrowed to 32 bits for the bit set, so a larger dictionary is refused before any
  // cast could cut an ordinal short.
  if (column.num_terms() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid(fmt::format("a dictionary of {} terms", column.num_terms())));
  }
  BitSet used = BitSet::with_max_value(static_cast<std::uint32_t>(column.num_terms()));
  std::vector<std::uint64_t> ordinals;
  // Marks the terms that at least one alive document uses. The buffer is cleared for each document
  // because `term_ords` appends to it.
  for (const std::uint32_t doc : alive.iter()) {
    ordinals.clear();
    column.term_ords(doc, ordinals);
    for (std::uint64_t ordinal : ordinals) used.insert(static_cast<std::uint32_t>(ordinal));
  }
  return used;
}

io::Result<void> serialize_merged_dict(const std::vector<std::optional<BytesColumn>>& columns,
                                       const MergeRowOrder& order, TermOrdinalMapping& mapping,
                                       Write& writer) {
  // Both the streams and the mapping need one entry for each segment, in order, because the merger
  // reports a segment by its position. A segment without the column gets an empty stream and zero
  // terms to hold its place.
  std::vector<sstable::Streamer> streams;
  for (const auto& column : columns) {
    if (column) {
      mapping.add_segment(column->num_terms());
      VX_ASSIGN_OR_RETURN(sstable::Streamer stream, column->dictionary().stream());
      streams.push_back(std::move(stream));
    } else {
      mapping.add_segment(0);
      streams.push_back(sstable::Streamer::empty());
    }
  }
  // An entry left empty means that all terms of that segment are kept, which is the case for a
  // stacked order and for segments without a bit set.
  std::vector<std::optional<BitSet>> term_bitsets(columns.size());
  if (const ShuffleMergeOrder* shuffle = order.shuffled()) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] && shuffle->alive_bitsets[i]) {
        VX_ASSIGN_OR_RETURN(term_bitsets[i], compute_term_bitset(*columns[i], *shuffle->alive_bitsets[i]));
      }
    }
  }
  TermMerger merger(std::move(streams));
  sstable::Writer table = sstable::Dictionary::builder<sstable::VoidSSTable>(writer);
  std::uint64_t next_ordinal = 0;
  while (true) {
    VX_ASSIGN_OR_RETURN(const bool more, merger.advance());
    if (!more) break;
    // All segments that hold the current key, each with the key's ordinal in its own dictionary.
    const auto matching = merger.matching_segments();
    bool present = false;
    for (const auto& [segment, ordinal] : matching) {
      // The stream counts terms by itself and can disagree with the stored term count in a damaged
      // dictionary. The mapping has one slot for each counted term, so a higher ordinal would
      // write past it.
      if (ordinal >= columns[segment]->num_terms()) {
        return std::unexpected(invalid(fmt::format(
            "term ordinal {} of segment {} lies past its {} terms", ordinal, segment,
            columns[segment]->num_terms())));
      }
      const auto& used = term_bitsets[segment];
      // One segment that still uses the term is enough to keep it for all of them.
      present = present || !used || used->contains(static_cast<std::uint32_t>(ordinal));
    }
    // A dropped term does not advance `next_ordinal`, so merged ordinals stay dense and equal the
    // term's position in the new dictionary. If b is dropped from a, b, c, then c gets ordinal 1.
    if (!present) continue;
    VX_RETURN_IF_ERROR(table.insert(merger.key()));
    // Segments that share the key are all mapped to the same merged ordinal, which is what joins
    // their equal terms.
    for (const auto& [segment, ordinal] : matching) mapping.register_from_to(segment, ordinal, next_ordinal);
    ++next_ordinal;
  }
  return std::move(table).finish();
}

io::Result<void> merge_bytes_or_str_column(const SerializableColumnIndex& index,
                                           const std::vector<ColumnIndex>& indexes,
                                           const std::vector<std::optional<BytesColumn>>& columns,
                                           const MergeRowOrder& order, Write& writer) {
  // Counts the bytes passed on to `writer`, since the dictionary's length is known only after it
  // has been written. The result is the dictionary, then the ordinal column, then the dictionary's
  // length.
  CountingWriter<Write*> counting(&writer);
  TermOrdinalMapping mapping;
  VX_RETURN_IF_ERROR(serialize_merged_dict(columns, order, mapping, counting));
  // Has to be read before the ordinal column is written through the same counter, or it would
  // include that column's bytes.
  const auto dictionary_len = static_cast<std::uint32_t>(counting.written_bytes());
  std::vector<std::shared_ptr<const ColumnValues<std::uint64_t>>> remapped;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // The pointers into `mapping` stay valid because every segment was added while the dictionary
    // was written; adding another one now could move the vectors.
    remapped.push_back(columns[i] ? std::make_shared<const RemappedOrdinals>(
                                        columns[i]->term_ord_column().values(), &mapping.get_segment(i))
                                  : nullptr);
  }
  const RemappedTermOrdinalsValues values(&indexes, std::move(remapped), &order);
  VX_RETURN_IF_ERROR(serialize_column_mappable_to_u64(index, values, counting));
  // Written last and with a fixed size of four bytes, so the split between dictionary and column
  // can be found from the end.
  return binary_serialize(dictionary_len, counting);
}

io::Result<void> merge_column(ColumnType column_type, const std::vector<std::uint32_t>& num_docs,
                              const std::vector<std::optional<DynamicColumn>>& columns,
                              const MergeRowOrder& order, Write& writer) {
  std::vector<ColumnIndex> indexes;
  indexes.reserve(columns.size());
  switch (column_type) {
    case ColumnType::kBytes:
    case ColumnType::kStr: {
      std::vector<std::optional<BytesColumn>> bytes_columns(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const BytesColumn* bytes = columns[i] ? columns[i]->as_bytes_column() : nullptr;
        if (bytes != nullptr) bytes_columns[i] = *bytes;
        // A segment without the column still gets an index covering its own document count, so its
        // rows are counted in the merged index as rows without values.
        indexes.push_back(bytes != nullptr ? bytes->term_ord_column().index() : ColumnIndex::empty(num_docs[i]));
      }
      const SerializableColumnIndex index = merge_column_index(indexes, num_docs, order);
      return merge_bytes_or_str_column(index, indexes, bytes_columns, order, writer);
    }
    case ColumnType::kIpAddr: {
      std::vector<std::shared_ptr<const ColumnValues<Ipv6Addr>>> values(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto* ip = columns[i] ? columns[i]->get_if<Column<Ipv6Addr>>() : nullptr;
        if (ip != nullptr) values[i] = ip->values();
        indexes.push_back(ip != nullptr ? ip->index() : ColumnIndex::empty(num_docs[i]));
      }
      // Built while `indexes` is complete; the merged values below read the same vector, so index
      // and values follow the same rows in the same order.
      const SerializableColumnIndex index = merge_column_index(indexes, num_docs, order);
      const MergedColumnValues<Ipv6Addr> merged(&indexes, std::move(values), &order);
      // Addresses are 128 bits wide and do not fit the u64 path used for the remaining types.
      return serialize_column_mappable_to_u128(index, merged, writer);
    }
    default: break;
  }
  std::vector<std::shared_ptr<const ColumnValues<std::uint64_t>>> values(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // The mapping to u64 keeps the order of values, so the remaining types can share one merge of
    // plain integers, and the column type written beside them tells how to read the codes back.
    std::optional<Column<std::uint64_t>> u64 = columns[i] ? columns[i]->to_u64_monotonic() : std::nullopt;
    if (u64) values[i] = u64->values();
    indexes.push_back(u64 ? u64->index() : ColumnIndex::empty(num_docs[i]));
  }
  const SerializableColumnIndex index = merge_column_index(indexes, num_docs, order);
  const MergedColumnValues<std::uint64_t> merged(&indexes, std::move(values), &order);
  return serialize_column_mappable_to_u64(index, merged, writer);
}

}  // namespace

io::Result<void> merge_columnar(const std::vector<ColumnarReader>& columnar_readers,
                                const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                                const MergeRowOrder& merge_row_order, Write& output) {
  // Runs before anything is written, and the code below relies on it when it indexes by segment
  // and row.
  VX_RETURN_IF_ERROR(check_row_order(columnar_readers, merge_row_order));
  ColumnarSerializer serializer(output);
  std::vector<std::uint32_t> num_docs_per_columnar;
  for (const ColumnarReader& reader : columnar_readers) num_docs_per_columnar.push_back(reader.num_docs());
  VX_ASSIGN_OR_RETURN(auto groups, group_columns_for_merge(columnar_readers, required_columns));
  for (const auto& [key, handles] : groups) {
    // Columns are opened one group at a time, so only the current group is held open during the
    // merge. An error in a later group returns after earlier columns were written and leaves the
    // output incomplete.
    VX_ASSIGN_OR_RETURN(GroupedColumns group, open_group(handles, columnar_readers, merge_row_order));
    if (group.is_empty()) continue;
    const ColumnType column_type = column_type_after_merge(group);
    // Done before the column is started, so a failed coercion does not leave a half-written column
    // behind.
    VX_RETURN_IF_ERROR(coerce_columns(column_type, group));
    ColumnSerializer column = serializer.start_serialize_column(key.name, column_type);
    VX_RETURN_IF_ERROR(merge_column(column_type, num_docs_per_columnar, group.columns,
                                    merge_row_order, column));
    // Closes this column before the next one starts; they all go to the same output, one after
    // another.
    VX_RETURN_IF_ERROR(column.finalize());
  }
  // The row count comes from the order, not from the inputs, because a shuffled order may leave
  // rows out.
  return std::move(serializer).finalize(merge_row_order.num_rows());
}

}  // namespace quarnel::columnar
