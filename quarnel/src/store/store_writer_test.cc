// Tests of the document store writer with the reader: the empty store's bytes, round trips in
// every mode, the block flush rule, stacking, copying live documents (also out of a version-1
// store), damaged sources and the block size limits.
#include "quarnel/src/store/store_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/store/test_helpers.h"

namespace quarnel {
namespace {

using namespace store_test;

// The tests drive StoreWriter over in-memory files and look at the result through StoreReader, its
// checkpoints or the raw file bytes. A writer is closed before its bytes are examined, since
// closing writes the last block, the skip index and the footer. Many tests run once with and once
// without the dedicated thread and expect the same outcome from both. Schemas matter only where
// documents are encoded or decoded; the other tests pass plain byte vectors through store_bytes.
const Compressor kCompressors[] = {Compressor::kNone, Compressor::kLz4};

// With no documents there is no data area, so the skip index starts at offset 0 and the file is
// one byte of skip index plus the 28-byte footer.
TEST(StoreWriter, AStoreWithoutDocumentsIs29Bytes) {
  for (const Compressor compressor : kCompressors) {
    for (const bool dedicated : {false, true}) {
      const Bytes file = write_store({}, {.compressor = compressor, .dedicated = dedicated});
      // 0x80 is a variable-length zero, an index without layers. The next four bytes are the
      // version, 2, low byte first. Zeros up to byte 13 are the skip index offset, then comes the
      // compressor byte and zero padding up to 29.
      Bytes expected = {0x80, 0x02, 0x00, 0x00, 0x00};
      expected.resize(13, 0x00);
      expected.push_back(static_cast<std::uint8_t>(compressor));
      expected.resize(29, 0x00);
      EXPECT_EQ(file, expected);
      const StoreReader reader = open_store(file);
      EXPECT_FALSE(reader.get_document_bytes(0));
      RawDocIterator all = reader.iter_raw(nullptr);
      EXPECT_FALSE(all.next().has_value());
    }
  }
}

// Field ids follow the order of the calls, so the tests address these as Field(0), Field(1) and
// Field(2). The last one is indexed but not stored, which lets a test see that the serializer
// leaves it out.
Schema text_schema() {
  SchemaBuilder builder;
  builder.add_text_field("body", TextOptions().set_stored());
  builder.add_field(FieldEntry("count", FieldType::u64({.stored = true})));
  builder.add_field(FieldEntry("hidden", FieldType::u64({.indexed = true})));
  return std::move(builder).build();
}

// Serializes into an empty buffer. store() appends the same encoding to the open block, so this is
// what the reader must return for the document, whatever block it landed in.
Bytes encoded(const CompactDoc& doc, const Schema& schema) {
  Bytes out;
  EXPECT_TRUE(BinaryDocumentSerializer(out, schema).serialize_doc(doc));
  return out;
}

TEST(StoreWriter, RandomDocumentsReadBackInEveryMode) {
  const Schema schema = text_schema();
  std::vector<CompactDoc> docs;
  // Only the length of each random document is used. It picks both the size and the letter of the
  // text: length 27 gives 27 times 'b', because 27 % 26 is 1.
  for (const Bytes& text : random_docs(300, 700, 17)) {
    CompactDoc doc;
    EXPECT_TRUE(doc.add_field_value(Field(0), OwnedValue::str(std::string(text.size(), 'a' + text.size() % 26))));
    EXPECT_TRUE(doc.add_field_value(Field(1), OwnedValue::u64(text.size())));
    EXPECT_TRUE(doc.add_field_value(Field(2), OwnedValue::u64(7)));
    docs.push_back(std::move(doc));
  }
  // Size 0 closes a block after every document, since even an empty one counts 8 bytes. Size 100
  // mixes small blocks with documents larger than a block, and 16384 puts many documents into one.
  for (const std::uint64_t block_size : {0, 100, 16384}) {
    for (const Compressor compressor : kCompressors) {
      for (const bool dedicated : {false, true}) {
        SCOPED_TRACE(testing::Message() << "block_size " << block_size << " compressor "
                                        << int(compressor) << " dedicated " << dedicated);
        auto state = std::make_shared<MemoryFileState>();
        StoreWriter writer = new_writer(
            state, {.compressor = compressor, .block_size = block_size, .dedicated = dedicated});
        for (const CompactDoc& doc : docs) ASSERT_TRUE(writer.store(doc, schema));
        ASSERT_TRUE(std::move(writer).close());
        // A cache of 3 blocks is smaller than the number of blocks at the small block sizes, so
        // the reads there cannot all be served from cached blocks.
        const StoreReader reader = open_store(state->bytes, 3);
        EXPECT_EQ(reader.decompressor(), decompressor_of(compressor));
        for (std::uint32_t i = 0; i < docs.size(); ++i) {
          auto bytes = reader.get_document_bytes(i);
          ASSERT_TRUE(bytes) << i;
          ASSERT_EQ(to_bytes(*bytes), encoded(docs[i], schema)) << i;
          auto doc = reader.get(i);
          ASSERT_TRUE(doc) << i;
          ASSERT_EQ(doc->len(), 2u) << "the unstored field stays out";
          EXPECT_EQ(doc->get_first(Field(0))->as_str(), docs[i].get_first(Field(0))->as_str());
        }
        // Ids run from 0 to 299, so 300 is the first one past the end.
        auto past = reader.get_document_bytes(static_cast<std::uint32_t>(docs.size()));
        ASSERT_FALSE(past);
        EXPECT_EQ(error_text(past.error()), "Failed to lookup Doc #300.");
        // One checkpoint per document shows that no block took in a second one.
        if (block_size == 0) {
          EXPECT_EQ(checkpoints_of(reader).size(), docs.size());
        }
      }
    }
  }
}

// Documents per block for documents of the given lengths with a block size of 100. The flush
// estimate is the block's bytes plus 8 per document, and it must exceed the block size.
TEST(StoreWriter, ABlockClosesOnceItsEstimateExceedsTheBlockSize) {
  struct Case {
    std::vector<std::size_t> lengths;
    std::vector<std::uint32_t> docs_per_block;
  };
  // The estimate is tested after each document is added, so the document that crosses the limit
  // still belongs to the block it closes. In the fifth case 500 + 8 closes the first block, 1 + 8
  // stays open, and 501 + 16 closes the second with two documents.
  const std::vector<Case> cases = {
      {{93, 10}, {1, 1}},         // 93 + 8 = 101: the first document closes its block
      {{92, 10}, {2}},            // 92 + 8 = 100 keeps it open
      {{40, 44, 5}, {3}},         // 84 + 16 = 100 keeps it open
      {{40, 45, 5}, {2, 1}},      // 85 + 16 = 101 closes it
      {{500, 1, 500}, {1, 2}},    // a document of any size fits a block of its own
      {{10}, {1}},                // close writes the open block
  };
  for (const Case& c : cases) {
    for (const bool dedicated : {false, true}) {
      std::vector<Bytes> docs;
      for (const std::size_t len : c.lengths) docs.push_back(Bytes(len, 0x61));
      const Bytes file =
          write_store(docs, {.compressor = Compressor::kNone, .block_size = 100, .dedicated = dedicated});
      std::vector<std::uint32_t> got;
      // A block's document count is the width of its checkpoint's range. Compression is off here,
      // but the flush rule looks only at uncompressed sizes.
      for (const Checkpoint& checkpoint : checkpoints_of(open_store(file))) {
        got.push_back(checkpoint.doc_range.end - checkpoint.doc_range.start);
      }
      EXPECT_EQ(got, c.docs_per_block) << testing::PrintToString(c.lengths);
    }
  }
}

TEST(StoreWriter, StackedStoresContinueTheNumberingBehindTheOpenBlock) {
  const std::vector<Bytes> first = random_docs(40, 300, 1);
  const std::vector<Bytes> second = random_docs(25, 300, 2);
  const StoreOptions small{.compressor = Compressor::kLz4, .block_size = 1000};
  const Bytes first_file = write_store(first, small);
  const Bytes second_file = write_store(second, small);
  for (const bool dedicated : {false, true}) {
    SCOPED_TRACE(dedicated);
    auto state = std::make_shared<MemoryFileState>();
    StoreWriter writer = new_writer(state, {.compressor = Compressor::kLz4, .block_size = 1000,
                                            .dedicated = dedicated});
    // The two heads come to 50 + 16 = 66, far below 1000, so they are still in the open block when
    // the first stack call has to flush them.
    const Bytes head_a(30, 0x41), head_b(20, 0x42), tail(10, 0x43);
    ASSERT_TRUE(writer.store_bytes(head_a));
    ASSERT_TRUE(writer.store_bytes(head_b));
    ASSERT_TRUE(writer.stack(open_store(first_file, 1)));
    // The open block is empty by now, so this call must not put a block between the two sources.
    ASSERT_TRUE(writer.stack(open_store(second_file, 1)));
    ASSERT_TRUE(writer.store_bytes(tail));
    ASSERT_TRUE(std::move(writer).close());

    const StoreReader merged = open_store(state->bytes);
    EXPECT_EQ(merged.doc_store_version(), DocStoreVersion::kV2);
    std::vector<Bytes> expected = {head_a, head_b};
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    expected.push_back(tail);
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
      auto bytes = merged.get_document_bytes(i);
      ASSERT_TRUE(bytes) << i;
      ASSERT_EQ(to_bytes(*bytes), expected[i]) << i;
    }

    // The data area is the open block, both data areas unchanged, then the last block; the
    // checkpoints are the sources' shifted by the documents and bytes before them.
    const std::vector<Checkpoint> checkpoints = checkpoints_of(merged);
    // Everything before the skip index is block data, so this slice can be compared directly with
    // the sources' data areas.
    const Bytes data(state->bytes.begin(), state->bytes.begin() + skip_index_offset(state->bytes));
    const std::uint64_t head_len = checkpoints.front().byte_range.end;
    EXPECT_EQ(checkpoints.front().doc_range, (DocRange{0, 2}));
    // Both shifts start behind the head block and grow with each source. The document shift goes
    // from 2 to 42 to 67, which makes the tail document number 67 of 68.
    std::uint64_t byte_shift = head_len;
    std::uint32_t doc_shift = 2;
    std::size_t next = 1;
    for (const Bytes* source : {&first_file, &second_file}) {
      const std::uint64_t len = skip_index_offset(*source);
      EXPECT_TRUE(std::equal(source->begin(), source->begin() + len, data.begin() + byte_shift));
      // The sources are opened again because the readers used for stacking were moved into the
      // writer.
      for (Checkpoint c : checkpoints_of(open_store(*source))) {
        c.byte_range = {c.byte_range.start + byte_shift, c.byte_range.end + byte_shift};
        c.doc_range = {c.doc_range.start + doc_shift, c.doc_range.end + doc_shift};
        ASSERT_LT(next, checkpoints.size());
        EXPECT_EQ(checkpoints[next++], c);
      }
      byte_shift += len;
      doc_shift += static_cast<std::uint32_t>(source == &first_file ? first.size() : second.size());
    }
    EXPECT_EQ(checkpoints[next].doc_range, (DocRange{doc_shift, doc_shift + 1}));
    // The tail's checkpoint must be the last one, so no extra block was written at close.
    EXPECT_EQ(next + 1, checkpoints.size());
  }
}

TEST(StoreWriter, ASourceWithADamagedSkipIndexIsRefusedBeforeAnythingIsWritten) {
  const std::vector<Bytes> docs = random_docs(100, 200, 5);
  // Documents average about 100 bytes, so blocks of 500 give roughly twenty checkpoints. That is
  // enough for some to remain readable after the end of the bottom layer is damaged.
  const Bytes damaged = cut_bottom_layer(write_store(docs, {.block_size = 500}));
  ASSERT_GT(checkpoints_of(open_store(damaged)).size(), 1u) << "the first groups still decode";
  ASSERT_TRUE(open_store(damaged).get_document_bytes(0)) << "seeks still answer";

  for (const bool dedicated : {false, true}) {
    auto state = std::make_shared<MemoryFileState>();
    StoreWriter writer = new_writer(state, {.dedicated = dedicated});
    auto stacked = writer.stack(open_store(damaged));
    ASSERT_FALSE(stacked);
    EXPECT_EQ(stacked.error().kind(), QuarnelError::Kind::kDataCorruption) << stacked.error().display();
    // The copy fails as well, because the raw iterator reports the damage as its first item,
    // before a document reaches store_bytes.
    auto copied = writer.copy_live_documents(open_store(damaged), nullptr, text_schema());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), QuarnelError::Kind::kDataCorruption);
    ASSERT_TRUE(std::move(writer).close());
    // Comparing with a store of no documents also covers the skip index and footer, so a refused
    // source leaves no trace in them either.
    EXPECT_EQ(state->bytes, write_store({}, {.dedicated = dedicated})) << "nothing was written";
  }
  const StoreReader reader = open_store(damaged);
  RawDocIterator iter = reader.iter_raw(nullptr);
  // The iterator yields the error once and then ends. A loop that ignored the error would take the
  // damaged store for an empty one.
  auto first = iter.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().kind(), QuarnelError::Kind::kDataCorruption);
  EXPECT_FALSE(iter.next().has_value());
}

Schema date_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("when", FieldType::date({.stored = true})));
  return std::move(builder).build();
}

// A record of one date in field 0: count, field, code 5, the i64 payload.
Bytes date_record(std::int64_t raw) {
  // 0x81 is the variable-length number 1, its high bit marking the last byte. With four bytes of
  // field id, the type code and eight bytes of payload the record is 14 bytes long. A document
  // without values is the single byte 0x80.
  Bytes record = {0x81, 0, 0, 0, 0, 0x05};
  for (int i = 0; i < 8; ++i) record.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(raw) >> (8 * i)));
  return record;
}

TEST(StoreWriter, AVersionOneStoreIsCopiedWithItsDatesAndNeverStacked) {
  const std::int64_t micros = 1'700'000'000'123'456;
  // Written as version 2, then marked version 1: the payload is read as microseconds.
  Bytes v1 = write_store({date_record(micros), Bytes{0x80}}, {.compressor = Compressor::kLz4});
  // The version is the first field of the 28-byte footer, low byte first, so changing this one
  // byte turns 2 into 1.
  v1[v1.size() - 28] = 1;
  const StoreReader source = open_store(v1);
  ASSERT_EQ(source.doc_store_version(), DocStoreVersion::kV1);
  auto read = source.get(0);
  ASSERT_TRUE(read) << read.error().display();
  const DateTime instant = DateTime::from_timestamp_micros(micros);
  EXPECT_EQ(read->get_first(Field(0))->as_value().as_datetime(), instant);

  auto state = std::make_shared<MemoryFileState>();
  StoreWriter writer = new_writer(state, {});
  // The version is checked before the flush, so the same writer is still empty when the copy below
  // begins.
  auto stacked = writer.stack(open_store(v1));
  ASSERT_FALSE(stacked);
  EXPECT_EQ(stacked.error().kind(), QuarnelError::Kind::kInvalidArgument);
  ASSERT_TRUE(writer.copy_live_documents(source, nullptr, date_schema()));
  ASSERT_TRUE(std::move(writer).close());
  const StoreReader copy = open_store(state->bytes);
  ASSERT_EQ(copy.doc_store_version(), DocStoreVersion::kV2);
  // The copy must hold the nanosecond payload, 1700000000123456000. Copying the raw bytes would
  // have kept the microsecond number, which a version-2 reader would take for a different instant.
  EXPECT_EQ(to_bytes(*copy.get_document_bytes(0)), date_record(instant.into_timestamp_nanos()));
  EXPECT_EQ(copy.get(0)->get_first(Field(0))->as_value().as_datetime(), instant);
  EXPECT_EQ(to_bytes(*copy.get_document_bytes(1)), Bytes{0x80});
}

TEST(StoreWriter, VersionTwoCopiesAreByteIdenticalAndSkipDeadDocuments) {
  const std::vector<Bytes> docs = random_docs(80, 400, 9);
  const StoreOptions options{.block_size = 2000};
  const Bytes file = write_store(docs, options);
  auto state = std::make_shared<MemoryFileState>();
  StoreWriter writer = new_writer(state, options);
  ASSERT_TRUE(writer.copy_live_documents(open_store(file, 1), nullptr, text_schema()));
  ASSERT_TRUE(std::move(writer).close());
  // Block boundaries depend only on document lengths and the block size, so a copy with equal
  // options reproduces the whole file, index and footer included.
  EXPECT_EQ(state->bytes, file);

  // Documents 1, 4, 7 and so on up to 79 are dead, which leaves 53 of 80. The live ones are
  // numbered anew without gaps, as if they had been stored directly.
  const ReadOnlyBitSet alive = alive_set(80, [](std::uint32_t d) { return d % 3 != 1; });
  auto live_state = std::make_shared<MemoryFileState>();
  StoreWriter live_writer = new_writer(live_state, options);
  ASSERT_TRUE(live_writer.copy_live_documents(open_store(file, 1), &alive, text_schema()));
  ASSERT_TRUE(std::move(live_writer).close());
  std::vector<Bytes> live;
  for (std::uint32_t d = 0; d < docs.size(); ++d) {
    if (d % 3 != 1) live.push_back(docs[d]);
  }
  EXPECT_EQ(live_state->bytes, write_store(live, options));
}

TEST(StoreWriter, BlocksAboveTheLimitsAreRefused) {
  struct Case {
    Compressor compressor;
    BlockLimits limits;
  };
  // Each compressor is paired with the limit that applies to it, and the other limit keeps its
  // default.
  for (const Case& c : {Case{Compressor::kNone, {.max_stored_block_len = 100}},
                        Case{Compressor::kLz4, {.max_lz4_input_len = 100}}}) {
    for (const bool dedicated : {false, true}) {
      auto state = std::make_shared<MemoryFileState>();
      StoreWriter writer = new_writer(
          state, {.compressor = c.compressor, .block_size = 0, .dedicated = dedicated, .limits = c.limits});
      // Block size 0 sends each document off as its own block: 50 bytes, one 4-byte offset and the
      // 4-byte count.
      ASSERT_TRUE(writer.store_bytes(Bytes(50, 1))) << "a block of 58 bytes fits";
      // 96 + 8 bytes: above the limit. Same-thread it fails at once, dedicated at the latest
      // at close.
      auto stored = writer.store_bytes(Bytes(96, 2));
      auto closed = std::move(writer).close();
      // With the dedicated thread store_bytes may return before the block is refused, so the error
      // is taken from whichever call reported it.
      const io::Result<void>& failure = stored ? closed : stored;
      ASSERT_FALSE(failure);
      EXPECT_EQ(failure.error().kind(), io::ErrorKind::kInvalidData) << failure.error().message();
      // A store that lost a block must not end up as a terminated file, even though close was
      // called.
      EXPECT_FALSE(state->terminated);
    }
  }
}

}  // namespace
}  // namespace quarnel
