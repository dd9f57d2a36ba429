// The segment writer and its serializer: budgets, what a written segment holds when read back,
// positions and norms, refused values, term order of JSON paths, file creation and the
// compressor thread.
#include "quarnel/src/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quarnel/common/thread_registry.h"
#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/reader/segment_reader.h"
#include "quarnel/src/schema/document/owned_value.h"

namespace quarnel {
namespace {

using segment_test::ram_index;
using segment_test::store_doc;
using segment_test::store_schema;
using segment_test::write_segment;

// The helpers use EXPECT because the ASSERT macros need a function returning void.
SegmentReader open_reader(const Segment& segment) {
  auto reader = SegmentReader::open(segment);
  EXPECT_TRUE(reader) << reader.error().display();
  return std::move(*reader);
}

// Collects the keys in the order the term dictionary streams them, without sorting, so comparisons
// with the result also check the order.
std::vector<std::string> terms_of(const SegmentReader& reader, Field field) {
  auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted);
  std::vector<std::string> terms;
  auto stream = (*inverted)->terms().stream();
  EXPECT_TRUE(stream);
  while (stream->advance()) terms.emplace_back(stream->key().begin(), stream->key().end());
  return terms;
}

// Never advances the postings, so the positions are those of the first document that holds the
// term.
std::vector<std::uint32_t> positions_of(const SegmentReader& reader, Field field,
                                        std::string_view text) {
  auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted);
  // Positions are decoded only when asked for with this option.
  auto postings = (*inverted)->read_postings(Term::from_field_text(field, text),
                                             IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_TRUE(postings && postings->has_value()) << text;
  std::vector<std::uint32_t> positions;
  (*postings)->positions_with_offset(0, positions);
  return positions;
}

// The segment keeps an id for each norm, and the table turns it back into a token count. The small
// counts used in these tests come back unchanged.
std::uint32_t norm_of(const SegmentReader& reader, Field field, DocId doc) {
  auto norms = reader.get_fieldnorms_reader(field);
  EXPECT_TRUE(norms) << norms.error().display();
  return FieldNormReader::id_to_fieldnorm(norms->fieldnorm_id(doc));
}

TEST(SegmentWriterTest, InitialTableSizeFollowsTheBudget) {
  struct Case {
    std::uint64_t budget;
    std::size_t buckets;
  };
  // Budgets come in pairs around a step. 49,154 / 3 is 16,384, exactly the size of 2048 buckets,
  // so the strict comparison falls back to 1024; one byte more gives 16,385 and 2048 fit.
  // 12,582,914 and 12,582,915 do the same for 2^19, and the last case shows that a far larger
  // budget stays at that cap.
  for (const Case c :
       {Case{24'579, 1024}, Case{49'154, 1024}, Case{49'155, 2048}, Case{12'582'914, 262'144},
        Case{12'582'915, 524'288}, Case{4'293'967'295, 524'288}}) {
    auto size = compute_initial_table_size(c.budget);
    ASSERT_TRUE(size) << c.budget;
    EXPECT_EQ(*size, c.buckets) << c.budget;
  }
  // 24,578 / 3 is 8192, just what the smallest table takes, so this is the largest budget that is
  // refused.
  auto small = compute_initial_table_size(24'578);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().display(),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. "
            "Raise the memory budget or lower the number of threads.'");
}

TEST(SegmentWriterTest, StoreSchemaSegmentReadsBack) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment segment = write_segment(
      index, {store_doc(s, "doc-0", "hello world"), store_doc(s, "doc-1", "hello again")});
  for (SegmentComponent component :
       {SegmentComponent::kTerms, SegmentComponent::kPositions, SegmentComponent::kFieldNorms,
        SegmentComponent::kPostings, SegmentComponent::kStore, SegmentComponent::kFastFields}) {
    auto body = segment.open_read(component);  // footer checked
    ASSERT_TRUE(body) << segment.relative_path(component) << ": " << body.error().display();
    if (component == SegmentComponent::kFastFields) {
      EXPECT_EQ(body->len(), 52u);
    }
  }
  SegmentReader reader = open_reader(segment);
  EXPECT_EQ(reader.max_doc(), 2u);
  // The id field is kept whole: "doc-0" is one term and is not split at the hyphen.
  EXPECT_EQ(terms_of(reader, s.id), (std::vector<std::string>{"doc-0", "doc-1"}));
  EXPECT_EQ(terms_of(reader, s.text), (std::vector<std::string>{"again", "hello", "world"}));
  // "world" is the second token of "hello world", and positions count from 0.
  EXPECT_EQ(positions_of(reader, s.text, "world"), std::vector<std::uint32_t>{1});
  EXPECT_EQ(norm_of(reader, s.text, 1), 2u);
  EXPECT_EQ(norm_of(reader, s.id, 0), 1u);
  auto text_index = reader.inverted_index(s.text);
  ASSERT_TRUE(text_index);
  // Counts occurrences, not distinct terms: two tokens in each of two documents make 4, though the
  // dictionary holds 3 terms.
  EXPECT_EQ((*text_index)->total_num_tokens(), 4u);

  auto store = reader.get_store_reader(10);
  ASSERT_TRUE(store) << store.error().display();
  auto stored = store->get(1);
  ASSERT_TRUE(stored) << stored.error().display();
  // DocId 1 must lead to the second document added, so this ties the store's row order to the
  // postings' numbering.
  EXPECT_EQ(stored->get_first(s.id)->as_str(), "doc-1");
  EXPECT_FALSE(stored->get_first(s.text).has_value()) << "text is not stored";
}

// Four documents, numbered in the order given to write_segment: 0 has two text values and the
// longest id that is kept, 1 an id one byte longer, 2 nothing, 3 a number in the text field.
TEST(SegmentWriterTest, PositionsLongTokensAndEmptyDocuments) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  CompactDoc two_values;
  ASSERT_TRUE(two_values.add_field_value(s.text, "a b"));
  ASSERT_TRUE(two_values.add_field_value(s.text, "c"));
  ASSERT_TRUE(two_values.add_field_value(s.id, std::string(65'530, 'x')));
  CompactDoc too_long;
  ASSERT_TRUE(too_long.add_field_value(s.id, std::string(65'531, 'y')));
  CompactDoc only_number;
  // The document accepts a number for a text field, and the writer later skips it without an
  // error.
  ASSERT_TRUE(only_number.add_field_value(s.text, OwnedValue::u64(7)));
  Segment segment = write_segment(index, {two_values, too_long, CompactDoc(), only_number});
  SegmentReader reader = open_reader(segment);

  EXPECT_EQ(positions_of(reader, s.text, "a"), std::vector<std::uint32_t>{0});
  EXPECT_EQ(positions_of(reader, s.text, "b"), std::vector<std::uint32_t>{1});
  // "a b" uses positions 0 and 1, and "c" lands on 3, not 2. The gap keeps a phrase query for "b
  // c" from matching across two values.
  EXPECT_EQ(positions_of(reader, s.text, "c"), std::vector<std::uint32_t>{3});
  // The norm counts tokens, so the gap in the positions does not add to it: a, b and c make 3.
  EXPECT_EQ(norm_of(reader, s.text, 0), 3u);
  // Only the id of 65,530 bytes is in the dictionary. The one of 65,531 bytes was dropped while
  // its document was still indexed.
  EXPECT_EQ(terms_of(reader, s.id), std::vector<std::string>{std::string(65'530, 'x')});
  // Documents 1 and 2 have no text value, so their norms are filled in at the end; document 3 has
  // one that yields no token and records 0 itself.
  for (DocId doc : {1u, 2u, 3u}) EXPECT_EQ(norm_of(reader, s.text, doc), 0u) << doc;
  EXPECT_EQ(norm_of(reader, s.id, 1), 0u) << "a dropped token is not counted";

  auto store = reader.get_store_reader(10);
  ASSERT_TRUE(store);
  // A document without fields still takes a row in the store. Without it, later DocIds would fetch
  // the wrong document.
  auto empty = store->get(2);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->is_empty());
}

TEST(SegmentWriterTest, WrongValueTypeIsRefusedAfterTheOpstampIsKept) {
  SchemaBuilder builder = Schema::builder();
  NumericOptions indexed;
  indexed.indexed = true;
  const Field f = builder.add_field(FieldEntry("f", FieldType::u64(indexed)));
  Index index = ram_index(std::move(builder).build());
  auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, index.new_segment());
  ASSERT_TRUE(writer);
  CompactDoc doc;
  // Building the document does not compare the value with the schema, so the mismatch first shows
  // in add_document.
  ASSERT_TRUE(doc.add_field_value(f, "seven"));
  auto added = writer->add_document(42, doc);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), QuarnelError::Kind::kSchemaError);
  EXPECT_EQ(added.error().get_if<QuarnelError::SchemaError>()->text,
            "Expected a U64 for field \"f\"");
  // The count moves on only after every step has succeeded, so the refused document is not
  // included.
  EXPECT_EQ(writer->max_doc(), 0u);
}

TEST(SegmentWriterTest, TypedValuesCountInNormsOnlyWhenRecorded) {
  SchemaBuilder builder = Schema::builder();
  BytesOptions bytes_options;
  bytes_options.indexed = true;
  bytes_options.fieldnorms = true;
  const Field b = builder.add_field(FieldEntry("b", FieldType::bytes(bytes_options)));
  DateOptions date_options;
  date_options.indexed = true;
  const Field d = builder.add_field(FieldEntry("d", FieldType::date(date_options)));
  Index index = ram_index(std::move(builder).build());
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field_value(b, OwnedValue::bytes({1, 2})));
  // Its key passes what the term map keeps: not recorded, so not counted.
  ASSERT_TRUE(doc.add_field_value(b, OwnedValue::bytes(std::vector<std::uint8_t>(70'000, 7))));
  ASSERT_TRUE(doc.add_field_value(b, OwnedValue::bytes({3})));
  // 1,500,000,001 ns is 1.500000001 s, which is cut to 1 s when the term is built. The query at
  // the end of this test therefore uses 1,000,000,000 ns.
  ASSERT_TRUE(
      doc.add_field_value(d, OwnedValue::date(DateTime::from_timestamp_nanos(1'500'000'001))));
  SegmentReader reader = open_reader(write_segment(index, {doc}));
  // Three byte values were added and the key of the 70,000-byte one was dropped, which leaves 2.
  EXPECT_EQ(norm_of(reader, b, 0), 2u);
  auto bytes_index = reader.inverted_index(b);
  ASSERT_TRUE(bytes_index);
  EXPECT_EQ((*bytes_index)->total_num_tokens(), 2u) << "norms and the token total agree";
  // The two recorded values, {1, 2} and {3}, differ, so here the number of terms equals the number
  // of tokens.
  EXPECT_EQ((*bytes_index)->terms().num_terms(), 2u);
  // Dates are indexed at whole seconds.
  auto dates = reader.inverted_index(d);
  ASSERT_TRUE(dates);
  auto second =
      (*dates)->doc_freq(Term::from_field_date(d, DateTime::from_timestamp_nanos(1'000'000'000)));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);
}

TEST(SegmentWriterTest, UnknownAnalyzerIsASchemaError) {
  SchemaBuilder builder = Schema::builder();
  TextOptions options;
  options.indexing = TextFieldIndexing().set_tokenizer("no-such-analyzer");
  builder.add_text_field("body", options);
  Index index = ram_index(std::move(builder).build());
  // The schema and the index accept the unknown name. It is looked up only when a writer is
  // created, before any document arrives.
  auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, index.new_segment());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), QuarnelError::Kind::kSchemaError);
  EXPECT_EQ(writer.error().get_if<QuarnelError::SchemaError>()->text,
            "Error getting tokenizer for field: body");
}

TEST(SegmentWriterTest, JsonPathsAreWrittenInPathOrder) {
  SchemaBuilder builder = Schema::builder();
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing();
  const Field f = builder.add_field(FieldEntry("j", FieldType::json_object(json)));
  Index index = ram_index(std::move(builder).build());
  CompactDoc doc;
  // The object lists "b" before "a" and gives "a" the smaller value, so neither the insertion
  // order nor chance can hide a wrong path order.
  ASSERT_TRUE(doc.add_field_value(
      f, OwnedValue::object({{"b", OwnedValue::str("zz")}, {"a", OwnedValue::str("yy")}})));
  SegmentReader reader = open_reader(write_segment(index, {doc}));
  const std::vector<std::string> terms = terms_of(reader, f);
  ASSERT_EQ(terms.size(), 2u);
  // A JSON term's key starts with its path, so the first byte tells which member it came from.
  EXPECT_EQ(terms[0].substr(0, 1), "a");
  EXPECT_EQ(terms[1].substr(0, 1), "b");
  EXPECT_TRUE(std::is_sorted(terms.begin(), terms.end()));
}

TEST(SegmentWriterTest, ExistingStoreFileStopsBeforeAnyOtherFile) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment segment = index.new_segment();
  {
    // Creates the store file ahead of the writer and finishes it properly, so the later failure
    // comes from the file's existence alone.
    auto store = segment.open_write(SegmentComponent::kStore);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->terminate());
  }
  // The segment is passed as a copy because its paths are still needed below.
  auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, segment);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), QuarnelError::Kind::kOpenWriteError);
  // None of the other five components may exist, which shows that the store is the first file to
  // be opened.
  for (SegmentComponent component :
       {SegmentComponent::kFastFields, SegmentComponent::kFieldNorms, SegmentComponent::kTerms,
        SegmentComponent::kPostings, SegmentComponent::kPositions}) {
    auto exists = index.directory().exists(segment.relative_path(component));
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists) << segment.relative_path(component);
  }
}

bool compressor_thread_running() {
  const std::vector<std::string> names = live_engine_thread_names();
  return std::find(names.begin(), names.end(), "docstore-compressor-thread") != names.end();
}

// A started thread lists itself once its body runs, which may be after the start returned.
bool compressor_thread_appears() { return segment_test::eventually(compressor_thread_running); }

TEST(SegmentWriterTest, CompressorThreadLivesOnlyWhileADedicatedStoreIsWritten) {
  const auto s = store_schema();
  // Sets the baseline: a thread left over from elsewhere in the process would make the later
  // checks meaningless.
  ASSERT_FALSE(compressor_thread_running());
  {
    // With the helper's default settings the store is compressed without a thread of its own; the
    // plain IndexSettings used further down bring in the compressor thread.
    Index inline_index = ram_index(s.schema);
    auto writer =
        SegmentWriter::for_segment(segment_test::kSmallBudget, inline_index.new_segment());
    ASSERT_TRUE(writer);
    EXPECT_FALSE(compressor_thread_running());
  }
  Index index = ram_index(s.schema, IndexSettings{});
  {
    auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, index.new_segment());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_document(0, store_doc(s, "doc-0", "dropped unfinished")));
    // Polls, since the thread may not have listed itself yet. The checks for its absence look only
    // once, because by then it must have been joined.
    EXPECT_TRUE(compressor_thread_appears());
  }
  // The writer went out of scope without finalize, so its destructor alone had to end the thread.
  EXPECT_FALSE(compressor_thread_running()) << "an unfinished writer joins its compressor";
  auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, index.new_segment());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_document(0, store_doc(s, "doc-0", "finished")));
  ASSERT_TRUE(std::move(*writer).finalize());
  // The writer object is still alive here, so it is finalize that ended the thread and not the
  // destructor.
  EXPECT_FALSE(compressor_thread_running());
}

TEST(SegmentWriterTest, MemUsageIsTheDocumentedSum) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  // A third of this budget is 5,555,555 bytes, more than the 4,194,304 that 2^19 buckets take, so
  // the table gets its largest size.
  auto writer = SegmentWriter::for_segment(16'666'666, index.new_segment());
  ASSERT_TRUE(writer);
  // 524,288 buckets of 8 bytes, the term map's page and the recorders' page, 1,000 norm bytes
  // for each of the two normed fields, and the column writer's six empty maps of 4 buckets
  // (their pages come lazily); the store has reserved nothing yet.
  constexpr std::size_t kFresh = 524'288u * 8 + 2u * 1'048'576 + 2u * 1'000 + 6u * 4 * 8;
  // The sum is 4,194,304 + 2,097,152 + 2,000 + 192 = 6,293,648 bytes. A change to a page size, an
  // initial capacity or the parts summed in mem_usage shows up here.
  EXPECT_EQ(writer->mem_usage(), kFresh);
  ASSERT_TRUE(writer->add_document(0, store_doc(s, "doc-0", "one two three")));
  // Only growth is checked, as the exact amount depends on how each part allocates.
  EXPECT_GT(writer->mem_usage(), kFresh);
}

}  // namespace
}  // namespace quarnel
