// Merging column indexes: the merged cardinality and row lists of stacked and shuffled merges.
#include "quarnel/columnar/column_index/merge_column_index.h"

#include <gtest/gtest.h>

namespace quarnel::columnar {
namespace {

// Builds small column indexes, merges them under stacked and shuffled orders and compares the
// outcome with values worked out by hand. The index helpers write their input to memory and open
// it again, so the merge reads indexes in their stored form. merge() then walks the lazy lists
// into plain vectors while the inputs are still in scope, and the tests compare only those
// vectors, the row count and the cardinality.
std::shared_ptr<const Iterable<std::uint32_t>> iterable_of(std::vector<std::uint32_t> values) {
  return std::make_shared<const VecIterable<std::uint32_t>>(std::move(values));
}

// A SerializableColumnIndex only describes what to write, while the merge takes opened indexes, so
// the helpers below pass through here.
ColumnIndex reopen(const SerializableColumnIndex& index) {
  VecWrite out;
  EXPECT_TRUE(serialize_column_index(index, out));
  auto opened = open_column_index(OwnedBytes::from_vec(std::move(out).into_bytes()), Version::kV2);
  EXPECT_TRUE(opened);
  return std::move(*opened);
}

ColumnIndex optional_index(std::uint32_t num_docs, std::vector<std::uint32_t> docs) {
  return reopen(SerializableColumnIndex::optional({iterable_of(std::move(docs)), num_docs}));
}

// One value count per document.
ColumnIndex multivalued_index(const std::vector<std::uint32_t>& counts) {
  // Counts {2, 0} become docs {0} and starts {0, 2} over 2 documents.
  std::vector<std::uint32_t> docs, starts;
  std::uint32_t total = 0;
  for (std::uint32_t doc = 0; doc < counts.size(); ++doc) {
    // A document without values appears in neither list; only the document count passed below
    // still covers it.
    if (counts[doc] == 0) continue;
    docs.push_back(doc);
    starts.push_back(total);
    total += counts[doc];
  }
  // Closes the range of the last document, so there is one more start than there are documents
  // with values.
  starts.push_back(total);
  return reopen(SerializableColumnIndex::multivalued(
      {{iterable_of(docs), static_cast<std::uint32_t>(counts.size())}, iterable_of(starts)}));
}

// Lays out the bytes that ReadOnlyBitSet::open reads: the document count in 4 little-endian bytes,
// then the bits in whole 8-byte words. For 4 documents with 1 and 3 alive that is 12 bytes, and
// byte 4 is 0x0A.
ReadOnlyBitSet alive_set(std::uint32_t max_doc, const std::vector<std::uint32_t>& alive) {
  std::vector<std::uint8_t> bytes(4 + 8 * ((max_doc + 63) / 64), 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(max_doc >> (8 * i));
  for (std::uint32_t doc : alive) bytes[4 + doc / 8] |= static_cast<std::uint8_t>(1 << (doc % 8));
  return *ReadOnlyBitSet::open(OwnedBytes::from_vec(std::move(bytes)));
}

// The merge result with its lists read out. For a full result the lists stay empty and num_rows
// stays 0, and starts is filled only for a multivalued one.
struct Merged {
  Cardinality cardinality;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> starts;
  std::uint32_t num_rows = 0;
};

Merged merge(const std::vector<ColumnIndex>& indexes, const std::vector<std::uint32_t>& num_docs,
             const MergeRowOrder& order) {
  const SerializableColumnIndex merged = merge_column_index(indexes, num_docs, order);
  Merged out{merged.cardinality(), {}, {}, 0};
  if (const auto* opt = merged.as_optional()) {
    out.rows = collect(*opt->non_null_row_ids);
    out.num_rows = opt->num_rows;
  } else if (const auto* multi = merged.as_multivalued()) {
    out.rows = collect(*multi->doc_ids_with_values.non_null_row_ids);
    out.num_rows = multi->doc_ids_with_values.num_rows;
    out.starts = collect(*multi->start_offsets);
    // Every walk starts afresh.
    EXPECT_EQ(collect(*multi->start_offsets), out.starts);
  }
  return out;
}

using Rows = std::vector<std::uint32_t>;

TEST(MergeColumnIndex, StackedMerges) {
  {
    // The full segment gives rows 0 to 2, and document 1 of the second segment moves up by 3 to
    // row 4.
    const std::vector<ColumnIndex> indexes = {ColumnIndex::full(), optional_index(3, {1})};
    const Merged m = merge(indexes, {3, 3}, StackMergeOrder::stack_num_docs({3, 3}));
    EXPECT_EQ(m.cardinality, Cardinality::kOptional);
    EXPECT_EQ(m.rows, (Rows{0, 1, 2, 4}));
    EXPECT_EQ(m.num_rows, 6u);
  }
  {
    // The empty segment adds no rows but still shifts the second segment by its 3 documents.
    const std::vector<ColumnIndex> indexes = {ColumnIndex::empty(3), ColumnIndex::full()};
    const Merged m = merge(indexes, {3, 2}, StackMergeOrder::stack_num_docs({3, 2}));
    EXPECT_EQ(m.cardinality, Cardinality::kOptional);
    EXPECT_EQ(m.rows, (Rows{3, 4}));
  }
  {
    // Document 1 of the second segment has no values, so row 3 is missing from the rows while
    // num_rows still counts it.
    const std::vector<ColumnIndex> indexes = {ColumnIndex::full(), multivalued_index({2, 0})};
    const Merged m = merge(indexes, {2, 2}, StackMergeOrder::stack_num_docs({2, 2}));
    EXPECT_EQ(m.cardinality, Cardinality::kMultivalued);
    EXPECT_EQ(m.rows, (Rows{0, 1, 2}));
    EXPECT_EQ(m.starts, (Rows{0, 1, 2, 4}));
    EXPECT_EQ(m.num_rows, 4u);
  }
  {
    // Without any documents nothing lacks a value, so the result is full, as it is for no inputs
    // at all.
    const std::vector<ColumnIndex> indexes = {ColumnIndex::empty(0), ColumnIndex::empty(0)};
    EXPECT_EQ(merge(indexes, {0, 0}, StackMergeOrder::stack_num_docs({0, 0})).cardinality,
              Cardinality::kFull);
    EXPECT_EQ(merge({}, {}, StackMergeOrder::stack_num_docs({})).cardinality, Cardinality::kFull);
  }
  {
    // A required column that no segment holds.
    const std::vector<ColumnIndex> indexes = {ColumnIndex::empty(2), ColumnIndex::empty(3)};
    // The row count comes from the merge order, so it is 5 although no row holds a value.
    const Merged m = merge(indexes, {2, 3}, StackMergeOrder::stack_num_docs({2, 3}));
    EXPECT_EQ(m.cardinality, Cardinality::kOptional);
    EXPECT_TRUE(m.rows.empty());
    EXPECT_EQ(m.num_rows, 5u);
  }
}

TEST(MergeColumnIndex, ShuffledMerges) {
  // Segment 0: multivalued over 4 documents with 2, 1, 3, 1 values; documents 0 and 2 deleted.
  // Segment 1: optional over 3 documents, document 1 holding a value; no deletes.
  const std::vector<ColumnIndex> indexes = {multivalued_index({2, 1, 3, 1}), optional_index(3, {1})};
  ShuffleMergeOrder order;
  // Merged rows 0 and 1 come from segment 0, rows 2 to 4 from segment 1.
  order.new_row_id_to_old_row_id = {{0, 1}, {0, 3}, {1, 0}, {1, 1}, {1, 2}};
  order.alive_bitsets.push_back(alive_set(4, {1, 3}));
  order.alive_bitsets.push_back(std::nullopt);
  // Documents 1 and 3 of segment 0 hold one value each and count as full; segment 1 makes the
  // result optional. Its only value, in document 1, lands in merged row 3.
  const Merged with_optional = merge(indexes, {4, 3}, MergeRowOrder(order));
  EXPECT_EQ(with_optional.cardinality, Cardinality::kOptional);
  EXPECT_EQ(with_optional.rows, (Rows{0, 1, 3}));

  // The multivalued segment alone: its surviving documents hold one value each.
  const std::vector<ColumnIndex> alone = {multivalued_index({2, 1, 3, 1})};
  ShuffleMergeOrder single;
  single.new_row_id_to_old_row_id = {{0, 1}, {0, 3}};
  single.alive_bitsets.push_back(alive_set(4, {1, 3}));
  EXPECT_EQ(merge(alone, {4}, MergeRowOrder(single)).cardinality, Cardinality::kFull);

  // With document 2 alive again it stays multivalued, and the offsets count its values.
  single.new_row_id_to_old_row_id = {{0, 1}, {0, 2}, {0, 3}};
  single.alive_bitsets[0] = alive_set(4, {1, 2, 3});
  const Merged multi = merge(alone, {4}, MergeRowOrder(single));
  EXPECT_EQ(multi.cardinality, Cardinality::kMultivalued);
  EXPECT_EQ(multi.rows, (Rows{0, 1, 2}));
  // The surviving documents hold 1, 3 and 1 values, which add up to 1, 4 and 5 after the leading
  // 0.
  EXPECT_EQ(multi.starts, (Rows{0, 1, 4, 5}));

  // A segment without alive documents gives Full; an Empty one without a bitset Optional.
  ShuffleMergeOrder none;
  // With no alive document the scan finds nothing that could raise the result above full.
  none.alive_bitsets.push_back(alive_set(4, {}));
  EXPECT_EQ(merge(alone, {4}, MergeRowOrder(none)).cardinality, Cardinality::kFull);
  ShuffleMergeOrder empty_input;
  empty_input.new_row_id_to_old_row_id = {{0, 0}};
  empty_input.alive_bitsets.push_back(std::nullopt);
  EXPECT_EQ(merge({ColumnIndex::empty(1)}, {1}, MergeRowOrder(empty_input)).cardinality,
            Cardinality::kOptional);
}

}  // namespace
}  // namespace quarnel::columnar
