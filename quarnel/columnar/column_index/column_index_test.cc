// Column indexes: exact bytes of small indexes, the sparse/dense threshold, rank and select
// against a model over random row sets, the conversions of value rows to documents, and
// refusals of damaged indexes.
#include "quarnel/columnar/column_index/column_index.h"
#include "quarnel/columnar/column_values/u64_based/serialize.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "quarnel/columnar/stress_test_support.h"

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Also checks that the returned length matches the bytes written, which column files depend on to
// separate index and values.
Bytes serialized(const SerializableColumnIndex& index) {
  VecWrite out;
  auto len = serialize_column_index(index, out);
  EXPECT_TRUE(len);
  EXPECT_EQ(*len, out.bytes().size());
  return std::move(out).into_bytes();
}

// The values are moved into the shared iterable because the index description is returned and read
// after the caller's vector is gone.
std::shared_ptr<const Iterable<std::uint32_t>> iterable(std::vector<std::uint32_t> values) {
  return std::make_shared<const VecIterable<std::uint32_t>>(std::move(values));
}

SerializableColumnIndex optional(std::uint32_t num_rows, std::vector<std::uint32_t> rows) {
  SerializableOptionalIndex index;
  index.non_null_row_ids = iterable(std::move(rows));
  index.num_rows = num_rows;
  return SerializableColumnIndex::optional(std::move(index));
}

// `starts` needs one entry more than `docs`, the last being the number of values; nothing here
// checks it.
SerializableColumnIndex multivalued(std::uint32_t num_docs, std::vector<std::uint32_t> docs,
                                    std::vector<std::uint32_t> starts) {
  SerializableMultivalueIndex index;
  index.doc_ids_with_values.non_null_row_ids = iterable(std::move(docs));
  index.doc_ids_with_values.num_rows = num_docs;
  index.start_offsets = iterable(std::move(starts));
  return SerializableColumnIndex::multivalued(std::move(index));
}

ColumnIndex opened(const Bytes& bytes, Version version = Version::kV2) {
  auto index = open_column_index(OwnedBytes::from_vec(bytes), version);
  EXPECT_TRUE(index) << index.error().message();
  return std::move(*index);
}

// After the cardinality byte, 0x85 is the VInt 5 with its end bit set. Rows 1 and 3 follow as u16,
// then the block's meta (block 0, count minus one = 1) and the number of metas, 1.
TEST(ColumnIndex, SmallIndexesByteForByte) {
  const std::vector<std::uint32_t> rows_1_3 = {1, 3};
  EXPECT_EQ(serialized(optional(5, rows_1_3)),
            (Bytes{0x01, 0x85, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
  // Without rows no block is stored: only the VInt (0x80 for 0, 0x8A for 10) and a meta count of
  // zero remain.
  EXPECT_EQ(serialized(optional(0, {})), (Bytes{0x01, 0x80, 0x00, 0x00}));
  EXPECT_EQ(serialized(optional(10, {})), (Bytes{0x01, 0x8A, 0x00, 0x00}));
  EXPECT_EQ(serialized(SerializableColumnIndex::full()), (Bytes{0x00}));

  // Three documents: document 0 has two values, document 2 one.
  const Bytes multivalued_bytes = serialized(multivalued(3, {0, 2}, {0, 2, 3}));
  const Bytes head = {0x02, 0x83, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  // Guards the reads below. The encoded start offsets lie between `head` and the final length, and
  // their bytes are not compared.
  ASSERT_GT(multivalued_bytes.size(), head.size() + 4);
  // The length 0x0B is 11: the 12 bytes of `head` less the cardinality byte, which is not part of
  // the optional index.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), multivalued_bytes.begin()));
  EXPECT_EQ(Bytes(multivalued_bytes.end() - 4, multivalued_bytes.end()),
            (Bytes{0x0B, 0x00, 0x00, 0x00}));
  const ColumnIndex index = opened(multivalued_bytes);
  EXPECT_EQ(index.get_cardinality(), Cardinality::kMultivalued);
  EXPECT_EQ(index.value_row_ids(0), (RowRange{0, 2}));
  EXPECT_TRUE(index.value_row_ids(1).is_empty());
  EXPECT_EQ(index.value_row_ids(2), (RowRange{2, 3}));
  // Document 1 has no value, yet the range works: ranks 1 and 2 select offsets 2 and 3.
  EXPECT_EQ(index.docid_range_to_rowids({1, 3}), (RowRange{2, 3}));

  const ColumnIndex empty_rows = opened({0x01, 0x8A, 0x00, 0x00});
  ASSERT_NE(empty_rows.as_optional(), nullptr);
  // Opening creates a meta for each block the row count spans, stored or not: ten rows need one,
  // zero rows none.
  EXPECT_EQ(empty_rows.as_optional()->block_metas().size(), 1u);
  EXPECT_EQ(empty_rows.as_optional()->num_non_nulls(), 0u);
  const ColumnIndex no_rows = opened({0x01, 0x80, 0x00, 0x00});
  EXPECT_EQ(no_rows.as_optional()->block_metas().size(), 0u);
}

// A sparse block takes 2 bytes per row and a dense one a fixed 10240, so the two are equally large
// at 5120 rows. The counts test both sides of that threshold and a completely filled block.
TEST(ColumnIndex, SparseBelowFiveThousandOneHundredTwentyRowsDenseFromThere) {
  for (std::uint32_t count : {5119u, 5120u, 65536u}) {
    SCOPED_TRACE(count);
    std::vector<std::uint32_t> rows;
    // The stride is 12 for the first two counts and 1 for the full block, so all rows stay inside
    // block 1.
    for (std::uint32_t i = 0; i < count; ++i) rows.push_back(65536 + i * (65536 / count));
    const Bytes bytes = serialized(optional(3 * 65536, rows));
    // Cardinality, VInt 3 * 65536 (3 bytes), the block body, one meta, the count.
    const std::size_t body = count < 5120 ? 2 * count : 10240;
    EXPECT_EQ(bytes.size(), 1 + 3 + body + 4 + 2);
    // The last six bytes are one 4-byte meta and the 2-byte meta count. The meta starts with the
    // block number, 1, as the empty blocks 0 and 2 are not stored.
    const std::uint8_t* meta = bytes.data() + bytes.size() - 6;
    EXPECT_EQ(meta[0] | meta[1] << 8, 1);
    // Storing the count minus one lets a full block of 65536 rows fit a u16 as 65535.
    EXPECT_EQ(meta[2] | meta[3] << 8, static_cast<int>(count - 1));
    const ColumnIndex column_index = opened(bytes);
    const OptionalIndex& index = *column_index.as_optional();
    // The two blocks that were not stored are back after opening, so a row's block can be found by
    // position.
    ASSERT_EQ(index.block_metas().size(), 3u);
    EXPECT_EQ(index.block_metas()[1].block_variant,
              count < 5120 ? BlockVariant::kSparse : BlockVariant::kDense);
    EXPECT_EQ(index.num_non_nulls(), count);
    EXPECT_EQ(index.rank(65536), 0u);
    EXPECT_EQ(index.rank(2 * 65536), count);
    EXPECT_EQ(index.select(count - 1), rows.back());
  }
}

// Row 69999 lies at 4463 in block 1, behind an empty block 0. The queries cover a row past the
// universe but within the last block (70001), a block that does not exist (5 * 65536), and a rank
// far past the end, which stays at the total.
TEST(ColumnIndex, ARowInTheSecondBlockOnly) {
  const OptionalIndex index = OptionalIndex::for_test(70000, {69999});
  ASSERT_EQ(index.block_metas().size(), 2u);
  EXPECT_EQ(index.block_metas()[0].block_variant, BlockVariant::kSparse);
  EXPECT_EQ(index.block_metas()[0].num_vals, 0u);
  EXPECT_EQ(index.rank(69999), 0u);
  EXPECT_EQ(index.rank(70000), 1u);
  EXPECT_EQ(index.rank(4000000000u), 1u);
  EXPECT_EQ(index.rank_if_exists(69999), std::optional<std::uint32_t>(0));
  EXPECT_EQ(index.rank_if_exists(70001), std::nullopt);
  EXPECT_FALSE(index.contains(5 * 65536));
  EXPECT_EQ(index.select(0), 69999u);
}

TEST(ColumnIndex, ValueRowsBackToDocuments) {
  // Documents 1 and 4 hold rows 3..6 and 9 (documents 0, 2, 3 hold 0..3, 6..9 between).
  const ColumnIndex index = opened(serialized(multivalued(6, {0, 1, 2, 3, 4}, {0, 3, 6, 7, 9, 10})));
  // Rows 3, 4 and 5 lie in the offsets 3..6 and collapse into document 1; row 9 starts document 4.
  std::vector<std::uint32_t> rows = {3, 4, 5, 9};
  index.select_batch_in_place(1, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{1, 4}));

  const ColumnIndex sparse = ColumnIndex::optional(OptionalIndex::for_test(100, {5, 17, 64, 99}));
  rows = {1, 2, 3};
  // The start may be a document without a value: the first one at or after 6 is 17, which holds
  // row 1, the first of the batch.
  sparse.select_batch_in_place(6, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{17, 64, 99}));
  EXPECT_EQ(sparse.docid_range_to_rowids({10, 70}), (RowRange{1, 3}));

  rows = {4, 8};
  ColumnIndex::full().select_batch_in_place(0, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{4, 8}));
  ColumnIndex::empty(9).select_batch_in_place(0, rows);
  EXPECT_TRUE(rows.empty());
  // Nine documents without values make the column optional; with no documents at all, nothing is
  // missing and it counts as full.
  EXPECT_EQ(ColumnIndex::empty(9).get_cardinality(), Cardinality::kOptional);
  EXPECT_EQ(ColumnIndex::empty(0).get_cardinality(), Cardinality::kFull);
}

TEST(ColumnIndex, VersionOneMultivaluedIndexes) {
  // Version 1 stores one start offset per document plus one, as u32 column values.
  const std::vector<std::uint32_t> starts = {0, 2, 2, 5};
  VecWrite values;
  ASSERT_TRUE(serialize_u64_based_column_values(SpanIterable<std::uint32_t>(starts),
                                                kStartOffsetCodecs, values));
  // The offsets follow the cardinality byte directly, with no length behind them, so these bytes
  // must be opened as version 1.
  Bytes bytes = {0x02};
  bytes.insert(bytes.end(), values.bytes().begin(), values.bytes().end());
  const ColumnIndex index = opened(bytes, Version::kV1);
  const MultiValueIndex& multivalued = *index.as_multivalued();
  EXPECT_TRUE(multivalued.is_v1());
  EXPECT_EQ(multivalued.num_docs(), 3u);
  EXPECT_EQ(index.value_row_ids(0), (RowRange{0, 2}));
  EXPECT_TRUE(index.value_row_ids(1).is_empty());
  EXPECT_FALSE(index.has_value(1));
  EXPECT_EQ(index.value_row_ids(2), (RowRange{2, 5}));
  // Document 3 would need offsets 3 and 4, but only four exist, so it has no rows.
  EXPECT_EQ(index.value_row_ids(3), (RowRange{}));
  EXPECT_EQ(index.value_row_ids(1000), (RowRange{}));
  EXPECT_EQ(index.docid_range_to_rowids({1, 3}), (RowRange{2, 5}));
  // Documents 1 and 2 both start at row 2. Since document 1 is empty, row 2 must resolve to
  // document 2.
  std::vector<std::uint32_t> rows = {2, 4};
  index.select_batch_in_place(1, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{2}));
}

// Compares rank, select, membership, iteration and the cursor with a plain bit vector and a
// running count over random row sets.
TEST(ColumnIndex, RankAndSelectAgainstAModel) {
  const std::uint64_t seed = testing_support::test_seed();
  std::mt19937_64 rng(seed);
  // 5120 of 65536 rows is 0.078125, so 0.078 and 0.0782 lie close on either side of the switch
  // between sparse and dense blocks.
  const std::vector<double> densities = {0.0, 0.0001, 0.01, 0.078, 0.0782, 0.2, 0.5, 0.99, 1.0};
  const std::size_t rounds = testing_support::sweep_size(1, 6);
  for (std::size_t round = 0; round < rounds; ++round) {
    for (double density : densities) {
      SCOPED_TRACE(testing::Message() << "density " << density << " round " << round);
      // At least 140000 rows span three blocks, so ranks have to carry over block borders.
      const std::uint32_t num_rows = testing_support::full_stress() ? 200000 : 140000 + rng() % 60000;
      std::vector<std::uint32_t> rows;
      std::bernoulli_distribution present(density);
      // Vary the density per block, so that sparse and dense blocks alternate.
      for (std::uint32_t row = 0; row < num_rows; ++row) {
        // Odd blocks need two successful draws, which squares the density: at 0.2 they hold about
        // 0.04 and turn out sparse, next to dense even blocks.
        if ((row >> 16) % 2 == 1 && density < 1.0 ? present(rng) && present(rng) : present(rng)) {
          rows.push_back(row);
        }
      }
      const OptionalIndex index = OptionalIndex::for_test(num_rows, rows);
      ASSERT_EQ(index.num_non_nulls(), rows.size());
      ASSERT_EQ(index.num_docs(), num_rows);
      // One entry more than rows, because the loop below also queries `num_rows` itself, the end
      // of a range.
      std::vector<bool> model(num_rows + 1, false);
      for (std::uint32_t row : rows) model[row] = true;
      std::uint32_t rank = 0;
      const std::uint32_t step = testing_support::full_stress() ? 1 : 7;
      for (std::uint32_t row = 0; row <= num_rows; ++row) {
        // Every present row is checked, and of the absent ones only each seventh outside the full
        // stress run.
        if (row % step == 0 || model[row]) {
          ASSERT_EQ(index.rank(row), rank) << row;
          ASSERT_EQ(index.contains(row), model[row]) << row;
          ASSERT_EQ(index.rank_if_exists(row), model[row] ? std::optional<std::uint32_t>(rank)
                                                          : std::nullopt);
        }
        // Counted after the checks, as a rank excludes the row itself.
        if (model[row]) ++rank;
      }
      OptionalIndexDocIter docs = index.iter_docs();
      for (std::uint32_t r = 0; r < rows.size(); ++r) {
        if (r % step == 0) {
          ASSERT_EQ(index.select(r), rows[r]) << r;
        }
        // Stays outside the step condition: the iterator has to advance once per row to remain
        // level with `r`.
        ASSERT_EQ(docs.next(), std::optional<std::uint32_t>(rows[r]));
      }
      ASSERT_EQ(docs.next(), std::nullopt);
      // A cursor over increasing ranks with gaps.
      OptionalIndexSelectCursor cursor = index.select_cursor();
      // Steps of 1 to 300 make the cursor skip ranks while they still increase, as it requires.
      for (std::uint32_t r = 0; r < rows.size(); r += 1 + rng() % 300) {
        ASSERT_EQ(cursor.select(r), rows[r]);
      }
    }
  }
}

TEST(ColumnIndex, DamagedIndexesAreRefused) {
  const std::vector<std::uint32_t> rows = {1, 3, 70000};
  const Bytes good = serialized(optional(80000, rows));
  std::vector<std::uint32_t> many;
  // 6000 rows in one block exceed the threshold of 5120, so this block is dense.
  for (std::uint32_t i = 0; i < 6000; ++i) many.push_back(i * 3);
  const Bytes dense = serialized(optional(20000, many));
  // Shows that the unchanged dense bytes open, so its case below fails because of the altered
  // byte.
  ASSERT_TRUE(open_column_index(OwnedBytes::from_vec(dense), Version::kV2));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // Positions count from the end. In `good`, 2 is the meta count, 6 the second meta's block
  // number, 8 the first meta's count minus one, and 16 to 11 are the three rows as u16. The bytes
  // are taken by value, so each case starts from an intact copy.
  auto mutated = [](Bytes bytes, std::size_t from_end, std::uint8_t value) {
    bytes[bytes.size() - from_end] = value;
    return bytes;
  };
  // Setting byte 8 to 5 claims six rows, 12 bytes, where the body has 6; setting it to 0 claims
  // one row and leaves 2 bytes uncovered. Byte 7 of `dense` is the last of its 10240-byte body.
  // The multivalued case with a length claims 9 bytes where 3 precede it. An empty message means
  // that only the refusal is checked, not its text.
  const std::vector<Case> cases = {
      {"empty", {}, "Failed to deserialize column index. Empty buffer."},
      {"cardinality 3", {0x03}, "Invalid data"},
      {"cut VInt", {0x01, 0x05}, "Reach end of buffer while reading VInt"},
      {"no block count", {0x01, 0x85, 0x00}, ""},
      {"meta count beyond the bytes", mutated(good, 2, 0x09), ""},
      {"block ids out of order", mutated(good, 6, 0x00), ""},
      {"block id past the universe", mutated(good, 6, 0x05), ""},
      {"block extent past the data", mutated(good, 8, 0x05), ""},
      {"blocks not tiling the data", mutated(good, 8, 0x00), ""},
      {"sparse rows out of order", mutated(good, 14, 0x00), ""},
      {"sparse row past the universe", mutated(good, 11, 0xFF), ""},
      {"dense rank wrong", mutated(dense, 7, 0x01), ""},
      {"multivalued length beyond the bytes", {0x02, 0x80, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}, ""},
      {"multivalued without a length", {0x02, 0x80, 0x00}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = open_column_index(OwnedBytes::from_vec(c.bytes), Version::kV2);
    ASSERT_FALSE(index);
    if (!c.message.empty()) {
      EXPECT_EQ(index.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace quarnel::columnar
