// Tests of the stored-document record: exact bytes both ways, damaged records with their
// errors, nesting bounds and the legacy JSON object.
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/document/document_deserializer.h"
#include "quarnel/src/schema/document/document_serializer.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Field 0: stored text; field 1: an unstored number; field 2: stored JSON object.
Schema test_schema() {
  // Field numbers follow the order of these calls, and the tests below write 0, 1 and 2 as
  // literals, so a new field belongs at the end.
  SchemaBuilder builder;
  builder.add_text_field("stored", TextOptions().set_stored());
  builder.add_field(FieldEntry("unstored", FieldType::u64({.indexed = true})));
  builder.add_field(FieldEntry("json", FieldType::json_object({.stored = true})));
  return std::move(builder).build();
}

// A document of owned values, which (unlike CompactDoc) can hold any nesting.
struct OwnedDoc {
  using Value = OwnedValueRef;
  struct Iter {
    const OwnedDoc* doc;
    std::size_t next_index = 0;
    std::optional<std::pair<Field, OwnedValueRef>> next() {
      // With the flag set, the first walk yields all values and later ones leave out the last: two
      // values give two pairs, then one. The pass count is read on each step, so an iterator from
      // the first walk also shrinks once a second walk starts.
      const std::size_t available = doc->values.size() - (doc->shrink_after_first_pass && doc->passes > 1 ? 1 : 0);
      if (next_index >= available) return std::nullopt;
      const auto& [field, value] = doc->values[next_index++];
      return std::pair{field, OwnedValueRef(value)};
    }
  };
  Iter iter_fields_and_values() const {
    ++passes;
    return Iter{this};
  }
  std::vector<std::pair<Field, OwnedValue>> values;
  // Yields one pair fewer from the second walk on.
  bool shrink_after_first_pass = false;
  mutable int passes = 0;
};

template <Document D>
Bytes record_of(const D& doc) {
  const Schema schema = test_schema();
  Bytes out;
  auto written = BinaryDocumentSerializer(out, schema).serialize_doc(doc);
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  return out;
}

// The value passes through a CompactDoc, so it is bound by that type's nesting limit; a deeper one
// has to reach the serializer in an OwnedDoc.
Bytes record_of_value(const OwnedValue& value) {
  CompactDoc doc;
  EXPECT_TRUE(doc.add_field_value(Field(0), value));
  return record_of(doc);
}

// The record of one value in field 0.
Bytes one_pair(Bytes value) {
  // Five bytes stand before the value: the pair count and a four-byte field number. The vector
  // starts zeroed, so the field is 0 and only the count, 0x81 for one pair, is set.
  Bytes record(5 + value.size());
  record[0] = 0x81;
  std::copy(value.begin(), value.end(), record.begin() + 5);
  return record;
}

CompactDoc read_ok(const Bytes& record, DocStoreVersion version = DocStoreVersion::kV2) {
  auto doc = deserialize_compact_doc(record, version);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().display());
  return doc ? std::move(*doc) : CompactDoc();
}

std::string read_error(const Bytes& record, DocStoreVersion version = DocStoreVersion::kV2) {
  auto doc = deserialize_compact_doc(record, version);
  EXPECT_FALSE(doc);
  return doc ? std::string() : QuarnelError(doc.error()).display();
}

OwnedValue nested_array_value(std::size_t levels) {
  OwnedValue value = OwnedValue::null();
  for (std::size_t i = 0; i < levels; ++i) value = OwnedValue::array({std::move(value)});
  return value;
}

Bytes nested_array_bytes(std::size_t levels) {
  Bytes value;
  // Each level is the array code 0x0c and the count 0x81 for one element, with the null code 0x0b
  // innermost: two levels give 0c 81 0c 81 0b.
  for (std::size_t i = 0; i < levels; ++i) value.insert(value.end(), {0x0c, 0x81});
  value.push_back(0x0b);
  return one_pair(value);
}

TEST(DocumentCodec, RecordsHoldOnlyStoredFields) {
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field_value(Field(0), std::string_view("abc")));
  ASSERT_TRUE(doc.add_field_value(Field(1), OwnedValue::u64(7)));
  // The count is 1 although two values were added: it covers stored fields only, and a reader
  // would otherwise look for a second pair. After the four field bytes come the text code 0x00,
  // the length 0x83 and the text.
  const Bytes expected = {0x81, 0, 0, 0, 0, 0x00, 0x83, 'a', 'b', 'c'};
  EXPECT_EQ(record_of(doc), expected);
  const CompactDoc back = read_ok(expected);
  EXPECT_EQ(back.len(), 1u);
  EXPECT_EQ(back.get_first(Field(0))->as_str(), "abc");

  CompactDoc unstored;
  ASSERT_TRUE(unstored.add_field_value(Field(1), OwnedValue::u64(7)));
  EXPECT_EQ(record_of(unstored), Bytes{0x80});
  EXPECT_TRUE(read_ok({0x80}).is_empty());
  // Bytes after the announced pairs are ignored.
  EXPECT_TRUE(read_ok({0x80, 0xff, 0xff}).is_empty());
}

TEST(DocumentCodec, ValueFixturesBothWays) {
  OwnedValue::Object one_null;
  // An object's count covers keys and values separately, so this one entry announces 2 (0x82), and
  // the key is written as a full text value with its own type code 0x00.
  one_null.emplace_back("a", OwnedValue::null());
  struct Case {
    const char* what;
    OwnedValue value;
    Bytes bytes;
  };
  // Numbers are stored lowest byte first. Doubles go through a mapping that keeps their order as
  // unsigned integers: positive ones get the sign bit flipped, negative ones all bits inverted. So
  // 1.0, 0x3ff0000000000000, is stored as 0xbff0000000000000, and -1.0, 0xbff0000000000000, as
  // 0x400fffffffffffff. The date is 1,000,000,000 nanoseconds, 0x3b9aca00.
  const Case cases[] = {
      {"u64 5", OwnedValue::u64(5), {0x01, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"i64 -1", OwnedValue::i64(-1), {0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"1.0", OwnedValue::f64(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xf0, 0xbf}},
      {"-1.0", OwnedValue::f64(-1.0), {0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x40}},
      {"0.0", OwnedValue::f64(0.0), {0x06, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"-0.0", OwnedValue::f64(-0.0), {0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {"one second", OwnedValue::date(DateTime::from_timestamp_secs(1)), {0x05, 0x00, 0xca, 0x9a, 0x3b, 0, 0, 0, 0}},
      {"true", OwnedValue::boolean(true), {0x09, 0x01}},
      {"null", OwnedValue::null(), {0x0b}},
      {"::1", OwnedValue::ip_addr(Ipv6Addr::from_u128(1)), {0x0a, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"[]", OwnedValue::array({}), {0x0c, 0x80}},
      {"{}", OwnedValue::object({}), {0x0d, 0x80}},
      {"{a: null}", OwnedValue::object(std::move(one_null)), {0x0d, 0x82, 0x00, 0x81, 'a', 0x0b}},
      {"facet /a/b", OwnedValue::facet(*Facet::from_text("/a/b")), {0x03, 0x83, 'a', 0x00, 'b'}},
      {"bytes", OwnedValue::bytes({1, 2}), {0x04, 0x82, 1, 2}},
      {"[1, \"x\"]", OwnedValue::array({OwnedValue::i64(1), OwnedValue::str("x")}),
       {0x0c, 0x82, 0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x81, 'x'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes record = one_pair(c.bytes);
    EXPECT_EQ(record_of_value(c.value), record);
    const CompactDoc back = read_ok(record);
    EXPECT_EQ(record_of(back), record) << "reads back to the same value";
    if (auto f = c.value.as_f64()) {
      // Compared as bits, because == would take -0.0 for 0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back.get_first(Field(0))->as_value().as_f64()),
                std::bit_cast<std::uint64_t>(*f));
    }
  }
}

TEST(DocumentCodec, VersionOneDatesAreMicroseconds) {
  // 0x0f4240 is 1,000,000: one second when read as microseconds, one millisecond as nanoseconds.
  const Bytes micros = one_pair({0x05, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0});
  EXPECT_EQ(read_ok(micros, DocStoreVersion::kV1).get_first(Field(0))->as_value().as_datetime(),
            DateTime::from_timestamp_secs(1));
  EXPECT_EQ(read_ok(micros, DocStoreVersion::kV2).get_first(Field(0))->as_value().as_datetime(),
            DateTime::from_timestamp_nanos(1'000'000));
  // Microseconds whose nanoseconds leave the i64 range are damage, not a wrapped date.
  const Bytes huge = one_pair({0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});
  EXPECT_EQ(read_error(huge, DocStoreVersion::kV1),
            "Deserialize error: The value could not be read: the date of 9223372036854775807 "
            "microseconds is outside the range of date-times");
  // Version 2 takes the number as nanoseconds without multiplying, so the largest i64 is a valid
  // date there.
  EXPECT_TRUE(read_ok(huge, DocStoreVersion::kV2).get_first(Field(0)));
}

TEST(DocumentCodec, PreTokenizedTextIsPlainAtTopLevel) {
  PreTokenizedString pre{"Hi", {Token{0, 2, 0, "hi", 1}}};
  // At the top level only the text is written, under the plain text code, and the tokens are
  // dropped.
  EXPECT_EQ(record_of_value(OwnedValue::pre_tok_str(pre)), one_pair({0x00, 0x82, 'H', 'i'}));

  const std::string json = *pre.to_json();
  // Inside an array the tokens are kept: extended code 0x07, extension 0x00, then the JSON form as
  // a text. Its length is computed rather than written out, as it follows from to_json.
  Bytes inner = {0x0c, 0x81, 0x07, 0x00};
  VInt::serialize_into_vec(json.size(), inner);
  inner.insert(inner.end(), json.begin(), json.end());
  const Bytes record = one_pair(inner);
  EXPECT_EQ(record_of_value(OwnedValue::array({OwnedValue::pre_tok_str(pre)})), record);
  const CompactDoc back = read_ok(record);
  auto view = back.get_first(Field(0))->as_value();
  auto element = view.as_array()->next()->as_value();
  EXPECT_EQ(*element.as_leaf()->as_pre_tokenized_text(), pre);
}

TEST(DocumentCodec, DamagedRecordsFailWithTheCodecErrors) {
  struct Case {
    const char* what;
    Bytes record;
    std::string message;
  };
  const std::string prefix = "Deserialize error: The value could not be read: ";
  // A length or count byte without the high bit, such as 0x01, promises another byte, so a cut
  // there is reported by the integer reader and not as a short buffer. The huge count is 1 << 35
  // elements with one null present, and the read ends at the missing second element. The field
  // above u16 is 65536, lowest byte first. In the last case the valid first pair does not save the
  // record.
  const Case cases[] = {
      {"code 14", one_pair({0x0e}), prefix + "No field type is associated with code 14"},
      {"code 255", one_pair({0xff}), prefix + "No field type is associated with code 255"},
      {"extension 1", one_pair({0x07, 0x01}), prefix + "No extended field type is associated with code 1"},
      {"bool 2", one_pair({0x09, 0x02}), prefix + "invalid bool value on deserialization, data corrupted"},
      {"object key u64", one_pair({0x0d, 0x82, 0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0x0b}),
       "Deserialize error: Type Mismatch: Expected String but found U64"},
      {"empty record", {}, prefix + "Reach end of buffer while reading VInt"},
      {"cut pair count", {0x01}, prefix + "Reach end of buffer while reading VInt"},
      {"cut field number", {0x81, 0x00, 0x00}, prefix + "failed to fill whole buffer"},
      {"cut after the type code", one_pair({0x01}), prefix + "failed to fill whole buffer"},
      {"cut extension code", one_pair({0x07}), prefix + "failed to fill whole buffer"},
      {"no value", one_pair({}), prefix + "failed to fill whole buffer"},
      {"cut element count", one_pair({0x0c, 0x01}), prefix + "Reach end of buffer while reading VInt"},
      {"missing elements", one_pair({0x0c, 0x83, 0x0b}), prefix + "failed to fill whole buffer"},
      {"huge element count", one_pair({0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x0b}),
       prefix + "failed to fill whole buffer"},
      // A length past the input is damage, never a shorter text.
      {"string past the end", one_pair({0x00, 0x85, 'a', 'b'}), prefix + "failed to fill whole buffer"},
      {"facet past the end", one_pair({0x03, 0x85, 'a'}), prefix + "failed to fill whole buffer"},
      {"bytes past the end", one_pair({0x04, 0x83, 1}), prefix + "failed to fill whole buffer"},
      {"pre-tokenized past the end", one_pair({0x07, 0x00, 0x90, '{'}), prefix + "failed to fill whole buffer"},
      {"not UTF-8", one_pair({0x00, 0x81, 0xff}), prefix + "stream did not contain valid UTF-8"},
      {"pre-tokenized not JSON", one_pair({0x07, 0x00, 0x82, '{', '}'}),
       prefix + "Failed to parse string data as PreTokenizedString."},
      {"odd object count", one_pair({0x0d, 0x81, 0x00, 0x81, 'a'}),
       prefix + "an object announces an odd number of keys and values: 1"},
      {"field above u16", {0x81, 0x00, 0x00, 0x01, 0x00, 0x0b},
       prefix + "support only up to u16::MAX field ids"},
      {"second pair damaged", {0x82, 0, 0, 0, 0, 0x0b, 0, 0, 0, 0, 0x0e},
       prefix + "No field type is associated with code 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_error(c.record), c.message);
  }
  // The object key case again, now checking the variant: a wrong type stays a TypeMismatch and is
  // not folded into the read errors, which is also why its message lacks the prefix.
  auto typed = deserialize_compact_doc(one_pair({0x0d, 0x82, 0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0x0b}),
                                       DocStoreVersion::kV2);
  ASSERT_FALSE(typed);
  EXPECT_TRUE(std::holds_alternative<DeserializeError::TypeMismatch>(typed.error().value()));
}

TEST(DocumentCodec, NestingIsBoundedOnBothSides) {
  // The deepest value accepted round-trips.
  const Bytes deepest = nested_array_bytes(kMaxValueNesting);
  EXPECT_EQ(record_of_value(nested_array_value(kMaxValueNesting)), deepest);
  EXPECT_EQ(record_of(read_ok(deepest)), deepest);

  // One level more is refused by the reader...
  EXPECT_EQ(read_error(nested_array_bytes(kMaxValueNesting + 1)),
            "Deserialize error: The value could not be read: a stored value nests more than 256 "
            "levels of arrays and objects");
  // ... and by the writer, which then leaves nothing of the record behind.
  OwnedDoc deep;
  // A CompactDoc would refuse this value when it is added, so the serializer's own check is
  // reached through an OwnedDoc.
  deep.values.emplace_back(Field(0), nested_array_value(kMaxValueNesting + 1));
  const Schema schema = test_schema();
  // The byte already present shows that a failed write cuts the buffer back to where it began and
  // does not clear it.
  Bytes out = {0xAA};
  auto written = BinaryDocumentSerializer(out, schema).serialize_doc(deep);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "a document value may nest at most 256 levels of arrays and objects");
  EXPECT_EQ(out, Bytes{0xAA});
}

TEST(DocumentCodec, SerializerCountGuard) {
  OwnedDoc doc;
  doc.values.emplace_back(Field(0), OwnedValue::str("a"));
  doc.values.emplace_back(Field(0), OwnedValue::str("b"));
  // The serializer needs the pair count in front, so it walks the document once to count and again
  // to write. Here the walks give 2 and 1, which must be an error: a record announcing two pairs
  // with one inside could not be read.
  doc.shrink_after_first_pass = true;
  const Schema schema = test_schema();
  Bytes out;
  auto written = BinaryDocumentSerializer(out, schema).serialize_doc(doc);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), io::ErrorKind::kOther);
  EXPECT_EQ(written.error().message(),
            "Unexpected number of entries written to serializer, expected 2 entries, got 1 entries");
  EXPECT_TRUE(out.empty());
}

Bytes legacy_record(std::string_view json, bool with_next_pair) {
  // Pair count 2 or 1, field 2 in four bytes, then the type code 0x08. The JSON text follows with
  // no length, so a reader must find its end itself.
  std::string record = {static_cast<char>(with_next_pair ? 0x82 : 0x81), 2, 0, 0, 0, 0x08};
  record += json;
  // The next pair is field 0 with the text x. The length 7 is given because the literal begins
  // with zero bytes, where a plain C string would end.
  if (with_next_pair) record += std::string_view("\0\0\0\0\0\x81x", 7);
  return Bytes(record.begin(), record.end());
}

TEST(DocumentCodec, LegacyJsonObjects) {
  const CompactDoc doc = read_ok(legacy_record(R"({"b":1,"a":2})", true));
  ASSERT_EQ(doc.len(), 2u);
  auto object = doc.get_first(Field(2))->as_value();
  auto* entries = object.as_object();
  // Members come back in key order, a before b, not in the order of the text.
  auto a = entries->next();
  auto b = entries->next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, "a");
  EXPECT_EQ(a->second.as_value().as_i64(), 2);
  EXPECT_EQ(b->first, "b");
  EXPECT_FALSE(entries->next());
  EXPECT_EQ(doc.get_first(Field(0))->as_str(), "x") << "the next pair follows the closing brace";

  // Braces inside strings, escapes, white space before the object; dates are nanoseconds in
  // every store version.
  const CompactDoc tricky = read_ok(
      legacy_record(" {\"k\": \"}{\\\"[\", \"d\": \"1970-01-01T00:00:01Z\", \"n\": [{}]}", true),
      DocStoreVersion::kV1);
  // In key order the members are d, k, n, although k comes first in the text. The date string
  // reads as a date of one second even though version 1 is passed, so the microsecond rule does
  // not apply to it.
  auto tricky_view = tricky.get_first(Field(2))->as_value();
  auto* members = tricky_view.as_object();
  EXPECT_EQ(members->next()->second.as_value().as_datetime(), DateTime::from_timestamp_secs(1));
  EXPECT_EQ(members->next()->second.as_value().as_str(), "}{\"[");
  EXPECT_TRUE(members->next()->second.as_value().is_array());
  EXPECT_EQ(tricky.get_first(Field(0))->as_str(), "x");

  // Malformed JSON is Custom, with the reader's line and column.
  for (std::string_view bad : {"{\"b\":1,x}", "{\"b\":\n1", "[1]", "{\"a\":1"}) {
    SCOPED_TRACE(bad);
    // The first text has balanced braces and fails in the parser, the second and fourth end inside
    // the object, and [1] is refused before any parsing. All four must give the same kind of
    // error.
    auto failed = deserialize_compact_doc(legacy_record(bad, false), DocStoreVersion::kV2);
    ASSERT_FALSE(failed);
    const auto* custom = std::get_if<DeserializeError::Custom>(&failed.error().value());
    ASSERT_NE(custom, nullptr) << failed.error().display();
    EXPECT_NE(custom->text.find("line"), std::string::npos) << custom->text;
    EXPECT_NE(custom->text.find("column"), std::string::npos) << custom->text;
  }
  EXPECT_EQ(read_error(legacy_record("[1]", false)),
            "Deserialize error: expected a JSON object at line 1, column 1");

  // The nesting bound counts the object's own levels.
  const std::string deep = std::string(kMaxValueNesting, '[') + std::string(kMaxValueNesting, ']');
  // The object is one level and the 256 arrays inside it make 257, one above the bound.
  EXPECT_EQ(read_error(legacy_record("{\"a\":" + deep + "}", false)),
            "Deserialize error: The value could not be read: a stored value nests more than 256 "
            "levels of arrays and objects");
}

}  // namespace
}  // namespace quarnel
