// Tests of the postings writers: positions across the values of a field, token and key length
// limits, caller-given positions near 2^32, the order fields and terms are written in, and
// the token counts.
#include "quarnel/src/postings/postings_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/src/postings/postings_test_support.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/tokenizer/pre_tokenized_stream.h"

namespace quarnel {
namespace {

using postings_test::all_docs;
using postings_test::bytes_of;
using postings_test::SegmentFiles;

// `position` is a std::size_t, so a test can hand over a position past 32 bits, such as 2^40, and
// leave the narrowing to the code under test.
struct TestToken {
  std::string text;
  std::size_t position;
};

// Sets a token's text and position and leaves its other members at their defaults; positions go
// through as given, with no check for gaps, repeats or order.
PreTokenizedStream token_stream(const std::vector<TestToken>& tokens) {
  PreTokenizedString pre;
  for (const auto& t : tokens) {
    Token token;
    token.text = t.text;
    token.position = t.position;
    pre.tokens.push_back(token);
  }
  return PreTokenizedStream(std::move(pre));
}

TextOptions indexed_text_options(IndexRecordOption option) {
  TextOptions options;
  options.set_indexing_options(TextFieldIndexing().set_index_option(option));
  return options;
}

// One segment being written: a schema's writers over one context, serialized on demand.
struct Segment {
  // Members are initialised in declaration order, so `writers` is built from the member `schema`,
  // which has already taken over `s`. Moving `schema` below `writers` would hand for_schema an
  // unconstructed object.
  explicit Segment(Schema s)
      : schema(std::move(s)), ctx(1024), writers(PerFieldPostingsWriter::for_schema(schema)) {}

  // The caller owns `position`: passing the same one again indexes a further value of the same
  // field and document, while a fresh one starts at position 0.
  void index(DocId doc, Field field, const std::vector<TestToken>& tokens,
             IndexingPosition& position) {
    PreTokenizedStream stream = token_stream(tokens);
    Term term = Term::with_type_and_field(Type::kStr, field);
    writers.get_for_field(field).index_text(doc, stream, term, ctx, position);
    // Leftover token bytes in the buffer would become the front of the next token's key, so just
    // the header may remain after a call.
    EXPECT_EQ(term.serialized_term().size(), kTermHeaderLen) << "the buffer is cut back";
  }

  // Serializes into `files`; the first error is returned.
  Result<void> write(SegmentFiles& files) {
    // The serializer is closed before the caller opens anything from `files`; close is called on
    // an rvalue, so the serializer is used up by it.
    InvertedIndexSerializer serializer = files.serializer(schema);
    VX_RETURN_IF_ERROR(serialize_postings(ctx, schema, writers, files.norms({}, 100), serializer));
    VX_RETURN_IF_ERROR(std::move(serializer).close());
    return {};
  }

  Schema schema;
  IndexingContext ctx;
  PerFieldPostingsWriter writers;
};

// The schema's single field gets number 0, which is why the tests address it as Field(0).
Schema one_field(IndexRecordOption option) {
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("body", indexed_text_options(option));
  return std::move(builder).build();
}

std::vector<std::uint32_t> positions_of(SegmentPostings& postings) {
  std::vector<std::uint32_t> out;
  postings.positions(out);
  return out;
}

TEST(IndexingContext, ANewContextHoldsTheTableAndTwoPages) {
  const IndexingContext ctx(1 << 10);
  // 1,024 table entries of 8 bytes make 8,192, and two pages of 1,048,576 bytes bring the total to
  // 2,105,344.
  EXPECT_EQ(ctx.mem_usage(), (1u << 10) * 8 + 2 * 1048576u);
}

TEST(PostingsWriter, TwoValuesOfAFieldLeaveOnePositionBetweenThem) {
  Segment segment(one_field(IndexRecordOption::kWithFreqsAndPositions));
  IndexingPosition position;
  segment.index(0, Field(0), {{"a", 0}, {"b", 1}}, position);
  // "b" at 1 ends at 2, and one more is added, giving 3. The second value starts there: its "a"
  // lands on 3, ends at 4 and leaves 5. Position 2 stays unused, so "b" and the second "a" are not
  // neighbours.
  EXPECT_EQ(position.end_position, 3u);
  segment.index(0, Field(0), {{"a", 0}}, position);
  EXPECT_EQ(position.num_tokens, 3u);
  EXPECT_EQ(position.end_position, 5u);
  EXPECT_EQ(segment.writers.get_for_field(Field(0)).total_num_tokens(), 3u);

  SegmentFiles files;
  ASSERT_TRUE(segment.write(files));
  auto field = files.field(Field(0), IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->total_num_tokens, 3u);
  // Both occurrences of "a" lie in document 0, so they form one posting with frequency 2 rather
  // than two postings.
  SegmentPostings a = field->open_term("a", IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ(a.term_freq(), 2u);
  EXPECT_EQ(positions_of(a), (std::vector<std::uint32_t>{0, 3}));
  SegmentPostings b = field->open_term("b", IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ(positions_of(b), (std::vector<std::uint32_t>{1}));
}

TEST(PostingsWriter, TokenAndKeyLengthLimits) {
  Segment segment(one_field(IndexRecordOption::kWithFreqs));
  IndexingPosition position;
  // The term header takes five bytes: a 65,530-byte token makes a key of exactly 65,535 bytes, the
  // longest that is recorded, and one byte more would pass it.
  const std::string longest(65530, 'x');
  const std::string too_long(65531, 'y');
  // The refused token stands in the middle, so the "z" after it shows that a skip does not end the
  // stream.
  segment.index(0, Field(0), {{longest, 0}, {too_long, 1}, {"z", 2}}, position);
  EXPECT_EQ(position.num_tokens, 2u) << "the 65,531-byte token counts nowhere";
  EXPECT_EQ(segment.writers.get_for_field(Field(0)).total_num_tokens(), 2u);

  // A key over 65,535 bytes never reaches the map, which would cut it and merge it.
  Term long_term = Term::with_type_and_field(Type::kBytes, Field(0));
  // Here the key length itself is tested: 65,531 bytes plus the five of the header are 65,536, one
  // too many.
  long_term.append_bytes(std::string(65531, 'q'));
  EXPECT_FALSE(segment.writers.get_for_field(Field(0)).subscribe(1, 0, long_term, segment.ctx));
  EXPECT_EQ(segment.writers.get_for_field(Field(0)).total_num_tokens(), 2u);

  SegmentFiles files;
  ASSERT_TRUE(segment.write(files));
  auto field = files.field(Field(0), IndexRecordOption::kWithFreqs);
  EXPECT_EQ(field->termdict.num_terms(), 2u);
  EXPECT_TRUE(field->term_info(bytes_of(longest)).has_value());
  // Two layers are read here: the lookup itself succeeds, and the optional inside it is empty.
  EXPECT_FALSE(field->termdict.get(bytes_of(too_long))->has_value());
}

TEST(PostingsWriter, PositionsThatWouldReachTheEndMarkerAreSkipped) {
  Segment segment(one_field(IndexRecordOption::kWithFreqsAndPositions));
  IndexingPosition position;
  // TfAndPositionRecorder stores position + 1, so 4294967295 would wrap to 0 and read back as the
  // end of the document. The low 32 bits of 2^40 are zero, so narrowing it would record "cut" at
  // position 0.
  segment.index(3, Field(0), {{"kept", 5}, {"wraps", 4294967295u}, {"cut", std::size_t{1} << 40}},
                position);
  EXPECT_EQ(position.num_tokens, 1u);
  // "kept" at 5 ends at 6, and one more gives 7; the two refused tokens do not raise it.
  EXPECT_EQ(position.end_position, 7u);

  SegmentFiles files;
  ASSERT_TRUE(segment.write(files));
  auto field = files.field(Field(0), IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ(field->termdict.num_terms(), 1u);
  SegmentPostings kept = field->open_term("kept", IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ(kept.doc(), 3u);
  EXPECT_EQ(kept.term_freq(), 1u);
  EXPECT_EQ(positions_of(kept), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(kept.advance(), DOC_TERMINATED);
}

TEST(PostingsWriter, FieldsInOrderAndFieldsWithoutTermsNeverOpened) {
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("zero", indexed_text_options(IndexRecordOption::kBasic));
  builder.add_text_field("unused", indexed_text_options(IndexRecordOption::kWithFreqsAndPositions));
  builder.add_text_field("two", indexed_text_options(IndexRecordOption::kWithFreqs));
  Segment segment(std::move(builder).build());
  const char* words[] = {"pear", "apple", "fig", "apples", "b"};
  for (DocId doc = 0; doc < 5; ++doc) {
    // Positions start afresh in each document, and the two fields count theirs separately.
    IndexingPosition two;
    IndexingPosition zero;
    // Field 2 is fed before field 0 and the words come unsorted, so the order found in the files
    // has to come from the sort in serialize_postings.
    segment.index(doc, Field(2), {{words[doc], 0}, {words[(doc + 1) % 5], 1}}, two);
    segment.index(doc, Field(0), {{words[(doc + 2) % 5], 0}}, zero);
  }
  SegmentFiles files;
  ASSERT_TRUE(segment.write(files));
  for (const char* file : {"s.idx", "s.pos", "s.term"}) {
    const CompositeFile composite = files.composite(file);
    EXPECT_EQ(composite.num_sub_files(), 2u) << file;
    EXPECT_FALSE(composite.open_read(1).has_value()) << file;
    // Field 0 comes first (the positions of fields without positions are empty).
    EXPECT_LE(composite.open_read(0)->range().end, composite.open_read(2)->range().start) << file;
    // Neither field with terms records positions, so s.pos has nothing to show for them; the other
    // two files must hold bytes for field 0.
    if (std::string_view(file) != "s.pos") {
      EXPECT_FALSE(composite.open_read(0)->is_empty()) << file;
    }
  }
  auto two = files.field(Field(2), IndexRecordOption::kWithFreqs);
  // Five documents with two tokens each give 10, while there are just five distinct words.
  EXPECT_EQ(two->total_num_tokens, 10u) << "tokens, not distinct terms";
  auto stream = two->termdict.stream();
  std::vector<std::string> terms;
  while (stream->advance()) terms.emplace_back(stream->key().begin(), stream->key().end());
  // "apple" comes before "apples" because a prefix sorts first in byte order.
  EXPECT_EQ(terms, (std::vector<std::string>{"apple", "apples", "b", "fig", "pear"}));
  SegmentPostings apple = two->open_term("apple", IndexRecordOption::kWithFreqs);
  // "apple" is words[1]: document 1 has it as its first token and document 0 as its second, since
  // (0 + 1) % 5 = 1.
  EXPECT_EQ(all_docs(apple), (std::vector<DocId>{0, 1}));
}

}  // namespace
}  // namespace quarnel
