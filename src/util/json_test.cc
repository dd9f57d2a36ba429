// Tests of the JSON helpers: parsing, number kinds, equality and writing.
#include "src/util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "src/util/test_seed.h"

namespace vorbix::util {
namespace {

// Checks the JSON helpers against exact bytes, number kinds and error values, with fixed tables
// and with random values from a traced seed. dump_ok turns a failed write into a test failure and
// an empty string, so tests can compare text directly. The compact-form tests use the full
// parse-and-write road, rewrites_to_itself, to judge json_is_compact: random_value supplies texts,
// and small changes to them look for a false yes. nested_arrays builds the values for the depth
// tests, on both sides of kJsonMaxDepth.
std::string dump_ok(const Json& v, int indent = -1) {
  auto text = json_dump(v, indent);
  // The message is streamed only when the expectation fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(text) << text.error().message;
  // EXPECT_TRUE does not leave the function, so a failed write still gets here and must not be
  // dereferenced.
  return text ? *text : std::string();
}

// Fixes the exact bytes of the two-space form. The writer takes its key order from the value's
// sorted map, so the order of insertion below must not show in the text.
TEST(JsonWrite, ManifestPrettyFormByteForByte) {
  const char* expected = R"({
  "dimensions": 384,
  "distance_fn": "Cosine",
  "generation": 3,
  "merge_policy": {
    "enabled": true,
    "max_segments": 8,
    "min_segments": 2,
    "min_vectors": 1000,
    "size_ratio_threshold": 4.0
  },
  "next_segment_id": 5,
  "params": {
    "ef_construction": 100,
    "m": 16,
    "max_level": 8
  },
  "quantization_mode": "none",
  "segment_capacity": 100000,
  "segment_ids": [
    3,
    4
  ],
  "use_quantization": false,
  "version": 1
})";
  // Built in a different key order, with the threshold widened from f32.
  Json manifest = Json::object();
  manifest["version"] = 1;
  manifest["use_quantization"] = false;
  manifest["segment_ids"] = Json::array({uint64_t{3}, uint64_t{4}});
  manifest["segment_capacity"] = 100000;
  manifest["quantization_mode"] = "none";
  // nlohmann reads a brace list as an object when each element is a pair that starts with a
  // string, so this gives three members and not an array of arrays.
  manifest["params"] = {{"max_level", 8}, {"m", 16}, {"ef_construction", 100}};
  manifest["next_segment_id"] = uint64_t{5};
  // 4.0f widens to exactly 4.0, and the integral double must keep its ".0"; written as 4 it would
  // read back as an integer.
  manifest["merge_policy"] = {{"size_ratio_threshold", static_cast<double>(4.0f)},
                              {"min_vectors", 1000},
                              {"min_segments", 2},
                              {"max_segments", 8},
                              {"enabled", true}};
  manifest["generation"] = uint64_t{3};
  manifest["distance_fn"] = "Cosine";
  manifest["dimensions"] = 384;
  EXPECT_EQ(dump_ok(manifest, 2), expected);

  // And reading the text back writes the same bytes.
  auto parsed = json_parse(expected);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(dump_ok(*parsed, 2), expected);
  // Plain int literals are held signed in the built value, while the parser gives unsigned for the
  // same digits. The two compare equal because a non-negative integer is one kind however it is
  // held.
  EXPECT_TRUE(json_equal(*parsed, manifest));
}

TEST(JsonWrite, CompactFormAndEscapes) {
  Json v = {{"b", Json::object()}, {"a", Json::array({1, -2, 0.5, nullptr, "x"})}};
  EXPECT_EQ(dump_ok(v), R"({"a":[1,-2,0.5,null,"x"],"b":{}})");
  EXPECT_EQ(dump_ok(v, 2),
            "{\n  \"a\": [\n    1,\n    -2,\n    0.5,\n    null,\n    \"x\"\n  ],\n"
            "  \"b\": {}\n}");
  EXPECT_EQ(dump_ok(Json::array()), "[]");
  EXPECT_EQ(dump_ok(Json(std::string("q\"b\\s/\n\t\r\b\f\x01\x1f\x7f\xc3\xa9"))),
            "\"q\\\"b\\\\s/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9\"");
}

// Keys order as unsigned bytes: Z is 0x5A, a is 0x61, z is 0x7A, and é starts with 0xC3. Signed
// comparison would put é first.
TEST(JsonWrite, KeysInByteOrder) {
  Json v = Json::object();
  v["\xc3\xa9"] = 1;  // é, 0xC3 0xA9
  v["z"] = 2;
  v["Z"] = 3;
  v["a"] = 4;
  EXPECT_EQ(dump_ok(v), "{\"Z\":3,\"a\":4,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(JsonWrite, NumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Integral doubles in plain notation carry ".0" to stay floats when read back; an exponent, as
  // in 1e20, already does that. The float 0.1f widens to a double other than 0.1, so it needs 17
  // digits. NaN and the infinities have no JSON form and become null.
  const Case cases[] = {
      {4.0, "4.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e20, "1e20"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123456.0, "123456.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_ok(Json(c.value)), c.text);
  }
  // The ends of the integer range: the largest unsigned value has no exact double, and the
  // smallest signed one cannot be negated within int64_t, so a writer must not take either path.
  EXPECT_EQ(dump_ok(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dump_ok(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWrite, FloatsRoundTripBitForBit) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 5000; ++i) {
    // Random bit patterns reach both signs, subnormals and extreme exponents, which a uniform
    // range of doubles would hardly touch.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    // Infinities and NaNs are written as null and so cannot read back as floats.
    if (!std::isfinite(d)) continue;
    const std::string text = dump_ok(Json(d));
    auto back = json_parse(text);
    ASSERT_TRUE(back) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    const double r = back->get<double>();
    // Compares bits because == would take -0.0 and 0.0 as the same value.
    ASSERT_EQ(std::memcmp(&r, &d, 8), 0) << text;
  }
}

// What the parse-and-write road gives for a text: the text itself when it is compact.
bool rewrites_to_itself(std::string_view text) {
  auto parsed = json_parse(text);
  // A text the parser refuses has no written form, so it counts as not compact.
  if (!parsed) return false;
  auto written = json_dump(*parsed);
  return written && *written == text;
}

TEST(JsonCompact, AnswersYesOnlyForTextsThatWriteBackUnchanged) {
  struct Case {
    std::string text;
    bool compact;
  };
  // The false entries differ from the writer's form in one way each or are no JSON. For example
  // 1e5 is compact but 100000.0 is not, as the writer picks the shorter form, while 123456.0 stays
  // plain. The key with an escape does write back unchanged; it is listed as false because
  // json_is_compact may decline such keys. Among the bad strings are an overlong sequence, a
  // surrogate and a code point above U+10FFFF.
  const Case cases[] = {
      {"null", true}, {"true", true}, {"false", true}, {"{}", true}, {"[]", true},
      {"0", true}, {"-1", true}, {"18446744073709551615", true},
      {"-9223372036854775808", true}, {"4.0", true}, {"-0.0", true}, {"1e20", true},
      {"1e-7", true}, {"5e-324", true}, {"0.10000000149011612", true},
      {R"({"a":1,"b":[true,null,"x"],"c":{"d":-2.5}})", true},
      {R"({"":0,"A":1,"a":2,"é":3})", true},
      {R"(["a\"b\\c\b\f\n\r\t\u0000\u001f\u007f"])", false},  // \u007f: DEL is written raw
      {"[\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0000\\u001f\x7f/\"]", true},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
      // Not what the writer gives.
      {" 1", false}, {"1 ", false}, {"[1, 2]", false}, {"{\"a\": 1}", false},
      {R"({"b":1,"a":2})", false}, {R"({"a":1,"a":2})", false}, {"-0", false}, {"01", false},
      {"1.50", false}, {"1E5", false}, {"1e+5", false}, {"1e05", false}, {"1e5", true},
      {"100000.0", false}, {"123456.0", true}, {"1.0e1", false}, {".5", false}, {"+1", false}, {"1.", false},
      {"18446744073709551616", false}, {"-9223372036854775809", false}, {"1e400", false},
      {R"("\u00e9")", false}, {R"("\/")", false}, {R"("\u001F")", false}, {R"("\u000a")", false},
      {R"("\u0008")", false}, {R"({"k\n":1})", false},
      // Not JSON at all, or not one value.
      {"", false}, {"nul", false}, {"[1,]", false}, {"[1", false}, {"{\"a\"}", false},
      {"{\"a\":}", false}, {"\"abc", false}, {"\"a\x01\"", false}, {"1 2", false}, {"[1]x", false},
      {"\"\xc0\xaf\"", false}, {"\"\xed\xa0\x80\"", false}, {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xe2\x82\"", false}, {"--1", false}, {"1-2", false}, {"-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_is_compact(c.text), c.compact);
    // Never yes where the parse-and-write road would change or drop the text.
    if (json_is_compact(c.text)) {
      EXPECT_TRUE(rewrites_to_itself(c.text));
    }
  }
  // Nesting: a compact text 64 levels deep is seen as compact; one level more takes the
  // parsing road, which gives the same text.
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(json_is_compact(deep));
  EXPECT_FALSE(json_is_compact("[" + deep + "]"));
  EXPECT_TRUE(rewrites_to_itself("[" + deep + "]"));
}

// Random values: their written text is compact; the texts one byte away from it are compact
// only where they write back unchanged.
Json random_value(std::mt19937_64& rng, int depth) {
  const std::string pieces[] = {"a", "b", "Z", "", "\"", "\\", "\n", std::string(1, '\x01'),
                                "\x7f", "\xc3\xa9", "/", "0", " "};
  const auto text = [&] {
    std::string s;
    for (int i = int(rng() % 4); i > 0; --i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  // Cases 6 and 7 are the containers. From depth 4 on only scalars are drawn, so recursion ends
  // and nesting stays far below the 64 levels json_is_compact handles.
  switch (depth > 3 ? rng() % 6 : rng() % 8) {
    case 0: return Json(nullptr);
    case 1: return Json(rng() % 2 == 0);
    // The random shift spreads values over all bit lengths; unshifted draws would nearly always
    // have 19 or 20 digits.
    case 2: return Json(rng() >> (rng() % 64));
    // After a shift of at least 1 the value is at most 2^63 - 1, so negating it and taking 1 off
    // ends at INT64_MIN at the lowest and cannot overflow. A shifted value of 0 gives -1, so the
    // result is always negative.
    case 3: return Json(-static_cast<int64_t>(rng() >> (1 + rng() % 63)) - 1);
    case 4: {
      uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, 8);
      // A non-finite pattern is replaced by a multiple of 0.25 from 0.0 to 24.75, so that this
      // case always yields a float.
      return Json(std::isfinite(d) ? d : 0.25 * double(rng() % 100));
    }
    case 5: return Json(text());
    case 6: {
      Json a = Json::array();
      for (int i = int(rng() % 4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // Equal random keys overwrite each other, so an object may end up with fewer members than
      // rounds.
      for (int i = int(rng() % 4); i > 0; --i) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonCompact, WrittenTextsAreCompactAndNearbyTextsNeverFalselySo) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // Drawn mainly from JSON's own syntax, so that a changed text is often still valid or nearly so,
  // where a false yes is most likely.
  const std::string bytes = "{}[],:\"\\-+.eE0123456789 ntfu\x01\x7f\xc3";
  for (int i = 0; i < 3000; ++i) {
    const std::string text = dump_ok(random_value(rng, 0));
    // A key with an escape is left to the parsing road.
    const bool escaped_key =
        text.find('\\') != std::string::npos && text.find('{') != std::string::npos;
    // The condition is coarse: {"a":"\n"} has its backslash in a value, yet is skipped too. That
    // gives up a check but cannot cause a wrong failure.
    if (!escaped_key) {
      EXPECT_TRUE(json_is_compact(text)) << text;
    }
    for (int m = 0; m < 8; ++m) {
      std::string changed = text;
      // One past the last byte is a valid place to insert. Erasing or replacing has no byte there,
      // so those cases leave the text as it was.
      const std::size_t at = rng() % (changed.size() + 1);
      const char byte = bytes[rng() % bytes.size()];
      switch (rng() % 3) {
        case 0: changed.insert(changed.begin() + std::ptrdiff_t(at), byte); break;
        case 1: if (at < changed.size()) changed.erase(at, 1); break;
        default: if (at < changed.size()) changed[at] = byte; break;
      }
      // Only a yes is checked. A no is always allowed, because the caller then parses and writes
      // the text.
      if (json_is_compact(changed)) {
        ASSERT_TRUE(rewrites_to_itself(changed)) << changed;
      }
    }
  }
}

TEST(JsonWrite, RefusalsAreErrorValues) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  EXPECT_FALSE(json_dump(Json(std::string("bad \xff byte"))));
  Json bad_key = Json::object();
  // A lead byte without its continuation: keys must be checked as string values are.
  bad_key[std::string("\xc3")] = 1;
  EXPECT_FALSE(json_dump(bad_key, 2));
  // Binary is a kind of nlohmann's own with no JSON text.
  EXPECT_FALSE(json_dump(Json::binary({1, 2})));
}

// Wraps the number 1 in `depth` arrays. Each round moves the value into the next array; a copy
// would walk the whole nest every time.
Json nested_arrays(std::size_t depth) {
  Json v = 1;
  for (std::size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(JsonDepth, BoundedInParserAndWriter) {
  auto deepest = nested_arrays(kJsonMaxDepth);
  auto text = json_dump(deepest);
  ASSERT_TRUE(text);
  EXPECT_TRUE(json_parse(*text));

  auto too_deep = nested_arrays(kJsonMaxDepth + 1);
  EXPECT_FALSE(json_dump(too_deep));
  const std::string deep_text =
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  auto parsed = json_parse(deep_text);
  ASSERT_FALSE(parsed);
  // Offsets count from 0, so position 512 is the 513th bracket, the first one beyond the limit.
  EXPECT_EQ(parsed.error().position, kJsonMaxDepth);
  // Brackets inside strings do not count.
  EXPECT_TRUE(json_parse("[\"" + std::string(5000, '[') + "\\\"\"]"));
}

TEST(JsonDepth, WalksOverDeepBuiltValuesDoNotRecurse) {
  // Values built by code are not bounded; equality and normalisation must
  // not exhaust the stack on them.
  Json a = nested_arrays(200000);
  Json b = nested_arrays(200000);
  // The nests are equal, so the comparison has to reach the innermost 1, 200000 levels down.
  EXPECT_TRUE(json_equal(a, b));
  json_normalize(a);
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Json::value_t type;
  };
  // The kind follows from the text and the range: a fraction or exponent gives a float, and so
  // does an integer one above the largest uint64_t. Only a negative integer is signed, so -0
  // becomes unsigned.
  const Case cases[] = {
      {"5", Json::value_t::number_unsigned},
      {"-0", Json::value_t::number_unsigned},
      {"-5", Json::value_t::number_integer},
      {"5.0", Json::value_t::number_float},
      {"-0.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"18446744073709551616", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json_parse(c.text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->type(), c.type);
  }
  auto neg_zero = json_parse("[-0, -0.0]");
  ASSERT_TRUE(neg_zero);
  // The integer loses its minus sign, while the float keeps it.
  EXPECT_EQ(dump_ok(*neg_zero), "[0,-0.0]");
}

TEST(JsonParse, FailuresAreErrorValues) {
  const char* cases[] = {"",          "   ",      "{",
                         "tru",       "[1,]",     "{\"a\":1,}",
                         "1 2",       "\"\xff\"", "\"unterminated",
                         "{\"a\" 1}", "1e400",    "[1] x",
                         "// c\n1",   "NaN"};
  for (const char* text : cases) {
    // PrintToString quotes the text and escapes odd bytes, so the empty and the invalid UTF-8
    // cases are readable in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto v = json_parse(text);
    ASSERT_FALSE(v);
    EXPECT_FALSE(v.error().message.empty());
    // The library's exception prefix must not reach callers through the message.
    EXPECT_EQ(v.error().message.find("json.exception"), std::string::npos);
  }
  auto v = json_parse("[1, 2, x]");
  ASSERT_FALSE(v);
  // The message counts columns from 1, while position counts bytes from 0, so the same x is column
  // 8 and offset 7.
  EXPECT_NE(v.error().message.find("column 8"), std::string::npos) << v.error().message;
  EXPECT_EQ(v.error().position, 7u);  // the x
  EXPECT_TRUE(json_parse(" \n{\"a\": [true, null]}\t "));
}

TEST(JsonParse, RepeatedKeys) {
  auto last = json_parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(last);
  EXPECT_EQ(dump_ok(*last), R"({"a":3,"b":2})");

  JsonParseOptions strict{.reject_duplicate_keys = true};
  // The repeated key sits one level down, so a check of the outermost object alone would miss it.
  auto refused = json_parse(R"({"x": {"a": 1, "a": 2}})", strict);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("\"a\""), std::string::npos);
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(json_parse(R"({"x": {"a": 1}, "y": {"a": 2}, "z": [{"a": 1}, {"a": 2}]})", strict));
}

TEST(JsonEqual, KindStrict) {
  struct Case {
    Json a;
    Json b;
    bool equal;
  };
  // The largest uint64_t and 1.8446744073709552e19 would be equal after conversion to double, as
  // both give 2^64, so integers and floats must be told apart before their values are compared.
  // 0.0 equals -0.0 here although json_dump writes them differently.
  const Case cases[] = {
      {5, 5.0, false},
      {uint64_t{5}, int64_t{5}, true},  // one kind however it is held
      {0, -0.0, false},
      {0.0, -0.0, true},  // floats compare as doubles
      {-1, -1, true},
      {-1, -1.0, false},
      {uint64_t{18446744073709551615u}, 1.8446744073709552e19, false},
      {1, true, false},
      {nullptr, false, false},
      {nullptr, nullptr, true},
      {"5", 5, false},
      {"a", "a", true},
      {Json::array({1, 2}), Json::array({2, 1}), false},
      {Json::array({1, 2}), Json::array({1, 2}), true},
      {Json::array({1}), Json::array({1.0}), false},
      {Json::object(), Json::array(), false},
      {Json{{"a", 1}, {"b", {{"c", 2}}}}, Json{{"b", {{"c", 2}}}, {"a", 1}}, true},
      {Json{{"a", 1}, {"b", {{"c", 2}}}}, Json{{"a", 1}, {"b", {{"c", 2.0}}}}, false},
      {Json{{"a", 1}}, Json{{"b", 1}}, false},
      {Json{{"a", 1}}, Json{{"a", 1}, {"b", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
    EXPECT_EQ(json_equal(c.a, c.b), c.equal);
    // Both directions matter: a walk over only the keys of {"a":1} would find no difference from
    // {"a":1,"b":1}.
    EXPECT_EQ(json_equal(c.b, c.a), c.equal);
  }
}

TEST(JsonNumbers, NumericViewAndNormalisation) {
  EXPECT_EQ(json_number_as_f64(Json(7)), 7.0);
  EXPECT_EQ(json_number_as_f64(Json(-7)), -7.0);
  EXPECT_EQ(json_number_as_f64(Json(2.5)), 2.5);
  // 2^64 - 1 has no exact double and rounds up to 2^64.
  EXPECT_EQ(json_number_as_f64(Json(std::numeric_limits<uint64_t>::max())), 18446744073709551616.0);
  EXPECT_FALSE(json_number_as_f64(Json("7")));
  EXPECT_FALSE(json_number_as_f64(Json(true)));
  EXPECT_FALSE(json_number_as_f64(Json(nullptr)));

  // The 3 is held signed at first, which the parser would never produce, so json_normalize has
  // something to change.
  Json v = {{"n", int64_t{3}},
            {"m", int64_t{-3}},
            {"x", Json::array({std::numeric_limits<double>::quiet_NaN(), 1.5})}};
  json_normalize(v);
  EXPECT_EQ(v["n"].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(v["m"].type(), Json::value_t::number_integer);
  // The NaN is replaced in place, so the array keeps its length and 1.5 stays at index 1.
  EXPECT_TRUE(v["x"][0].is_null());
  EXPECT_TRUE(json_is_float(v["x"][1]));
  EXPECT_TRUE(json_is_integer(v["n"]));
  EXPECT_FALSE(json_is_integer(v["x"][1]));
}

}  // namespace
}  // namespace vorbix::util
