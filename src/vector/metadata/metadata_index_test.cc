// Tests of the metadata index: field kinds and updates, range lookups, the byte
// form with its damaged inputs, and targeted removal against the full walk.
#include "src/vector/metadata/metadata_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/util/coding.h"
#include "src/util/test_seed.h"

namespace vorbix {
namespace {

using util::Bitmap;
using util::Json;
using Bytes = std::vector<uint8_t>;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();
// The tests write -kMax for the lowest finite double, because numeric_limits<double>::min() is the
// smallest positive normal number.
constexpr double kMax = std::numeric_limits<double>::max();

// Takes the parsed value without looking for an error, so it suits only literals known to be valid
// JSON.
Json parse_json(const char* text) { return util::json_parse(text).value(); }

std::vector<uint32_t> slots(const Bitmap& bitmap) { return bitmap.to_vector(); }

// An absent term and a term with an empty bitmap both come back as an empty list, so tests that
// care about the difference look at terms() instead. The field must exist and be a keyword field,
// since neither pointer is checked before it is used.
std::vector<uint32_t> term_slots(const MetadataIndex& index, const std::string& field,
                                 const std::string& term) {
  const Bitmap* bitmap = index.field(field)->as_keyword()->find(term);
  return bitmap ? slots(*bitmap) : std::vector<uint32_t>{};
}

TEST(MetadataIndexTest, FieldKindIsFixedByTheFirstIndexedValue) {
  MetadataIndex index;
  // Slot 0 makes "n" numeric. Slot 1 then offers "five" for it, which is skipped, and makes "s" a
  // keyword field. Slot 2 offers 7 for "s", also skipped, and gives "nothing" its first value that
  // can be indexed.
  index.index_json(0, parse_json(R"({"n": 5, "nothing": null, "list": ["a"], "obj": {"a": 1}})"));
  index.index_json(1, parse_json(R"({"n": "five", "s": "x"})"));
  index.index_json(2, parse_json(R"({"s": 7, "nothing": 3})"));

  ASSERT_NE(index.field("n"), nullptr);
  EXPECT_EQ(index.field("n")->kind(), FieldKind::kNumeric);
  EXPECT_EQ(index.field("n")->as_numeric()->entries().size(), 1u);  // "five" not indexed
  EXPECT_EQ(index.field("s")->kind(), FieldKind::kKeyword);
  EXPECT_EQ(index.field("s")->as_keyword()->terms().size(), 1u);  // 7 not indexed
  // Null, arrays and objects create nothing; a later number makes the field numeric.
  EXPECT_EQ(index.field("list"), nullptr);
  EXPECT_EQ(index.field("obj"), nullptr);
  ASSERT_NE(index.field("nothing"), nullptr);
  EXPECT_EQ(index.field("nothing")->kind(), FieldKind::kNumeric);
  // The three fields are "n", "s" and "nothing". "list" and "obj" would raise the count if an
  // array or an object created a field.
  EXPECT_EQ(index.fields().size(), 3u);

  // Values that are not objects index nothing.
  MetadataIndex other;
  other.index_json(0, parse_json("[1, 2]"));
  other.index_json(1, parse_json("\"text\""));
  other.index_json(2, Json::object());
  EXPECT_TRUE(other.fields().empty());
}

TEST(MetadataIndexTest, BooleanMovesBetweenItsBitmaps) {
  MetadataIndex index;
  index.index_json(4, parse_json(R"({"b": true})"));
  // Slot 4 is indexed twice with no removal between, so index_json itself has to clear the bit in
  // the true bitmap when it sets the one in the false bitmap.
  index.index_json(4, parse_json(R"({"b": false})"));
  const BooleanIndex* b = index.field("b")->as_boolean();
  EXPECT_TRUE(b->true_docs().empty());
  EXPECT_EQ(slots(b->false_docs()), std::vector<uint32_t>{4});
}

TEST(MetadataIndexTest, NumbersKeyByTheirFloatView) {
  MetadataIndex index;
  index.index_json(1, parse_json(R"({"n": 5})"));
  index.index_json(2, parse_json(R"({"n": 5.0})"));
  index.index_json(3, parse_json(R"({"n": -0.0})"));
  index.index_json(4, parse_json(R"({"n": 0})"));
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold, so it rounds to 2^64. The
  // literal in the last lookup of this test rounds the same way and finds the key.
  index.index_json(5, parse_json(R"({"n": 18446744073709551615})"));
  const auto& entries = index.field("n")->as_numeric()->entries();
  // Five slots share three keys: 5 and 5.0 are one, -0.0 and 0 are another, and the large integer
  // is the third.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(slots(entries.at(5.0)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(slots(entries.at(0.0)), (std::vector<uint32_t>{3, 4}));
  // -0.0 and 0 share one key, stored as +0.0 so that the bytes do not depend
  // on which came first.
  EXPECT_FALSE(std::signbit(entries.find(0.0)->first));
  EXPECT_EQ(slots(entries.at(18446744073709551615.0)), std::vector<uint32_t>{5});
}

TEST(MetadataIndexTest, RemoveDropsEmptyTermsAndKeysButKeepsFields) {
  MetadataIndex index;
  index.index_json(0, parse_json(R"({"s": "a", "n": 1, "b": true})"));
  index.index_json(1, parse_json(R"({"s": "a", "n": 2})"));
  index.index_json(2, parse_json(R"({"s": "c"})"));

  index.remove(2);
  EXPECT_EQ(index.field("s")->as_keyword()->terms().size(), 1u);  // "c" dropped
  index.remove(1);
  EXPECT_EQ(term_slots(index, "s", "a"), std::vector<uint32_t>{0});
  EXPECT_EQ(index.field("n")->as_numeric()->entries().size(), 1u);  // key 2 dropped
  index.remove(0);
  // The fields outlive their last value, so their kinds stay fixed. A missing field ends the test
  // here, before the lines below use the field pointers unchecked.
  ASSERT_EQ(index.fields().size(), 3u);
  EXPECT_TRUE(index.field("s")->as_keyword()->terms().empty());
  EXPECT_TRUE(index.field("n")->as_numeric()->entries().empty());
  EXPECT_TRUE(index.field("b")->as_boolean()->true_docs().empty());
  // Removing a slot that is nowhere changes nothing.
  MetadataIndex before = index;
  // The comparison is against a copy whose fields are all emptied already, so a removal that
  // dropped such a field would show up too.
  index.remove(77);
  EXPECT_EQ(index, before);
}

TEST(MetadataIndexTest, GetRangeBounds) {
  NumericIndex numeric;
  numeric.insert(-2.0, 0);
  numeric.insert(0.0, 1);
  numeric.insert(3.5, 2);
  numeric.insert(10.0, 3);
  // If the NaN were stored, slot 9 would appear in the rows whose upper bound is NaN, since such a
  // bound leaves the range open at the top.
  numeric.insert(kQuietNaN, 9);  // never inserted

  struct Case {
    double lower, upper;
    std::vector<uint32_t> expected;
  };
  // The keys -2.0, 0.0, 3.5 and 10.0 hold slots 0 to 3 in that order, so each expected list can be
  // read as the keys in range. Reversed bounds, such as 4.0 to 3.0, give an empty result and not
  // an error.
  const Case cases[] = {
      {-kMax, kMax, {0, 1, 2, 3}},
      {0.0, 3.5, {1, 2}},  // inclusive at both ends
      {-0.0, 0.0, {1}},
      {kInfinity, kMax, {}},
      {-kMax, kQuietNaN, {0, 1, 2, 3}},  // a NaN upper bound covers every key
      {4.0, kQuietNaN, {3}},
      {kQuietNaN, 5.0, {}},  // lower above upper in the key order
      {kQuietNaN, kQuietNaN, {}},
      {4.0, 3.0, {}},
      {-kInfinity, kInfinity, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slots(numeric.get_range(c.lower, c.upper)), c.expected)
        << "[" << c.lower << ", " << c.upper << "]";
  }
  EXPECT_TRUE(NumericIndex().get_range(-kMax, kMax).empty());
  // Unlike get_range, these two leave out the bound itself: slot 1 has key 0.0 and is in neither
  // result.
  EXPECT_EQ(slots(numeric.get_above(0.0)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(slots(numeric.get_below(0.0)), std::vector<uint32_t>{0});
}

// The slots of the model's keys k with lower <= k <= upper (NaN upper: no
// bound), the key order's rules.
std::vector<uint32_t> model_range(const std::map<double, std::set<uint32_t>>& model, double lower,
                                  double upper) {
  // The set merges the slots of all matching keys and sorts them, which makes the result directly
  // comparable with the list read from a bitmap.
  std::set<uint32_t> out;
  for (const auto& [key, held] : model) {
    // Both bounds are inclusive because a key is skipped only when it is strictly less than lower
    // or strictly greater than upper. A NaN lower bound skips every number, as NaN sorts above
    // them in the key order.
    if (NumericKeyLess{}(key, lower) || (!std::isnan(upper) && NumericKeyLess{}(upper, key))) {
      continue;
    }
    out.insert(held.begin(), held.end());
  }
  return {out.begin(), out.end()};
}

TEST(MetadataIndexTest, RangesOverManyKeysEqualTheUnionOfTheirKeys) {
  // Ranges over a few keys unite the keys' bitmaps; over many they read the
  // field's sorted column, which every change must drop. Both against a
  // model, with changes between the lookups.
  std::mt19937 rng(23);
  NumericIndex numeric;
  std::map<double, std::set<uint32_t>> model;
  // Holds the key each slot was last inserted with, or nothing when the slot is out of the index.
  // It must stay in step with the model, because the get_below check reads it for each slot the
  // model returns.
  std::vector<std::optional<double>> held(4000);
  const auto key_of = [&] {
    // Keys run from -75.0 to 149.75 in steps of 0.25, so there are 900 possible keys for 4000
    // slots and many slots share one. The cast to int comes before the subtraction; in unsigned
    // arithmetic 0 - 300 would wrap to a huge number.
    const double k = static_cast<double>(static_cast<int>(rng() % 900) - 300) / 4.0;
    return k == 0.0 && rng() % 2 == 0 ? -0.0 : k;
  };
  // The slot must hold no key when this is called. The model does not look for an older entry, so
  // a second put without a drop would leave the slot under two keys there.
  const auto put = [&](uint32_t slot, double key) {
    numeric.insert(key, slot);
    model[key == 0.0 ? 0.0 : key].insert(slot);
    held[slot] = key;
  };
  const auto drop = [&](uint32_t slot, bool targeted) {
    if (!held[slot]) return;
    // The model files both zeros under 0.0, while held keeps the sign as inserted. A targeted
    // removal may therefore be asked for -0.0 and has to find the key shared with 0.0.
    const double key = *held[slot] == 0.0 ? 0.0 : *held[slot];
    if (targeted) {
      numeric.remove_key(*held[slot], slot);
    } else {
      numeric.remove(slot);
    }
    model[key].erase(slot);
    if (model[key].empty()) model.erase(key);
    held[slot].reset();
  };
  for (uint32_t slot = 0; slot < held.size(); ++slot) put(slot, key_of());
  // Besides the infinities and NaN, these cover the smallest possible key (-75.0), a value just
  // past the largest (150.0) and one that falls between two keys (-10.3).
  const double bounds[] = {-kInfinity, -kMax, -75.0, -10.3, -0.0,      0.0,
                           0.25,       17.0,  150.0, kMax,  kInfinity, kQuietNaN};
  for (int round = 0; round < 300; ++round) {
    // The two bounds are drawn independently and not sorted, so reversed ranges come up as well
    // and must be empty in both the index and the model.
    const double lower = rng() % 3 == 0 ? bounds[rng() % std::size(bounds)] : key_of();
    const double upper = rng() % 3 == 0 ? bounds[rng() % std::size(bounds)] : key_of();
    ASSERT_EQ(slots(numeric.get_range(lower, upper)), model_range(model, lower, upper))
        << "[" << lower << ", " << upper << "] round " << round;
    // get_above excludes its bound, while the model includes it. Moving to the next double closes
    // the gap: for 17.0 the model starts just above 17.0, and no key lies between. Positive
    // infinity and NaN stay as they are, and no key reaches them.
    ASSERT_EQ(slots(numeric.get_above(lower)),
              model_range(model, std::nextafter(lower, kInfinity), kQuietNaN))
        << lower;
    std::vector<uint32_t> below = model_range(model, -kInfinity, kQuietNaN);
    // Starts from all held slots and drops those whose key is not strictly less than upper. With a
    // NaN upper nothing is dropped, since each number sorts below NaN.
    std::erase_if(below, [&](uint32_t slot) { return !NumericKeyLess{}(*held[slot], upper); });
    ASSERT_EQ(slots(numeric.get_below(upper)), below) << upper;
    // A change after every few lookups: a new slot, a new key for a slot, a
    // slot gone by the full walk or by its key.
    const auto slot = static_cast<uint32_t>(rng() % held.size());
    // Dropping a slot that is already empty does nothing, and every fourth round changes nothing
    // at all, so some lookups run on unchanged contents and others right after a change. Only the
    // first case refills its slot, so the index shrinks slowly, by at most 150 of its 4000 slots.
    switch (round % 4) {
      case 0:
        drop(slot, true);
        put(slot, key_of());
        break;
      case 1:
        drop(slot, false);
        break;
      case 2:
        drop(slot, true);
        break;
      default:
        break;
    }
  }
  // A copy answers on its own, from its own keys.
  NumericIndex copy = numeric;
  // Key 1000.5 is above all generated keys and slot 4001 is outside the range used so far, so the
  // new entry can show up only in the copy. The copy is taken after many lookups, and its own
  // insert must still be seen.
  copy.insert(1000.5, 4001);
  EXPECT_EQ(slots(copy.get_range(1000.0, kInfinity)), std::vector<uint32_t>{4001});
  EXPECT_TRUE(numeric.get_range(1000.0, kInfinity).empty());
}

TEST(MetadataIndexTest, RebuildFromRecordsSkipsRecordsWithoutMetadata) {
  std::vector<std::pair<uint32_t, std::optional<Json>>> records = {
      {0, parse_json(R"({"s": "a"})")}, {2, std::nullopt}, {5, parse_json(R"({"s": "a", "n": 1})")}};
  MetadataIndex rebuilt = MetadataIndex::rebuild_from_records(records);
  MetadataIndex expected;
  expected.index_json(0, *records[0].second);
  expected.index_json(5, *records[2].second);
  EXPECT_EQ(rebuilt, expected);

  Json m = parse_json(R"({"b": true})");
  // This form takes 64-bit slot numbers and pointers to the metadata. A null pointer plays the
  // part that nullopt plays above, so slot 4 is skipped.
  std::vector<std::pair<uint64_t, const Json*>> pointers = {{3, &m}, {4, nullptr}};
  EXPECT_EQ(
      slots(MetadataIndex::rebuild_from_records(pointers).field("b")->as_boolean()->true_docs()),
      std::vector<uint32_t>{3});
}

// ---------------------------------------------------------------------------
// Byte form

// Builds index bytes by hand, for exact and damaged encodings.
class ByteBuilder {
 public:
  // Each appending method returns the builder, so an encoding reads as one chain in the order of
  // its bytes.
  ByteBuilder& u8(uint8_t v) {
    util::write_u8(bytes_, v);
    return *this;
  }
  ByteBuilder& u32(uint32_t v) {
    util::write_u32(bytes_, v);
    return *this;
  }
  // Writes the bit pattern unchanged, so -0.0 and NaN reach the reader as they are. The damaged
  // inputs below depend on this.
  ByteBuilder& f64(double v) {
    util::write_u64(bytes_, std::bit_cast<uint64_t>(v));
    return *this;
  }
  // The prefix counts bytes, not characters, and no UTF-8 check is made, so invalid names and
  // terms can be built.
  ByteBuilder& text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    util::write_bytes(bytes_, s);
    return *this;
  }
  // Adds no length prefix, which lets a test pair the bytes with a length that does not match
  // them.
  ByteBuilder& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  ByteBuilder& bitmap(const Bitmap& b) {
    Bytes serialized = b.serialize();
    u32(static_cast<uint32_t>(serialized.size()));
    return raw(serialized);
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The values are chosen for variety: whole, fractional and negative years, a city name with a
// non-ASCII letter, and null and array members that create no field. Slot 70000 lies beyond the
// first 65536 values, so its bitmap spans two Roaring containers, and the loop puts 1634 slots
// into one boolean bitmap.
MetadataIndex sample_index() {
  MetadataIndex index;
  index.index_json(0, parse_json(R"({"city": "Oslo", "year": 2020, "open": true, "note": null})"));
  index.index_json(1, parse_json(R"({"city": "Bergen", "year": 2021.5, "open": false})"));
  index.index_json(2, parse_json(R"({"city": "Oslo", "year": -3, "tags": ["x"]})"));
  index.index_json(70000, parse_json(R"({"city": "Tromsø", "year": 2020})"));
  for (uint32_t s = 100; s < 5000; s += 3) index.index_json(s, parse_json(R"({"open": true})"));
  return index;
}

TEST(MetadataIndexBytesTest, EmptyIndexIsFourZeroBytes) {
  Bytes bytes = MetadataIndex().to_bytes().value();
  EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0}));
  auto decoded = MetadataIndex::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->fields().empty());
}

TEST(MetadataIndexBytesTest, ExactBytesOfOneFieldPerKind) {
  MetadataIndex index;
  index.index_json(3, parse_json(R"({"n": 1.5})"));
  // The order is field count, name, kind byte, key count, and then each key's bits followed by its
  // length-prefixed bitmap. Kind byte 2 marks a numeric field.
  EXPECT_EQ(index.to_bytes().value(),
            ByteBuilder().u32(1).text("n").u8(2).u32(1).f64(1.5).bitmap(Bitmap{3}).bytes());

  MetadataIndex two;
  two.index_json(1, parse_json(R"({"k": "v", "b": false})"));
  // Fields and terms are written in byte order of their names.
  EXPECT_EQ(two.to_bytes().value(), ByteBuilder()
                                        .u32(2)
                                        .text("b")
                                        .u8(1)
                                        .bitmap(Bitmap())
                                        .bitmap(Bitmap{1})
                                        .text("k")
                                        .u8(0)
                                        .u32(1)
                                        .text("v")
                                        .bitmap(Bitmap{1})
                                        .bytes());
}

TEST(MetadataIndexBytesTest, RoundTripKeepsEverything) {
  MetadataIndex index = sample_index();
  index.remove(1);  // leaves an emptied boolean bitmap and a field without keys behind
  Bytes bytes = index.to_bytes().value();
  auto decoded = MetadataIndex::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, index);
  // Writing the decoded index again must give identical bytes, which is stricter than equality of
  // the two indexes: the encoding may depend only on the contents.
  EXPECT_EQ(decoded->to_bytes().value(), bytes);

  // Bytes after the last field are ignored.
  Bytes longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  auto with_tail = MetadataIndex::from_bytes(longer);
  ASSERT_TRUE(with_tail.has_value());
  EXPECT_EQ(*with_tail, index);
}

TEST(MetadataIndexBytesTest, FieldCountAtTheLimitDecodes) {
  ByteBuilder b;
  b.u32(10000);
  // The names must differ, since a repeated one is refused. They arrive in counting order, with
  // "f9" before "f10", which is not byte order, so the reader accepts fields in an order the
  // writer would not produce.
  for (int i = 0; i < 10000; ++i) b.text("f" + std::to_string(i)).u8(2).u32(0);
  auto decoded = MetadataIndex::from_bytes(b.bytes());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->fields().size(), 10000u);
}

TEST(MetadataIndexBytesTest, DamagedInputsAreRefused) {
  const Bytes good_bitmap = Bitmap{1, 2}.serialize();
  Bytes bad_cookie = good_bitmap;
  // Inverts the first byte of the cookie that opens a serialized Roaring bitmap.
  bad_cookie[0] ^= 0xFF;
  Bytes cut_bitmap =
      ByteBuilder().u32(1).text("k").u8(0).u32(1).text("v").bitmap(Bitmap{1, 2}).bytes();
  // The length in front of the bitmap still announces its full size, so the reader runs out of
  // input three bytes early.
  cut_bitmap.resize(cut_bitmap.size() - 3);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;  // empty: any message
  };
  // Each oversized count is one above its limit and is the last thing in its input. The expected
  // message thus also shows that the limit is checked before anything more is read; otherwise the
  // error would be the one for a short buffer.
  const Case cases[] = {
      {"empty input", {}, "failed to fill whole buffer"},
      {"field count over the limit", ByteBuilder().u32(10001).bytes(),
       "field count too large: 10001 > 10000"},
      {"field count beyond the bytes", ByteBuilder().u32(3).text("a").u8(2).u32(0).bytes(),
       "failed to fill whole buffer"},
      {"name length over the limit", ByteBuilder().u32(1).u32(65537).bytes(),
       "field name length too large: 65537 > 65536"},
      {"name cut short", ByteBuilder().u32(1).u32(5).u8('a').bytes(),
       "failed to fill whole buffer"},
      {"kind byte 3", ByteBuilder().u32(1).text("a").u8(3).bytes(), "Unknown field index type: 3"},
      {"kind byte missing", ByteBuilder().u32(1).text("a").bytes(), "failed to fill whole buffer"},
      {"term count over the limit", ByteBuilder().u32(1).text("a").u8(0).u32(100000001).bytes(),
       "term count too large: 100000001 > 100000000"},
      {"term length over the limit", ByteBuilder().u32(1).text("a").u8(0).u32(1).u32(65537).bytes(),
       "term length too large: 65537 > 65536"},
      {"term bitmap over the limit",
       ByteBuilder().u32(1).text("a").u8(0).u32(1).text("v").u32(16777217).bytes(),
       "bitmap length too large: 16777217 > 16777216"},
      {"true bitmap over the limit", ByteBuilder().u32(1).text("a").u8(1).u32(16777217).bytes(),
       "true bitmap too large: 16777217 > 16777216"},
      {"false bitmap over the limit",
       ByteBuilder().u32(1).text("a").u8(1).bitmap(Bitmap()).u32(16777217).bytes(),
       "false bitmap too large: 16777217 > 16777216"},
      {"entries count over the limit", ByteBuilder().u32(1).text("a").u8(2).u32(100000001).bytes(),
       "entries count too large: 100000001 > 100000000"},
      {"numeric bitmap over the limit",
       ByteBuilder().u32(1).text("a").u8(2).u32(1).f64(1.0).u32(16777217).bytes(),
       "bitmap length too large: 16777217 > 16777216"},
      {"bitmap cut short", cut_bitmap, "failed to fill whole buffer"},
      {"corrupt Roaring bytes",
       ByteBuilder()
           .u32(1)
           .text("a")
           .u8(1)
           .u32(8)
           .raw(Bytes(bad_cookie.begin(), bad_cookie.begin() + 8))
           .bitmap(Bitmap())
           .bytes(),
       ""},
      {"bitmap frame longer than its bitmap",
       ByteBuilder()
           .u32(1)
           .text("a")
           .u8(1)
           .u32(good_bitmap.size() + 2)
           .raw(good_bitmap)
           .u8(0)
           .u8(0)
           .bitmap(Bitmap())
           .bytes(),
       ""},
      {"invalid UTF-8 in a name", ByteBuilder().u32(1).text("\xC3\x28").u8(2).u32(0).bytes(),
       "invalid UTF-8 in metadata index field name"},
      {"invalid UTF-8 in a term",
       ByteBuilder().u32(1).text("a").u8(0).u32(1).text("\xFF").bitmap(Bitmap{1}).bytes(),
       "invalid UTF-8 in metadata index term"},
      {"repeated field", ByteBuilder().u32(2).text("a").u8(2).u32(0).text("a").u8(2).u32(0).bytes(),
       "duplicate field name in metadata index"},
      {"repeated term",
       ByteBuilder()
           .u32(1)
           .text("a")
           .u8(0)
           .u32(2)
           .text("v")
           .bitmap(Bitmap{1})
           .text("v")
           .bitmap(Bitmap{2})
           .bytes(),
       "duplicate term in metadata index field 'a'"},
      {"numeric keys out of order",
       ByteBuilder()
           .u32(1)
           .text("a")
           .u8(2)
           .u32(2)
           .f64(2.0)
           .bitmap(Bitmap{1})
           .f64(1.0)
           .bitmap(Bitmap{2})
           .bytes(),
       "numeric keys of metadata index field 'a' are not strictly ascending"},
      {"-0.0 beside 0.0",
       ByteBuilder()
           .u32(1)
           .text("a")
           .u8(2)
           .u32(2)
           .f64(-0.0)
           .bitmap(Bitmap{1})
           .f64(0.0)
           .bitmap(Bitmap{2})
           .bytes(),
       "numeric keys of metadata index field 'a' are not strictly ascending"},
      {"NaN key", ByteBuilder().u32(1).text("a").u8(2).u32(1).f64(kQuietNaN).bitmap(Bitmap{1}).bytes(),
       "numeric keys of metadata index field 'a' are not strictly ascending"},
  };
  for (const Case& c : cases) {
    auto decoded = MetadataIndex::from_bytes(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind, util::ErrorKind::kCorruption) << c.name;
    // An empty message stands for errors raised about the bitmap's own bytes, where only the
    // presence of some text is checked.
    if (c.message.empty()) {
      EXPECT_FALSE(decoded.error().message.empty()) << c.name;
    } else {
      EXPECT_EQ(decoded.error().message, c.message) << c.name;
    }
  }
}

TEST(MetadataIndexBytesTest, WriterRefusesCountsBeyond32Bits) {
  // 4294967295 is the largest 32-bit value and must pass unchanged; one more must be refused and
  // not wrap to 0. Calling the helper directly avoids building a 4 GiB term.
  EXPECT_EQ(metadata_detail::to_u32("term length", 4294967295u).value(), 4294967295u);
  auto refused = metadata_detail::to_u32("term length", 4294967296u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "term length exceeds u32::MAX: 4294967296");
}

// Every truncation and many random mutations of real index bytes decode or
// fail cleanly; run under AddressSanitizer this shows that no damaged input
// reads or allocates out of bounds.
TEST(MetadataIndexBytesTest, TruncatedAndMutatedBytesFailCleanly) {
  const Bytes bytes = sample_index().to_bytes().value();
  // No proper prefix may decode, not even one that ends between two fields, because the count at
  // the start promises all of them.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto decoded = MetadataIndex::from_bytes(std::span<const uint8_t>(bytes.data(), n));
    ASSERT_FALSE(decoded.has_value()) << "prefix of " << n << " bytes decoded";
  }

  const uint32_t seed = util::test_seed();
  // A failed assertion prints the seed, which is needed to repeat the same mutations.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> position(0, bytes.size() - 1);
  std::uniform_int_distribution<int> byte_value(0, 255);
  int decoded_count = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes mutated = bytes;
    const int edits = 1 + round % 4;
    for (int e = 0; e < edits; ++e) {
      std::size_t at = position(rng);
      // Every third round flips single bits, which makes small changes to lengths and counts; the
      // others overwrite whole bytes. The one to four edits of a round may hit the same position
      // twice.
      if (round % 3 == 0) {
        mutated[at] ^= static_cast<uint8_t>(1u << (byte_value(rng) % 8));
      } else {
        mutated[at] = static_cast<uint8_t>(byte_value(rng));
      }
    }
    // The drawn position is at most size - 1, so this always shortens the input, possibly to
    // nothing.
    if (round % 5 == 0) mutated.resize(position(rng));
    auto decoded = MetadataIndex::from_bytes(mutated);
    // Success is allowed here, since a changed letter in a term, for example, still gives a valid
    // index. A failure must be reported as corruption.
    if (decoded) {
      ++decoded_count;
      // Whatever decodes is a consistent index that encodes and decodes again.
      auto again = MetadataIndex::from_bytes(decoded->to_bytes().value());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *decoded);
    } else {
      EXPECT_EQ(decoded.error().kind, util::ErrorKind::kCorruption);
    }
  }
  // The count goes into the test report and is not checked, because it varies with the seed.
  RecordProperty("decoded_mutations", decoded_count);
}

// ---------------------------------------------------------------------------
// Targeted removal

Json random_metadata(std::mt19937& rng) {
  static const char* const kFields[] = {"a", "b", "c", "d"};
  // Values come from small pools, so slots often share terms and keys: the integer 1 and 0.5 * 2
  // meet in one numeric key. Any field may get any type, so many documents hold values that do not
  // fit the kind their field already has and are not indexed.
  std::uniform_int_distribution<int> pick(0, 9);
  Json m = Json::object();
  for (const char* field : kFields) {
    switch (pick(rng)) {
      case 0:
      case 1:
        break;  // field absent
      case 2:
        m[field] = "s" + std::to_string(pick(rng) % 4);
        break;
      case 3:
        m[field] = pick(rng) % 2 == 0;
        break;
      case 4:
        m[field] = static_cast<uint64_t>(pick(rng) % 4);
        break;
      case 5:
        m[field] = -static_cast<int64_t>(pick(rng) % 3);
        break;
      case 6:
        m[field] = 0.5 * (pick(rng) % 5);
        break;
      case 7:
        m[field] = nullptr;
        break;
      case 8:
        m[field] = Json::array({pick(rng)});
        break;
      default:
        m[field] = "t";
        break;
    }
  }
  return m;
}

// Comparing two indexes cannot reveal an empty term that both of them kept, so this looks for such
// leftovers directly. Boolean fields are passed over, as their bitmaps may rightly be empty.
void expect_no_empty_terms_or_keys(const MetadataIndex& index) {
  for (const auto& [name, field] : index.fields()) {
    if (const KeywordIndex* k = field.as_keyword()) {
      for (const auto& [term, bitmap] : k->terms()) EXPECT_FALSE(bitmap.empty()) << name;
    }
    if (const NumericIndex* n = field.as_numeric()) {
      for (const auto& [key, bitmap] : n->entries()) EXPECT_FALSE(bitmap.empty()) << name;
    }
  }
}

TEST(MetadataIndexTest, TargetedRemoveEqualsTheFullWalk) {
  const uint32_t seed = util::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int run = 0; run < 20; ++run) {
    MetadataIndex walked;
    MetadataIndex targeted;
    std::vector<std::optional<Json>> live(40);  // slot -> metadata it is indexed with
    std::uniform_int_distribution<uint32_t> slot_of(0, 39);
    for (int step = 0; step < 400; ++step) {
      const uint32_t slot = slot_of(rng);
      const bool erase = rng() % 4 == 0;
      // The old metadata goes before new metadata is indexed. The targeted removal finds its
      // entries through the document it is given, so that must be the one the slot was indexed
      // with, including any values that were skipped because of their kind.
      if (live[slot]) {
        walked.remove(slot);
        targeted.remove_indexed(slot, *live[slot]);
        live[slot].reset();
      }
      if (!erase) {
        Json m = random_metadata(rng);
        walked.index_json(slot, m);
        targeted.index_json(slot, m);
        live[slot] = std::move(m);
      }
      // Comparing after every step places a difference at the operation that caused it, before
      // later changes can hide it.
      ASSERT_EQ(walked, targeted) << "run " << run << " step " << step;
    }
    expect_no_empty_terms_or_keys(targeted);
  }
}

// ---------------------------------------------------------------------------
// The kept byte form

// The index's kept byte form, after any sequence of changes, is what writing it whole gives:
// thousands of distinct terms and keys (blocks cut and joined as they grow and empty), all
// three kinds, both removals, reloads and copies.
TEST(MetadataIndexEncodeTest, KeptByteFormEqualsTheWholeEncodingAfterEveryChange) {
  std::mt19937_64 rng(util::test_seed());
  MetadataIndex index;
  std::vector<std::optional<Json>> live(6000);
  // A failed ASSERT leaves only this lambda, not the test, so the rounds go on after a mismatch;
  // the text in when tells which check failed.
  const auto check = [&](const char* when) {
    auto kept = index.encode();
    ASSERT_TRUE(kept.has_value()) << when;
    auto whole = index.to_bytes();
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(kept->to_vector(), *whole) << when;
  };
  check("empty");
  for (int round = 0; round < 40; ++round) {
    // A burst of changes of one kind, so that whole blocks fill and drain.
    const int kind = round % 4;
    // Every fifth round makes up to 3000 changes and the others up to 40, so the kept form is
    // compared after large upheavals as well as small edits.
    const int changes = 1 + static_cast<int>(rng() % (round % 5 == 0 ? 3000 : 40));
    for (int c = 0; c < changes; ++c) {
      const uint32_t slot = static_cast<uint32_t>(rng() % live.size());
      // When kind is 0, an occupied slot that is drawn is always emptied; otherwise this happens
      // one time in three, and the slot is refilled in the remaining cases.
      if (live[slot] && (kind == 0 || rng() % 3 == 0)) {
        if (rng() % 2 == 0) {
          index.remove_indexed(slot, *live[slot]);
        } else {
          index.remove(slot);
        }
        live[slot].reset();
        continue;
      }
      // A slot must leave its old terms and keys before it gets new ones, or it would stay listed
      // under both.
      if (live[slot]) index.remove_indexed(slot, *live[slot]);
      Json m = Json::object();
      // "name" and "price" give thousands of distinct terms and keys with few slots each, while
      // "group", "count" and "flag" have at most nine values, each with a large bitmap. Both ways
      // of growing a field are thus covered.
      m["name"] = "n" + std::to_string(rng() % 20000);
      m["group"] = "g" + std::to_string(rng() % 7);
      m["price"] = static_cast<double>(rng() % 5000) / 4.0;
      m["count"] = static_cast<int64_t>(rng() % 9) - 4;
      m["flag"] = rng() % 2 == 0;
      if (rng() % 5 == 0) m.erase("name");
      index.index_json(slot, m);
      live[slot] = std::move(m);
    }
    check("after changes");
    if (round % 7 == 3) {
      auto reloaded = MetadataIndex::from_bytes(index.to_bytes().value());
      ASSERT_TRUE(reloaded.has_value());
      // The index now holds only what was decoded, and the following rounds continue from it. live
      // stays valid because a reload keeps the contents.
      index = std::move(*reloaded);
      check("after a reload");
    }
    if (round % 9 == 5) {
      MetadataIndex copy = index;
      // The copy is made after index has been encoded in this round, and its own encoding must
      // still match a full write of the source.
      auto from_copy = copy.encode();
      ASSERT_TRUE(from_copy.has_value());
      EXPECT_EQ(from_copy->to_vector(), index.to_bytes().value());
    }
  }
}

}  // namespace
}  // namespace vorbix
