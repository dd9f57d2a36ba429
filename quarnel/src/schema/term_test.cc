// Tests of term layouts, their order, the value view and the debug text.
#include "quarnel/src/schema/term.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/src/schema/schema.h"
#include "src/util/error.h"
#include "src/util/test_seed.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the borrowed span into a vector, which gtest can compare and print.
Bytes bytes_of(const Term& term) {
  const auto s = term.serialized_term();
  return {s.begin(), s.end()};
}
// The same without the five header bytes, as the term dictionary sees the term.
Bytes key_of(const Term& term) {
  const auto s = term.serialized_value_bytes();
  return {s.begin(), s.end()};
}

TEST(Term, TextTermBytesAndDictionaryKey) {
  const Term term = Term::from_field_text(Field(1), "ab");
  // Four big-endian bytes for field 1, then the Str code 0x73, then the letters.
  EXPECT_EQ(bytes_of(term), (Bytes{0, 0, 0, 1, 0x73, 0x61, 0x62}));
  EXPECT_EQ(key_of(term), (Bytes{0x61, 0x62}));
  EXPECT_EQ(term.field(), Field(1));
  EXPECT_EQ(term.typ(), Type::kStr);
  // Counts the type byte but not the field number: 7 - 4 = 3.
  EXPECT_EQ(term.len_bytes(), 3u);
  EXPECT_EQ(term.value().as_str(), "ab");
  EXPECT_FALSE(term.is_empty());
  // Empty means no value bytes; the five header bytes are still there.
  EXPECT_TRUE(Term::with_type_and_field(Type::kStr, Field(1)).is_empty());
  EXPECT_EQ(TermView(term.serialized_term()).field(), Field(1));
}

TEST(Term, NumericImagesAreOrderPreserving) {
  struct Case {
    Term term;
    Bytes key;
  };
  // Signed integers have their top bit flipped, so -1 (FF..FF) becomes 7F FF..FF and 0 becomes 80
  // 00..00. A positive double gets its sign bit set: 1.0 is 3F F0.. and becomes BF F0... A
  // negative double has all bits inverted: -1.0 is BF F0.. and becomes 40 0F FF...
  const Case cases[] = {
      {Term::from_field_i64(Field(0), -1), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_i64(Field(0), 0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Term::from_field_i64(Field(0), std::numeric_limits<std::int64_t>::min()), Bytes(8, 0)},
      {Term::from_field_i64(Field(0), std::numeric_limits<std::int64_t>::max()), Bytes(8, 0xFF)},
      {Term::from_field_f64(Field(0), -0.0), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_f64(Field(0), 0.0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Term::from_field_f64(Field(0), 1.0), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {Term::from_field_f64(Field(0), -1.0), {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_u64(Field(0), 0x0102030405060708), {1, 2, 3, 4, 5, 6, 7, 8}},
      {Term::from_field_bool(Field(0), true), {0, 0, 0, 0, 0, 0, 0, 1}},
      {Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(0)), {0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the comparison is the same line for the whole table.
    SCOPED_TRACE(c.term.debug());
    EXPECT_EQ(key_of(c.term), c.key);
  }
}

// Random values of each numeric type, with the awkward ones mixed in, sort by their term bytes
// exactly as they sort by value.
TEST(Term, BytewiseOrderIsValueOrder) {
  const std::uint64_t seed = vorbix::util::test_seed();
  // Printed with a failure, so that the same random values can be produced again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  // The extremes and the neighbours of the sign change, where a missing bit flip would show first.
  std::vector<std::int64_t> i64s = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                    std::numeric_limits<std::int64_t>::max()};
  std::vector<std::uint64_t> u64s = {0, 1, std::uint64_t{1} << 63, ~std::uint64_t{0}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> f64s = {-inf, -0.0, 0.0, inf, std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::denorm_min()};
  for (int i = 0; i < 2000; ++i) {
    i64s.push_back(static_cast<std::int64_t>(rng()));
    u64s.push_back(rng());
    // Random bit patterns instead of random numbers, so that the whole range of exponents and both
    // signs turn up.
    double f = std::bit_cast<double>(rng());
    // NaN compares false with everything, which breaks the strict weak order std::sort needs. NaNs
    // are tested separately below.
    if (!std::isnan(f)) f64s.push_back(f);
  }
  // Sorts by value, builds the terms in that order and compares neighbours. Since the term order
  // is transitive, neighbours are enough to prove the whole sequence.
  const auto check = [](auto values, auto make, auto less) {
    std::sort(values.begin(), values.end(), less);
    std::vector<Term> terms;
    for (auto v : values) terms.push_back(make(v));
    for (std::size_t i = 1; i < terms.size(); ++i) {
      // In a sorted list, a pair that is not less must be equal, so its terms must be the same
      // bytes.
      if (less(values[i - 1], values[i])) {
        // ASSERT leaves only this lambda, so the remaining types are still checked.
        ASSERT_LT(terms[i - 1], terms[i]) << terms[i - 1].debug() << " " << terms[i].debug();
      } else {
        ASSERT_EQ(terms[i - 1], terms[i]);
      }
    }
  };
  // One field number for all terms, so only the value bytes can decide the order.
  check(i64s, [](std::int64_t v) { return Term::from_field_i64(Field(3), v); }, std::less<>());
  check(u64s, [](std::uint64_t v) { return Term::from_field_u64(Field(3), v); }, std::less<>());
  // -0.0 just before +0.0.
  check(f64s, [](double v) { return Term::from_field_f64(Field(3), v); }, [](double a, double b) {
    // The two zeros compare equal as doubles but have different images, 7F FF.. and 80 00...
    // Without this clause the check would expect equal terms and fail.
    return a < b || (a == 0 && b == 0 && std::signbit(a) && !std::signbit(b));
  });
  // A NaN with its sign bit set before -inf, one with a clear sign bit after +inf.
  const Term negative_nan = Term::from_field_f64(Field(3), -nan);
  const Term positive_nan = Term::from_field_f64(Field(3), nan);
  // Inverted, the NaN's FF F8.. becomes 00 07 FF.., below -inf, whose FF F0.. becomes 00 0F FF...
  EXPECT_LT(negative_nan, Term::from_field_f64(Field(3), -inf));
  // With the sign bit set, 7F F8.. becomes FF F8.., above +inf at FF F0...
  EXPECT_GT(positive_nan, Term::from_field_f64(Field(3), inf));
  // Field first, then type, then value; a proper prefix before its extensions.
  EXPECT_LT(Term::from_field_u64(Field(1), ~std::uint64_t{0}), Term::from_field_u64(Field(2), 0));
  EXPECT_LT(Term::from_field_text(Field(1), "a"), Term::from_field_text(Field(1), "ab"));
  // Holds only if bytes are compared unsigned; as signed chars, 0x80 would come before 0x7F.
  EXPECT_LT(Term::from_field_text(Field(1), "a\x7f"), Term::from_field_text(Field(1), "a\x80"));
}

TEST(Term, DatesForSearchTruncateTowardZero) {
  // The argument is in nanoseconds: 1'900'000'000 is 1.9 seconds.
  const auto secs = [](std::int64_t nanos) { return DateTime::from_timestamp_nanos(nanos); };
  EXPECT_EQ(Term::from_field_date_for_search(Field(0), secs(1'900'000'000)),
            Term::from_field_date(Field(0), secs(1'000'000'000)));
  // -1.9 seconds must become -1; rounding down would give -2.
  EXPECT_EQ(Term::from_field_date_for_search(Field(0), secs(-1'900'000'000)),
            Term::from_field_date(Field(0), secs(-1'000'000'000)));
  // The plain date term keeps its nanoseconds, so the truncation belongs to the search variant
  // alone.
  EXPECT_EQ(Term::from_field_date(Field(0), secs(1'900'000'000)).value().as_date(),
            secs(1'900'000'000));
}

TEST(ValueBytes, TypedAccessorsNeedTheirTypeAndLength) {
  // The image is 256, not 1, which shows that any non-zero number reads as true.
  const Bytes bool_payload = {'o', 0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(ValueBytes::wrap(bool_payload).as_bool(), true);
  // Seven payload bytes, one short of an image.
  const Bytes short_u64 = {'u', 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(ValueBytes::wrap(short_u64).as_u64(), std::nullopt);
  const Term u = Term::from_field_u64(Field(0), 7);
  EXPECT_EQ(u.value().as_u64(), 7u);
  EXPECT_EQ(u.value().as_i64(), std::nullopt) << "another type code";
  // 0xFF cannot occur anywhere in UTF-8.
  const Bytes bad_text = {'s', 0xff};
  EXPECT_EQ(ValueBytes::wrap(bad_text).as_str(), std::nullopt);
  const Bytes invalid_code = {'x', 1};
  EXPECT_THROW((void)ValueBytes::wrap(invalid_code).typ(), vorbix::util::InvariantViolation);
  // EXPECT_THROW has checked the exception's type; catching it again is needed to compare its
  // text.
  try {
    (void)ValueBytes::wrap(invalid_code).typ();
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "The term has an invalid type code");
  }
  const Ipv6Addr loopback = Ipv6Addr::from_u128(1);
  EXPECT_EQ(Term::from_field_ip_addr(Field(0), loopback).value().as_ip_addr(), loopback);
  // Copying does not look at the type code, so even an invalid one survives the round trip. The
  // owner is a temporary that lives until the comparison is done.
  EXPECT_EQ(ValueBytes::wrap(invalid_code).to_owned().view(), ValueBytes::wrap(invalid_code));
}

TEST(Term, JsonPathTerms) {
  Term term = Term::from_field_json_path(Field(2), "a.b", false);
  // The dot became the separator 0x01 and the path ends in 0x00, with no value after it.
  EXPECT_EQ(bytes_of(term), (Bytes{0, 0, 0, 2, 0x6A, 0x61, 0x01, 0x62, 0x00}));
  EXPECT_EQ(bytes_of(Term::from_field_json_path(Field(2), "a\\.b", true)),
            bytes_of(term)) << "with dot expansion an escaped dot still splits the segment";
  // Without expansion the escaped dot is part of one segment and is stored as an ordinary byte.
  EXPECT_EQ(bytes_of(Term::from_field_json_path(Field(2), "a\\.b", false)),
            (Bytes{0, 0, 0, 2, 0x6A, 'a', '.', 'b', 0x00}));
  // The end mark is there but no nested type code, so there is no type to report.
  EXPECT_EQ(term.value().json_path_type(), std::nullopt);
  // Adds nine bytes after the end mark, the nested code and the image, without touching the
  // header.
  term.append_type_and_fast_value(std::int64_t{-1});
  EXPECT_EQ(term.value().json_path_type(), Type::kI64);
  auto json = term.value().as_json();
  ASSERT_TRUE(json);
  // The literal is split because a hex escape takes all hex digits that follow, and 'b' is one.
  EXPECT_EQ(json->first, "a\x01" "b");
  EXPECT_EQ(json->second.as_i64(), -1);
  EXPECT_EQ(term.get_json_path(), "a\x01" "b");

  SchemaBuilder builder;
  builder.add_field(FieldEntry("f0", FieldType::json_object({})));
  builder.add_field(FieldEntry("f1", FieldType::json_object({})));
  // The third field, so it gets number 2, the field of the term above.
  builder.add_field(FieldEntry("attrs", FieldType::json_object({})));
  const Schema schema = std::move(builder).build();
  EXPECT_EQ(term.get_full_path(schema), "attrs.a\x01" "b");
  // A term that is not Json gets the bare field name, without a dot.
  EXPECT_EQ(Term::from_field_text(Field(1), "x").get_full_path(schema), "f1");

  Term built = Term::with_type_and_field(Type::kJson, Field(2));
  // The explicit length keeps the zero byte in the view. The throw must leave `built` as it was,
  // or the key checked below would hold extra bytes.
  EXPECT_THROW(built.append_path(std::string_view("a\0b", 3)), vorbix::util::InvariantViolation);
  built.append_path("k");
  built.append_type_and_str("v");
  EXPECT_EQ(key_of(built), (Bytes{'k', 0, 's', 'v'}));
}

TEST(Term, MutatorsRebuildAReusedBuffer) {
  Term term = Term::with_capacity(16);
  // The capacity does not show in the bytes; only the zeroed header does.
  EXPECT_EQ(bytes_of(term), Bytes(5, 0));
  term.set_field_and_type(Field(7), Type::kU64);
  // The setter leaves the type byte alone, so the type had to be set on the line before.
  term.set_u64(5);
  EXPECT_EQ(term, Term::from_field_u64(Field(7), 5));
  // Drops the eight image bytes but keeps field 7, which the next comparison relies on.
  term.clear_with_type(Type::kStr);
  term.append_bytes("hello");
  EXPECT_EQ(term, Term::from_field_text(Field(7), "hello"));
  term.truncate_value_bytes(2);
  EXPECT_EQ(term, Term::from_field_text(Field(7), "he"));
  term.truncate_value_bytes(10);  // never grows
  EXPECT_EQ(term, Term::from_field_text(Field(7), "he"));
  term.clear_with_field_and_type(Type::kBytes, Field(1));
  const Bytes payload = {1, 2};
  term.set_bytes(payload);
  EXPECT_EQ(term, Term::from_field_bytes(Field(1), payload));
  term.clear_with_field_and_type(Type::kIpAddr, Field(1));
  term.set_ip_addr(Ipv6Addr::from_u128(1));
  EXPECT_EQ(term, Term::from_field_ip_addr(Field(1), Ipv6Addr::from_u128(1)));
  EXPECT_EQ(Term::from_fast_value(Field(1), 2.5), Term::from_field_f64(Field(1), 2.5));
  // Field 256 shows the byte order: the 1 lands in the third byte. The payload is stored as given.
  EXPECT_EQ(bytes_of(Term::with_bytes_and_field_and_payload(Type::kFacet, Field(256), payload)),
            (Bytes{0, 0, 1, 0, 'h', 1, 2}));
}

TEST(Term, DebugTexts) {
  // Has a path but no 0x00, so as_json returns none and nothing is printed after the type.
  Term json_no_end = Term::with_type_and_field(Type::kJson, Field(2));
  json_no_end.append_bytes("a\x01" "b");
  Term json_value = Term::from_field_json_path(Field(2), "a.b", false);
  json_value.append_type_and_str("x");
  // Covers a path that is not UTF-8: 0xFF prints as U+FFFD and the separator after it as a dot.
  Term json_bad_path = Term::with_type_and_field(Type::kJson, Field(2));
  json_bad_path.append_bytes("\xff\x01" "b");
  // The end mark, the Bool code 'o' and an eight-byte image of 1. The length is given because the
  // first zero would otherwise end the text.
  json_bad_path.append_bytes(std::string_view("\0o\0\0\0\0\0\0\0\1", 10));
  const Bytes bytes = {1, 2, 3};
  // Three payload bytes instead of eight, so the type is printed and the number left out.
  Term short_u64 = Term::with_type_and_field(Type::kU64, Field(0));
  short_u64.append_bytes("abc");
  struct Case {
    Term term;
    std::string_view debug;
  };
  const Case cases[] = {
      {Term::from_field_text(Field(1), "a\"b"), "Term(field=1, type=Str, \"a\\\"b\")"},
      {Term::from_field_text(Field(1), "\xff"), "Term(field=1, type=Str, )"},
      {Term::from_field_u64(Field(0), 42), "Term(field=0, type=U64, 42)"},
      {short_u64, "Term(field=0, type=U64, )"},
      {Term::from_field_i64(Field(0), -7), "Term(field=0, type=I64, -7)"},
      // Floats: shortest round-trip digits, ".0" kept on integral values.
      {Term::from_field_f64(Field(0), 1.0), "Term(field=0, type=F64, 1.0)"},
      {Term::from_field_f64(Field(0), -0.0), "Term(field=0, type=F64, -0.0)"},
      {Term::from_field_f64(Field(0), 0.1), "Term(field=0, type=F64, 0.1)"},
      {Term::from_field_f64(Field(0), 1e300), "Term(field=0, type=F64, 1e+300)"},
      {Term::from_field_f64(Field(0), std::numeric_limits<double>::quiet_NaN()),
       "Term(field=0, type=F64, NaN)"},
      {Term::from_field_f64(Field(0), -std::numeric_limits<double>::infinity()),
       "Term(field=0, type=F64, -inf)"},
      {Term::from_field_bool(Field(0), false), "Term(field=0, type=Bool, false)"},
      {Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(1'500'000'000)),
       "Term(field=0, type=Date, 1970-01-01T00:00:01.5Z)"},
      {Term::from_facet(Field(0), *Facet::from_text("/a/b\\/c")),
       "Term(field=0, type=Facet, Facet(/a/b\\/c))"},
      {Term::from_field_bytes(Field(0), bytes), "Term(field=0, type=Bytes, [1, 2, 3])"},
      {Term::from_field_ip_addr(Field(0), Ipv6Addr::from_u128(1)), "Term(field=0, type=IpAddr, ::1)"},
      {Term::from_field_ip_addr(Field(0), Ipv6Addr::from_ipv4_mapped(10, 0, 0, 1)),
       "Term(field=0, type=IpAddr, ::ffff:10.0.0.1)"},
      {Term::from_field_ip_addr(Field(0), Ipv6Addr::from_u128((u128{0x20010db8} << 96) | 1)),
       "Term(field=0, type=IpAddr, 2001:db8::1)"},
      {json_value, "Term(field=2, type=Json, path=a.b, type=Str, \"x\")"},
      {json_no_end, "Term(field=2, type=Json, )"},
      {Term::from_field_json_path(Field(2), "a", false), "Term(field=2, type=Json, path=a, )"},
      {json_bad_path, "Term(field=2, type=Json, path=\xEF\xBF\xBD.b, type=Bool, true)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.term.debug(), c.debug);
  }
}

}  // namespace
}  // namespace quarnel
