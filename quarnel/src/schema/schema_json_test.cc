// Tests of the schema's JSON form: the writer's key orders, round trips, and the reader's
// defaults, alternative forms and errors.
#include "quarnel/src/schema/schema_json.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// A schema the reader refuses is recorded as a failure with the reader's message, and an empty
// Schema is returned in its place. EXPECT does not stop the test, so a caller that goes on to use
// only_type gets a second failure there, for zero fields instead of one.
Schema read_ok(std::string_view text) {
  auto json = json_read_strict(text);
  EXPECT_TRUE(json) << json.error().message();
  auto schema = schema_from_json(*json);
  EXPECT_TRUE(schema) << schema.error().message();
  return schema ? std::move(*schema) : Schema();
}

// The text must be well-formed JSON, so that the message comes from the schema reader and not from
// the JSON parser. If the reader accepts the text, the result is an empty string, which matches
// none of the expected messages.
std::string read_error(std::string_view text) {
  auto json = json_read_strict(text);
  EXPECT_TRUE(json) << json.error().message();
  auto schema = schema_from_json(*json);
  EXPECT_FALSE(schema);
  return schema ? std::string() : schema.error().message();
}

// One entry of the given kind and options.
std::string entry(std::string_view type, std::string_view options) {
  // Both arguments are pasted in as raw JSON, so a string tag needs its own quotes: "\"u64\""
  // gives "type":"u64", while "1" gives the numeric tag "type":1. The options can likewise be an
  // object, an array or a bare value.
  return "[{\"name\":\"f\",\"type\":" + std::string(type) + ",\"options\":" + std::string(options) + "}]";
}

// The result is a reference into the schema's content. Calling this on a temporary from read_ok
// works while the use stays within one full expression, as in the one-line checks below; to use it
// over several statements, keep the schema in a variable.
const FieldType& only_type(const Schema& schema) {
  EXPECT_EQ(schema.num_fields(), 1u);
  return schema.get_field_entry(Field(0)).field_type();
}

// The comparison is on the exact text, so key order, spacing and the presence of a key all count.
// The fields set few options, and the rest of the output shows the defaults: "basic", norms on,
// tokenizer "default", not stored, not fast.
TEST(SchemaJson, StoreSchemaIsWrittenInTheFixedKeyOrders) {
  SchemaBuilder builder;
  builder.add_text_field(
      "id", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")) | kStored);
  builder.add_text_field("text", TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(
                                     IndexRecordOption::kWithFreqsAndPositions)));
  const Schema schema = std::move(builder).build();
  EXPECT_EQ(json_write(schema_to_json(schema)),
            R"([{"name":"id","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":true,"fast":false}},)"
            R"({"name":"text","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false}}])");
  // A schema without fields is written as an empty array, which the reader takes back as an empty
  // schema.
  EXPECT_EQ(json_write(schema_to_json(Schema())), "[]");
}

// Text and JSON fields appear twice, once with no options set and once with many, so that both the
// absent and the present form of their nested values make the trip.
TEST(SchemaJson, EveryKindRoundTrips) {
  SchemaBuilder builder;
  builder.add_text_field("text_plain", TextOptions());
  builder.add_text_field("text_all", TextOptions()
                                         .set_indexing_options(TextFieldIndexing()
                                                                   .set_index_option(IndexRecordOption::kWithFreqs)
                                                                   .set_fieldnorms(false)
                                                                   .set_tokenizer("en_stem"))
                                         .set_stored()
                                         .set_fast(FastFieldTextOptions::with_tokenizer("raw"))
                                         .set_coerce());
  // Norms are off on an indexed field, the opposite of what the reader fills in when the key is
  // missing. If the writer dropped the key, the field would come back with norms on and the
  // schemas would differ.
  builder.add_field(FieldEntry("u64", FieldType::u64({.indexed = true, .fieldnorms = false, .fast = true, .coerce = true})));
  // The reverse case: norms are on without an index, where a missing key would be read as false.
  builder.add_field(FieldEntry("i64", FieldType::i64({.indexed = false, .fieldnorms = true, .stored = true})));
  builder.add_field(FieldEntry("f64", FieldType::f64({.indexed = true, .fieldnorms = true})));
  builder.add_field(FieldEntry("bool", FieldType::boolean({.fast = true})));
  builder.add_field(FieldEntry("date", FieldType::date({.indexed = true,
                                                        .fast = true,
                                                        .precision = DateTimePrecision::kMicroseconds})));
  builder.add_field(FieldEntry("facet", FieldType::facet({.stored = true})));
  builder.add_field(FieldEntry("bytes", FieldType::bytes({.indexed = false, .fieldnorms = true, .fast = true})));
  builder.add_field(FieldEntry("json_plain", FieldType::json_object({})));
  builder.add_field(FieldEntry(
      "json_all", FieldType::json_object({.stored = true,
                                          .indexing = TextFieldIndexing().set_index_option(
                                              IndexRecordOption::kWithFreqsAndPositions),
                                          .fast = FastFieldTextOptions::is_enabled(true),
                                          .expand_dots_enabled = true})));
  builder.add_field(FieldEntry("ip", FieldType::ip_addr({.fast = true, .indexed = true, .fieldnorms = true})));
  const Schema schema = std::move(builder).build();

  // The checks at the end index this array by field number, so 0 is text_plain, 1 text_all, 2 u64,
  // 6 date, 7 facet, 8 bytes, 9 json_plain and 11 ip. A field inserted above shifts those numbers.
  const OrderedJson json = schema_to_json(schema);
  auto text = json_write(json, 2);
  // ASSERT is needed here and on the next two results because each is dereferenced right after its
  // check.
  ASSERT_TRUE(text);
  auto reread = json_read_strict(*text);
  ASSERT_TRUE(reread);
  auto back = schema_from_json(*reread);
  ASSERT_TRUE(back) << back.error().message();
  // Equality alone would miss a mistake made alike in the writer and the reader, such as a
  // misspelt key. The literal texts below pin the format itself.
  EXPECT_EQ(*back, schema);

  // The details that the writer must get right for that.
  EXPECT_FALSE(json[0]["options"].contains("indexing")) << "no key for text without indexing";
  EXPECT_FALSE(json[0]["options"].contains("coerce")) << "coerce only when true";
  // A tokenizer for the fast field turns "fast" from a boolean into an object, and "coerce" comes
  // last.
  EXPECT_EQ(json_write(json[1]["options"]),
            R"({"indexing":{"record":"freq","fieldnorms":false,"tokenizer":"en_stem"},"stored":true,"fast":{"with_tokenizer":"raw"},"coerce":true})");
  EXPECT_EQ(json_write(json[2]["options"]),
            R"({"indexed":true,"fieldnorms":false,"fast":true,"stored":false,"coerce":true})");
  // Dates share the first four keys with the numeric kinds but end in "precision", written as a
  // name and not as a number.
  EXPECT_EQ(json_write(json[6]["options"]),
            R"({"indexed":true,"fieldnorms":false,"fast":true,"stored":false,"precision":"microseconds"})");
  // Facets write no "indexed" or "fast" key, as those are not options of the kind.
  EXPECT_EQ(json_write(json[7]["options"]), R"({"stored":true})");
  EXPECT_EQ(json_write(json[8]["options"]),
            R"({"indexed":false,"fieldnorms":true,"fast":true,"stored":false})");
  // An unindexed JSON field writes "indexing" as null, whereas an unindexed text field leaves the
  // key out.
  EXPECT_EQ(json_write(json[9]["options"]),
            R"({"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false})");
  // Address fields have their own order, with "fast" first, unlike the numeric kinds above.
  EXPECT_EQ(json_write(json[11]["options"]),
            R"({"fast":true,"stored":false,"indexed":true,"fieldnorms":true})");
  EXPECT_EQ(json[11]["type"], "ip_addr");
}

TEST(SchemaJson, ReaderDefaultsAndAlternativeForms) {
  {
    // With "fieldnorms" missing, a numeric field takes the value of "indexed", here true. The
    // schema is held in a variable because t refers into it.
    const Schema schema = read_ok(entry("\"u64\"", R"({"indexed":true,"stored":false})"));
    const FieldType& t = only_type(schema);
    ASSERT_NE(t.as_numeric(), nullptr);
    EXPECT_TRUE(t.has_fieldnorms());
    EXPECT_FALSE(t.is_fast());
    EXPECT_FALSE(t.as_numeric()->coerce);
  }
  // The stored flag is read directly because has_fieldnorms() answers false for an unindexed
  // numeric field whatever the flag says, and so could not show the default.
  EXPECT_FALSE(only_type(read_ok(entry("\"u64\"", R"({"indexed":false,"stored":false})"))).as_numeric()->fieldnorms);
  // For numeric kinds a null counts as a missing key, so norms follow "indexed". Date fields
  // refuse the same null, as the error test shows.
  EXPECT_TRUE(only_type(read_ok(entry("\"i64\"", R"({"indexed":true,"fieldnorms":null,"stored":false})"))).as_numeric()->fieldnorms);
  EXPECT_EQ(only_type(read_ok(entry("\"text\"", "{}"))), FieldType::str(TextOptions()));
  // An empty "indexing" object is not the same as a missing one: it turns indexing on with the
  // default settings.
  EXPECT_EQ(only_type(read_ok(entry("\"text\"", R"({"indexing":{}})"))),
            FieldType::str(TextOptions().set_indexing_options(TextFieldIndexing())));
  EXPECT_EQ(only_type(read_ok(entry("\"text\"", R"({"fast":{"with_tokenizer":"raw"}})"))).as_text()->fast,
            FastFieldTextOptions::with_tokenizer("raw"));
  // "options" before "type", and a key the reader does not know.
  EXPECT_EQ(only_type(read_ok(R"([{"options":{"stored":true},"extra":[1],"name":"f","type":"facet"}])")),
            FieldType::facet({.stored = true}));
  // Numeric tags and one-key objects.
  EXPECT_EQ(only_type(read_ok(entry("1", R"({"indexed":true,"stored":false})"))).kind(), FieldKind::kU64);
  // Numeric tags count from 0 in the order text, u64, i64, f64, bool, date, facet, bytes,
  // json_object, ip_addr, so 9 is the last one accepted.
  EXPECT_EQ(only_type(read_ok(entry("9", R"({"fast":true,"stored":false,"indexed":false,"fieldnorms":false})"))).kind(),
            FieldKind::kIpAddr);
  // Record levels count the same way: basic is 0, freq 1 and position 2.
  EXPECT_EQ(only_type(read_ok(entry("\"text\"", R"({"indexing":{"record":2}})"))).index_record_option(),
            IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ(only_type(read_ok(entry("\"text\"", R"({"indexing":{"record":{"freq":null}}})"))).index_record_option(),
            IndexRecordOption::kWithFreqs);
  // The one-key object form takes {} as well as null for its value.
  EXPECT_EQ(only_type(read_ok(entry("\"date\"", R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":{"milliseconds":{}}})"))).as_date()->precision,
            DateTimePrecision::kMilliseconds);
  EXPECT_EQ(only_type(read_ok(entry("\"date\"", R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":3})"))).as_date()->precision,
            DateTimePrecision::kNanoseconds);
  // Array forms, which may stop where the rest may be absent.
  EXPECT_EQ(only_type(read_ok(entry("\"text\"", R"([["position", false, "raw"], true])"))),
            FieldType::str(TextOptions()
                               .set_indexing_options(TextFieldIndexing()
                                                         .set_index_option(IndexRecordOption::kWithFreqsAndPositions)
                                                         .set_fieldnorms(false)
                                                         .set_tokenizer("raw"))
                               .set_stored()));
  // Elements stand in the written key order: indexed, fieldnorms, fast, stored, coerce. The null
  // makes norms follow indexed, so they are true, and the absent fifth element leaves coerce
  // false.
  EXPECT_EQ(only_type(read_ok(entry("\"u64\"", "[true, null, false, true]"))),
            FieldType::u64({.indexed = true, .fieldnorms = true, .stored = true}));
  // The order here is stored, indexing, fast, expand_dots_enabled; the last is left out and reads
  // as false.
  EXPECT_EQ(only_type(read_ok(entry("\"json_object\"", "[true, null, false]"))),
            FieldType::json_object({.stored = true}));
  EXPECT_EQ(read_ok("[]"), Schema());
}

TEST(SchemaJson, ReaderErrorsNameTheKeyValueOrAcceptedNames) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages are compared whole, so a change of wording shows up here. Some rows mark the edges of
  // the lenient forms: tag 10 is one past the last kind, a date must give "fieldnorms" where a
  // number may omit it, and a numeric array of one element is too short while six are too many. A
  // field entry itself has no array form, so [[]] is refused.
  const Case cases[] = {
      {entry("\"date\"", R"({"indexed":true,"stored":true})"), "missing field `fieldnorms`"},
      {R"([{"name":"f","type":"text"}])", "missing field `options`"},
      {R"([{"type":"text","options":{}}])", "missing field `name`"},
      {entry("\"text\"", R"({"fast":"raw"})"),
       "data did not match any accepted form of FastFieldTextOptions: a boolean, or an object "
       "with the string key \"with_tokenizer\""},
      {entry("\"text\"", R"({"fast":{"with_tokenizer":1}})"),
       "data did not match any accepted form of FastFieldTextOptions: a boolean, or an object "
       "with the string key \"with_tokenizer\""},
      {entry("\"texts\"", "{}"),
       "unknown variant `texts`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
       "`facet`, `bytes`, `json_object`, `ip_addr`"},
      {entry("10", "{}"), "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {entry("\"text\"", R"({"indexing":{"record":"positions"}})"),
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {entry("\"text\"", R"({"indexing":{"record":{"basic":1}}})"),
       "invalid type: integer `1`, expected null or {} for the unit variant `basic`"},
      {entry("\"text\"", R"({"stored":"yes"})"), "invalid type: string \"yes\", expected a boolean"},
      {entry("\"date\"", R"({"indexed":true,"fieldnorms":null,"stored":true})"),
       "invalid type: null, expected a boolean"},
      {entry("\"u64\"", "[true]"), "invalid length 1, expected struct NumericOptions with 5 elements"},
      {entry("\"u64\"", "[true, true, true, true, true, true]"),
       "invalid length 6, expected struct NumericOptions with 5 elements"},
      {entry("\"json_object\"", "[true]"),
       "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
      {entry("\"facet\"", "true"), "invalid type: boolean `true`, expected struct FacetOptions"},
      {R"([{"name":"id","type":"text","options":{}},{"name":"id","type":"u64","options":{"indexed":true,"stored":true}}])",
       "Field already exists in schema id"},
      {R"({"name":"id"})", "invalid type: map, expected a sequence"},
      {R"([[]])", "invalid type: sequence, expected struct FieldEntry"},
  };
  // EXPECT lets the loop go on after a mismatch, and the trace puts the input text in the failure
  // report.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.message);
  }
}

}  // namespace
}  // namespace quarnel
