// The store's schema has no fast field: every segment gets the empty column file, readers open
// it, and merges of such files write it again with the merged row count.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/columnar/columnar/merge.h"
#include "quarnel/src/fastfield/fast_field_readers.h"
#include "quarnel/src/fastfield/fast_fields_writer.h"
#include "quarnel/src/schema/document/compact_doc.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds segments whose schema has no fast field, and checks the column file byte for byte after a
// write, an open and two kinds of merge. write_segment runs real documents through
// FastFieldsWriter, and empty_file builds the expected bytes by hand, so the tests compare two
// independent sources. Neither field below calls set_fast, so the writer declares no column and
// drops the values it is given.
Schema store_schema() {
  SchemaBuilder builder;
  TextFieldIndexing raw;
  raw.set_tokenizer("raw");
  builder.add_text_field("id", TextOptions().set_indexing_options(raw).set_stored());
  TextFieldIndexing text;
  text.set_index_option(IndexRecordOption::kWithFreqsAndPositions);
  builder.add_text_field("text", TextOptions().set_indexing_options(text));
  return std::move(builder).build();
}

// The row count is the one part that varies: it goes in as four bytes, lowest first, so 1000
// (0x3E8) becomes 232, 3, 0, 0. With 40 bytes before it and 8 after, the file is 52 bytes long.
Bytes empty_file(std::uint32_t num_docs) {
  Bytes bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(num_docs >> (8 * i)));
  for (std::uint8_t b : {2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}) bytes.push_back(b);
  return bytes;
}

Bytes write_segment(std::uint32_t num_docs) {
  const Schema schema = store_schema();
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(schema,
                                                                    TokenizerManager::make_default());
  EXPECT_TRUE(writer);
  for (std::uint32_t i = 0; i < num_docs; ++i) {
    CompactDoc doc;
    // The literal field numbers follow the order in which store_schema adds id and text, so the
    // two functions must change together.
    EXPECT_TRUE(doc.add_field_value(Field(0), "id-" + std::to_string(i)));
    EXPECT_TRUE(doc.add_field_value(Field(1), std::string_view("some words")));
    EXPECT_TRUE(writer->add_document(doc));
  }
  // The same figure is expected for 0, 3, 4 and 1000 documents: values of fields that are not fast
  // must not grow the column writer.
  EXPECT_EQ(writer->mem_usage(), 192u);
  VecWrite out;
  EXPECT_TRUE(std::move(*writer).serialize(out));
  return std::move(out).into_bytes();
}

TEST(EmptyColumnFile, StoreSegmentsWriteTheFiftyTwoBytesAndOpenThem) {
  const Bytes bytes = write_segment(1000);
  ASSERT_EQ(bytes, empty_file(1000));
  auto readers = FastFieldReaders::open(FileSlice::from(bytes), store_schema());
  ASSERT_TRUE(readers) << readers.error().debug();
  EXPECT_EQ(readers->columnar().num_docs(), 1000u);
  // Asking for an absent column must succeed with an empty list, not fail.
  auto handles = readers->columnar().read_columns("x");
  ASSERT_TRUE(handles);
  EXPECT_TRUE(handles->empty());
  auto columns = readers->columnar().list_columns();
  ASSERT_TRUE(columns);
  EXPECT_TRUE(columns->empty());
}

TEST(EmptyColumnFile, MergesWriteTheEmptyFileWithTheMergedRowCount) {
  std::vector<columnar::ColumnarReader> readers;
  // The segment without documents sits in the middle, so the stacked count is 4 + 0 + 3 = 7.
  for (std::uint32_t n : {4u, 0u, 3u}) {
    auto reader = columnar::ColumnarReader::open(OwnedBytes::from_vec(write_segment(n)));
    ASSERT_TRUE(reader);
    readers.push_back(std::move(*reader));
  }
  VecWrite stacked;
  ASSERT_TRUE(columnar::merge_columnar(readers, {}, columnar::StackMergeOrder::stack(readers),
                                       stacked));
  EXPECT_EQ(stacked.bytes(), empty_file(7));

  // Segment 0 lost document 2, segment 2 its first document.
  columnar::ShuffleMergeOrder shuffle;
  // Each pair is a segment and its old row, listed in new row order. Segment 0 keeps three rows,
  // segment 1 has none and segment 2 keeps two, which gives the 5 expected below.
  shuffle.new_row_id_to_old_row_id = {{0, 0}, {0, 1}, {0, 3}, {2, 1}, {2, 2}};
  // One entry per reader, including segment 1, which gives no row.
  shuffle.alive_bitsets.resize(3);
  VecWrite shuffled;
  ASSERT_TRUE(columnar::merge_columnar(readers, {}, shuffle, shuffled));
  EXPECT_EQ(shuffled.bytes(), empty_file(5));
}

}  // namespace
}  // namespace quarnel
