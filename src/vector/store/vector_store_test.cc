// Tests of the store's construction options, writes and reads, the refusal of
// invalid vectors before any change, and the calls it makes through the
// storage-file and text-index seams (with recorders). Single-threaded.
#include "src/vector/store/vector_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "src/util/temp_dir.h"
#include "src/vector/store/store_test_support.h"
#include "src/vector/store/test_recorders.h"

namespace vorbix {
namespace {

using store_testing::DeleteEdgeEntry;
using store_testing::DeleteNodeEntry;
using store_testing::InsertNodeEntry;
using store_testing::LogEntry;
using store_testing::RecordedStore;
using util::Bitmap;
using util::Json;

// Used as input alone: NaN compares unequal to itself, so the tests check stored vectors against
// finite values.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Omitted components are zero, so v4(1) is {1, 0, 0, 0}. The length is fixed at 4; cases that need
// another length pass a brace list instead.
std::vector<float> v4(float a, float b = 0, float c = 0, float d = 0) { return {a, b, c, d}; }

// Unwraps the result without looking at it, so it is for options expected to be accepted. Tests of
// refused options call VectorStoreOptions::build directly and read the error.
VectorStore build(VectorStoreOptions options = {}) {
  return VectorStoreOptions::build(options).value();
}

// The default metadata is an empty object, not JSON null; get and items treat a record with no
// metadata differently, as UpdateAndReads checks.
BatchItem item(std::string id, std::vector<float> v, Json metadata = Json::object()) {
  return BatchItem{std::move(id), Vector{std::move(v)}, std::move(metadata)};
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and an unexpected
// failure prints its message instead of just "false".
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().message();
}

TEST(VectorStoreOptionsTest, GraphParameterRules) {
  struct Case {
    // An empty optional leaves the option unset, which is not the same as passing the default
    // value: the cross-check between the two parameters depends on it.
    std::optional<uint64_t> m;
    std::optional<uint64_t> ef_construction;
    const char* error;  // null: accepted
  };
  // Both ends of the m range are tested from either side (3 and 4, 64 and 65). The comparison with
  // ef_construction applies when both are given: {16, 8} is refused, while 8 alone passes although
  // the default m is 16.
  const Case cases[] = {
      {3, std::nullopt, "m must be between 4 and 64, got 3"},
      {65, std::nullopt, "m must be between 4 and 64, got 65"},
      {0, std::nullopt, "m must be between 4 and 64, got 0"},
      {4, std::nullopt, nullptr},
      {64, std::nullopt, nullptr},
      {16, 8, "ef_construction (8) must be >= m (16)"},
      {16, 16, nullptr},
      {std::nullopt, 8, nullptr},
      {std::nullopt, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.m) + " " + ::testing::PrintToString(c.ef_construction));
    VectorStoreOptions options;
    options.m = c.m;
    options.ef_construction = c.ef_construction;
    auto built = VectorStoreOptions::build(options);
    EXPECT_EQ(error_of(built), c.error ? c.error : "<ok>");
  }
  // ef_construction alone below the default m is accepted and fails at the
  // first insert with the index's own message.
  VectorStoreOptions options;
  options.ef_construction = 8;
  VectorStore store = build(options);
  EXPECT_EQ(error_of(store.set("a", v4(1), Json::object())),
            "Failed to create segment manager: Invalid parameters: ef_construction must be >= M");
  // The failed creation of the segment manager must not leave the record behind.
  EXPECT_EQ(store.len(), 0u);
}

TEST(VectorStoreOptionsTest, DefaultsSeenThroughInfo) {
  // Nothing is inserted, so the graph size and the log length below are those of a store that has
  // just been built.
  VectorStore store = build({.dimensions = 8});
  const StoreInfo info = store.info();
  EXPECT_EQ(info.hnsw_m, 16u);
  EXPECT_EQ(info.hnsw_ef_construction, 100u);
  EXPECT_EQ(info.hnsw_ef_search, 100u);
  EXPECT_EQ(info.metric, Metric::L2);
  EXPECT_EQ(info.dimensions, 8u);
  EXPECT_EQ(info.segment_capacity, 100000u);
  EXPECT_EQ(info.graph_bytes, 0u);
  EXPECT_EQ(info.wal_entries, 0u);
  EXPECT_FALSE(info.is_persistent);
  EXPECT_FALSE(info.quantization);
  EXPECT_EQ(store.parts().oversample, 3.0f);
  EXPECT_FALSE(store.parts().rescore);
  EXPECT_EQ(store.parts().auto_compact_threshold, 0.25f);
  EXPECT_EQ(store.parts().text_index, nullptr);

  // An unset rescore follows quantization: off in the plain store above, on here. An explicit
  // false wins over that.
  VectorStore quantized = build({.quantization = true});
  EXPECT_TRUE(quantized.parts().rescore);
  EXPECT_TRUE(quantized.info().quantization);
  VectorStore explicit_rescore = build({.quantization = true, .rescore = false});
  EXPECT_FALSE(explicit_rescore.parts().rescore);
}

TEST(VectorStoreOptionsTest, TextConfigCallsTheFactory) {
  VectorStoreOptions options;
  options.text_search_config = TextSearchConfig{7};
  // Runs before a factory is installed, so asking for text search is itself the error.
  EXPECT_EQ(error_of(VectorStoreOptions::build(options)),
            "Text search is not available in this build");
  {
    auto log = std::make_shared<store_testing::TextLog>();
    // Each factory lives in its own block, so this one is gone before the failing one is
    // installed.
    store_testing::ScopedTextFactory factory(log);
    VectorStore store = build(options);
    ASSERT_NE(store.parts().text_index, nullptr);
    ASSERT_EQ(log->opened.size(), 1u);
    EXPECT_EQ(log->opened[0].writer_buffer_mb, 7u);
    // The megabytes are decimal: 7 gives 7,000,000 bytes, not 7 * 1,048,576 = 7,340,032.
    EXPECT_EQ(log->opened[0].writer_budget_bytes(), 7'000'000u);
    EXPECT_EQ(store.parts().text_search_config, TextSearchConfig{7});
  }
  {
    auto log = std::make_shared<store_testing::TextLog>();
    store_testing::ScopedTextFactory factory(log, /*fail=*/true);
    // The factory's own message reaches the caller with no prefix added.
    EXPECT_EQ(error_of(VectorStoreOptions::build(options)), "text writer could not be created");
  }
}

TEST(VectorStoreWritesTest, SetBatchOrdersExistingBeforeNew) {
  // A takes slot 0 and C slot 1, so the batch starts at slot 2. Ids already present are handled
  // first, in batch order (A gets 2, C gets 3), and then the new ones (B gets 4).
  VectorStore store = build();
  ASSERT_TRUE(store.set("A", v4(1), Json::object()));
  ASSERT_TRUE(store.set("C", v4(0, 1), Json::object()));
  auto slots = store.set_batch({item("A", v4(2)), item("B", v4(0, 0, 1)), item("C", v4(0, 2))});
  ASSERT_TRUE(slots) << error_of(slots);
  // The slots come back in the order they were assigned, not the order of the items. Input order
  // would read {2, 4, 3}, so a caller must not pair slots[i] with items[i].
  EXPECT_EQ(*slots, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(store.parts().records.get_slot("A"), 2u);
  EXPECT_EQ(store.parts().records.get_slot("C"), 3u);
  EXPECT_EQ(store.parts().records.get_slot("B"), 4u);
  // Five slots are in use by now, but a replaced record leaves its old slot dead, so three ids are
  // live.
  EXPECT_EQ(store.len(), 3u);
  // Ids are listed by slot, which is why B comes last although it stood in the middle of the
  // batch.
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_TRUE(store.set_batch({}).value().empty());
}

// Shows where a batch of new ids lands: in the mutable segment when the batch creates the manager,
// in a frozen segment of its own when a manager already exists.
TEST(VectorStoreWritesTest, BatchOfNewIdsShapesTheSegments) {
  auto three = [] {
    return std::vector<BatchItem>{item("x", v4(1)), item("y", v4(0, 1)), item("z", v4(0, 0, 1))};
  };
  VectorStore empty = build();
  ASSERT_TRUE(empty.set_batch(three()));
  ASSERT_NE(empty.parts().segments, nullptr);
  EXPECT_EQ(empty.parts().segments->frozen_count(), 0u);
  EXPECT_EQ(empty.parts().segments->mutable_segment().len(), 3u);

  VectorStore indexed = build();
  ASSERT_TRUE(indexed.set("a", v4(1, 1), Json::object()));
  ASSERT_TRUE(indexed.set_batch(three()));
  EXPECT_EQ(indexed.parts().segments->frozen_count(), 1u);
  // The mutable segment still holds just "a". The three batch vectors went to the frozen segment,
  // giving 1 + 3 = 4 in total.
  EXPECT_EQ(indexed.parts().segments->mutable_segment().len(), 1u);
  EXPECT_EQ(indexed.parts().segments->len(), 4u);

  // A new id twice in one batch: both built, the later one holds the id.
  VectorStore twice = build();
  auto slots =
      twice.set_batch({item("d", v4(1), Json{{"n", 1}}), item("d", v4(2), Json{{"n", 2}})});
  ASSERT_TRUE(slots);
  EXPECT_EQ(*slots, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(twice.len(), 1u);
  // The graph keeps the superseded vector of slot 0, so the segments count 2 while the store
  // counts 1.
  EXPECT_EQ(twice.parts().segments->len(), 2u);
  EXPECT_EQ(twice.get("d")->second, (Json{{"n", 2}}));
  // Both versions match n >= 0, so a count of 1 shows that the dead slot is left out. The bitmap
  // below shows that its entry has also gone from the metadata index.
  EXPECT_EQ(twice.count_by_filter(MetadataFilter::gte("n", 0)), 1u);
  EXPECT_EQ(*MetadataFilter::gte("n", 0).evaluate_bitmap(twice.parts().metadata_index),
            Bitmap({1}));
}

TEST(VectorStoreWritesTest, UpdateAndReads) {
  VectorStore store = build();
  ASSERT_TRUE(store.set("a", v4(1), Json{{"k", 1}}));
  ASSERT_TRUE(store.set("b", v4(0, 1), Json{{"k", 5}}));

  // Metadata only: in place, the index follows.
  ASSERT_TRUE(store.update("a", std::nullopt, Json{{"k", 2}}));
  // A change of metadata alone does not move the record; "a" stays in slot 0.
  EXPECT_EQ(store.parts().records.get_slot("a"), 0u);
  EXPECT_EQ(store.get("a")->second, (Json{{"k", 2}}));
  EXPECT_EQ(store.count_by_filter(MetadataFilter::eq("k", 2)), 1u);
  EXPECT_EQ(*MetadataFilter::eq("k", 2).evaluate_bitmap(store.parts().metadata_index), Bitmap({0}));
  // Once no slot holds the value, the index answers with no bitmap at all rather than an empty
  // one.
  EXPECT_EQ(MetadataFilter::eq("k", 1).evaluate_bitmap(store.parts().metadata_index), std::nullopt);

  // With a vector: a new slot, the metadata kept.
  const std::vector<float> moved = v4(3, 3);
  ASSERT_TRUE(store.update("a", std::span<const float>(moved), std::nullopt));
  // Slots 0 and 1 belong to "a" and "b", so the new vector goes to slot 2 and slot 0 becomes dead.
  EXPECT_EQ(store.parts().records.get_slot("a"), 2u);
  EXPECT_EQ(store.get("a")->first, moved);
  EXPECT_EQ(store.get("a")->second, (Json{{"k", 2}}));
  // Moving to a higher slot also moves "a" behind "b" in the listing.
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"b", "a"}));
  // The index entry must follow the record from slot 0 to slot 2, even though the caller passed no
  // metadata.
  EXPECT_EQ(*MetadataFilter::eq("k", 2).evaluate_bitmap(store.parts().metadata_index), Bitmap({2}));

  // Neither: nothing.
  ASSERT_TRUE(store.update("b", std::nullopt, std::nullopt));
  // Still the three slots from before; a replacement would have made a fourth.
  EXPECT_EQ(store.parts().records.slot_count(), 3u);

  EXPECT_EQ(error_of(store.update("missing", std::nullopt, Json::object())),
            "Vector with ID 'missing' not found");
  // A deleted id is unmapped, so it is not found either.
  ASSERT_EQ(store.delete_batch(std::vector<std::string>{"b"}).value(), 1u);
  EXPECT_EQ(error_of(store.update("b", std::nullopt, Json::object())),
            "Vector with ID 'b' not found");

  // A record without metadata: {} from get, null from items, {} kept by update.
  std::vector<std::optional<Record>> slots;
  // set takes a Json value and cannot express absent metadata, so the record is planted through a
  // snapshot.
  slots.push_back(Record{"bare", v4(1), std::nullopt});
  VectorStore restored = build();
  store_testing::test_parts(restored).records =
      RecordStore::from_snapshot(std::move(slots), Bitmap(), 4);
  EXPECT_EQ(restored.get("bare")->second, Json::object());
  ASSERT_EQ(restored.items().size(), 1u);
  EXPECT_TRUE(restored.items()[0].metadata.is_null());
  // A record without metadata does not match even a negated filter, although it has no "k" equal
  // to 1.
  EXPECT_EQ(restored.count_by_filter(MetadataFilter::ne("k", 1)), 0u);
  ASSERT_TRUE(restored.update("bare", std::span<const float>(moved), std::nullopt));
  EXPECT_EQ(restored.get("bare")->second, Json::object());
  EXPECT_TRUE(restored.items()[0].metadata.is_object());
  // The first set on a store with records and no manager indexes only itself.
  EXPECT_EQ(restored.parts().segments->len(), 1u);
  // An unknown id gives an empty optional from get, whereas update reports an error for it.
  EXPECT_EQ(restored.get("nothing"), std::nullopt);
}

TEST(VectorStoreWritesTest, DeletesAndInfo) {
  VectorStore store = build();
  ASSERT_TRUE(
      store.set_batch({item("a", v4(1), Json{{"s", "x"}}), item("b", v4(0, 1), Json{{"s", "y"}}),
                       item("c", v4(0, 0, 1), Json{{"s", "x"}})}));
  // A filter that matches nothing is a success with a count of zero.
  EXPECT_EQ(store.delete_by_filter(MetadataFilter::eq("s", "none")).value(), 0u);
  EXPECT_EQ(store.delete_by_filter(MetadataFilter::eq("s", "x")).value(), 2u);
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"b"}));
  // The repeated "b" counts once and the unknown "zz" is skipped without an error, so the result
  // is 1.
  EXPECT_EQ(store.delete_batch(std::vector<std::string>{"b", "b", "zz"}).value(), 1u);
  EXPECT_TRUE(store.is_empty());
  EXPECT_EQ(MetadataFilter::eq("s", "x").evaluate_bitmap(store.parts().metadata_index),
            std::nullopt);

  const StoreInfo info = store.info();
  EXPECT_EQ(info.vector_count, 0u);
  // Two records deleted by filter plus one by id. Deletion leaves the vectors in the graph, so the
  // mutable segment still reports 3.
  EXPECT_EQ(info.deleted_count, 3u);
  EXPECT_EQ(info.mutable_segment_vectors, 3u);
  // Vector bytes cover live records, of which there are none, so the total below is the graph
  // alone.
  EXPECT_EQ(info.vector_bytes, 0u);
  EXPECT_GT(info.graph_bytes, 0u);
  EXPECT_EQ(info.total_memory_bytes, info.graph_bytes);

  // A rebuild with no live record leaves the manager as it was.
  const hnsw::SegmentManager* before = store.parts().segments.get();
  ASSERT_TRUE(store.rebuild_index());
  EXPECT_EQ(store.parts().segments.get(), before);
}

// Covers a rebuild from records alone: first with parameters that the index refuses, then with
// valid ones on the same store.
TEST(VectorStoreWritesTest, RebuildIndex) {
  std::vector<std::optional<Record>> slots;
  for (int i = 0; i < 5; ++i) {
    slots.push_back(Record{"r" + std::to_string(i), v4(float(i)), Json::object()});
  }
  // Accepted by the options because m is unset; the index refuses it against the default m of 16
  // when the rebuild creates a manager.
  VectorStore store = build({.ef_construction = 8});
  // The bitmap marks slot 1 as deleted, leaving four live records out of five slots.
  store_testing::test_parts(store).records = RecordStore::from_snapshot(slots, Bitmap({1}), 4);
  EXPECT_EQ(error_of(store.rebuild_index()),
            "Segment rebuild failed: Invalid parameters: ef_construction must be >= M");
  // The failed rebuild must not install a half-made manager.
  EXPECT_EQ(store.parts().segments, nullptr);

  store_testing::test_parts(store).hnsw_ef_construction = 100;
  ASSERT_TRUE(store.rebuild_index());
  ASSERT_NE(store.parts().segments, nullptr);
  EXPECT_EQ(store.parts().segments->len(), 4u);
  // Graph entries keep their record slots: slot 1 is skipped and the later ones are not
  // renumbered, so an entry still leads to its record.
  EXPECT_EQ(store.parts().segments->mutable_segment().slots(), (std::vector<uint32_t>{0, 2, 3, 4}));
}

TEST(VectorStoreWritesTest, RebuildInAUsedDirectoryContinuesIds) {
  util::TempDir dir;
  VectorStore store = build();
  // Set before the first write, because the manager is created by that write and takes its merge
  // directory from this path.
  store_testing::test_parts(store).storage_path = dir.file("db");
  ASSERT_TRUE(store.set_batch({item("a", v4(1)), item("b", v4(0, 1))}));
  ASSERT_TRUE(store.set_batch({item("c", v4(0, 0, 1))}));
  const std::string segments_dir = segments_dir_for(*store.parts().storage_path);
  EXPECT_EQ(store.parts().segments->pending_merge_dir(), segments_dir);
  ASSERT_TRUE(store.parts().segments->save(segments_dir));
  // Copied out here because the rebuild replaces the manager.
  const hnsw::SegmentIds old_ids = store.parts().segments->ids();
  // With a next id of 0, the comparison after the rebuild would hold for a manager that starts
  // over too.
  ASSERT_GT(old_ids.next_segment_id, 0u);

  ASSERT_TRUE(store.rebuild_index());
  EXPECT_EQ(store.parts().segments->pending_merge_dir(), segments_dir);
  // The new manager has to carry on from the old ids. Starting again from zero could give a new
  // segment the id of one already saved in this directory.
  EXPECT_GE(store.parts().segments->ids().next_segment_id, old_ids.next_segment_id);
  EXPECT_GE(store.parts().segments->ids().generation, old_ids.generation);
}

TEST(VectorStoreWritesTest, MemoryCeilingFreezesTheMutableSegment) {
  // With a ceiling of one byte, the first insert is already over it, so its segment is frozen at
  // once and an empty mutable one takes its place.
  VectorStore store = build({.max_memory_bytes = 1});
  ASSERT_TRUE(store.set("a", v4(1), Json::object()));
  EXPECT_EQ(store.parts().segments->frozen_count(), 1u);
  EXPECT_TRUE(store.parts().segments->mutable_segment().is_empty());
}

// ---- invalid vectors are refused before anything changes ----

struct StoreState {
  // Both counts are needed: replacing an existing id uses a new slot but leaves the number of live
  // records the same, so a half-done replacement would show in slot_count alone.
  uint64_t slot_count, live, dimensions;
  // Kept apart from manager_len, which is 0 both for no manager and for an empty one.
  bool has_manager;
  uint64_t manager_len;
  // The serialized form makes a change inside the index visible, such as an entry moved to another
  // slot.
  std::vector<uint8_t> metadata_index_bytes;
  std::vector<LogEntry> log;
  Bitmap dirty;
  // Defaulted, so a field added to this struct joins the comparison without further work.
  friend bool operator==(const StoreState&, const StoreState&) = default;
};

// Takes copies, so the result stays as it was while the store goes on changing.
StoreState state_of(const RecordedStore& s) {
  return StoreState{s.store.parts().records.slot_count(),
                    s.store.len(),
                    s.store.dimensions(),
                    s.store.parts().segments != nullptr,
                    s.store.parts().segments ? s.store.parts().segments->len() : 0,
                    s.store.parts().metadata_index.to_bytes().value(),
                    s.log->entries,
                    s.store.parts().records.dirty_slots()};
}

// Runs each bad write against a store in one of three states and compares its state before and
// after. The states matter because the checks differ with them: no data, records with a manager,
// or records whose manager has not been created yet.
TEST(VectorStoreWritesTest, InvalidVectorsChangeNothing) {
  enum class Setup { kEmpty, kIndexed, kRecordsOnly };
  // The same text appears behind different prefixes; the prefix shows which path refused the
  // vector.
  const std::string nan_text = "Vector contains invalid values (NaN or Infinity)";
  struct Case {
    const char* name;
    Setup setup;
    std::function<StoreResult<void>(VectorStore&)> write;
    std::string error;
  };
  // set returns a value on success, so the wrapper drops it to fit the common signature. The
  // vector is captured by copy because the returned function outlives this call.
  auto set = [](std::vector<float> v) {
    return [v](VectorStore& s) -> StoreResult<void> {
      VX_RETURN_IF_ERROR(s.set("a", v, Json{{"k", 9}}));
      return {};
    };
  };
  // The span points into the lambda's own copy, which lives as long as the call does.
  auto update = [](std::vector<float> v) {
    return [v](VectorStore& s) { return s.update("a", std::span<const float>(v), std::nullopt); };
  };
  auto batch = [](std::vector<BatchItem> items) {
    return [items](VectorStore& s) -> StoreResult<void> {
      VX_RETURN_IF_ERROR(s.set_batch(items));
      return {};
    };
  };
  // In several batches a good item comes before the bad one, for example "a" with v4(5) before "x"
  // with infinity. They pass only if the whole batch is checked before its first item is applied.
  // The number in "Vector 1" is the zero-based position of the bad item.
  const std::vector<Case> cases = {
      {"set NaN on an empty store", Setup::kEmpty, set(v4(1, kNaN)),
       "Segment insert failed: " + nan_text},
      {"set +inf replacing a good record", Setup::kIndexed, set(v4(kInf)),
       "Segment insert failed: " + nan_text},
      {"set of the wrong length", Setup::kIndexed, set({1, 2, 3}),
       "Vector dimension mismatch: store expects 4, got 3"},
      {"update with -inf", Setup::kIndexed, update(v4(-kInf)),
       "Segment insert failed: " + nan_text},
      {"update of the wrong length", Setup::kIndexed, update({1, 2, 3, 4, 5}),
       "Vector dimension mismatch: store expects 4, got 5"},
      {"batch: existing id with NaN", Setup::kIndexed, batch({item("a", v4(kNaN))}),
       "Segment insert failed: " + nan_text},
      {"batch: existing id with NaN, no manager", Setup::kRecordsOnly,
       batch({item("a", v4(1)), item("b", v4(kNaN))}), "Segment insert failed: " + nan_text},
      {"batch: existing id of the wrong length", Setup::kRecordsOnly, batch({item("a", {1, 2, 3})}),
       "Vector dimension mismatch: expected 4, got 3"},
      {"batch: later new id of another length, no manager", Setup::kEmpty,
       batch({item("x", v4(1)), item("y", {1, 2, 3})}),
       "Vector dimension mismatch: expected 4, got 3"},
      {"batch: first new id against the store, no manager", Setup::kRecordsOnly,
       batch({item("x", {1, 2, 3})}), "Vector dimension mismatch: store expects 4, got 3"},
      {"batch: new id with NaN, no manager", Setup::kEmpty,
       batch({item("x", v4(1)), item("y", v4(kNaN))}),
       "Segment parallel build failed: " + nan_text},
      {"batch: second new id of the wrong length", Setup::kIndexed,
       batch({item("x", v4(1)), item("y", {1, 2, 3})}),
       "Vector 1 dimension mismatch: expected 4, got 3"},
      {"batch: new id with inf, good existing id first", Setup::kIndexed,
       batch({item("a", v4(5)), item("x", v4(kInf))}), "Batch parallel build failed: " + nan_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case keeps one case's records and log entries out of the next.
    RecordedStore s;
    if (c.setup == Setup::kIndexed) {
      ASSERT_TRUE(s.store.set("a", v4(1), Json{{"k", 1}}));
      ASSERT_TRUE(s.store.set("b", v4(0, 1), Json{{"k", 2}}));
    } else if (c.setup == Setup::kRecordsOnly) {
      std::vector<std::optional<Record>> slots;
      slots.push_back(Record{"a", v4(1), Json{{"k", 1}}});
      slots.push_back(Record{"b", v4(0, 1), Json{{"k", 2}}});
      store_testing::test_parts(s.store).records =
          RecordStore::from_snapshot(std::move(slots), Bitmap(), 4);
      // Replacing the records does not touch the metadata index, so it is rebuilt here to agree
      // with them before the state is captured.
      store_testing::test_parts(s.store).metadata_index = MetadataIndex::rebuild_from_records(
          store_testing::test_parts(s.store).records.iter_live_metadata());
    }
    // Taken after the setup, whose own set calls have already written to the log.
    const StoreState before = state_of(s);
    EXPECT_EQ(error_of(c.write(s.store)), c.error);
    EXPECT_EQ(state_of(s), before);
    if (c.setup != Setup::kEmpty) {
      // StoreState holds no vectors, so an overwrite in place would go unseen without this check.
      // The empty setup has no "a" to read.
      EXPECT_EQ(s.store.get("a")->first, v4(1));
    }
  }
}

// ---- the storage-file and text-index seams ----

TEST(VectorStoreSeamsTest, SingleWritesLogAndSync) {
  RecordedStore s;
  ASSERT_TRUE(s.store.set("a", v4(1, 2), Json{{"k", 1}}));
  // Metadata goes into the log as JSON text, next to the id and the full vector.
  EXPECT_EQ(s.log->entries, (std::vector<LogEntry>{InsertNodeEntry{"a", v4(1, 2), R"({"k":1})"}}));
  EXPECT_EQ(s.log->syncs, 1u);
  EXPECT_EQ(s.store.info().wal_entries, 1u);
  EXPECT_TRUE(s.store.info().is_persistent);

  // Metadata only: the entry carries the current vector, and a failing
  // append leaves memory as it was.
  s.log->fail_append_at = s.log->appends_attempted + 1;
  EXPECT_EQ(error_of(s.store.update("a", std::nullopt, Json{{"k", 2}})), "No space left on device");
  // A metadata update appends to the log before it touches memory, so the old value must still be
  // in both the record and the index.
  EXPECT_EQ(s.store.get("a")->second, (Json{{"k", 1}}));
  EXPECT_EQ(s.store.count_by_filter(MetadataFilter::eq("k", 1)), 1u);
  EXPECT_TRUE(MetadataFilter::eq("k", 1).evaluate_bitmap(s.store.parts().metadata_index));
  ASSERT_TRUE(s.store.update("a", std::nullopt, Json{{"k", 2}}));
  EXPECT_EQ(s.log->entries.back(), LogEntry(InsertNodeEntry{"a", v4(1, 2), R"({"k":2})"}));
  // One sync for the set and one for the successful retry; the failed append added none.
  EXPECT_EQ(s.log->syncs, 2u);

  // A log failure after the in-memory change keeps the change.
  s.log->fail_sync_at = s.log->syncs_attempted + 1;
  EXPECT_EQ(error_of(s.store.set("b", v4(3), Json::object())), "Input/output error");
  // set changes memory first and logs afterwards, the reverse of a metadata update. An error from
  // it therefore does not mean that the record is absent.
  EXPECT_TRUE(s.store.contains("b"));

  // A batch writes nothing to the log.
  const std::size_t entries = s.log->entries.size();
  const uint64_t syncs = s.log->syncs;
  ASSERT_TRUE(s.store.set_batch({item("c", v4(4)), item("a", v4(5))}));
  EXPECT_EQ(s.log->entries.size(), entries);
  EXPECT_EQ(s.log->syncs, syncs);
  EXPECT_EQ(s.log->checkpoints, 0u);
}

TEST(VectorStoreSeamsTest, DeleteBatchLogsEdgesThenNodesAndSyncsOnce) {
  RecordedStore s;
  ASSERT_TRUE(s.store.set_batch({item("a", v4(1)), item("b", v4(2)), item("c", v4(3))}));
  // The batch above logs nothing, so the entries checked below come from the deletion alone. The
  // edge store is optional and is created by hand here.
  store_testing::test_parts(s.store).edge_store.emplace();
  store_testing::test_parts(s.store).edge_store->add_edge(
      Edge{"a", "b", "knows", 1.0f, std::nullopt});
  // "a" is the source of one edge and the target of the other, and deleting it must remove both.
  store_testing::test_parts(s.store).edge_store->add_edge(
      Edge{"c", "a", "likes", 0.5f, std::nullopt});

  auto deleted = s.store.delete_batch(std::vector<std::string>{"a", "a", "missing", "b"});
  ASSERT_TRUE(deleted);
  // The second "a" and the unknown id do not count.
  EXPECT_EQ(*deleted, 2u);
  // All edge entries come before the first node entry. The edge from "a" to "b" touches both
  // deleted nodes but is logged once.
  EXPECT_EQ(s.log->entries, (std::vector<LogEntry>{DeleteEdgeEntry{"a", "b", "knows"},
                                                   DeleteEdgeEntry{"c", "a", "likes"},
                                                   DeleteNodeEntry{"a"}, DeleteNodeEntry{"b"}}));
  EXPECT_EQ(s.log->syncs, 1u);
  EXPECT_EQ(s.text->deletions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.store.parts().edge_store->edge_count(), 0u);

  // Nothing deleted: no entry, no sync, no text deletion.
  EXPECT_EQ(s.store.delete_batch(std::vector<std::string>{"missing"}).value(), 0u);
  EXPECT_EQ(s.log->syncs, 1u);
  EXPECT_EQ(s.text->deletions.size(), 2u);
}

TEST(VectorStoreSeamsTest, FailedDeleteLogStillDeletesTheText) {
  RecordedStore s;
  ASSERT_TRUE(s.store.set_batch({item("a", v4(1)), item("b", v4(2)), item("c", v4(3))}));
  // set_batch makes no appends, so attempt 1 is the node entry for "a" and attempt 2, the failing
  // one, is the entry for "b".
  s.log->fail_append_at = 2;
  EXPECT_EQ(error_of(s.store.delete_batch(std::vector<std::string>{"a", "b", "c"})),
            "No space left on device");
  // Memory and text index are handled for all three ids even though logging stopped at the second;
  // the log holds "a" alone and is not synced.
  EXPECT_TRUE(s.store.is_empty());
  EXPECT_EQ(s.text->deletions, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.log->entries, (std::vector<LogEntry>{DeleteNodeEntry{"a"}}));
  EXPECT_EQ(s.log->syncs, 0u);
}

TEST(VectorStoreSeamsTest, CheckpointPastTheEntryLimit) {
  struct Case {
    const char* name;
    // The log length just before the write. A set or metadata update adds one entry before the
    // limit is tested, so 9998 ends at 9999 with no checkpoint and 9999 ends at 10000 with one. A
    // batch adds none, so its length is tested as it stands.
    uint64_t wal_len_before;
    std::function<void(VectorStore&)> write;
    uint64_t checkpoints;
  };
  const std::vector<Case> cases = {
      {"set leaving 9999", 9998,
       [](VectorStore& s) { ASSERT_TRUE(s.set("n", v4(1), Json::object())); }, 0},
      {"set leaving 10000", 9999,
       [](VectorStore& s) { ASSERT_TRUE(s.set("n", v4(1), Json::object())); }, 1},
      {"metadata update leaving 10000", 9999,
       [](VectorStore& s) {
         ASSERT_TRUE(s.update("a", std::nullopt, Json{{"k", 3}}));
       },
       1},
      {"batch at 10000", 10000,
       [](VectorStore& s) { ASSERT_TRUE(s.set_batch({item("n", v4(1))})); }, 1},
      {"batch at 9999", 9999, [](VectorStore& s) { ASSERT_TRUE(s.set_batch({item("n", v4(1))})); },
       0},
      {"delete never", 20000,
       [](VectorStore& s) { ASSERT_TRUE(s.delete_batch(std::vector<std::string>{"a"})); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedStore s;
    ASSERT_TRUE(s.store.set_batch({item("a", v4(1))}));
    // Set after the preparing batch, which would otherwise meet the limit itself and add a
    // checkpoint of its own.
    s.log->wal_len = c.wal_len_before;
    // A failed ASSERT inside the function returns from that function alone, so the checkpoint
    // count is still compared.
    c.write(s.store);
    EXPECT_EQ(s.log->checkpoints, c.checkpoints);
  }
  RecordedStore failing;
  failing.log->wal_len = 9999;
  failing.log->fail_checkpoint = true;
  // The checkpoint comes after the write, so its failure is reported while the record stays in the
  // store.
  EXPECT_EQ(error_of(failing.store.set("a", v4(1), Json::object())), "checkpoint failed");
  EXPECT_TRUE(failing.store.contains("a"));
}

TEST(VectorStoreSeamsTest, QuantizationModeOnlyWithTheBatchThatCreatesTheManager) {
  RecordedStore quantized({.quantization = true});
  ASSERT_TRUE(quantized.store.set_batch({item("a", v4(1)), item("b", v4(2))}));
  // This batch creates the manager, so it records the mode; the next one finds a manager and does
  // not repeat the call.
  EXPECT_EQ(quantized.log->quantization_mode_calls, 1u);
  ASSERT_TRUE(quantized.store.set_batch({item("c", v4(3))}));
  EXPECT_EQ(quantized.log->quantization_mode_calls, 1u);

  // Here set creates the manager. The batch that follows finds it in place, so the mode is not
  // recorded at all.
  RecordedStore by_set({.quantization = true});
  ASSERT_TRUE(by_set.store.set("a", v4(1), Json::object()));
  ASSERT_TRUE(by_set.store.set_batch({item("b", v4(2))}));
  EXPECT_EQ(by_set.log->quantization_mode_calls, 0u);

  // Without quantization, even the batch that creates the manager makes no call.
  RecordedStore plain;
  ASSERT_TRUE(plain.store.set_batch({item("a", v4(1))}));
  EXPECT_EQ(plain.log->quantization_mode_calls, 0u);
}

}  // namespace
}  // namespace vorbix
