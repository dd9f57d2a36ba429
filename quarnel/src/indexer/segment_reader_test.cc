// The segment reader over segments written by the segment writer (the reader's own folder
// cannot write segments): the opening order's decisions, delete files, the inverted index
// cache, postings options, and the delete-path term query that runs on it.
#include "quarnel/src/reader/segment_reader.h"

#include <gtest/gtest.h>

#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/schema/document/owned_value.h"

namespace quarnel {
namespace {

using segment_test::ram_index;
using segment_test::store_doc;
using segment_test::store_schema;
using segment_test::write_segment;

// Builds segments with the segment writer and opens them with SegmentReader, often after a
// component file has been deleted, swapped or added, or after the meta has been altered, to pin
// down which faults stop the open and which surface only when a field is read. The helpers make
// numbered documents sharing one text, write a delete file through the segment value that carries
// the delete meta, and run a term query without scoring. Doc ids follow the order of insertion, so
// the tests can work out expected ids and counts from the documents they add.
std::vector<CompactDoc> numbered_docs(const segment_test::StoreSchema& s, int n,
                                      std::string_view text) {
  std::vector<CompactDoc> docs;
  for (int i = 0; i < n; ++i) docs.push_back(store_doc(s, "doc-" + std::to_string(i), text));
  return docs;
}

// Writes the body of a delete file for `segment` (already carrying its delete meta).
void write_delete_file(const Segment& segment, const BitSet& alive) {
  auto writer = segment.open_write(SegmentComponent::kDelete);
  // A failed ASSERT returns from this helper only, not from the calling test, which then goes on
  // to open a segment whose delete file is missing or incomplete.
  ASSERT_TRUE(writer) << writer.error().display();
  ASSERT_TRUE(write_alive_bitset(alive, **writer));
  ASSERT_TRUE((*writer)->terminate());
}

// Gathers the doc ids a term query hands out when scoring is disabled, in the order of the slices.
// When `slice_sizes` is given it gets one entry per callback, empty slices included; it is
// appended to, so a caller reusing the vector clears it first.
std::vector<DocId> delete_path_matches(const SegmentReader& reader, const Term& term,
                                       std::vector<std::size_t>* slice_sizes = nullptr) {
  TermQuery query(term, IndexRecordOption::kBasic);
  auto weight = query.weight(EnableScoring::disabled_from_schema(reader.schema()));
  EXPECT_TRUE(weight) << weight.error().display();
  std::vector<DocId> docs;
  auto done = (*weight)->for_each_no_score(reader, [&](std::span<const DocId> slice) {
    if (slice_sizes) slice_sizes->push_back(slice.size());
    docs.insert(docs.end(), slice.begin(), slice.end());
  });
  EXPECT_TRUE(done) << done.error().display();
  return docs;
}

// Opening tolerates the lost positions file. The damage is reported later, by inverted_index(), as
// corruption of the field whose positions cannot be found.
TEST(SegmentReaderTest, MissingPositionsFileOpensButPostedFieldsAreRefused) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment segment = write_segment(index, numbered_docs(s, 2, "some text"));
  ASSERT_TRUE(index.directory().delete_file(segment.relative_path(SegmentComponent::kPositions)));
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader) << reader.error().display();
  auto inverted = reader->inverted_index(s.text);
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error().kind(), QuarnelError::Kind::kDataCorruption);
  EXPECT_EQ(inverted.error().get_if<DataCorruption>()->comment,
            "Failed to open field \"text\"'s positions in the composite file. Has the schema "
            "been modified?");
}

// Unlike the positions file, the field norms file is required by the open itself, so the error
// comes before any field is asked for and has the kind of a failed file open, not of corruption.
TEST(SegmentReaderTest, MissingComponentIsOpenReadError) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment segment = write_segment(index, numbered_docs(s, 1, "x"));
  ASSERT_TRUE(index.directory().delete_file(segment.relative_path(SegmentComponent::kFieldNorms)));
  auto reader = SegmentReader::open(segment);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), QuarnelError::Kind::kOpenReadError);
}

// Each case derives its own delete meta from the same 100-document segment, with a different
// opstamp (9, 7, 8), so the deletes of one case do not add to those of the next.
TEST(SegmentReaderTest, DeleteFilesAndCustomAliveSets) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment segment = write_segment(index, numbered_docs(s, 100, "shared"));

  // Deletes counting 0 documents: no file is read, yet the opstamp is kept.
  auto zero = SegmentReader::open(segment.with_delete_meta(0, 9));
  ASSERT_TRUE(zero) << zero.error().display();
  // A null alive set stands for no deletes at all, so code using the reader has to check the
  // pointer before testing a document.
  EXPECT_EQ(zero->alive_bitset(), nullptr);
  EXPECT_EQ(zero->num_docs(), 100u);
  EXPECT_EQ(zero->delete_opstamp(), std::optional<std::uint64_t>(9));

  // A set bit means the document is alive. Starting from 100 set bits and clearing 3, 50 and 99
  // leaves 97, in step with the 3 deletes stated in the meta below; 99 is the highest valid doc id
  // here.
  BitSet alive = BitSet::with_max_value_and_full(100);
  for (std::uint32_t doc : {3u, 50u, 99u}) alive.remove(doc);
  Segment deleted = segment.with_delete_meta(3, 7);
  write_delete_file(deleted, alive);
  auto reader = SegmentReader::open(deleted);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->num_docs(), 97u);
  EXPECT_EQ(reader->num_deleted_docs(), 3u);
  EXPECT_TRUE(reader->has_deletes());
  EXPECT_EQ(reader->doc_ids_alive().size(), 97u);
  // The delete path sees deleted documents too.
  EXPECT_EQ(delete_path_matches(*reader, Term::from_field_text(s.text, "shared")).size(), 100u);

  // Document 3 is in both sets on purpose: the file deletes {3, 50, 99}, the custom set {3, 4},
  // and their union {3, 4, 50, 99} has four members, which gives 96 live documents and not 95.
  const std::uint32_t custom_deleted[] = {3, 4};
  auto both = SegmentReader::open_with_custom_alive_set(
      deleted, AliveBitSet::for_test_from_deleted_docs(custom_deleted, 100));
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(both->num_docs(), 96u) << "deleted in either set";
  // Document 4 is deleted only by the custom set and document 50 only by the file, so the two
  // checks together show that neither set replaces the other.
  EXPECT_TRUE(both->alive_bitset()->is_deleted(4));
  EXPECT_TRUE(both->alive_bitset()->is_deleted(50));

  // A delete file made for another document count is refused.
  Segment wrong = segment.with_delete_meta(1, 8);
  // One bit is cleared, so the delete count of 1 in the meta agrees with the file. Only the size
  // differs, 99 bits against 100 documents, and that alone has to cause the refusal.
  BitSet short_set = BitSet::with_max_value_and_full(99);
  short_set.remove(0);
  write_delete_file(wrong, short_set);
  auto refused = SegmentReader::open(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarnelError::Kind::kDataCorruption);
}

// The open does not compare norm lengths with the meta. The mismatch, 3 norms against a max_doc of
// 4, is found when the norms of a field are requested, so that call has to be checked for an error
// even on a reader that opened well.
TEST(SegmentReaderTest, NormSectionsAreCheckedAgainstTheMetaMaxDoc) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment written = index.new_segment();
  {
    auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, written);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->add_document(i, store_doc(s, "d", "t")));
    // finalize() consumes the writer, and it has to succeed before the segment is opened below,
    // since the reader needs the finished files.
    ASSERT_TRUE(std::move(*writer).finalize());
  }
  // The meta claims one document more than the norm sections hold.
  auto reader = SegmentReader::open(written.with_max_doc(4));
  ASSERT_TRUE(reader) << reader.error().display();
  auto norms = reader->get_fieldnorms_reader(s.text);
  ASSERT_FALSE(norms);
  EXPECT_EQ(norms.error().kind(), QuarnelError::Kind::kDataCorruption);
  // The readers of the section do not know its file; the error names it all the same.
  EXPECT_EQ(norms.error().get_if<DataCorruption>()->filepath,
            std::optional(written.relative_path(SegmentComponent::kFieldNorms)));
}

// A whole file of another segment passes its footer's checksum: a dictionary over another
// segment's postings is told by where its last term's postings end, and both files are named.
TEST(SegmentReaderTest, ADictionaryOfAnotherSegmentIsToldAndNamed) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  // The two segments differ in document count, 2 against 40, and in their words, so their posting
  // lists end at different offsets. Segments with equal contents would yield dictionaries that fit
  // each other's postings, and the swap could not be told.
  Segment small = write_segment(index, numbered_docs(s, 2, "few words here"));
  Segment large = write_segment(index, numbered_docs(s, 40, "many other words written there"));
  const std::string terms = small.relative_path(SegmentComponent::kTerms);
  // Byte for byte, footer and all.
  const Directory& files = index.directory().inner();
  auto bytes = files.atomic_read(large.relative_path(SegmentComponent::kTerms));
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(files.delete_file(terms));
  auto writer = files.open_write(terms);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_all(std::span<const std::uint8_t>(*bytes)));
  ASSERT_TRUE((*writer)->terminate());

  // The swapped dictionary does not stop the open; it is set against the postings only when the
  // inverted index of a field is built.
  auto reader = SegmentReader::open(small);
  ASSERT_TRUE(reader) << reader.error().display();
  auto inverted = reader->inverted_index(s.text);
  ASSERT_FALSE(inverted);
  ASSERT_EQ(inverted.error().kind(), QuarnelError::Kind::kDataCorruption);
  const std::string& comment = inverted.error().get_if<DataCorruption>()->comment;
  EXPECT_NE(comment.find(terms), std::string::npos) << comment;
  EXPECT_NE(comment.find(small.relative_path(SegmentComponent::kPostings)), std::string::npos)
      << comment;
  EXPECT_NE(comment.find("another segment's"), std::string::npos) << comment;
  // The intact segment opens its index as before.
  auto intact = SegmentReader::open(large);
  ASSERT_TRUE(intact);
  EXPECT_TRUE(intact->inverted_index(s.text));
}

// Errors raised deep in a search may not know which file they came from. naming_searched_files()
// adds the candidate files to corruption and I/O errors that name none, and hands other errors
// back unchanged.
TEST(SegmentReaderTest, ErrorsMetWhileSearchingNameTheFilesASearchReads) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment segment = write_segment(index, numbered_docs(s, 2, "x"));
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader);

  const QuarnelError named =
      reader->naming_searched_files(DataCorruption::comment_only("a range past the end"));
  const std::string& comment = named.get_if<DataCorruption>()->comment;
  // rfind() with a start position of 0 can match only at the beginning, so this asserts a prefix:
  // the original text stays in front and the file list follows it.
  EXPECT_EQ(comment.rfind("a range past the end (read from ", 0), 0u) << comment;
  for (const SegmentComponent component :
       {SegmentComponent::kTerms, SegmentComponent::kPostings, SegmentComponent::kPositions,
        SegmentComponent::kFieldNorms}) {
    EXPECT_NE(comment.find(segment.relative_path(component)), std::string::npos) << comment;
  }
  const QuarnelError io = reader->naming_searched_files(io::Error::unexpected_eof());
  // The kind survives the added names, so callers that branch on an I/O error still can.
  EXPECT_EQ(io.kind(), QuarnelError::Kind::kIoError);
  EXPECT_NE(io.display().find(segment.relative_path(SegmentComponent::kPostings)),
            std::string::npos)
      << io.display();

  // An error that names its file, or is no damage, comes back as it was.
  const QuarnelError with_file =
      reader->naming_searched_files(DataCorruption(std::string("x.idx"), "bad"));
  // This corruption already carries the path x.idx, and a list of other files would only blur it.
  EXPECT_EQ(with_file.get_if<DataCorruption>()->comment, "bad");
  const QuarnelError other =
      reader->naming_searched_files(QuarnelError::invalid_argument("no such document"));
  EXPECT_EQ(other.display(), QuarnelError::invalid_argument("no such document").display());
}

// Three text fields cover the cases: one indexed with frequencies and filled, one indexed the same
// way but given no value, and one that is stored but not indexed.
TEST(SegmentReaderTest, InvertedIndexCacheAndEmptyReaders) {
  SchemaBuilder builder = Schema::builder();
  TextOptions freqs;
  freqs.indexing = TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs);
  const Field with_freqs = builder.add_text_field("freqs", freqs);
  const Field absent = builder.add_text_field("absent", freqs);
  TextOptions stored_only;
  stored_only.stored = true;
  const Field not_indexed = builder.add_text_field("stored", stored_only);
  Index index = ram_index(std::move(builder).build());
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field_value(with_freqs, "word word other"));
  ASSERT_TRUE(doc.add_field_value(not_indexed, "kept"));
  auto reader = SegmentReader::open(write_segment(index, {doc}));
  ASSERT_TRUE(reader) << reader.error().display();

  auto first = reader->inverted_index(with_freqs);
  auto second = reader->inverted_index(with_freqs);
  ASSERT_TRUE(first && second);
  // The raw pointers are compared, since equal contents would not prove that the second call
  // reused the first reader.
  EXPECT_EQ(first->get(), second->get()) << "opened once, then cached";

  auto empty_a = reader->inverted_index(absent);
  auto empty_b = reader->inverted_index(absent);
  ASSERT_TRUE(empty_a && empty_b);
  EXPECT_NE(empty_a->get(), empty_b->get()) << "empty readers are not cached";
  // With no data in the segment for a field, the record option comes from the schema: kWithFreqs
  // for the indexed field without values, kBasic below for the field that has no indexing options.
  EXPECT_EQ((*empty_a)->record_option(), IndexRecordOption::kWithFreqs);
  EXPECT_EQ((*empty_a)->terms().num_terms(), 0u);
  auto stored = reader->inverted_index(not_indexed);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->record_option(), IndexRecordOption::kBasic);

  // Asking for more than the field recorded is not an error. The request for positions is served
  // with what is there: no positions, but the frequency 2 from "word word other".
  auto postings = (*first)->read_postings(Term::from_field_text(with_freqs, "word"),
                                          IndexRecordOption::kWithFreqsAndPositions);
  // Two layers are checked: the result, which is false on a read error, and the optional inside
  // it, which is empty when there are no postings for the term.
  ASSERT_TRUE(postings && postings->has_value());
  EXPECT_FALSE((*postings)->has_positions());
  EXPECT_EQ((*postings)->term_freq(), 2u);

  auto no_norms = reader->get_fieldnorms_reader(not_indexed);
  // A field without norms is a schema error and not corruption: the segment is intact, and the
  // caller asked for something the field never recorded.
  ASSERT_FALSE(no_norms);
  EXPECT_EQ(no_norms.error().get_if<QuarnelError::SchemaError>()->text,
            "Field norm not found for field \"stored\". Was the field set to record norm during "
            "indexing?");
}

// The JSON field is set to kWithFreqs, yet the term for its integer value is written without
// frequencies. The reader must go by how the term was written, since decoding frequencies that are
// not there would misread the postings.
TEST(SegmentReaderTest, TermWrittenWithoutFrequenciesDecodesWithout) {
  SchemaBuilder builder = Schema::builder();
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs);
  const Field field = builder.add_field(FieldEntry("j", FieldType::json_object(json)));
  Index index = ram_index(std::move(builder).build());
  std::vector<CompactDoc> docs(300);
  for (CompactDoc& doc : docs) {
    ASSERT_TRUE(doc.add_field_value(field, OwnedValue::object({{"n", OwnedValue::i64(5)}})));
  }
  auto reader = SegmentReader::open(write_segment(index, docs));
  ASSERT_TRUE(reader) << reader.error().display();
  auto inverted = reader->inverted_index(field);
  ASSERT_TRUE(inverted);
  auto stream = (*inverted)->terms().stream();
  // The stream starts before the first term, so advance() has to succeed before term_info() may be
  // read. All documents hold the same value, which is why this term has a doc_freq of 300.
  ASSERT_TRUE(stream && stream->advance());
  const TermInfo info = stream->term_info();
  ASSERT_EQ(info.doc_freq, 300u);
  auto postings = (*inverted)->read_postings_from_terminfo(info, IndexRecordOption::kWithFreqs);
  ASSERT_TRUE(postings) << postings.error().display();
  EXPECT_EQ(postings->block_cursor().freq_reading_option(), FreqReadingOption::kNoFreq);
  std::uint32_t count = 0;
  // The postings already stand on their first document, so doc() is read before the first
  // advance(); advancing first would lose one and end at 299.
  for (DocId doc = postings->doc(); doc != DOC_TERMINATED; doc = postings->advance()) {
    // Without stored frequencies, term_freq() answers 1 for each document, so callers need no
    // special case.
    EXPECT_EQ(postings->term_freq(), 1u);
    ++count;
  }
  EXPECT_EQ(count, 300u);
}

// Byte ranges from a term info are checked against the size of the field's postings before use, so
// a damaged dictionary entry ends in an error and not in a read past the end.
TEST(SegmentReaderTest, TermInfoOutsideItsSubFileIsDataCorruption) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  auto reader = SegmentReader::open(write_segment(index, numbered_docs(s, 2, "a")));
  ASSERT_TRUE(reader);
  auto inverted = reader->inverted_index(s.text);
  ASSERT_TRUE(inverted);
  // The first range ends at byte 1,000,000, far beyond the postings of two one-word documents. The
  // second is empty, so it cannot be what causes the refusal.
  TermInfo damaged{1, ByteRange{0, 1'000'000}, ByteRange{0, 0}};
  auto postings = (*inverted)->read_postings_from_terminfo(damaged, IndexRecordOption::kBasic);
  ASSERT_FALSE(postings);
  EXPECT_EQ(postings.error().kind(), QuarnelError::Kind::kDataCorruption);
}

// Documents 0 to 129 contain "common" and document 130 only "rare", so a match list that runs on
// too far or stops early shows up at once.
TEST(DeletePathTest, TermQueryCompilesWithoutScoresAndHandsOutBuffers) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  std::vector<CompactDoc> docs = numbered_docs(s, 130, "common");
  docs.push_back(store_doc(s, "doc-odd", "rare"));
  auto reader = SegmentReader::open(write_segment(index, docs));
  ASSERT_TRUE(reader);

  std::vector<std::size_t> slices;
  const std::vector<DocId> matches =
      delete_path_matches(*reader, Term::from_field_text(s.text, "common"), &slices);
  // Doc ids come in buffers of up to 64, the last one partly filled: 130 = 64 + 64 + 2.
  EXPECT_EQ(slices, (std::vector<std::size_t>{64, 64, 2}));
  ASSERT_EQ(matches.size(), 130u);
  for (DocId i = 0; i < 130; ++i) EXPECT_EQ(matches[i], i);

  slices.clear();
  EXPECT_TRUE(
      delete_path_matches(*reader, Term::from_field_text(s.text, "absent"), &slices).empty());
  // A term that is not in the segment still leads to one callback, with an empty slice, so
  // callbacks must not assume a first element.
  EXPECT_EQ(slices, std::vector<std::size_t>{0});
  EXPECT_EQ(delete_path_matches(*reader, Term::from_field_text(s.id, "doc-odd")),
            std::vector<DocId>{130});

  TermQuery query(Term::from_field_text(s.text, "common"), IndexRecordOption::kWithFreqs);
  auto weight = query.specialized_weight(EnableScoring::disabled_from_schema(s.schema));
  ASSERT_TRUE(weight);
  // The query asked for frequencies, but with scoring disabled nothing would use them, so the
  // weight falls back to kBasic and reads doc ids alone.
  EXPECT_EQ(weight->index_record_option(), IndexRecordOption::kBasic);
  EXPECT_FALSE(weight->scoring_enabled());
  auto count = weight->count(*reader);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 130u);
}

// The refusal comes while the weight is built, from the schema alone: no index or reader exists in
// this test.
TEST(DeletePathTest, FieldThatIsNotIndexedIsRefused) {
  SchemaBuilder builder = Schema::builder();
  TextOptions stored_only;
  stored_only.stored = true;
  const Field field = builder.add_text_field("f", stored_only);
  const Schema schema = std::move(builder).build();
  TermQuery query(Term::from_field_text(field, "x"), IndexRecordOption::kBasic);
  auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().kind(), QuarnelError::Kind::kSchemaError);
  EXPECT_EQ(weight.error().get_if<QuarnelError::SchemaError>()->text,
            "Field \"f\" is not indexed.");
}

}  // namespace
}  // namespace quarnel
