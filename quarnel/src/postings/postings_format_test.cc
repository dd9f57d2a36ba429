// Tests of the postings bytes the field serializer writes: skip lengths and entries, the
// block-max pair, terms without frequencies, and the serializer's calling contract.
#include <gtest/gtest.h>

#include "quarnel/src/postings/postings_serializer.h"
#include "quarnel/src/postings/postings_test_support.h"
#include "quarnel/src/schema/schema.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

using postings_test::Bytes;
using postings_test::bytes_of;
using postings_test::SegmentFiles;

TextOptions indexed_text(IndexRecordOption option) {
  TextOptions options;
  options.set_indexing_options(TextFieldIndexing().set_index_option(option));
  return options;
}

// Field 0 records only documents, 1 frequencies, 2 positions.
Schema three_options_schema() {
  // Fields are numbered in the order they are added, and the tests address them as Field(0) to
  // Field(2), so this order must stay.
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("basic", indexed_text(IndexRecordOption::kBasic));
  builder.add_text_field("freqs", indexed_text(IndexRecordOption::kWithFreqs));
  builder.add_text_field("positions", indexed_text(IndexRecordOption::kWithFreqsAndPositions));
  return std::move(builder).build();
}

struct Doc {
  DocId doc;
  std::uint32_t tf;
};

// Consecutive documents keep the expected bytes simple: with strict delta coding every gap of 1 is
// stored as 0, so a full block of them has width 0 and takes no bytes.
std::vector<Doc> docs_from(DocId first, std::size_t n, std::uint32_t tf = 1) {
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < n; ++i) docs.push_back({first + static_cast<DocId>(i), tf});
  return docs;
}

// Writes one term into `field` and returns its postings and positions bytes.
struct WrittenTerm {
  Bytes postings;
  Bytes positions;
};
WrittenTerm write_term(const Schema& schema, Field field, const std::vector<Doc>& docs,
                       bool record_term_freq = true,
                       std::optional<FieldNormReader> norms = std::nullopt,
                       std::uint64_t total_num_tokens = 0) {
  // Goes through the whole path: serialize one term named "t" into fresh files, close both
  // serializers, then reopen the field and cut out the bytes that the term's TermInfo points to.
  // Nothing can be read back before both are closed.
  SegmentFiles files;
  InvertedIndexSerializer serializer = files.serializer(schema);
  auto field_serializer = serializer.new_field(field, total_num_tokens, std::move(norms));
  EXPECT_TRUE(field_serializer);
  const IndexRecordOption option = schema.get_field_entry(field).field_type().index_record_option();
  // The document count is announced before any document is written, and it must equal the number
  // of write_doc calls that follow.
  EXPECT_TRUE(field_serializer->new_term(bytes_of("t"), static_cast<std::uint32_t>(docs.size()),
                                         record_term_freq));
  for (const Doc& d : docs) {
    // The number of gaps has to agree with the frequency: a document with tf 2 in a positions
    // field passes two gaps of 1, while a term without frequencies passes none.
    const std::uint32_t tf = record_term_freq && has_freq(option) ? d.tf : 0;
    std::vector<std::uint32_t> gaps(has_positions(option) ? tf : 0, 1);
    field_serializer->write_doc(d.doc, record_term_freq ? d.tf : 0,
                                has_positions(option) ? std::span<const std::uint32_t>(gaps)
                                                      : std::span<const std::uint32_t>());
  }
  // The term is still open here; closing the field also finishes it.
  EXPECT_TRUE(field_serializer->close());
  EXPECT_TRUE(std::move(serializer).close());
  auto data = files.field(field, option);
  const TermInfo info = *data->term_info(bytes_of("t"));
  EXPECT_EQ(info.doc_freq, docs.size());
  const OwnedBytes postings = data->postings_bytes(info);
  const OwnedBytes positions = data->positions_bytes(info);
  return {Bytes(postings.as_slice().begin(), postings.as_slice().end()),
          Bytes(positions.as_slice().begin(), positions.as_slice().end())};
}

TEST(PostingsFormat, SkipDataOnlyFromFullBlocks) {
  const Schema schema = three_options_schema();
  // 127 documents: the tail alone, doc 0 and then gaps of 1.
  Bytes tail(127, 0x81);
  // Below 128 documents there is no skip length either, so the first byte is already document 0 as
  // the VInt 0.
  tail[0] = 0x80;
  EXPECT_EQ(write_term(schema, Field(0), docs_from(0, 127)).postings, tail);
  // 128: one skip entry of 5, 8 or 12 bytes, one block, no tail.
  const std::pair<std::uint32_t, std::uint8_t> skip_lengths[] = {{0, 0x85}, {1, 0x88}, {2, 0x8C}};
  // An entry starts with four bytes of last document and one width byte, 5 in all. Frequencies add
  // a width and the two-byte block maximum, making 8; positions add a four-byte frequency sum,
  // making 12.
  for (auto [field, skip_len] : skip_lengths) {
    const Bytes bytes = write_term(schema, Field(field), docs_from(0, 128)).postings;
    EXPECT_EQ(bytes[0], skip_len) << "field " << field;
    EXPECT_EQ(bytes.size(), 1u + (skip_len & 0x7F)) << "widths 0: no block bytes, no tail";
  }
  // The last document 127 is stored little-endian. In 0x40 the low six bits are the width, here 0,
  // and the bit above them marks strict delta coding.
  EXPECT_EQ(write_term(schema, Field(0), docs_from(0, 128)).postings,
            (Bytes{0x85, 0x7F, 0x00, 0x00, 0x00, 0x40}));
  // All-1 frequencies pack to width 0; without norms the block maximum is (0, 0).
  EXPECT_EQ(write_term(schema, Field(1), docs_from(0, 128)).postings,
            (Bytes{0x88, 0x7F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}));
  // With positions the entry holds the frequency sum; frequencies 2 store 1s at width 1.
  Bytes with_positions = {0x8C, 0x7F, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  // Only the frequencies take block bytes: 128 values of 1 at width 1 fill 16 bytes with 0xFF. The
  // sum in the entry is of the real frequencies, 256, hence 0x00 0x01 0x00 0x00.
  with_positions.resize(with_positions.size() + 16, 0xFF);
  EXPECT_EQ(write_term(schema, Field(2), docs_from(0, 128, 2)).postings, with_positions);
}

TEST(PostingsFormat, FrequencySumAndBlockMaximumWithNorms) {
  const Schema schema = three_options_schema();
  // Every document has norm id 3 (3 tokens) and tf 1, but one tf 2 and another (id 1, tf 1):
  // with an average of 3 both score 0.625, and the later of the two is kept.
  for (const bool tf2_later : {true, false}) {
    // With the usual BM25 constants 1.2 and 0.75, tf 2 at average length gives 2 / (2 + 1.2), and
    // tf 1 at length 1 gives 1 / (1 + 0.6); both are 0.625. The other documents reach only 1 /
    // 2.2, about 0.45. Swapping the two positions shows that order decides the tie, not a
    // preference for the higher frequency or the shorter field.
    std::vector<Doc> docs = docs_from(0, 128);
    Bytes ids(128, 3);
    const DocId tf2_doc = tf2_later ? 90 : 20;
    const DocId short_doc = tf2_later ? 20 : 90;
    docs[tf2_doc].tf = 2;
    ids[short_doc] = 1;
    // 3 * 128 tokens over 128 documents give the average length of 3 on which the tie depends.
    const Bytes bytes = write_term(schema, Field(2), docs, true,
                                   FieldNormReader::from_data(OwnedBytes::from_vec(ids)), 3 * 128)
                            .postings;
    ASSERT_EQ(bytes[0], 0x8C);
    EXPECT_EQ(bytes[6], 1) << "tf width: frequencies minus 1 are 0 or 1";
    // 127 documents with tf 1 and one with tf 2 sum to 129. The sum fills bytes 7 to 10, after the
    // skip length, last document and two widths, and the pair follows at 11.
    EXPECT_EQ(Bytes(bytes.begin() + 7, bytes.begin() + 11), (Bytes{129, 0, 0, 0})) << "tf sum";
    const Bytes pair(bytes.begin() + 11, bytes.begin() + 13);
    EXPECT_EQ(pair, tf2_later ? (Bytes{3, 2}) : (Bytes{1, 1})) << "ties go to the later document";
  }
  std::vector<Doc> docs = docs_from(0, 128);
  // All documents share norm id 7, so the one with the highest frequency sets the block maximum.
  docs[50].tf = 300;
  const Bytes bytes = write_term(schema, Field(1), docs, true,
                                 FieldNormReader::from_data(OwnedBytes::from_vec(Bytes(128, 7))),
                                 1000)
                          .postings;
  // This field stores no frequency sum, so the pair sits at byte 7 instead of 11. Its frequency
  // has a single byte, which cannot hold 300.
  EXPECT_EQ(Bytes(bytes.begin() + 7, bytes.begin() + 9), (Bytes{7, 0xFF})) << "300 is stored as 255";
}

TEST(PostingsFormat, ATermWithoutFrequenciesInAPositionsField) {
  const Schema schema = three_options_schema();
  // 130 documents give one full block and a tail of two, so both the entry and the tail can be
  // checked for missing frequencies.
  const WrittenTerm term = write_term(schema, Field(2), docs_from(0, 130), false);
  // The skip length is how a reader notices such a term: BlockSegmentPostings::open treats fewer
  // than 8 bytes per full block as postings without frequencies, whatever the field records.
  EXPECT_EQ(Bytes(term.postings.begin(), term.postings.begin() + 6),
            (Bytes{0x85, 0x7F, 0x00, 0x00, 0x00, 0x40})) << "5-byte entries";
  // Documents 128 and 129 are gaps of 1 from the block's last document, 127.
  EXPECT_EQ(Bytes(term.postings.begin() + 6, term.postings.end()), (Bytes{0x81, 0x81}))
      << "a tail of two documents and no frequencies";
  // The positions field still gets a record for this term, a block count of 0 with nothing after
  // it.
  EXPECT_EQ(term.positions, (Bytes{0x80}));
}

TEST(PostingsFormat, SerializerCallingContract) {
  const Schema schema = three_options_schema();
  SegmentFiles files;
  InvertedIndexSerializer serializer = files.serializer(schema);
  auto field = serializer.new_field(Field(1), 0, std::nullopt);
  ASSERT_TRUE(field);
  // "b" stays open on purpose so that the next new_term breaks the contract.
  ASSERT_TRUE(field->new_term(bytes_of("b"), 1, true));
  // A call out of turn is a programming error and throws, unlike the out-of-order key below, which
  // comes back as an error result.
  try {
    (void)field->new_term(bytes_of("c"), 1, true);
    ADD_FAILURE() << "a second open term was accepted";
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Called new_term, while the previous term was not closed.");
  }
  // The rejected call must leave "b" open and usable, so its document can still be written.
  field->write_doc(4, 1, {});
  ASSERT_TRUE(field->close_term());
  ASSERT_TRUE(field->close_term()) << "a second close_term does nothing";
  // Terms have to arrive in ascending byte order, and "a" sorts before the "b" already written.
  const auto out_of_order = field->new_term(bytes_of("a"), 1, true);
  ASSERT_FALSE(out_of_order);
  EXPECT_EQ(out_of_order.error().kind(), io::ErrorKind::kOther);
  EXPECT_NE(out_of_order.error().message().find("Error inserting out-of-order key"), std::string::npos)
      << out_of_order.error().message();
  ASSERT_TRUE(field->new_term(bytes_of("c"), 1, true)) << "the refused term left nothing open";
  field->write_doc(9, 2, {});
  // "c" is left open here, so its entry in the dictionary below also shows that close() finishes
  // the current term.
  ASSERT_TRUE(field->close());
  ASSERT_TRUE(std::move(serializer).close());

  auto data = files.field(Field(1), IndexRecordOption::kWithFreqs);
  ASSERT_TRUE(data);
  // Only "b" and "c" count; neither the refused "a" nor the rejected first attempt at "c" left an
  // entry.
  EXPECT_EQ(data->termdict.num_terms(), 2u);
  const TermInfo b = *data->term_info(bytes_of("b"));
  const TermInfo c = *data->term_info(bytes_of("c"));
  // Each term has one document below 128 and a small frequency, one byte each, so "c" starts at 2,
  // exactly where "b" ends.
  EXPECT_EQ(b.postings_range, (ByteRange{0, 2}));
  EXPECT_EQ(c.postings_range, (ByteRange{2, 4}));
  // The field records no positions, so the range is empty and stays at 0 even for the second term.
  EXPECT_EQ(c.positions_range, (ByteRange{0, 0}));
  EXPECT_EQ(postings_test::all_docs(*std::make_unique<SegmentPostings>(
                data->open_term("c", IndexRecordOption::kWithFreqs))),
            (std::vector<DocId>{9}));
  EXPECT_TRUE(files.composite("s.pos").open_read(1).has_value())
      << "a field without positions still has an empty positions sub-file";
  // Field 0 is in the schema but was never passed to new_field, so the files have nothing to open
  // for it.
  EXPECT_FALSE(files.field(Field(0), IndexRecordOption::kBasic).has_value());
}

}  // namespace
}  // namespace quarnel
