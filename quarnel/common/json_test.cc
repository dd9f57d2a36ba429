// Tests of the engine's JSON reader, writer and record reader.
#include "quarnel/common/json.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// Pins down the exact output text, error messages and positions of the JSON functions, so a change
// of wording or column counting shows up here. The writer is fed values built in code, while the
// record reader is fed values that the strict reader has parsed. Failures are examined as returned
// errors, with no exception expected.
TEST(EngineJson, WriterKeepsKeyOrderAndPrettyForm) {
  OrderedJson value = OrderedJson::object();
  value["z"] = 1;
  value["a"] = OrderedJson::array();
  value["m"] = {{"k", "v"}};
  EXPECT_EQ(json_write(value), R"({"z":1,"a":[],"m":{"k":"v"}})");
  EXPECT_EQ(json_write(value, 2), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {\n    \"k\": \"v\"\n  }\n}");

  // The byte 0xFF occurs in no valid UTF-8 text, so this string can't be written.
  OrderedJson bad = std::string("\xff");
  auto written = json_write(bad);
  ASSERT_FALSE(written) << "invalid UTF-8 is an error, not an exception";
}

TEST(EngineJson, StrictReaderKeepsOrderAndNumberKinds) {
  auto value = json_read_strict(" {\"b\": 1, \"a\": -2, \"c\": 1.0, \"d\": 1e2, \"e\": \"\\u00e9\\ud83d\\ude00\"} \n");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(value->begin().key(), "b");
  EXPECT_TRUE((*value)["b"].is_number_unsigned());
  EXPECT_TRUE((*value)["a"].is_number_integer() && !(*value)["a"].is_number_unsigned());
  EXPECT_TRUE((*value)["c"].is_number_float());
  EXPECT_TRUE((*value)["d"].is_number_float());
  EXPECT_EQ((*value)["e"], "\xc3\xa9\xf0\x9f\x98\x80");
  // This is 2^64, one more than the largest unsigned 64-bit integer, so it falls back to a float.
  auto big = json_read_strict("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
}

TEST(EngineJson, StrictReaderErrorsCarryReasonAndPosition) {
  struct Case {
    const char* text;
    const char* message;
    JsonError::Category category;
  };
  // Columns depend on the kind of error. A duplicate key is reported at its opening quote, a
  // trailing comma at the bracket after it, and an early end at the last character read, which
  // gives column 0 for empty text. In "01" the 0 is already a complete number, so the 1 counts as
  // trailing.
  const Case cases[] = {
      {"{\"a\":1}\nx", "trailing characters at line 2 column 1", JsonError::Category::kSyntax},
      {"{\"a\":1,\n \"a\":2}", "duplicate key `a` at line 2 column 2", JsonError::Category::kSyntax},
      {"", "EOF while parsing a value at line 1 column 0", JsonError::Category::kEof},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5", JsonError::Category::kEof},
      {"[1,]", "trailing comma at line 1 column 4", JsonError::Category::kSyntax},
      {"{a:1}", "key must be a string at line 1 column 2", JsonError::Category::kSyntax},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2",
       JsonError::Category::kSyntax},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", JsonError::Category::kSyntax},
      {"01", "trailing characters at line 1 column 2", JsonError::Category::kSyntax},
      {"tru", "EOF while parsing a value at line 1 column 3", JsonError::Category::kEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json_read_strict(c.text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), c.message);
    EXPECT_EQ(value.error().category, c.category);
  }
  EXPECT_EQ(json_read_strict("x").error().debug(),
            "JsonError { reason: \"expected value\", line: 1, column: 1 }");
  // 200 nested arrays exceed kEngineJsonMaxDepth (128), although the brackets balance.
  std::string deep(200, '[');
  EXPECT_FALSE(json_read_strict(deep + std::string(200, ']')));
}

TEST(EngineJson, RecordReaderChecksKeysAgainstTheTable) {
  static constexpr RecordKey kKeys[] = {{"x", true}, {"y", true}, {"z", false}};
  auto object = json_read_strict(R"({"y": 2, "other": 0, "x": 1})");
  ASSERT_TRUE(object);
  // The result holds pointers into the parsed object, so that object must outlive the checks
  // below. Index 0 is x and index 1 is y, following the key table and not the text.
  auto fields = json_read_record(*object, kKeys, "Point");
  ASSERT_TRUE(fields);
  EXPECT_EQ(*(*fields)[0], 1);
  EXPECT_EQ(*(*fields)[1], 2);
  EXPECT_EQ((*fields)[2], nullptr);

  auto array = json_read_strict("[1, 2, null]");
  ASSERT_TRUE(array);
  // The same array is refused by default and accepted only when the caller asks for the array
  // form.
  EXPECT_FALSE(json_read_record(*array, kKeys, "Point"));
  auto from_array = json_read_record(*array, kKeys, "Point", true);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*(*from_array)[1], 2);

  struct Case {
    const char* text;
    const char* message;
  };
  // The first text lacks both x and y, and x is named because it comes first in the table. The
  // array form needs a value for the optional z as well, so its expected length is 3, not 2.
  const Case cases[] = {
      {R"({"z": 3})", "missing field `x`"},
      {R"({"x": 3})", "missing field `y`"},
      {"[1]", "invalid length 1, expected struct Point with 3 elements"},
      {"\"s\"", "invalid type: string \"s\", expected struct Point"},
  };
  for (const Case& c : cases) {
    auto value = json_read_strict(c.text);
    ASSERT_TRUE(value);
    auto record = json_read_record(*value, kKeys, "Point", true);
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error().message(), c.message);
    EXPECT_EQ(record.error().category, JsonError::Category::kData);
  }
}

}  // namespace
}  // namespace quarnel
