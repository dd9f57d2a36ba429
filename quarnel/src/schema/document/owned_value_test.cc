// Tests of owned value trees: the conversion from JSON and the read view.
#include "quarnel/src/schema/document/owned_value.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// Checks the JSON conversion on parsed text and the read view on trees built by hand. This helper
// parses the text and gives the result up to from() as an rvalue, so each call starts from fresh
// JSON; the text must be valid JSON. The expected trees are compared with the variant's equality,
// which looks at the kind before the content, so i64(1) and u64(1) differ.
OwnedValue from_text(std::string_view text) {
  auto json = vorbix::util::json_parse(text);
  EXPECT_TRUE(json) << json.error().message;
  return OwnedValue::from(std::move(*json));
}

TEST(OwnedValueFromJson, NumbersFollowTheirRange) {
  // The largest i64 value; the case ending in 808 below is one higher and must change kind.
  EXPECT_EQ(from_text("9223372036854775807"), OwnedValue::i64(9223372036854775807));
  EXPECT_EQ(from_text("0"), OwnedValue::i64(0));
  EXPECT_EQ(from_text("42"), OwnedValue::i64(42));
  EXPECT_EQ(from_text("-1"), OwnedValue::i64(-1));
  EXPECT_EQ(from_text("-0"), OwnedValue::i64(0));
  EXPECT_EQ(from_text("9223372036854775808"), OwnedValue::u64(9223372036854775808u));
  // A fraction or an exponent decides the kind even when the number is whole, so 1.0 and 1e3 are
  // not I64.
  EXPECT_EQ(from_text("1.0"), OwnedValue::f64(1.0));
  EXPECT_EQ(from_text("2.5e3"), OwnedValue::f64(2500.0));
  EXPECT_EQ(from_text("1e3"), OwnedValue::f64(1000.0));
  EXPECT_EQ(from_text("true"), OwnedValue::boolean(true));
  EXPECT_EQ(from_text("null"), OwnedValue::null());
}

TEST(OwnedValueFromJson, DateStringsAndPlainStrings) {
  EXPECT_EQ(from_text("\"2023-05-01T12:30:00Z\""),
            OwnedValue::date(DateTime::from_timestamp_nanos(1'682'944'200'000'000'000)));
  // The offset is subtracted to reach UTC: 12:30 at +02:00 is 10:30Z, 7200 seconds before the case
  // above, plus 123456789 nanoseconds.
  EXPECT_EQ(from_text("\"2023-05-01T12:30:00.123456789+02:00\""),
            OwnedValue::date(DateTime::from_timestamp_nanos(1'682'937'000'123'456'789)));
  // The date without a time passes the first-digit test and fails only in the full parse; "abc",
  // the empty text and the one starting with x are stopped by the first-digit test.
  for (std::string_view text : {"2023-05-01", "abc", "", "x2023-05-01T12:30:00Z",
                                // An instant DateTime cannot hold stays text.
                                "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_text("\"" + std::string(text) + "\""), OwnedValue::str(std::string(text)));
  }
  EXPECT_TRUE(can_be_rfc3339_date_time("2023-05-01"));
  EXPECT_FALSE(can_be_rfc3339_date_time("abc"));
  EXPECT_FALSE(can_be_rfc3339_date_time(""));
}

TEST(OwnedValueFromJson, ContainersKeepOrderAndKeysAscend) {
  // The keys are given as b, a, a, so one input shows both the sorting and the handling of
  // repeats.
  const OwnedValue object = from_text(R"({"b": [1, "x", {"d": null}], "a": 2, "a": 3})");
  OwnedValue::Object expected;
  expected.emplace_back("a", OwnedValue::i64(3));  // the last of repeated keys wins
  OwnedValue::Object inner;
  inner.emplace_back("d", OwnedValue::null());
  expected.emplace_back("b", OwnedValue::array({OwnedValue::i64(1), OwnedValue::str("x"),
                                                OwnedValue::object(std::move(inner))}));
  EXPECT_EQ(object, OwnedValue::object(std::move(expected)));
}

TEST(OwnedValue, ReadViewIsLazyAndTyped) {
  const OwnedValue array = OwnedValue::array({OwnedValue::u64(1), OwnedValue::str("two"), OwnedValue::null()});
  auto view = array.as_value();
  ASSERT_TRUE(view.is_array());
  EXPECT_EQ(view.as_leaf(), nullptr);
  auto* iter = view.as_array();
  auto first = iter->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->as_value().as_u64(), 1u);
  // The accessors match the exact kind and do not convert, even though 1 would fit an i64.
  EXPECT_EQ(first->as_value().as_i64(), std::nullopt);
  EXPECT_EQ(iter->next()->as_value().as_str(), "two");
  // The third element is null, yet next() still returns a handle; only an empty optional marks the
  // end.
  EXPECT_TRUE(iter->next());
  EXPECT_FALSE(iter->next()) << "exactly three elements";

  auto empty = OwnedValue::object({}).as_value();
  EXPECT_FALSE(empty.as_object()->next());

  const OwnedValue text = OwnedValue::str("abc");
  // Equal data pointers prove that the characters were not copied, which comparing the text could
  // not show.
  EXPECT_EQ(text.as_value().as_str()->data(), text.as_str()->data()) << "a view, not a copy";

  PreTokenizedString pre{"Hi", {Token{0, 2, 0, "hi", 1}}};
  const OwnedValue pre_value = OwnedValue::pre_tok_str(pre);
  auto copied = pre_value.as_value();
  const PreTokenizedString* leaf = copied.as_leaf()->as_pre_tokenized_text();
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(*leaf, pre);
  EXPECT_NE(leaf, pre_value.as_pre_tok_str()) << "pre-tokenized text is a copy";
  // This has to come last: it moves the text out of the view, and leaf must not be used
  // afterwards.
  EXPECT_EQ(*std::move(copied).into_pre_tokenized_text(), pre);
}

}  // namespace
}  // namespace quarnel
