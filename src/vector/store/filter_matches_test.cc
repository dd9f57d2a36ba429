// Tests of the records counts and deletes by filter act on: a table of
// filters on a seeded store (tombstones, replaced and updated records,
// records without metadata or with metadata that is not an object, values
// the index does not hold) against the scan of every live record with the
// predicate. Single-threaded callers; the scans run on the pool.
#include "src/vector/store/filter_matches.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using F = MetadataFilter;
using util::Json;

// Record i's metadata: several kinds per field, including what the index
// leaves out (a string in the numeric "g", arrays, null) and integers beside
// floats of the same value in "x".
Json record_metadata(uint32_t i) {
  if (i % 29 == 0) return Json::array({Json("s1")});
  Json m = {{"u", i}, {"s", "s" + std::to_string(i % 20)}, {"b", i % 3 == 0}};
  m["g"] = i % 41 == 0 ? Json("7") : Json(i % 50);
  m["x"] = i % 2 == 0 ? Json(2) : Json(2.0);
  m["f"] = static_cast<double>(i % 9) + 0.5;
  if (i % 13 == 0) m["tags"] = Json::array({Json("a"), Json("b")});
  if (i % 17 == 0) m["s"] = Json(nullptr);
  return m;
}

// 700 records: every 31st without metadata; then tombstones, replacements
// and metadata updates, so that the index holds dead slots and moved ones.
VectorStore seeded_store() {
  VectorStore store = VectorStoreOptions::build({.dimensions = 4}).value();
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<BatchItem> items;
  for (uint32_t i = 0; i < 700; ++i) {
    std::vector<float> v(4);
    for (float& x : v) x = normal(rng);
    items.push_back(
        BatchItem{"r" + std::to_string(i), Vector{v}, i % 31 == 0 ? Json() : record_metadata(i)});
  }
  EXPECT_TRUE(store.set_batch(std::move(items)));
  std::vector<std::string> gone;
  for (uint32_t i = 3; i < 700; i += 11) gone.push_back("r" + std::to_string(i));
  EXPECT_TRUE(store.delete_batch(gone));
  for (uint32_t i = 5; i < 700; i += 37) {
    EXPECT_TRUE(store.set("r" + std::to_string(i), std::vector<float>{1, 2, 3, 4},
                          record_metadata(i + 1)));
  }
  for (uint32_t i = 7; i < 700; i += 43) {
    const std::string id = "r" + std::to_string(i);
    if (store.contains(id)) {
      EXPECT_TRUE(store.update(id, std::nullopt, record_metadata(i + 2)));
    }
  }
  return store;
}

// The ids the filter selects by the scan counts and deletes have always
// made: live records with metadata that the predicate accepts, slot order.
std::vector<std::string> scanned(const VectorStore& store, const F& filter) {
  std::vector<std::string> ids;
  for (const auto& [slot, record] : store.parts().records.iter_live()) {
    if (record.metadata && filter.matches(record.metadata.value())) ids.emplace_back(record.id);
  }
  return ids;
}

std::vector<F> filter_table() {
  return {
      F::eq("s", Json("s3")),                               // indexed term
      F::eq("s", Json("absent")),                           // a term no record holds
      F::eq("u", Json(123)),                                // one match
      F::eq("x", Json(2)),                                  // 2 and 2.0 share a key
      F::eq("x", Json(2.0)),
      F::eq("g", Json("7")),                                // a string the numeric field leaves out
      F::eq("b", Json(true)),
      F::eq("tags", Json::array({Json("a"), Json("b")})),  // arrays are not indexed
      F::eq("s", Json(nullptr)),
      F::in("s", {Json("s1"), Json("s2"), Json("nope")}),
      F::in("g", {Json(3), Json(4.0)}),
      F::in("g", {Json(3), Json("7")}),
      F::lt("u", 40.0),
      F::gte("u", 650.0),
      F::gt("f", 4.5),
      F::lte("g", 10.0),
      F::lt("u", std::numeric_limits<double>::quiet_NaN()),
      F::ne("s", Json("s3")),
      F::not_(F::eq("b", Json(true))),
      F::contains("s", "1"),
      F::eq("unknown", Json(1)),
      F::and_({F::eq("s", Json("s4")), F::contains("s", "4")}),
      F::and_({F::lt("u", 300.0), F::ne("g", Json(3)), F::eq("x", Json(2))}),
      F::and_({}),
      F::or_({F::eq("s", Json("s5")), F::gte("u", 690.0)}),
      F::or_({F::eq("s", Json("s5")), F::ne("b", Json(true))}),
      F::or_({}),
  };
}

TEST(FilterMatchesTest, CountsAndDeletesSelectWhatTheScanSelects) {
  const VectorStore store = seeded_store();
  for (const F& filter : filter_table()) {
    SCOPED_TRACE(filter.debug_string());
    const std::vector<std::string> want = scanned(store, filter);
    std::vector<std::string> got;
    for (uint32_t slot :
         slots_matching(store.parts().records, store.parts().metadata_index, filter)) {
      got.emplace_back(*store.parts().records.get_id(slot));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(store.count_by_filter(filter), want.size());
  }
  // Deleting removes exactly those, and a second delete finds none.
  for (const F& filter : filter_table()) {
    SCOPED_TRACE(filter.debug_string());
    VectorStore target = seeded_store();
    const std::vector<std::string> want = scanned(target, filter);
    const uint64_t live = target.len();
    ASSERT_EQ(target.delete_by_filter(filter).value(), want.size());
    EXPECT_EQ(target.len(), live - want.size());
    for (const std::string& id : want) EXPECT_FALSE(target.contains(id)) << id;
    EXPECT_EQ(target.delete_by_filter(filter).value(), 0u);
  }
}

}  // namespace
}  // namespace vorbix
