// Tests of JSON field indexing: the leaves a value gives with their types, paths and positions,
// keys with 0x00, the order of the stored keys, fault 2's key length limit in a JSON field,
// and the conversion of query text into typed JSON terms.
#include "quarnel/src/core/json_utils/json_utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quarnel/src/postings/postings_test_support.h"
#include "quarnel/src/schema/document/owned_value.h"
#include "quarnel/src/tokenizer/simple_tokenizer.h"
#include "quarnel/src/tokenizer/whitespace_tokenizer.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

using postings_test::bytes_of;
using postings_test::SegmentFiles;

// What reaches a postings writer: one line per subscribed term or indexed token.
struct Received {
  std::string key;  // value bytes after the 5-byte header
  // For a token, the path's end position before the string plus the token's own position; for
  // other leaves, the position passed to subscribe.
  std::uint32_t position;
  friend bool operator==(const Received&, const Received&) = default;
};

// Keeps what index_json_value hands over instead of building postings, so a test can compare keys
// and positions directly. Bytes are copied out because the indexer rewrites the one term buffer
// for each leaf.
class RecordingWriter final : public PostingsWriter {
 public:
  bool subscribe(DocId, std::uint32_t position, const Term& term, IndexingContext&) override {
    const auto bytes = term.serialized_value_bytes();
    received.push_back({std::string(bytes.begin(), bytes.end()), position});
    return true;
  }
  // Reports success without writing anything; tests using this writer look at received only.
  io::Result<void> serialize(std::span<const TermEntry>, std::span<const std::string>,
                             const IndexingContext&, FieldSerializer&) override {
    return {};
  }
  void index_text(DocId, TokenStream& stream, Term& term_buffer, IndexingContext&,
                  IndexingPosition& position) override {
    // The buffer already holds the path id and the string type code, so each recorded key is those
    // five bytes followed by the token text. The loop leaves the buffer alone, which keeps this
    // view valid.
    const auto prefix = term_buffer.serialized_value_bytes();
    while (stream.advance()) {
      received.push_back({std::string(prefix.begin(), prefix.end()) + stream.token().text,
                          position.end_position + static_cast<std::uint32_t>(stream.token().position)});
    }
    // A flat step of 10, whatever the stream's length: a second short string under the same path
    // would start at 10, clearly apart from the first one's positions.
    position.end_position += 10;
  }
  std::uint64_t total_num_tokens() const override { return 0; }

  std::vector<Received> received;
};

// Most significant byte first, the same layout start_leaf_term writes: 258 gives 00 00 01 02.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The value bytes of a JSON leaf while indexing: path id, type, value.
template <typename T>
std::string leaf(std::uint32_t path_id, T value) {
  // The type and value bytes come from the same append call the indexer uses. Comparisons
  // therefore check which type and path id were chosen, not the byte encoding itself.
  Term term = Term::with_type_and_field(Type::kJson, Field(0));
  term.append_type_and_fast_value(value);
  const auto bytes = term.serialized_value_bytes();
  return be32(path_id) + std::string(bytes.begin(), bytes.end());
}

// Takes a list of pairs rather than a map, so a test fixes the order of the keys and may repeat
// one, as doc0 does with a.
OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> pairs) {
  return OwnedValue::object(std::move(pairs));
}
OwnedValue arr(std::vector<OwnedValue> values) { return OwnedValue::array(std::move(values)); }

// Indexes the value as document 0 with a fresh writer and fresh positions. The context belongs to
// the caller, who can look at the path ids handed out afterwards.
std::vector<Received> index(const OwnedValue& value, IndexingContext& ctx) {
  TextAnalyzer analyzer(WhitespaceTokenizer{});
  Term term = Term::with_type_and_field(Type::kJson, Field(0));
  JsonPathWriter path;
  RecordingWriter writer;
  IndexingPositionsPerPath positions;
  index_json_value(0, OwnedValueRef(value), analyzer, term, path, writer, ctx, positions);
  EXPECT_TRUE(path.as_str().empty()) << "every pushed key is popped";
  return writer.received;
}

TEST(IndexJsonValue, LeavesWithTheirTypesPathsAndPositions) {
  IndexingContext ctx(64);
  // Arrays add nothing to the path, so the nested one shares path id 0 with the outer. The
  // unsigned 1 is expected back as i64 because it fits, and y follows x at position 1.
  const OwnedValue value = obj({{"k", arr({OwnedValue::u64(1), arr({OwnedValue::i64(2), OwnedValue::str("x y")})})}});
  EXPECT_EQ(index(value, ctx), (std::vector<Received>{{leaf(0, std::int64_t{1}), 0},
                                                      {leaf(0, std::int64_t{2}), 0},
                                                      {be32(0) + "sx", 0},
                                                      {be32(0) + "sy", 1}}));
  EXPECT_EQ(ctx.path_to_unordered_id.ordered_id_to_path(), (std::vector<std::string>{"k"}));

  // A new context starts its path ids at 0 again, independent of the one above.
  IndexingContext other(64);
  // Truncation to seconds goes toward zero: -1.5 s is expected as -1 s, not -2 s.
  const std::int64_t minus_one_and_a_half_s = -1'500'000'000;
  // Path ids are allocated when an indexed leaf is reached, not when a key is pushed. The key with
  // 0x00, nothing and skipped therefore use up no id, and the remaining six leaves get 0 to 5 in
  // document order. The float 5.0 stays f64 although it is a whole number.
  const OwnedValue leaves = obj({
      {std::string("a\0b", 3), obj({{"c", OwnedValue::i64(9)}})},
      {"big", OwnedValue::u64(std::numeric_limits<std::uint64_t>::max())},
      {"seven", OwnedValue::u64(7)},
      {"date", OwnedValue::date(DateTime::from_timestamp_nanos(minus_one_and_a_half_s))},
      {"float", OwnedValue::f64(5.0)},
      {"flag", OwnedValue::boolean(true)},
      {"nothing", OwnedValue::null()},
      {"skipped", arr({OwnedValue::bytes({1, 2}), OwnedValue::facet(Facet::from_text("/a").value())})},
      {"o", obj({{"p", OwnedValue::str("w")}})},
  });
  EXPECT_EQ(index(leaves, other),
            (std::vector<Received>{
                {leaf(0, std::numeric_limits<std::uint64_t>::max()), 0},
                {leaf(1, std::int64_t{7}), 0},
                {leaf(2, DateTime::from_timestamp_nanos(-1'000'000'000)), 0},
                {leaf(3, 5.0), 0},
                {leaf(4, true), 0},
                {be32(5) + "sw", 0},
            }))
      << "a key with 0x00 contributes nothing, not even its nested values";
  EXPECT_EQ(other.path_to_unordered_id.len(), 6u);
  // A lookup allocates when the path is unknown, so getting 5 shows that the nested key was
  // registered as o and p joined by 0x01.
  EXPECT_EQ(other.path_to_unordered_id.get_or_allocate_unordered_id(std::string("o\x01p")), 5u);
}

// The schema has a single JSON field, which the tests address as Field(0).
Schema json_schema(IndexRecordOption option) {
  JsonObjectOptions options;
  options.indexing = TextFieldIndexing().set_index_option(option);
  SchemaBuilder builder = Schema::builder();
  builder.add_field(FieldEntry("j", FieldType::json_object(options)));
  return std::move(builder).build();
}

// Runs the whole way from values to files: two documents are indexed, serialized, reopened, and
// the term dictionary and postings read back.
TEST(IndexJsonValue, StoredKeysSpellThePathAndSortByPathThenType) {
  const Schema schema = json_schema(IndexRecordOption::kWithFreqsAndPositions);
  IndexingContext ctx(64);
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  TextAnalyzer analyzer(SimpleTokenizer{});
  Term term = Term::with_type_and_field(Type::kJson, Field(0));
  JsonPathWriter path;
  IndexingPositionsPerPath positions;
  // The path a.b is met first and gets id 0, while a gets id 1. The stored keys are still expected
  // with a in front, so their order has to follow the path text and not the ids.
  const OwnedValue doc0 = obj({{"a", obj({{"b", OwnedValue::str("z")}})},
                               {"a", arr({OwnedValue::u64(std::numeric_limits<std::uint64_t>::max()),
                                          OwnedValue::str("word"), OwnedValue::i64(-3),
                                          OwnedValue::f64(1.5)})}});
  const OwnedValue doc1 = obj({{"a", OwnedValue::str("word word")}});
  index_json_value(0, OwnedValueRef(doc0), analyzer, term, path, writers.get_for_field(Field(0)), ctx, positions);
  // Positions belong to one document, but path ids outlive it in the context. Without this call,
  // the words of doc1 under a would continue from the end position left by doc0.
  positions.clear();
  index_json_value(1, OwnedValueRef(doc1), analyzer, term, path, writers.get_for_field(Field(0)), ctx, positions);
  // doc0 gives z, word and three numbers, doc1 gives word twice: 5 + 2 = 7.
  EXPECT_EQ(writers.get_for_field(Field(0)).total_num_tokens(), 7u) << "tokens plus the numbers";

  SegmentFiles files;
  InvertedIndexSerializer serializer = files.serializer(schema);
  ASSERT_TRUE(serialize_postings(ctx, schema, writers, files.norms({}, 2), serializer));
  ASSERT_TRUE(std::move(serializer).close());
  auto field = files.field(Field(0), IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->total_num_tokens, 7u);
  auto stream = field->termdict.stream();
  std::vector<std::string> keys;
  while (stream->advance()) keys.emplace_back(stream->key().begin(), stream->key().end());
  // Four keys under a, one for each type, and one under a.b; word appears in both documents but is
  // a single key.
  ASSERT_EQ(keys.size(), 5u);
  // The explicit length keeps the zero byte that ends the path; a plain literal would stop before
  // it.
  const std::string a("a\0", 2);
  // Under one path the type code byte decides the order: f, i, s, u.
  EXPECT_EQ(keys[0].substr(0, 3), a + "f");
  EXPECT_EQ(keys[1].substr(0, 3), a + "i");
  EXPECT_EQ(keys[2], a + "sword");
  EXPECT_EQ(keys[3].substr(0, 3), a + "u");
  // The literal is split because \x01b would be read as one hex escape. The six bytes are a, 0x01,
  // b, the end-of-path zero, s and z.
  EXPECT_EQ(keys[4], std::string("a\x01" "b\0sz", 6));

  SegmentPostings word = field->open_term(a + "sword", IndexRecordOption::kWithFreqsAndPositions);
  std::vector<std::uint32_t> got;
  word.positions(got);
  // The number ahead of word in the array takes no position, and z under a.b counts in its own
  // sequence, so word sits at 0.
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0}));
  word.advance();
  // The second posting is doc1, where word occurs twice.
  EXPECT_EQ(word.term_freq(), 2u);
  // keys[1] is the i64 key, held only by the -3 of doc0.
  SegmentPostings number = field->open_term(keys[1], IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ(number.doc(), 0u);
  number.positions(got);
  EXPECT_EQ(field->positions_bytes(*field->term_info(bytes_of(keys[1]))).len(), 1u)
      << "a number term's positions are the one byte 0x80";
}

TEST(IndexJsonValue, KeysPastTheMapLimitCountNowhere) {
  // A JSON string key carries 10 bytes before the token: 65,526 bytes of token are too many.
  // Bytes terms of 70,000 bytes sharing 65,535 would be merged by the map's cut.
  JsonObjectOptions json_options;
  json_options.indexing = TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs);
  SchemaBuilder builder = Schema::builder();
  builder.add_field(FieldEntry("j", FieldType::json_object(json_options)));
  BytesOptions bytes_options;
  bytes_options.indexed = true;
  builder.add_field(FieldEntry("b", FieldType::bytes(bytes_options)));
  const Schema schema = std::move(builder).build();
  IndexingContext ctx(64);
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  TextAnalyzer analyzer(WhitespaceTokenizer{});
  Term term = Term::with_type_and_field(Type::kJson, Field(0));
  JsonPathWriter path;
  IndexingPositionsPerPath positions;
  // The long token makes a key of 65,528 + 10 = 65,538 bytes and must be dropped, while ok needs
  // only 12 and must survive in the same string.
  const OwnedValue doc = obj({{"k", OwnedValue::str(std::string(65528, 'x') + " ok")}});
  index_json_value(0, OwnedValueRef(doc), analyzer, term, path, writers.get_for_field(Field(0)), ctx, positions);
  EXPECT_EQ(writers.get_for_field(Field(0)).total_num_tokens(), 1u);
  // The path k was the first one allocated, hence id 0.
  const IndexingPosition& k = positions.get_position_from_id(0);
  EXPECT_EQ(k.num_tokens, 1u);
  EXPECT_EQ(k.end_position, 3u) << "the skipped token leaves its position empty";

  const std::string shared(65535, 'q');
  // The tails have 10 and 11 bytes, so the values are 70,000 and 70,001 bytes long and differ only
  // after byte 69,990. Cut at 65,535 they would be the same key.
  for (const char* tail : {"first-tail", "second-tail"}) {
    const std::string value = shared + std::string(70000 - 65535 - 10, 'r') + tail;
    const Term bytes_term = Term::from_field_bytes(Field(1), bytes_of(value));
    // A refused term is reported by the return value and must not be counted either, as the total
    // below checks.
    EXPECT_FALSE(writers.get_for_field(Field(1)).subscribe(0, 0, bytes_term, ctx));
  }
  EXPECT_EQ(writers.get_for_field(Field(1)).total_num_tokens(), 0u);

  SegmentFiles files;
  InvertedIndexSerializer serializer = files.serializer(schema);
  ASSERT_TRUE(serialize_postings(ctx, schema, writers, files.norms({}, 1), serializer));
  ASSERT_TRUE(std::move(serializer).close());
  // Only ok reaches the dictionary.
  EXPECT_EQ(files.field(Field(0), IndexRecordOption::kWithFreqs)->termdict.num_terms(), 1u);
  EXPECT_FALSE(files.field(Field(1), IndexRecordOption::kBasic).has_value()) << "no term at all";
}

std::string typed_value(const std::optional<Term>& term) {
  EXPECT_TRUE(term.has_value());
  const auto value = term->serialized_value_bytes();
  // Searches for the first zero because the value bytes behind the path may contain zeros of their
  // own.
  const auto end = std::find(value.begin(), value.end(), 0);
  return std::string(end + 1, value.end());
}

// Type code and value without any path, to compare with what typed_value cuts from a converted
// term.
template <typename T>
std::string image(T value) {
  Term term = Term::with_type_and_field(Type::kJson, Field(0));
  term.append_type_and_fast_value(value);
  const auto bytes = term.serialized_value_bytes();
  return std::string(bytes.begin(), bytes.end());
}

TEST(ConvertToFastValue, TypesInOrderAndCallerErrors) {
  // The conversion takes its term by value, so this one stays at its bare path and serves every
  // call of the lambda.
  const Term path = Term::from_field_json_path(Field(2), "a.b", false);
  const auto convert = [&](std::string_view text, bool truncate = false) {
    return convert_to_fast_value_and_append_to_json_term(path, text, truncate);
  };
  const DateTime date = DateTime::from_timestamp_nanos(1704161045678000000);  // 02:04:05.678Z
  EXPECT_EQ(typed_value(convert("2024-01-02T03:04:05.678+01:00")), image(date));
  // Truncation drops the .678 and leaves the whole second.
  EXPECT_EQ(typed_value(convert("2024-01-02T03:04:05.678+01:00", true)),
            image(DateTime::from_timestamp_nanos(1704161045000000000)));
  EXPECT_FALSE(convert("9999-12-31T23:59:59Z").has_value())
      << "a date the engine cannot hold is no date, and no other type either";
  // The order of the parsers shows here: 007, -0 and +12 are already taken as i64, so -0 does not
  // become a negative float zero. The largest u64 is too big for i64, and 1e3 and +.5 fail both
  // integer parsers before f64 accepts them.
  const std::pair<std::string_view, std::string> cases[] = {
      {"007", image(std::int64_t{7})},
      {"-0", image(std::int64_t{0})},
      {"+12", image(std::int64_t{12})},
      {"18446744073709551615", image(std::numeric_limits<std::uint64_t>::max())},
      {"1e3", image(1000.0)},
      {"+.5", image(0.5)},
      {"-Infinity", image(-std::numeric_limits<double>::infinity())},
      {"true", image(true)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(typed_value(convert(text)), expected) << text;
  // Booleans must match in case, blanks are not trimmed, hexadecimal is refused, and a valid
  // beginning such as inf in inf5 is not enough.
  for (std::string_view none : {"TRUE", "nan(1)", "1e", "+-5", "", "0x10", " 5", "inf5"}) {
    EXPECT_FALSE(convert(none).has_value()) << none;
  }
  // NaN has many bit patterns and is unequal to itself, so the value is read back and classified
  // instead of compared with an image.
  EXPECT_TRUE(std::isnan(*convert("NaN")->value().as_json_value_bytes()->as_f64()));

  // A text term fails the type check before its bytes are searched for a path end; the failure
  // line is reached only if nothing was thrown.
  try {
    (void)convert_to_fast_value_and_append_to_json_term(Term::from_field_text(Field(0), "x"), "1", false);
    ADD_FAILURE();
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "expecting a Term with a json type and json path");
  }
  // The path and its end byte are intact here, so only the last of the three checks, that nothing
  // follows them, can reject the term.
  Term with_value = path;
  with_value.append_type_and_fast_value(std::int64_t{1});
  try {
    (void)convert_to_fast_value_and_append_to_json_term(with_value, "1", false);
    ADD_FAILURE();
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "JSON value bytes should be empty");
  }
}

TEST(EncodeColumnName, FieldNameThenTheSegments) {
  // An unescaped dot separates segments even with expansion off; the flag matters only for dots
  // that remain inside a segment.
  EXPECT_EQ(encode_column_name("attrs", "a.b", false), "attrs\x01" "a\x01" "b");
  EXPECT_EQ(encode_column_name("at.trs", "a\\.b", false), "at.trs\x01" "a.b")
      << "the field name keeps its dots; an escaped dot stays in its segment";
  EXPECT_EQ(encode_column_name("at.trs", "a\\.b", true), "at.trs\x01" "a\x01" "b")
      << "with dot expansion every dot of a pushed segment separates";
}

}  // namespace
}  // namespace quarnel
