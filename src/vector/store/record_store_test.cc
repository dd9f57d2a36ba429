// Tests of the record table: slot rules, tombstones, reads of tombstoned
// slots, metadata updates, the dirty set, snapshots and the slot limit.
// Single-threaded.
#include "src/vector/store/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vorbix {
namespace {

using util::Bitmap;
using util::Json;

// Gives a braced list a concrete type, so it can be passed where a span of floats is expected. The
// call's parentheses also keep the list's commas from splitting the arguments of the gtest macros.
// The temporary lives until the end of the full expression, which covers the call to set.
std::vector<float> vec(std::initializer_list<float> v) { return v; }

// An empty `v` means a record without a vector of its own: a restore may fill it from a snapshot
// row, and otherwise it stays vectorless.
Record rec(std::string id, std::vector<float> v, std::optional<Json> metadata = std::nullopt) {
  return Record{std::move(id), std::move(v), std::move(metadata)};
}

// The ids are copied because a view's id is valid only until the table changes. They come in
// ascending slot order, not insertion order of the id, so callers can compare the whole sequence:
// an id stored again moves to the place of its newest slot.
std::vector<std::string> live_ids(const RecordStore& t) {
  std::vector<std::string> out;
  for (const auto& [slot, r] : t.iter_live()) out.emplace_back(r.id);
  return out;
}

TEST(RecordStoreTest, SlotRules) {
  struct Case {
    const char* name;
    std::function<void(RecordStore&)> run;
  };
  // Each body takes the table by reference and returns void, which the ASSERT macros need. A
  // failed ASSERT leaves only that body, so the later cases still run.
  const std::vector<Case> cases = {
      {"first vector fixes the dimensions, another length changes nothing",
       [](RecordStore& t) {
         ASSERT_EQ(t.set("a", vec({1, 2, 3}), Json::object()).value(), 0u);
         EXPECT_EQ(t.dimensions(), 3u);
         // Two floats against the fixed three. The checks below show that the refusal comes before
         // any change: no second slot, the same live count, and only slot 0 dirty from the first
         // call.
         auto refused = t.set("b", vec({1, 2}), Json::object());
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error().message(), "Vector dimension mismatch: expected 3, got 2");
         EXPECT_EQ(t.slot_count(), 1u);
         EXPECT_EQ(t.len(), 1u);
         EXPECT_EQ(t.dirty_slots(), Bitmap({0}));
       }},
      {"a repeated id leaves two slots, the first tombstoned and dirty",
       [](RecordStore& t) {
         ASSERT_TRUE(t.set("a", vec({1, 1, 1}), Json::object()));
         (void)t.take_dirty_slots();
         // The dirty set was emptied just before, so slot 0 can be in it afterwards only because
         // this call tombstoned it. Slot 1 is there because it was appended.
         ASSERT_EQ(t.set("a", vec({2, 2, 2}), Json::object()).value(), 1u);
         EXPECT_EQ(t.slot_count(), 2u);
         EXPECT_EQ(t.len(), 1u);
         EXPECT_EQ(t.deleted(), Bitmap({0}));
         EXPECT_EQ(t.dirty_slots(), Bitmap({0, 1}));
         EXPECT_EQ(t.get_slot("a"), 1u);
         EXPECT_FALSE(t.is_live(0));
         EXPECT_EQ((*t.get("a")).vector[0], 2.0f);
       }},
      {"a deleted slot stays readable by slot; deleting twice returns it once",
       [](RecordStore& t) {
         ASSERT_TRUE(t.set("a", vec({1, 2, 3}), Json{{"k", 1}}));
         // The returned optional holds slot 0, which is a valid result and differs from nullopt.
         // Comparing with 0u keeps the two apart, where a test of the slot number's truth would
         // not.
         EXPECT_EQ(t.remove("a"), 0u);
         EXPECT_EQ(t.remove("a"), std::nullopt);
         EXPECT_EQ(t.remove("never"), std::nullopt);
         EXPECT_FALSE(t.get("a"));
         EXPECT_FALSE(t.get_by_slot(0));
         EXPECT_FALSE(t.get_slot("a"));
         ASSERT_TRUE(t.get_vector(0));
         EXPECT_EQ(std::vector<float>(t.get_vector(0)->begin(), t.get_vector(0)->end()),
                   vec({1, 2, 3}));
         EXPECT_EQ(t.get_id(0), "a");
         EXPECT_EQ(t.len(), 0u);
         EXPECT_EQ(t.deleted_count(), 1u);
         // One record was stored, so slot 1 equals the slot count and is the first index out of
         // range.
         EXPECT_FALSE(t.get_vector(1));
       }},
      {"metadata of a tombstoned slot can be replaced and dirties it",
       [](RecordStore& t) {
         ASSERT_TRUE(t.set("a", vec({1, 2, 3}), Json::object()));
         ASSERT_TRUE(t.remove("a"));
         (void)t.take_dirty_slots();
         // Removing the id dirtied nothing that is still in the set, since the set was taken after
         // it; slot 0 can come back only through this update. The update goes by slot because the
         // id is no longer mapped.
         ASSERT_TRUE(t.update_metadata(0, Json{{"x", true}}));
         EXPECT_EQ(t.dirty_slots(), Bitmap({0}));
         EXPECT_EQ(t.get_metadata(0).value(), (Json{{"x", true}}));
         auto missing = t.update_metadata(5, Json::object());
         ASSERT_FALSE(missing);
         EXPECT_EQ(missing.error().message(), "Slot 5 not found");
       }},
      {"iteration: live records only, metadata of tombstoned slots too",
       [](RecordStore& t) {
         // The three records cover the combinations that tell the iterations apart: slot 0 has
         // metadata but is tombstoned below, slot 1 is live without metadata, slot 2 is live with
         // it. So iter_live yields 1 and 2, iter_metadata 0 and 2, and iter_live_metadata only 2.
         ASSERT_TRUE(t.set("a", vec({1, 0, 0}), Json{{"n", 1}}));
         ASSERT_TRUE(t.set("b", vec({0, 1, 0}), std::nullopt));
         ASSERT_TRUE(t.set("c", vec({0, 0, 1}), Json{{"n", 3}}));
         ASSERT_TRUE(t.remove("a"));
         EXPECT_EQ(live_ids(t), (std::vector<std::string>{"b", "c"}));
         std::vector<uint32_t> with_metadata;
         for (const auto& [slot, m] : t.iter_metadata()) with_metadata.push_back(slot);
         EXPECT_EQ(with_metadata, (std::vector<uint32_t>{0, 2}));
         std::vector<uint32_t> live_with_metadata;
         for (const auto& [slot, m] : t.iter_live_metadata()) live_with_metadata.push_back(slot);
         EXPECT_EQ(live_with_metadata, (std::vector<uint32_t>{2}));
       }},
      {"dirty slots are taken and put back by union",
       [](RecordStore& t) {
         ASSERT_TRUE(t.set("a", vec({1, 2, 3}), Json::object()));
         Bitmap taken = t.take_dirty_slots();
         EXPECT_EQ(taken, Bitmap({0}));
         EXPECT_TRUE(t.dirty_slots().empty());
         // Dirties slot 1 between the take and the restore, as a write during a checkpoint would.
         // If the restore replaced the set instead of joining it, slot 1 would be lost and the
         // result would be {0}.
         ASSERT_TRUE(t.set("b", vec({1, 2, 3}), Json::object()));
         t.restore_dirty_slots(taken);
         EXPECT_EQ(t.dirty_slots(), Bitmap({0, 1}));
       }},
      {"a slot at the limit is refused, not wrapped",
       [](RecordStore& t) {
         // With a limit of 2, slots 0 and 1 can be taken and the third append is refused, because
         // the slot count has then reached the limit.
         t.set_slot_limit_for_testing(2);
         ASSERT_TRUE(t.set("a", vec({1, 2, 3}), Json::object()));
         ASSERT_TRUE(t.set("b", vec({1, 2, 3}), Json::object()));
         // Reuses a live id on purpose. An upsert tombstones the id's old slot, so if the limit
         // were checked after that step, the refused call would lose the record; the checks below
         // require "a" to be still live in slot 0.
         auto refused = t.set("a", vec({1, 2, 3}), Json::object());
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error().message(), "slot index exceeds u32::MAX");
         EXPECT_EQ(t.slot_count(), 2u);
         EXPECT_EQ(t.get_slot("a"), 0u);
         EXPECT_TRUE(t.is_live(0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for every case, with dimensions 0 and the default slot limit, so a lowered limit
    // or a fixed length does not carry over to the next one.
    RecordStore table;
    c.run(table);
  }
}

// A discarded JSON value marks "no metadata" inside the table, so one handed in
// is held as none: it has no text a flush could write.
TEST(RecordStoreTest, DiscardedMetadataIsHeldAsNone) {
  RecordStore t(1);
  // The value arrives as a Json object rather than as nullopt, so the table itself has to
  // recognise the discarded kind.
  const uint32_t slot = t.set("a", std::vector<float>{1.0f}, Json(Json::value_t::discarded)).value();
  EXPECT_FALSE(t.get_metadata(slot));
  EXPECT_FALSE(t.get("a")->metadata);
  // Being held as none is not permanent: the same slot accepts real metadata later.
  ASSERT_TRUE(t.update_metadata(slot, Json{{"k", 1}}));
  ASSERT_TRUE(t.get_metadata(slot));
  EXPECT_EQ(t.get_metadata(slot).value(), (Json{{"k", 1}}));
}

TEST(RecordStoreTest, FixedDimensionsRefuseOtherLengthsFromTheStart) {
  RecordStore t(4);
  auto refused = t.set("a", vec({1, 2, 3}), Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Vector dimension mismatch: expected 4, got 3");
  EXPECT_EQ(t.slot_count(), 0u);
}

// A record kept without a vector while the table had no dimensions is not lost when a
// vector fixes them: it reads as zeros of the fixed length; an odd non-empty vector stays odd.
TEST(RecordStoreTest, FirstVectorGivesVectorlessRecordsZeros) {
  std::vector<std::optional<Record>> slots;
  slots.push_back(rec("a", {}));
  slots.push_back(rec("odd", vec({5})));
  RecordStore t = RecordStore::from_snapshot(std::move(slots), Bitmap(), 0);
  // An empty vector is accepted while the dimensions are 0 and does not fix them. This record
  // takes slot 2 and is tombstoned at once, so the filling with zeros below is checked on a
  // tombstoned slot as well as on the live slot 0.
  ASSERT_TRUE(t.set("c", {}, std::nullopt));
  ASSERT_TRUE(t.remove("c"));
  ASSERT_TRUE(t.set("b", vec({1, 2, 3}), std::nullopt));
  EXPECT_EQ(t.dimensions(), 3u);
  for (uint32_t slot : {0u, 2u}) {
    const std::span<const float> v = *t.get_vector(slot);
    EXPECT_EQ(std::vector<float>(v.begin(), v.end()), vec({0, 0, 0})) << slot;
  }
  EXPECT_EQ(t.get_vector(1)->size(), 1u);
  const std::span<const float> b = t.get("b")->vector;
  EXPECT_EQ(std::vector<float>(b.begin(), b.end()), vec({1, 2, 3}));
  EXPECT_FALSE(t.set("d", vec({1, 2}), std::nullopt));
}

// A load of ids over mapped rows restores what the same load of records without vectors does:
// tombstones, absent slots, missing rows, rows past the map, a repeated id and stored texts.
TEST(RecordStoreTest, TableFromIdsEqualsTableFromRecordsWithoutVectors) {
  // Ten floats at two dimensions make five rows, for slots 0 to 4. Slot 1 has its row marked
  // absent, slot 2 has a row but no record, and slots 5 and 6 lie beyond the rows, so "past" and
  // "dead" end up without vectors.
  const std::vector<float> floats = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<uint8_t> rows_present = {1, 0, 1, 1, 1};
  const SnapshotRows rows{floats, rows_present};
  const std::vector<std::string_view> ids = {"a", "b", "", "c", "a", "past", "dead"};
  const std::vector<uint8_t> present = {1, 1, 0, 1, 1, 1, 1};
  // Ascending by slot, as the restore requires. The entry for slot 9 lies past the last slot, 6,
  // and belongs to no record.
  const std::vector<std::pair<uint32_t, std::string_view>> texts = {
      {0, R"({"k":0})"}, {1, R"({"k":1})"}, {4, R"({"k":4})"}, {6, "[6]"}, {9, "[9]"}};
  std::vector<std::optional<Record>> slots;
  for (std::size_t s = 0; s < ids.size(); ++s) {
    if (present[s] != 0) {
      slots.push_back(rec(std::string(ids[s]), {}));
    } else {
      slots.emplace_back();
    }
  }
  const Bitmap deleted({6});
  // `deleted` is passed by copy to both restores, so each starts from the same tombstones. The
  // repeated "a" then adds slot 0 to {6} in both tables and dirties it.
  RecordStore expected = RecordStore::from_snapshot(std::move(slots), deleted, 2, &texts, rows);
  RecordStore got = RecordStore::from_ids(ids, present, deleted, 2, &texts, rows);
  ASSERT_EQ(got.slot_count(), expected.slot_count());
  EXPECT_EQ(got.len(), expected.len());
  EXPECT_EQ(got.deleted(), expected.deleted());
  EXPECT_EQ(got.dirty_slots(), expected.dirty_slots());
  EXPECT_EQ(live_ids(got), live_ids(expected));
  for (uint32_t s = 0; s < got.slot_count(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(got.has_record(s), expected.has_record(s));
    EXPECT_EQ(got.is_live(s), expected.is_live(s));
    if (!expected.has_record(s)) continue;
    EXPECT_EQ(got.get_id(s), expected.get_id(s));
    const auto a = got.get_vector(s), b = expected.get_vector(s);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      // Compared element by element, since std::span has no equality operator and the two tables
      // hold separate copies.
      EXPECT_TRUE(std::ranges::equal(*a, *b));
    }
    EXPECT_EQ(got.get_metadata(s).text(), expected.get_metadata(s).text());
  }
  // Fixed expectations beside the comparison: two tables that were wrong in the same way would
  // still equal each other. "a" is live in slots 0 and 4, and the later one must hold it with its
  // own text.
  EXPECT_EQ(got.get_slot("a"), 4u);
  EXPECT_EQ(got.get_metadata(4).text(), R"({"k":4})");
}

// A restore of many arena chunks, where the vectors are copied beside the ids and texts: every
// kind of slot ends up as it was given, whichever chunk it falls in.
TEST(RecordStoreTest, LargeRestoreKeepsEverySlotsIdVectorAndMetadata) {
  // At 1024 slots per chunk this makes five chunks, the last holding 904 slots. Because 1024 is
  // not a multiple of 7, the chunks start with different kinds of slot: 0, 2, 4, 6 and 1.
  constexpr uint32_t kSlots = 5000;  // several arena chunks
  constexpr uint32_t kDims = 4;
  std::vector<float> floats(std::size_t{kSlots} * kDims);
  // Each float equals its own index, so row s reads 4s to 4s+3 and a row copied to the wrong slot
  // shows up as a wrong value.
  for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i);
  std::vector<uint8_t> rows_present(kSlots, 0);
  std::vector<std::optional<Record>> slots(kSlots);
  std::vector<std::pair<uint32_t, std::string_view>> texts;
  // Sized before the loop so that it does not reallocate: `texts` holds views into these strings,
  // and moving a short string would leave its view dangling.
  std::vector<std::string> text_storage(kSlots);
  Bitmap deleted;
  // Kinds by slot: 0 empty, 1 odd vector with a tree, 2 own vector with a tree, 3 a row and a
  // stored text, 4 tombstoned, 5 no vector and no row, 6 own vector without metadata.
  const auto kind_of = [](uint32_t s) { return s % 7; };
  for (uint32_t s = 0; s < kSlots; ++s) {
    const std::string id = "r" + std::to_string(s);
    const Json tree = Json{{"s", s}};
    switch (kind_of(s)) {
      case 0: break;
      case 1: slots[s] = rec(id, vec({1, 2, 3}), tree); break;
      case 2: slots[s] = rec(id, std::vector<float>(kDims, float(s)), tree); break;
      case 3:
        slots[s] = rec(id, {});
        // Only these slots are marked present, although `floats` has values for every slot. A slot
        // of kind 5 must therefore stay without a vector even though floats lie at its position.
        rows_present[s] = 1;
        text_storage[s] = "[" + std::to_string(s) + "]";
        texts.emplace_back(s, text_storage[s]);
        break;
      case 4:
        slots[s] = rec(id, std::vector<float>(kDims, 1.0f));
        deleted.add(s);
        break;
      case 5: slots[s] = rec(id, {}); break;
      default: slots[s] = rec(id, std::vector<float>(kDims, -float(s))); break;
    }
  }
  RecordStore t = RecordStore::from_snapshot(std::move(slots), deleted, kDims, &texts,
                                             SnapshotRows{floats, rows_present});
  ASSERT_EQ(t.slot_count(), kSlots);
  for (uint32_t s = 0; s < kSlots; ++s) {
    SCOPED_TRACE(s);
    const uint32_t kind = kind_of(s);
    ASSERT_EQ(t.has_record(s), kind != 0);
    EXPECT_EQ(t.is_live(s), kind != 0 && kind != 4);
    if (kind == 0) continue;
    EXPECT_EQ(t.get_id(s), "r" + std::to_string(s));
    const auto v = t.get_vector(s);
    ASSERT_TRUE(v.has_value());
    const std::vector<float> got(v->begin(), v->end());
    // Stays empty for kind 5, whose record must be readable yet hold a vector of length zero.
    std::vector<float> want;
    if (kind == 1) want = vec({1, 2, 3});
    if (kind == 2) want.assign(kDims, float(s));
    if (kind == 3) want.assign(floats.begin() + s * kDims, floats.begin() + (s + 1) * kDims);
    if (kind == 4) want.assign(kDims, 1.0f);
    if (kind == 6) want.assign(kDims, -float(s));
    EXPECT_EQ(got, want);
    std::optional<std::string> want_text;
    // Metadata handed over as a tree is held as compact text, so slot 8 must read {"s":8} without
    // spaces.
    if (kind == 1 || kind == 2) want_text = R"({"s":)" + std::to_string(s) + "}";
    if (kind == 3) want_text = "[" + std::to_string(s) + "]";
    if (kind != 4) {
      EXPECT_EQ(t.get_metadata(s).text(), want_text);
    }
  }
  // Slots 3 and 4 are a live and a tombstoned one: the id of a tombstoned slot can be read by slot
  // but is not mapped.
  EXPECT_EQ(t.get_slot("r3"), 3u);
  EXPECT_FALSE(t.get_slot("r4"));
}

// The float count info() reports, walked the long way.
uint64_t walked_floats(const RecordStore& t) {
  uint64_t n = 0;
  for (const auto& [slot, r] : t.iter_live()) n += r.vector.size();
  return n;
}

// The table derives its float count from counters instead of walking the records, so the counters
// must follow each change to a live slot. The test compares them with a full walk after the
// restore and after the steps that append, replace, fix the dimensions or remove.
TEST(RecordStoreTest, LiveVectorFloatsFollowEveryChange) {
  const std::vector<float> floats = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> present = {1, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    uint32_t dimensions;
    std::vector<std::optional<Record>> slots;
    Bitmap deleted;
  };
  std::vector<Case> cases;
  cases.push_back({"no dimensions yet: vectorless and odd records", 0, {}, Bitmap()});
  cases.back().slots.push_back(rec("a", {}));
  cases.back().slots.push_back(rec("odd", vec({5})));
  // Slot 3 is tombstoned from the start, so its four odd floats must not enter the count.
  cases.push_back({"rows, odd vectors, tombstones and a repeated id", 2, {}, Bitmap({3})});
  cases.back().slots.push_back(rec("row", {}));
  cases.back().slots.push_back(rec("no-row", {}));
  cases.back().slots.push_back(rec("odd", vec({1, 2, 3})));
  cases.back().slots.push_back(rec("dead-odd", vec({1, 2, 3, 4})));
  cases.back().slots.push_back(std::nullopt);
  cases.back().slots.push_back(rec("odd", {}));  // repeated: the row-backed slot wins
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordStore t = RecordStore::from_snapshot(std::move(c.slots), c.deleted, c.dimensions,
                                               nullptr, SnapshotRows{floats, present});
    EXPECT_EQ(t.live_vector_floats(), walked_floats(t));
    // While the dimensions are 0 any length may fix them, and 3 is used; otherwise the vector must
    // match the table or set would refuse it.
    const uint32_t d = c.dimensions == 0 ? 3 : c.dimensions;
    const std::vector<float> full(d, 1.0f);
    if (c.dimensions == 0) {
      ASSERT_TRUE(t.set("c", {}, std::nullopt));  // vectorless
    }
    EXPECT_EQ(t.live_vector_floats(), walked_floats(t));
    // In the first case this changes older records too: "a" and "c" become zero vectors of length
    // 3, so the count goes from 1 to 3 + 1 + 3 + 3 = 10, with "odd" still holding one float.
    ASSERT_TRUE(t.set("b", full, std::nullopt));  // fixes missing dimensions
    EXPECT_EQ(t.live_vector_floats(), walked_floats(t));
    ASSERT_TRUE(t.set("odd", full, std::nullopt));  // an odd record replaced
    // Replaces a record of the regular length, which must take the old slot's floats out of the
    // count as it adds the new ones. In the first case four live records of three floats remain,
    // 12 in all.
    ASSERT_TRUE(t.set("b", full, std::nullopt));
    EXPECT_EQ(t.live_vector_floats(), walked_floats(t));
    // One list serves both cases, so some ids are unknown to each table. Their removal returns
    // nothing and must leave the count as it was.
    for (const char* id : {"a", "no-row", "b", "absent", "c"}) {
      t.remove(id);
      EXPECT_EQ(t.live_vector_floats(), walked_floats(t)) << id;
    }
  }
}

TEST(RecordStoreTest, Snapshots) {
  {
    SCOPED_TRACE("every slot tombstoned");
    std::vector<std::optional<Record>> slots;
    slots.push_back(rec("a", vec({1, 2})));
    slots.push_back(rec("b", vec({3, 4})));
    RecordStore t = RecordStore::from_snapshot(std::move(slots), Bitmap({0, 1}), 2);
    EXPECT_EQ(t.len(), 0u);
    EXPECT_EQ(t.slot_count(), 2u);
    EXPECT_FALSE(t.has_ids());
    // Tombstones given to the restore are not dirtied; only those it makes itself for repeated ids
    // are.
    EXPECT_TRUE(t.dirty_slots().empty());
    EXPECT_EQ(t.get_id(1), "b");
  }
  {
    SCOPED_TRACE("empty slots, and a stored vector of another length");
    std::vector<std::optional<Record>> slots;
    slots.push_back(rec("a", vec({1, 2})));
    slots.push_back(std::nullopt);
    slots.push_back(rec("odd", vec({1, 2, 3})));
    RecordStore t = RecordStore::from_snapshot(std::move(slots), Bitmap(), 2);
    // The empty slot 1 takes a slot number but is not counted as live.
    EXPECT_EQ(t.len(), 2u);
    EXPECT_FALSE(t.get_by_slot(1));
    EXPECT_FALSE(t.get_vector(1));
    EXPECT_FALSE(t.update_metadata(1, Json::object()));
    EXPECT_EQ(t.get("odd")->vector.size(), 3u);
    EXPECT_EQ(t.get("a")->vector[1], 2.0f);
  }
  {
    SCOPED_TRACE("rows of a mapped file fill the records that carry no vector");
    const std::vector<float> floats = {1, 2, 3, 4, 5, 6, 7, 8};
    // Four rows for five records. Slots 2 and 3 have rows as well, {5, 6} and {7, 8}, which must
    // be ignored because those records bring their own vectors; slot 4 lies past the end.
    const std::vector<uint8_t> present = {1, 0, 1, 1};
    std::vector<std::optional<Record>> slots;
    slots.push_back(rec("row", {}));
    slots.push_back(rec("no-row", {}));           // no row: stays without a vector
    slots.push_back(rec("own", vec({9, 9})));     // its own vector wins over the row
    slots.push_back(rec("odd", vec({1, 2, 3})));  // an odd vector stays odd
    slots.push_back(rec("past-rows", {}));
    RecordStore t = RecordStore::from_snapshot(std::move(slots), Bitmap(), 2, nullptr,
                                               SnapshotRows{floats, present});
    const auto vector_of = [&](std::string_view id) {
      // The optional returned by get is a temporary, but the span points into the table's storage
      // and stays valid until the table changes. The id must be live, as the result is not
      // checked.
      const std::span<const float> v = t.get(id)->vector;
      return std::vector<float>(v.begin(), v.end());
    };
    EXPECT_EQ(vector_of("row"), vec({1, 2}));
    EXPECT_TRUE(vector_of("no-row").empty());
    EXPECT_EQ(vector_of("own"), vec({9, 9}));
    EXPECT_EQ(vector_of("odd"), vec({1, 2, 3}));
    EXPECT_TRUE(vector_of("past-rows").empty());
    // Records left without a vector still count as live.
    EXPECT_EQ(t.len(), 5u);
  }
  {
    SCOPED_TRACE("an id held by two live slots counts once, the later slot wins");
    std::vector<std::optional<Record>> slots;
    slots.push_back(rec("a", vec({1, 0})));
    slots.push_back(rec("b", vec({0, 1})));
    slots.push_back(rec("a", vec({2, 0})));
    RecordStore t = RecordStore::from_snapshot(std::move(slots), Bitmap(), 2);
    EXPECT_EQ(t.len(), 2u);
    // The surviving "a" sits in slot 2, behind "b" in slot 1, so the order is that of the slots.
    EXPECT_EQ(live_ids(t), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(t.get_slot("a"), 2u);
    EXPECT_FALSE(t.is_live(0));
    // Deleting the id leaves no live copy behind.
    EXPECT_EQ(t.remove("a"), 2u);
    EXPECT_EQ(t.len(), 1u);
    EXPECT_EQ(live_ids(t), (std::vector<std::string>{"b"}));
  }
}

}  // namespace
}  // namespace vorbix
