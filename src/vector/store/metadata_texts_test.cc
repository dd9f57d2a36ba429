/*
 * Checks that metadata put into the table's text arenas comes back as the same JSON value and the
 * same compact text. Values go in as trees or ready texts and are read through StoredMetadata
 * views, with util::json_dump and util::json_parse supplying the expected results. Further cases
 * drive the same storage through RecordStore, including a copied table, and compare bulk appends
 * with single ones. The last case compares filter verdicts on whole values with verdicts on values
 * cut down to the filter's fields. Views point into the table, so each is read before the next
 * change to it.
 */
#include "src/vector/store/metadata_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/util/error.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/store/record_store.h"

namespace vorbix {
namespace {

using util::Json;

// Every kind a metadata value can hold, each read back from its text as the tree it was.
std::vector<Json> values_of_every_kind() {
  // JSON null must stay first: the read-back test relies on slot 0 holding a present value that is
  // null.
  return {
      Json(nullptr),
      Json(true),
      Json(false),
      Json(0u),
      Json(-7),
      Json(std::numeric_limits<uint64_t>::max()),
      Json(std::numeric_limits<int64_t>::min()),
      Json(-0.0),
      Json(3.0),
      Json(0.1),
      Json(1e300),
      Json("plain"),
      Json("quote \" backslash \\ tab \t nl \n ctl \x01 é 日本 \xF0\x9F\x98\x80"),
      Json::object(),
      Json::array(),
      Json{{"cat", 3u}, {"rare", 43u}},
      Json{{"b", Json::array({1u, -2, 2.5, "x", nullptr, Json::object()})},
           {"a", Json{{"deep", Json{{"er", Json::array({Json::array()})}}}}}},
  };
}

void expect_same(const Json& got, const Json& want) {
  EXPECT_TRUE(util::json_equal(got, want)) << got.dump() << " vs " << want.dump();
  // The kind is checked besides equality, so that a float such as 3.0 cannot come back as the
  // integer 3 unnoticed.
  EXPECT_EQ(got.type(), want.type()) << want.dump();
  // Negative zero equals positive zero under floating-point comparison, so only the sign bit shows
  // whether -0.0 survived its text.
  if (want.is_number_float()) {
    EXPECT_EQ(std::signbit(got.get<double>()), std::signbit(want.get<double>()));
  }
}

TEST(MetadataTextsTest, EveryKindReadsBackAsItsTreeAndItsText) {
  const std::vector<Json> values = values_of_every_kind();
  MetadataTexts texts;
  for (const Json& v : values) texts.push_back(&v);
  texts.push_back(nullptr);
  for (uint32_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].dump());
    const StoredMetadata m = texts.get(i);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m.text().has_value());
    EXPECT_EQ(*m.text(), util::json_dump(values[i]).value());
    EXPECT_EQ(m.dump().value(), util::json_dump(values[i]).value());
    expect_same(m.value(), values[i]);
  }
  // "No metadata" stays distinct from JSON null.
  const StoredMetadata none = texts.get(static_cast<uint32_t>(values.size()));
  EXPECT_FALSE(none);
  // Slot 0 holds the text null, which is a value, while the last slot was pushed as a null pointer
  // and has none.
  EXPECT_TRUE(texts.get(0));
  EXPECT_EQ(none.value_or(Json::object()), Json::object());
  EXPECT_THROW((void)none.value(), util::InvariantViolation);
}

TEST(MetadataTextsTest, ValueWithoutTextIsHeldAsTreeAndStillFailsToWrite) {
  // The byte 0xFF never occurs in valid UTF-8, so json_dump refuses this value and the table has
  // to keep the tree.
  const Json bad{{"bad", std::string("\xFF")}};
  MetadataTexts texts;
  texts.push_back(&bad);
  const StoredMetadata m = texts.get(0);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m.text().has_value());
  EXPECT_EQ(m.value(), bad);
  EXPECT_EQ(m.dump().error(), util::json_dump(bad).error());
  const Json good{{"k", 1u}};
  // Moves the same slot from a held tree to a text. The view m is not read again after this, since
  // a change to the table ends its validity.
  texts.assign(0, &good);
  EXPECT_EQ(texts.get(0).value(), good);
}

// Replaced texts are dropped from the arenas once they outweigh the live ones; every entry
// keeps its value through that.
TEST(MetadataTextsTest, ManyReplacementsKeepEveryValue) {
  MetadataTexts texts;
  for (uint32_t slot = 0; slot < 100; ++slot) texts.push_back(nullptr);
  const std::string filler(1000, 'x');
  for (int round = 0; round < 50; ++round) {
    // Stepping by two from a slot with remainder 3 skips the one with remainder 4: 3 goes to 5, 10
    // to 12. Slots 4, 11 and so on up to 95 are never assigned, which leaves 86 written per round.
    for (uint32_t slot = 0; slot < 100; slot += (slot % 7 == 3 ? 2 : 1)) {
      const Json v{{"round", round}, {"slot", slot}, {"pad", filler}};
      texts.assign(slot, &v);
    }
  }
  // Each text is a little over 1,000 bytes, so 50 rounds of 86 write about 4.4 MB, of which under
  // 100 KB is live at the end. Keeping every replaced text would break this 3 MiB bound.
  EXPECT_LT(texts.memory_bytes(), std::size_t{3} << 20);
  for (uint32_t slot = 0; slot < 100; ++slot) {
    if (slot % 7 == 4) {
      EXPECT_FALSE(texts.get(slot)) << slot;
      continue;
    }
    const Json want{{"round", 49}, {"slot", slot}, {"pad", filler}};
    EXPECT_EQ(texts.get(slot).value(), want) << slot;
  }
}

TEST(MetadataTextsTest, RecordTableSetUpdateAndCopyKeepEveryKind) {
  const std::vector<Json> values = values_of_every_kind();
  RecordStore t(1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(t.set("r" + std::to_string(i), std::vector<float>{1.0f}, values[i]));
  }
  ASSERT_TRUE(t.set("none", std::vector<float>{1.0f}, std::nullopt));
  // Each record's metadata replaced by the next one's.
  for (uint32_t slot = 0; slot < values.size(); ++slot) {
    // New ids take slots in order, so record i sits in slot i. The modulo gives the last one
    // values[0], and the record named none, one slot further, is left alone.
    ASSERT_TRUE(t.update_metadata(slot, values[(slot + 1) % values.size()]));
  }
  const RecordStore copy = t;
  for (const RecordStore* table : {static_cast<const RecordStore*>(&t), &copy}) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::optional<RecordView> r = table->get("r" + std::to_string(i));
      ASSERT_TRUE(r && r->metadata);
      expect_same(r->metadata.value(), values[(i + 1) % values.size()]);
      expect_same(*r->to_record().metadata, values[(i + 1) % values.size()]);
    }
    EXPECT_FALSE(table->get("none")->metadata);
    EXPECT_FALSE(table->get("none")->to_record().metadata);
  }
}

// A filter decides on the fields it names alone: the value cut down to them gives every
// filter the verdict of the whole value.
// The bulk append against one push per slot, onto a table whose last chunk is partly full, with
// texts longer than a chunk, empty texts and slots without a text between: the same texts by
// slot, in no more memory.
TEST(MetadataTextsTest, AppendTextsAppendsAsOneByOne) {
  std::vector<std::optional<std::string>> texts;
  for (int i = 0; i < 30000; ++i) {
    // This test comes first, so 15001, a multiple of 7 that also leaves 1 modulo 5000, becomes an
    // absent entry and not a long text.
    if (i % 7 == 0) {
      texts.emplace_back();
    } else if (i % 5000 == 1) {
      // Three bytes more than the largest regular chunk, so the text needs a chunk of its own.
      texts.emplace_back(std::string((std::size_t{1} << 20) + 3, '1'));
    } else {
      // When i is a multiple of 90 the text is empty, as at 90: a present entry of length zero,
      // which must stay distinct from an absent one.
      texts.emplace_back(std::string(i % 90, '7'));
    }
  }
  MetadataTexts bulk, single;
  for (const std::string_view text : {"[1]", "{}"}) {
    bulk.push_back_text(text);
    single.push_back_text(text);
  }
  bulk.push_back_none();
  single.push_back_none();
  // The callback runs on several threads at once. It only reads texts, which stays unchanged and
  // outlives the call, so the returned views remain valid while they are copied.
  bulk.append_texts(texts.size(), [&](std::size_t i) -> std::optional<std::string_view> {
    if (!texts[i]) return std::nullopt;
    return std::string_view(*texts[i]);
  });
  for (const auto& text : texts) {
    if (text) {
      single.push_back_text(*text);
    } else {
      single.push_back_none();
    }
  }
  ASSERT_EQ(bulk.size(), single.size());
  for (uint32_t s = 0; s < single.size(); ++s) {
    ASSERT_EQ(bulk.has_value(s), single.has_value(s)) << s;
    if (single.has_value(s)) {
      ASSERT_EQ(bulk.get(s).text(), single.get(s).text()) << s;
    }
  }
  EXPECT_LE(bulk.memory_bytes(), single.memory_bytes());
}

TEST(StoredMetadataTest, ValueOfFieldsDecidesFiltersAsTheWholeValue) {
  using F = MetadataFilter;
  std::vector<MetadataFilter> filters;
  filters.push_back(F::eq("cat", Json(3u)));
  filters.push_back(F::ne("cat", Json(3u)));
  filters.push_back(F::ne("missing", Json(1u)));
  filters.push_back(F::gte("score", 0.5));
  filters.push_back(F::in("tags", {Json::array({"a", "b"}), Json("a")}));
  filters.push_back(F::contains("name", "lic"));
  filters.push_back(F::not_(F::not_(F::eq("name", Json("alice")))));
  filters.push_back(F::or_({F::lt("score", 0.2), F::and_({F::eq("cat", Json(1u)),
                                                            F::not_(F::contains("name", "b"))})}));
  filters.push_back(F::and_({}));
  filters.push_back(F::or_({}));
  // Order matters, as entries 0 and 5 are reused below. The second text hides a cat of 3 inside
  // another object, where a top-level lookup must not find it, and the last three are not objects.
  const std::vector<std::string> texts = {
      R"({"cat":3,"name":"alice","score":0.7,"tags":["a","b"]})",
      R"({"cat":1,"name":"bob","other":{"cat":3},"score":0.1})",
      R"({"cat":1,"name":"carol","score":-0.0,"tags":"a"})",
      R"({"unrelated":[1,2,{"cat":3}]})",
      R"({})",
      R"([{"cat":3}])",
      R"("cat")",
      R"(null)",
  };
  for (const std::string& text : texts) {
    const Json whole = *util::json_parse(text);
    const StoredMetadata stored = StoredMetadata::of_text(text);
    for (const MetadataFilter& filter : filters) {
      SCOPED_TRACE(text + " " + filter.debug_string());
      const std::vector<std::string> fields = filter.field_names();
      // value_of_fields requires its field list sorted, so the filter's own list is checked before
      // it is passed on.
      EXPECT_TRUE(std::is_sorted(fields.begin(), fields.end()));
      EXPECT_EQ(filter.matches(stored.value_of_fields(fields)), filter.matches(whole));
    }
  }
  const std::vector<std::string> kept = {"cat", "tags"};
  EXPECT_EQ(StoredMetadata::of_text(texts[0]).value_of_fields(kept),
            *util::json_parse(R"({"cat":3,"tags":["a","b"]})"));
  // An array is returned whole, even though its element has a key outside or inside the kept list.
  EXPECT_EQ(StoredMetadata::of_text(texts[5]).value_of_fields(kept), *util::json_parse(texts[5]));
  // Entry 7 is the nested disjunction: names are gathered from its inner conjunction and negation
  // too, and come out sorted although score is written first.
  EXPECT_EQ(filters[7].field_names(), (std::vector<std::string>{"cat", "name", "score"}));
}

}  // namespace
}  // namespace vorbix
