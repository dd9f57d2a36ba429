// The store's text and hybrid operations over the engine-backed index: enabling, writing with
// text, deletes and flushes, the open paths, and hybrid search.
#include "src/text/text_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "src/text/engine_text_index.h"
#include "src/text/install.h"
#include "src/util/fault_fs.h"
#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/store/store_test_support.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix::text {
namespace {

// Gtest calls SetUp before the first test body, so the factories are in place by the time a test
// enables a text index or opens a store that has a text folder.
class InstallEngine : public testing::Environment {
 public:
  void SetUp() override { install_text_index_factories(); }
};
// Registered during static initialization, ahead of the test run. Gtest takes ownership of the
// pointer, so it must not be deleted here; the variable exists for the side effect of its
// initializer.
[[maybe_unused]] testing::Environment* const kEngine =
    testing::AddGlobalTestEnvironment(new InstallEngine);

using util::Json;

// Asks the index directly instead of going through `search_text`, so the store must have one: the
// pointer is used unchecked. A failed search is reported as a test failure and then yields an
// empty list, so a caller that expects no ids still fails. The limit of 100 is above the matches
// these tests produce.
std::vector<std::string> text_ids(const VectorStore& store, std::string_view query) {
  auto hits = store.parts().text_index->search(query, 100);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  std::vector<std::string> ids;
  for (const TextHit& hit : hits.value_or(std::vector<TextHit>{})) ids.push_back(hit.id);
  return ids;
}

// A store without storage, with the default writer budget. Its dimension is still open: the first
// record written fixes it, which is why later mismatches say "store expects 2".
VectorStore memory_store() {
  VectorStore store;
  EXPECT_TRUE(enable_text_search_with_config(store, std::nullopt));
  return store;
}

// Opens through `fs`, so a test can pass a FaultFileSystem and have the store's file operations
// fail or be captured. It does not enable text search: a new path needs that call, while a
// reopened one gets its index from its folder.
VectorStore path_store(const std::string& path,
                       const std::shared_ptr<util::FileSystem>& fs = util::default_file_system_ptr()) {
  auto store = open_store(path, PersistEnv{fs});
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return std::move(store).value();
}

// The ASSERT ends this helper alone; the calling test carries on after a failed write, though it
// is marked as failed.
void put(VectorStore& store, const std::string& id, std::vector<float> v, const std::string& text,
         Json metadata = Json::object()) {
  auto set = set_with_text(store, id, v, text, std::move(metadata));
  ASSERT_TRUE(set.has_value()) << set.error().message();
}

// Casting to a reference makes a different index type throw instead of passing silently. The store
// must already have a text index, since the pointer is dereferenced first.
const EngineTextIndex& engine(const VectorStore& store) {
  return dynamic_cast<const EngineTextIndex&>(*store.parts().text_index);
}

// Covers the order in which the writer budget is chosen and that enabling is all or nothing.
TEST(TextSearchTest, EnableKeepsTheFirstIndexAndAFailureLeavesNone) {
  VectorStore store;
  ASSERT_TRUE(enable_text_search_with_config(store, TextSearchConfig{15}));
  // Succeeds without effect: the budget checked next is still the first call's 15 megabytes,
  // counted as 15 * 1,000,000 bytes.
  ASSERT_TRUE(enable_text_search_with_config(store, TextSearchConfig{50}));
  EXPECT_EQ(engine(store).writer_options().memory_budget_per_thread, 15'000'000u);

  // 14 megabytes become 14,000,000 bytes, just under the engine's floor of 15,000,000, while the
  // 15 above is exactly on it. No half-made index may stay behind, or a later enable would take it
  // for a working one.
  VectorStore small;
  auto refused = enable_text_search_with_config(small, TextSearchConfig{14});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at "
            "least 15000000.'");
  EXPECT_EQ(small.parts().text_index, nullptr);

  // The store's own configuration stands in for a missing argument.
  VectorStore configured;
  // Set straight in the store's parts, before enabling; the value 16 differs from the default 50,
  // so the result shows which source was used.
  store_testing::test_parts(configured).text_search_config = TextSearchConfig{16};
  ASSERT_TRUE(enable_text_search_with_config(configured, std::nullopt));
  EXPECT_EQ(engine(configured).writer_options().memory_budget_per_thread, 16'000'000u);
}

// The missing index must be noticed before the record is stored, so the record count has to stay
// at zero.
TEST(TextSearchTest, SetWithTextNeedsAnIndex) {
  VectorStore store;
  auto refused = set_with_text(store, "a", std::vector<float>{1.0f, 0.0f}, "t", Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kTextSearchNotEnabled);
  EXPECT_EQ(store.parts().records.len(), 0u);
}

// Tells apart two situations that both yield no hits: no index at all is an error, while an index
// with nothing committed gives a successful empty result.
TEST(TextSearchTest, SearchTextNeedsAnIndexAndSeesTheLastCommit) {
  VectorStore store;
  EXPECT_FALSE(has_text_search(store));
  auto refused = search_text(store, "alpha", 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kTextSearchNotEnabled);

  ASSERT_TRUE(enable_text_search_with_config(store, std::nullopt));
  EXPECT_TRUE(has_text_search(store));
  // Both texts are two words long, so the word count decides the BM25 order: "alpha" occurs twice
  // in a's text and once in b's. With k = 1 below, only "a" may come back.
  put(store, "a", {1, 0}, "alpha alpha");
  put(store, "b", {0, 1}, "alpha beta");
  auto before = search_text(store, "alpha", 10);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_TRUE(before->empty()) << "nothing is searchable before the commit";
  ASSERT_TRUE(flush_store(store));
  auto hits = search_text(store, "alpha", 1);
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "a");
  EXPECT_GT((*hits)[0].score, 0.0f);
}

// One store goes through three flushes, checking after each that the committed texts match the
// writes and deletes queued since the one before.
TEST(TextSearchTest, TextsFollowTheRecordsThroughFlushes) {
  VectorStore store = memory_store();
  put(store, "a", {1, 0}, "alpha first");
  EXPECT_TRUE(text_ids(store, "alpha").empty()) << "searchable only after a flush";
  ASSERT_TRUE(flush_store(store));
  EXPECT_EQ(text_ids(store, "alpha"), std::vector<std::string>{"a"});

  // A second text for the id replaces the first.
  put(store, "a", {1, 0}, "beta second");
  // Two records share the word "gamma" but are removed by different routes below, one by id and
  // one by a metadata filter. A single leftover hit for "gamma" would show that one route forgot
  // the text document.
  put(store, "byid", {0, 1}, "gamma", Json{{"kind", "x"}});
  put(store, "byfilter", {0, 1}, "gamma", Json{{"kind", "drop"}});
  put(store, "kept", {0, 1}, "delta");
  ASSERT_TRUE(flush_store(store));
  // The replacement of a's text queued a deletion of the old document too; without it "alpha"
  // would still find "a".
  EXPECT_TRUE(text_ids(store, "alpha").empty());
  EXPECT_EQ(text_ids(store, "beta"), std::vector<std::string>{"a"});

  const std::string ids[] = {"byid"};
  // Neither delete names the text index; the store has to pass the removed ids on to it by itself,
  // also for the ids that the filter picks.
  ASSERT_TRUE(store.delete_batch(ids));
  ASSERT_TRUE(store.delete_by_filter(MetadataFilter::Eq{"kind", "drop"}));
  // A replacement without text keeps the old document.
  const std::vector<float> v = {0, 1};
  ASSERT_TRUE(store.set("kept", v, Json::object()));
  ASSERT_TRUE(flush_store(store));
  EXPECT_TRUE(text_ids(store, "gamma").empty());
  EXPECT_EQ(text_ids(store, "delta"), std::vector<std::string>{"kept"});
}

// Validation has to come before queueing. If a refused write to "a" had already queued its
// deletion, the next flush would drop "original" although the record itself never changed.
TEST(TextSearchTest, RefusedRecordsQueueNoText) {
  VectorStore store = memory_store();
  put(store, "a", {1, 0}, "original");
  ASSERT_TRUE(flush_store(store));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The store took dimension 2 from a's first vector. The second case has the right length, so it
  // gets past the dimension check and fails on its NaN.
  const std::pair<std::vector<float>, const char*> cases[] = {
      {{1, 0, 0}, "Vector dimension mismatch: store expects 2, got 3"},
      {{nan, 0}, "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
  };
  for (const auto& [vector, message] : cases) {
    // Tries an id that exists and one that does not, since only the first has a document that a
    // stray deletion could destroy.
    for (const char* id : {"a", "new"}) {
      auto refused = set_with_text(store, id, vector, "replacement", Json::object());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), message);
    }
  }
  // The limit equals the slots already in use, so no further slot can be given out. Even replacing
  // "a" is refused, because a replacement takes a new slot instead of overwriting the old one.
  store_testing::test_parts(store).records.set_slot_limit_for_testing(
      store_testing::test_parts(store).records.slot_count());
  auto full = set_with_text(store, "a", std::vector<float>{1, 0}, "replacement", Json::object());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "slot index exceeds u32::MAX");
  // Checked before the flush, which would commit a stray operation and clear the flag.
  EXPECT_FALSE(store.parts().text_index->has_uncommitted_changes());
  ASSERT_TRUE(flush_store(store));
  EXPECT_EQ(text_ids(store, "original"), std::vector<std::string>{"a"});
  EXPECT_TRUE(text_ids(store, "replacement").empty());
}

// Tests both sides of the limit: 65530 bytes must work in full, 65531 must be refused before
// anything is stored or queued.
TEST(TextSearchTest, IdsLongerThanTheTermLimitAreRefused) {
  VectorStore store = memory_store();
  const std::string longest(kMaxTextIdBytes, 'x');
  put(store, longest, {1, 0}, "first");
  // Replacing the text and deleting the record both find the document by its id term, so these
  // steps prove that an id of the greatest length really has such a term.
  put(store, longest, {1, 0}, "second");
  ASSERT_TRUE(flush_store(store));
  EXPECT_TRUE(text_ids(store, "first").empty());
  EXPECT_EQ(text_ids(store, "second"), std::vector<std::string>{longest});
  const std::string ids[] = {longest};
  ASSERT_TRUE(store.delete_batch(ids));
  ASSERT_TRUE(flush_store(store));
  EXPECT_TRUE(text_ids(store, "second").empty());

  const std::string too_long(kMaxTextIdBytes + 1, 'y');
  auto refused = set_with_text(store, too_long, std::vector<float>{1, 0}, "t", Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Record id is too long for text search: 65531 bytes (at most 65530)");
  EXPECT_FALSE(store.parts().records.contains(too_long));
  EXPECT_FALSE(store.parts().text_index->has_uncommitted_changes());
}

// The list road against the one-by-one road it stands for: set_with_text for an item with text,
// set for one without, stopping at the first refusal.
std::optional<std::string> set_one_by_one(VectorStore& store, const std::vector<ListItem>& items) {
  // Returns the message of the first refusal and leaves the later items untouched, or nullopt when
  // every item was stored. The items are only read, so the same list can also be given to the list
  // call.
  for (const ListItem& item : items) {
    auto slot = item.indexed_text
                    ? set_with_text(store, item.id, item.vector, *item.indexed_text, item.metadata)
                    : store.set(item.id, item.vector, item.metadata);
    if (!slot) return slot.error().message();
  }
  return std::nullopt;
}

// Same result form as `set_one_by_one`, so the two can be compared with one expected value. The
// list is taken by value because the call under test consumes its items.
std::optional<std::string> set_as_list(VectorStore& store, std::vector<ListItem> items) {
  auto stored = set_list_with_text(store, std::move(items));
  if (!stored) return stored.error().message();
  return std::nullopt;
}

// Every slot alike: record or none, live or tombstone, id, vector, metadata.
void expect_same_records(const VectorStore& got, const VectorStore& want) {
  // The counts must agree before the loop, which runs over want's slots and reads both stores at
  // each. As replaced records leave slots behind, equal counts also mean the same number of
  // replacements.
  ASSERT_EQ(got.parts().records.slot_count(), want.parts().records.slot_count());
  for (uint32_t slot = 0; slot < want.parts().records.slot_count(); ++slot) {
    // `get_any` also returns records that are no longer live, so tombstones are compared in
    // content as well; liveness is a separate check below.
    const std::optional<RecordView> a = got.parts().records.get_any(slot);
    const std::optional<RecordView> b = want.parts().records.get_any(slot);
    ASSERT_EQ(a.has_value(), b.has_value()) << slot;
    EXPECT_EQ(got.parts().records.is_live(slot), want.parts().records.is_live(slot)) << slot;
    if (!b) continue;
    EXPECT_EQ(a->id, b->id) << slot;
    EXPECT_TRUE(std::ranges::equal(a->vector, b->vector)) << slot;
    // The two fallbacks differ on purpose: if both dumps failed, "?" and "!" would still compare
    // unequal and the test would fail instead of passing on nothing.
    EXPECT_EQ(a->metadata.dump().value_or("?"), b->metadata.dump().value_or("!")) << slot;
  }
}

// Runs each list through both roads, in memory and on a path, and compares the error, the slots,
// the log entries, the state after a reopen and the searchable texts.
TEST(TextSearchTest, AListStoresWhatItsItemsOneByOneWould) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto text = [](std::string id, std::vector<float> v, std::string words,
                       Json metadata = Json::object()) {
    return ListItem{std::move(id), std::move(v), std::move(metadata), std::move(words)};
  };
  // An item without text; its own metadata makes a replacement by `set` visible when the slots are
  // compared.
  const auto plain = [](std::string id, std::vector<float> v) {
    return ListItem{std::move(id), std::move(v), Json{{"plain", true}}, std::nullopt};
  };
  struct Case {
    const char* name;
    std::vector<ListItem> items;
    // Nullopt means the whole list must be stored. Otherwise it is the refused item's message, and
    // the items before that one must still be stored.
    std::optional<std::string> error;
  };
  const std::string too_long(kMaxTextIdBytes + 1, 'y');
  // Each store already holds "old" with a vector of length 2, so even the first item can have a
  // wrong dimension. In the case with the repeated id, "a" gets "apple", then "cherry", then a
  // plain set that leaves the text alone: "cherry" must find "a" and "apple" nothing. In the last
  // case the plain item with the long id is stored, because the length limit concerns texts only;
  // the item with text after it is refused and "c" is never reached.
  const Case cases[] = {
      {"all with text",
       {text("a", {1, 0}, "apple one", Json{{"text", "apple one"}}), text("b", {0, 1}, "banana"),
        text("c", {1, 1}, "cherry")},
       std::nullopt},
      {"mixed", {text("a", {1, 0}, "apple"), plain("b", {0, 1}), text("c", {1, 1}, "cherry")},
       std::nullopt},
      {"an id repeated keeps its last text",
       {text("a", {1, 0}, "apple"), plain("b", {0, 1}), text("a", {2, 0}, "cherry"),
        plain("a", {3, 0})},
       std::nullopt},
      {"the old id replaced with text",
       {text("old", {5, 5}, "cherry"), text("b", {0, 1}, "banana")},
       std::nullopt},
      {"the old id replaced without text", {plain("old", {5, 5})}, std::nullopt},
      {"a wrong dimension first",
       {text("a", {1, 0, 0}, "apple"), text("b", {0, 1}, "banana")},
       "Vector dimension mismatch: store expects 2, got 3"},
      {"a wrong dimension in the middle",
       {text("a", {1, 0}, "apple"), plain("b", {0}), text("c", {1, 1}, "cherry")},
       "Vector dimension mismatch: store expects 2, got 1"},
      {"a wrong dimension last",
       {text("a", {1, 0}, "apple"), text("old", {1, 1}, "banana"), text("c", {1}, "cherry")},
       "Vector dimension mismatch: store expects 2, got 1"},
      {"a vector that is not finite",
       {text("a", {1, 0}, "apple"), text("b", {nan, 1}, "banana")},
       "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
      {"an id too long for text",
       {text("a", {1, 0}, "apple"), plain(too_long, {0, 1}), text(too_long, {1, 1}, "banana"),
        text("c", {1, 1}, "cherry")},
       "Record id is too long for text search: 65531 bytes (at most 65530)"},
  };
  // "before" is the text that "old" gets ahead of each case; the others are words from the cases'
  // texts.
  const std::string words[] = {"before", "apple", "one", "banana", "cherry"};
  for (const Case& c : cases) {
    for (const bool on_path : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (on_path ? ", on a path" : ", in memory"));
      util::TempDir tmp;
      // The order matters below: index 0 is the store written one by one, index 1 the one written
      // as a list.
      const std::string paths[] = {tmp.file("one_by_one"), tmp.file("list")};
      std::vector<VectorStore> stores;
      for (const std::string& path : paths) {
        stores.push_back(on_path ? path_store(path) : memory_store());
        // Needed for the new path stores, which open without a text index; for the memory stores
        // it does nothing, as they already have one.
        ASSERT_TRUE(enable_text_search_with_config(stores.back(), std::nullopt));
        // Fixes the dimension at 2 and provides a live record with a committed text for the cases
        // that replace "old". The flush after it empties the log, so the entries compared later
        // are those of the case alone.
        put(stores.back(), "old", {4, 4}, "before");
        ASSERT_TRUE(flush_store(stores.back()));
      }
      // `c.items` is copied into the call, so the one-by-one road on the next line still sees the
      // full list.
      EXPECT_EQ(set_as_list(stores[1], c.items), c.error);
      EXPECT_EQ(set_one_by_one(stores[0], c.items), c.error);
      expect_same_records(stores[1], stores[0]);
      if (on_path) {
        // The same entries, text marks and timestamps (a list's are framed as one append).
        const auto logged = [](VectorStore& store) {
          // Reduces each pending entry to its type, timestamp and payload and leaves out the rest
          // of its header, where the framing of a list may differ.
          std::vector<std::tuple<vorb::WalEntryType, uint64_t, std::vector<uint8_t>>> out;
          std::vector<vorb::WalEntry> entries =
              vorb_storage(store)->file().pending_wal_entries().value();
          for (vorb::WalEntry& e : entries) {
            out.emplace_back(e.header.entry_type, e.header.timestamp, std::move(e.data));
          }
          return out;
        };
        EXPECT_EQ(logged(stores[1]), logged(stores[0]));
        // Dropped without a flush: the reopened stores come from their logs.
        stores.clear();
        for (const std::string& path : paths) stores.push_back(path_store(path));
        expect_same_records(stores[1], stores[0]);
      }
      // Texts become searchable at a commit, so both stores are flushed before their words are
      // compared.
      for (VectorStore& store : stores) ASSERT_TRUE(flush_store(store));
      for (const std::string& word : words) {
        EXPECT_EQ(text_ids(stores[1], word), text_ids(stores[0], word)) << word;
      }
    }
  }
}

// A text index that refuses its `fail_at`-th document, as a writer whose worker died does.
class RefusingTextIndex final : public TextIndex {
 public:
  // `fail_at` counts from 1, so 2 refuses the second document. Only that call fails; later ones
  // would succeed again, so a list that wrongly went on would show it.
  explicit RefusingTextIndex(int fail_at) : fail_at_(fail_at) {}
  StoreResult<void> index_document(std::string_view, std::string_view) override {
    if (++indexed_ == fail_at_) return store_error("writer gone");
    return {};
  }
  // Recorded whether or not the document that follows is accepted, which lets a test see that the
  // deletion comes before the new text.
  void delete_document(std::string_view id) override { deleted.emplace_back(id); }
  // Ids in the order their deletions arrived, duplicates included.
  std::vector<std::string> deleted;

 private:
  int fail_at_;
  int indexed_ = 0;
};

// "a" brings the first document and "c" the second, as "b" has no text. The refusal therefore hits
// "c", and "d" must be neither stored nor queued.
TEST(TextSearchTest, AListEndsAtTheItemWhoseTextCannotBeQueued) {
  const std::vector<ListItem> items = {
      {"a", {1, 0}, Json::object(), "apple"},
      {"b", {0, 1}, Json::object(), std::nullopt},
      {"c", {1, 1}, Json::object(), "cherry"},
      {"d", {2, 1}, Json::object(), "date"},
  };
  VectorStore one_by_one;
  VectorStore list;
  // Placed directly into the store's parts instead of through enabling, which would make an index
  // from the installed factory.
  store_testing::test_parts(one_by_one).text_index = std::make_unique<RefusingTextIndex>(2);
  store_testing::test_parts(list).text_index = std::make_unique<RefusingTextIndex>(2);
  EXPECT_EQ(set_as_list(list, items), "writer gone");
  EXPECT_EQ(set_one_by_one(one_by_one, items), "writer gone");
  expect_same_records(list, one_by_one);
  EXPECT_EQ(list.parts().records.len(),
            2u);  // a and b; c's deletion stays queued, as set_with_text's
  EXPECT_EQ(dynamic_cast<RefusingTextIndex&>(*list.parts().text_index).deleted,
            (std::vector<std::string>{"a", "c"}));
}

// A long list into a store without a graph is built in parallel as the mutable segment that
// single inserts would fill: the same slots and node levels.
TEST(TextSearchTest, ALongListBuildsTheMutableSegmentOfSingleInserts) {
  std::vector<ListItem> items;
  // 700 items over 650 ids: the last 50 reuse r0 to r49, so the list also replaces records it has
  // stored itself. As 650 is even, a repeated id has text exactly when its first use had; r0 goes
  // from "w0" to "w650".
  for (int i = 0; i < 700; ++i) {
    const float x = static_cast<float>(i);
    std::optional<std::string> words;
    if (i % 2 == 0) words = "w" + std::to_string(i);
    items.push_back(ListItem{"r" + std::to_string(i % 650), {x, std::sin(x), std::cos(x)},
                             Json::object(), words});
  }
  VectorStore one_by_one = memory_store();
  VectorStore list = memory_store();
  ASSERT_EQ(set_one_by_one(one_by_one, items), std::nullopt);
  ASSERT_EQ(set_as_list(list, items), std::nullopt);
  expect_same_records(list, one_by_one);
  // Nothing is flushed or rebuilt before this, so these are the segments as the two roads filled
  // them.
  const hnsw::MutableSegment& a = list.parts().segments->mutable_segment();
  const hnsw::MutableSegment& b = one_by_one.parts().segments->mutable_segment();
  ASSERT_EQ(a.len(), b.len());
  // Node order has to match too: each node must stand for the same slot in both segments,
  // otherwise comparing levels by node number would mean nothing.
  EXPECT_EQ(a.slots(), b.slots());
  for (uint32_t node = 0; node < b.len(); ++node) {
    EXPECT_EQ(a.index().storage().level(node), b.index().storage().level(node)) << node;
  }
  // The long list must not freeze more or fewer segments than the single inserts do.
  EXPECT_EQ(list.parts().segments->frozen_count(), one_by_one.parts().segments->frozen_count());
}

// The text folder is what carries the index across a reopen: the second open gets an index without
// another call to enable it.
TEST(TextSearchTest, PathStoresKeepTheirTextFolder) {
  util::TempDir tmp;
  const std::string path = tmp.file("db");
  {
    VectorStore store = path_store(path);
    ASSERT_TRUE(enable_text_search_with_config(store, std::nullopt));
    // The folder's metadata file exists as soon as enabling returns, before the first record or
    // flush.
    EXPECT_TRUE(util::default_file_system().exists(path + "/text_index/meta.json").value_or(false));
    put(store, "a", {1, 0}, "persisted words");
    ASSERT_TRUE(flush_store(store));
  }
  VectorStore reopened = path_store(path);
  ASSERT_NE(reopened.parts().text_index, nullptr);
  EXPECT_EQ(text_ids(reopened, "persisted"), std::vector<std::string>{"a"});
}

// Covers two odd states of the folder: unreadable metadata must fail the open, while a folder
// without metadata is treated as a new index.
TEST(TextSearchTest, TextFolderOpenFailuresAndAnEmptyFolder) {
  util::TempDir tmp;
  util::FileSystem& fs = util::default_file_system();
  const std::string corrupt = tmp.file("corrupt");
  { VectorStore created = path_store(corrupt); }
  // The store was created and closed without text search, so this folder and the file in it are
  // the test's own.
  ASSERT_TRUE(fs.create_dirs(corrupt + "/text_index"));
  {
    auto file = fs.open(corrupt + "/text_index/meta.json", util::OpenOptions::create_truncate());
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->write_all(std::string_view("not metadata")));
  }
  // The whole open fails, instead of returning a store without text search whose texts would
  // silently be missing. The message has to lead to the file at fault.
  auto failed = open_store(corrupt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("meta.json"), std::string::npos)
      << failed.error().message();

  const std::string empty = tmp.file("empty");
  // Made before the store itself exists, so this first open both creates the store and finds a
  // text folder with nothing in it.
  ASSERT_TRUE(fs.create_dirs(empty + "/text_index"));
  VectorStore store = path_store(empty);
  ASSERT_NE(store.parts().text_index, nullptr);
  EXPECT_TRUE(fs.exists(empty + "/text_index/meta.json").value_or(false));
}

// "db" and "db.vorb" name the same store, so the folder must be "db/text_index" for both.
// Otherwise a store reopened under the other spelling would lose its texts.
TEST(TextSearchTest, AVorbPathSharesTheTextFolderOfItsStem) {
  util::TempDir tmp;
  {
    VectorStore store = path_store(tmp.file("db.vorb"));
    ASSERT_TRUE(enable_text_search_with_config(store, std::nullopt));
    put(store, "a", {1, 0}, "shared");
    ASSERT_TRUE(flush_store(store));
  }
  EXPECT_TRUE(util::default_file_system().exists(tmp.file("db/text_index/meta.json")).value_or(false));
  EXPECT_EQ(text_index_dir_for(tmp.file("db")), text_index_dir_for(tmp.file("db.vorb")));
  VectorStore reopened = path_store(tmp.file("db.vorb"));
  ASSERT_NE(reopened.parts().text_index, nullptr);
  EXPECT_EQ(text_ids(reopened, "shared"), std::vector<std::string>{"a"});
}

// Both texts are committed while the delete of "gone" is only logged, so the folder on disk still
// has a document for a deleted record when the store is opened again.
TEST(TextSearchTest, DeletesReplayedAtOpenRemoveTheirTexts) {
  util::TempDir tmp;
  const std::string path = tmp.file("db");
  {
    VectorStore store = path_store(path);
    ASSERT_TRUE(enable_text_search_with_config(store, std::nullopt));
    put(store, "gone", {1, 0}, "ghost");
    put(store, "stays", {0, 1}, "ghost");
    ASSERT_TRUE(flush_store(store));
    const std::string ids[] = {"gone"};
    ASSERT_TRUE(store.delete_batch(ids));
    // Dropped without a flush: only the log knows of the delete.
  }
  // Nothing here flushes, so the second round replays the same log; replaying a delete that was
  // applied before must give the same result.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    VectorStore reopened = path_store(path);
    EXPECT_EQ(text_ids(reopened, "ghost"), std::vector<std::string>{"stays"});
    // Searching for a word that both texts contain: a stale document would show up as a row for
    // "gone".
    auto hybrid = search_hybrid(reopened, std::vector<float>{1, 0}, "ghost", 5, nullptr,
                                std::nullopt, std::nullopt);
    ASSERT_TRUE(hybrid.has_value()) << hybrid.error().message();
    for (const HybridRow& row : *hybrid) EXPECT_NE(row.id, "gone");
  }
}

// A store dropped without a flush, as a crash leaves it: the open gives the text index the texts
// of the logged sets with text, in log order with the logged deletes, before it returns.
TEST(TextSearchTest, LoggedTextsAreIndexedAgainAtOpen) {
  using Step = std::function<void(VectorStore&)>;
  const auto remove = [](const std::string& id) {
    // Captures the id by value, because the step runs long after the call that made it has
    // returned.
    return [id](VectorStore& store) {
      const std::string ids[] = {id};
      ASSERT_TRUE(store.delete_batch(ids));
    };
  };
  const auto text = [](const std::string& id, const std::string& words, Json metadata) {
    return [=](VectorStore& store) { put(store, id, {0, 1}, words, metadata); };
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // An empty id list says that the word must find nothing, which is how the cases check for
    // documents that should be gone.
    std::map<std::string, std::vector<std::string>> want;  // query -> ids
  };
  // Order is the point of the mixed cases. For "deleted, then set again", replaying the delete
  // after the new text would lose "again", and skipping the delete would keep "flushed"
  // searchable.
  const Case cases[] = {
      {"a new record",
       {text("late", "unflushed", Json::object())},
       {{"unflushed", {"late"}}, {"flushed", {"early"}}}},
      {"the text in its metadata",
       {text("late", "oat milk", Json{{"text", "oat milk"}, {"n", 1}})},
       {{"milk", {"late"}}}},
      {"a replaced text",
       {text("early", "replacement", Json::object())},
       {{"replacement", {"early"}}, {"flushed", {}}}},
      {"set, then deleted",
       {text("late", "unflushed", Json::object()), remove("late")},
       {{"unflushed", {}}}},
      {"deleted, then set again",
       {remove("early"), text("early", "again", Json::object())},
       {{"again", {"early"}}, {"flushed", {}}}},
      // A plain set keeps the record's text document, and a "text" of its metadata is no text.
      {"a plain set after it",
       {text("late", "unflushed", Json::object()),
        [](VectorStore& store) {
          const std::vector<float> v{1, 1};
          ASSERT_TRUE(store.set("late", v, Json{{"text", "plain"}}));
        }},
       {{"unflushed", {"late"}}, {"plain", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::TempDir tmp;
    const std::string path = tmp.file("db");
    {
      VectorStore store = path_store(path);
      ASSERT_TRUE(enable_text_search_with_config(store, std::nullopt));
      put(store, "early", {1, 0}, "flushed");
      ASSERT_TRUE(flush_store(store));
      for (const Step& step : c.steps) step(store);
    }
    // The log keeps its entries until a flush: a second open replays them again.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      VectorStore reopened = path_store(path);
      for (const auto& [query, ids] : c.want) EXPECT_EQ(text_ids(reopened, query), ids) << query;
      // Rounds 0 and 1 get the texts from the log. This flush commits them and empties the log, so
      // round 2 must find the same answers in the committed index alone.
      if (round == 1) {
        ASSERT_TRUE(flush_store(reopened));
      }
    }
  }
}

// Once a flush has returned, the new folder, its files and the store must survive a power loss
// together, under each crash mode that the fault file system offers.
TEST(TextSearchTest, ANewTextFolderSurvivesPowerLoss) {
  for (const util::CrashMode mode : util::kAllCrashModes) {
    util::TempDir tmp;
    auto fault = std::make_shared<util::FaultFileSystem>();
    const std::string path = tmp.file("db");
    {
      VectorStore store = path_store(path, fault);
      ASSERT_TRUE(enable_text_search_with_config(store, std::nullopt));
      put(store, "a", {1, 0}, "durable");
      ASSERT_TRUE(flush_store(store));
      // Taken while the store is still open, so nothing that closing it might write can help the
      // image.
      ASSERT_TRUE(fault->write_crash_image(tmp.path(), tmp.file("image"), mode));
    }
    // Opened with the ordinary file system: the image is a plain copy in its own folder, and the
    // original store plays no part.
    VectorStore reopened = path_store(tmp.file("image/db"));
    ASSERT_NE(reopened.parts().text_index, nullptr);
    EXPECT_EQ(text_ids(reopened, "durable"), std::vector<std::string>{"a"});
  }
}

// Every file under `dir` with its bytes.
std::map<std::string, std::vector<uint8_t>> tree_bytes(const std::string& dir) {
  // Keys are paths relative to `dir`, such as "sub/name", so two snapshots can be compared as
  // maps. A folder without files leaves no entry.
  std::map<std::string, std::vector<uint8_t>> out;
  util::FileSystem& fs = util::default_file_system();
  const std::vector<std::string> names = fs.list_dir(dir).value();
  for (const std::string& name : names) {
    const std::string path = util::join_path(dir, name);
    if (fs.stat(path).value().is_directory) {
      for (auto& [inner, bytes] : tree_bytes(path)) out[name + "/" + inner] = std::move(bytes);
    } else {
      out[name] = fs.read_file(path).value();
    }
  }
  return out;
}

// The first flush with "retried" queued, with every rename of `file` refused: the flush fails
// at the text commit, before the storage rewrite (the log keeps the writes for the retry), the
// index still has changes to commit, and nothing is searchable yet. The faults are cleared before the store is returned; `flush_error` gets the
// failed flush's message.
VectorStore store_after_a_failed_commit(const util::TempDir& tmp, const std::string& file,
                                        std::string& flush_error) {
  auto fault = std::make_shared<util::FaultFileSystem>();
  const std::string path = tmp.file("db");
  VectorStore store = path_store(path, fault);
  EXPECT_TRUE(enable_text_search_with_config(store, std::nullopt));
  put(store, "a", {1, 0}, "retried");
  // Added only after enabling, which has to create the text folder's own files first. The rule
  // holds for each later rename of this file, so a second attempt within the same flush could not
  // get past it.
  fault->add_fault(util::FaultRule::from_then_on(util::FsOp::kRename, EIO).on_path(file));
  auto failed = flush_store(store);
  EXPECT_FALSE(failed.has_value());
  if (!failed) flush_error = failed.error().message();
  EXPECT_TRUE(util::default_file_system().exists(path + ".vorb").value_or(false));
  EXPECT_TRUE(store.parts().text_index->has_uncommitted_changes());
  EXPECT_TRUE(text_ids(store, "retried").empty());
  // The returned store still works through this file system, so the caller's next flush is a true
  // retry on the same store.
  fault->clear_faults();
  return store;
}

// The writer is still alive after this failure, so a second flush only has to publish what has
// been written; compare the next test, where the documents themselves are lost.
TEST(TextSearchTest, ACommitWhoseMetaFileWasRefusedKeepsItsTextsForTheRetry) {
  util::TempDir tmp;
  std::string flush_error;
  VectorStore store = store_after_a_failed_commit(tmp, "text_index/meta.json", flush_error);
  EXPECT_EQ(flush_error, "An IO error occurred: 'Input/output error' (in the text index folder " +
                            tmp.file("db/text_index") + ")");
  // The segment was written before "meta.json" was refused; the retry publishes it.
  ASSERT_TRUE(flush_store(store));
  // The flag has to fall after the successful retry, or the following flush would commit again and
  // change the folder.
  EXPECT_FALSE(store.parts().text_index->has_uncommitted_changes());
  EXPECT_EQ(text_ids(store, "retried"), std::vector<std::string>{"a"});

  // An unchanged store's flush leaves the text folder byte for byte as it was.
  const auto before = tree_bytes(tmp.file("db/text_index"));
  ASSERT_TRUE(flush_store(store));
  EXPECT_EQ(tree_bytes(tmp.file("db/text_index")), before);
}

TEST(TextSearchTest, ACommitWhoseManagedListWasRefusedIndexesTheWorkersTextsAgain) {
  util::TempDir tmp;
  std::string flush_error;
  VectorStore store = store_after_a_failed_commit(tmp, "text_index/.managed.json", flush_error);
  // The worker could not register its segment's files and died with its documents; the retry
  // gives them to a new writer again from the log, and later texts are indexed as usual.
  EXPECT_TRUE(flush_error.starts_with("Failed to open file for write: ")) << flush_error;
  // Separates this failure from a refused "meta.json": the documents are gone from the writer, so
  // committing again would succeed with nothing in it.
  EXPECT_TRUE(store.parts().text_index->lost_changes());
  ASSERT_TRUE(flush_store(store));
  EXPECT_FALSE(store.parts().text_index->has_uncommitted_changes());
  EXPECT_EQ(text_ids(store, "retried"), std::vector<std::string>{"a"});
  // Shows that the new writer is fit for ordinary use, and the last check that its later commit
  // keeps the recovered text.
  put(store, "b", {0, 1}, "afterwards");
  ASSERT_TRUE(flush_store(store));
  EXPECT_EQ(text_ids(store, "afterwards"), std::vector<std::string>{"b"});
  EXPECT_EQ(text_ids(store, "retried"), std::vector<std::string>{"a"});
}

// ---- hybrid search ----

class HybridTest : public testing::Test {
 protected:
  // Twelve records r0 to r11 at (i, 1), so from the query (0, 1) the vector ranking is r0, r1, r2
  // and so on. They share one text, so the text ranking cannot prefer one of them by its words.
  // The flush makes those texts searchable.
  void SetUp() override {
    store_ = memory_store();
    for (int i = 0; i < 12; ++i) {
      // Despite its name, the group "even" holds the multiples of three: r0, r3, r6 and r9. The
      // other eight records are "odd".
      Json metadata = i % 3 == 0 ? Json{{"group", "even"}} : Json{{"group", "odd"}};
      put(store_, "r" + std::to_string(i), {static_cast<float>(i), 1.0f}, "common word",
          metadata);
    }
    ASSERT_TRUE(flush_store(store_));
  }
  VectorStore store_;
};

// With k = 2 the lists hold 2 * 2 = 4 candidates each without a filter and 4 * 2 = 8 with one.
// Twelve records are enough for both sizes, so the counts show the factor and not the size of the
// store.
TEST_F(HybridTest, CandidateCountsFollowK) {
  const std::vector<float> q = {0, 1};
  auto plain = fetch_hybrid_candidates(store_, q, "common", 2, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->vector_list.size(), 4u);
  EXPECT_EQ(plain->text_list.size(), 4u);
  // No record has the group "none", so the filter matches all twelve and changes nothing but the
  // number of candidates.
  const MetadataFilter any = MetadataFilter::Ne{"group", "none"};
  auto filtered = fetch_hybrid_candidates(store_, q, "common", 2, &any);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->vector_list.size(), 8u);
  EXPECT_EQ(filtered->text_list.size(), 8u);
}

TEST_F(HybridTest, RewrittenRecordsAreOneLiveCandidateEach) {
  // Puts the records into a built graph first, so the rewrites below leave dead entries behind in
  // it.
  ASSERT_TRUE(store_.rebuild_index());
  // Every rewrite leaves the record's earlier slot in the graph, as near to the query as ever.
  for (int n = 0; n < 6; ++n) {
    put(store_, "r0", {0, 1}, "common word " + std::to_string(n));
    // Six rounds rewrite r0 and r1 without moving them, leaving twelve outdated slots at the two
    // positions nearest to the query.
    ASSERT_TRUE(store_.set("r1", std::vector<float>{1, 1}, Json::object()));
  }
  ASSERT_TRUE(flush_store(store_));
  const std::vector<float> q = {0, 1};
  auto candidates = fetch_hybrid_candidates(store_, q, "common", 3, nullptr);
  ASSERT_TRUE(candidates.has_value()) << candidates.error().message();
  // k = 3 asks for 2 * 3 = 6 vector candidates, so a plain search for 6 must give the same ids and
  // distances in the same order.
  auto searched = store_.search_with_options(q, 6, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(searched.has_value());
  std::vector<std::pair<std::string, float>> want;
  for (const SearchResult& hit : *searched) want.emplace_back(hit.id, hit.distance);
  EXPECT_EQ(candidates->vector_list, want);
  // Six different records must come back; outdated slots that used up places would leave fewer,
  // and unfiltered ones would repeat r0 and r1.
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(want[0].first, "r0");
  EXPECT_EQ(want[1].first, "r1");
}

// Four records share the word "rare", and each of three has a different reason to fail the filter:
// no metadata, deleted, or the wrong group. Only "match" may remain.
TEST_F(HybridTest, TheFilterDropsTextHitsOfOtherDeadAndMetadataLessRecords) {
  put(store_, "bare", {50, 1}, "rare");
  put(store_, "dead", {60, 1}, "rare", Json{{"group", "even"}});
  put(store_, "match", {70, 1}, "rare", Json{{"group", "even"}});
  put(store_, "other", {80, 1}, "rare", Json{{"group", "odd"}});
  // "bare" holds null metadata, which no filter matches.
  const std::vector<float> v = {50, 1};
  // A set without text, so "bare" keeps its document for "rare" and still appears among the raw
  // text hits.
  ASSERT_TRUE(store_.set("bare", v, Json()));
  ASSERT_TRUE(flush_store(store_));
  const std::string dead[] = {"dead"};
  ASSERT_TRUE(store_.delete_batch(dead));  // its text stays until the next commit

  const MetadataFilter even = MetadataFilter::Eq{"group", "even"};
  auto filtered = fetch_hybrid_candidates(store_, std::vector<float>{0, 1}, "rare", 5, &even);
  ASSERT_TRUE(filtered.has_value());
  ASSERT_EQ(filtered->text_list.size(), 1u);
  EXPECT_EQ(filtered->text_list[0].first, "match");
  auto plain = fetch_hybrid_candidates(store_, std::vector<float>{0, 1}, "rare", 5, nullptr);
  ASSERT_TRUE(plain.has_value());
  // Unfiltered, the hit of the deleted record is dropped all the same: it names no record.
  EXPECT_EQ(plain->text_list.size(), 3u);
  auto rows = search_hybrid(store_, std::vector<float>{0, 1}, "rare", 30, nullptr, std::nullopt,
                            std::nullopt);
  ASSERT_TRUE(rows.has_value());
  for (const HybridRow& row : *rows) {
    if (row.id == "dead") { EXPECT_EQ(row.metadata, Json::object()); }
    // Null metadata that the record itself holds comes back as null and is not turned into an
    // empty object.
    if (row.id == "bare") { EXPECT_EQ(row.metadata, Json()); }
  }
}

// A query of spaces is no error; it gives an empty text list, and the rows are then scored from
// the vector list alone.
TEST_F(HybridTest, BlankTextGivesTheVectorRankingAlone) {
  auto rows = search_hybrid(store_, std::vector<float>{0, 1}, "  ", 3, nullptr, 0.8f, 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].id, "r" + std::to_string(i));
    // Reciprocal rank fusion with the constant 10 and ranks from 1, weighted by alpha 0.8: r0
    // scores 0.8 / 11, about 0.0727, and r1 0.8 / 12, about 0.0667. The expected value divides
    // first and then multiplies, since another order could round differently and the comparison is
    // exact.
    EXPECT_EQ((*rows)[i].score, (1.0f / static_cast<float>(11 + i)) * 0.8f);
  }
  EXPECT_EQ((*rows)[0].metadata, (Json{{"group", "even"}}));
}

TEST_F(HybridTest, SubscoresComeFromTheirLists) {
  // At x = 1000 it is the farthest record from the query. With k = 1 only 2 vector candidates are
  // fetched, r0 and r1, so "textonly" can enter through the text list alone.
  put(store_, "textonly", {1000, 1}, "unique");
  ASSERT_TRUE(flush_store(store_));
  // Alpha 0 gives the vector list no weight, so the text hit wins. Its semantic score is absent
  // instead of zero, because it was not in that list.
  auto rows = search_hybrid_with_subscores(store_, std::vector<float>{0, 1}, "unique", 1,
                                           nullptr, 0.0f, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const HybridResult& top = (*rows)[0].first;
  EXPECT_EQ(top.id, "textonly");
  EXPECT_FALSE(top.semantic_score.has_value());
  ASSERT_TRUE(top.keyword_score.has_value());
  EXPECT_GT(*top.keyword_score, 0.0f);
  auto vector_rows = search_hybrid_with_subscores(store_, std::vector<float>{0, 1}, "unique", 1,
                                                  nullptr, 1.0f, std::nullopt);
  ASSERT_TRUE(vector_rows.has_value());
  EXPECT_EQ((*vector_rows)[0].first.id, "r0");
  // This 0 is a real value, not a missing one: r0 lies exactly on the query (0, 1).
  EXPECT_EQ((*vector_rows)[0].first.semantic_score, 0.0f);
  EXPECT_FALSE((*vector_rows)[0].first.keyword_score.has_value());
}

// Each case but the last could fail for more than one reason or nearly so, and the message shows
// which check comes first.
TEST_F(HybridTest, ErrorsInOrder) {
  VectorStore no_text;
  struct Case {
    const VectorStore* store;
    std::vector<float> query;
    const char* text;
    const char* message;
  };
  // A store without records has dimension 0, so a query of length 3 fails on its length before the
  // missing index is noticed, and only an empty query gets as far as that second check. The lone
  // parenthesis passes both and fails in the query parser.
  const Case cases[] = {
      {&store_, {1, 2, 3}, "common", "Query vector dimension 3 does not match store dimension 2"},
      {&no_text, {1, 2, 3}, "common", "Query vector dimension 3 does not match store dimension 0"},
      {&no_text, {}, "common", kTextSearchNotEnabled},
      {&store_, {0, 1}, "(", "Invalid query: Syntax Error: ("},
  };
  for (const Case& c : cases) {
    auto rows = search_hybrid(*c.store, c.query, c.text, 3, nullptr, std::nullopt, std::nullopt);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), c.message);
  }
}

// The candidate counts and the rank sums are products and sums of the caller's numbers, so they
// have to stop at the top of the range instead of wrapping.
TEST_F(HybridTest, HugeKAndRankConstantNeitherWrapNorAllocateByK) {
  const MetadataFilter any = MetadataFilter::Ne{"group", "none"};
  struct Case {
    uint64_t k;
    const MetadataFilter* filter;
  };
  // Each k is picked for its factor: 4 * 2^62 and 2 * 2^63 are both 2^64, which would wrap to 0 in
  // 64 bits and give no candidates at all.
  const Case cases[] = {{uint64_t{1} << 62, &any}, {uint64_t{1} << 63, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    auto rows = search_hybrid(store_, std::vector<float>{0, 1}, "common", c.k, c.filter,
                              std::nullopt, std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    // The result is bounded by the twelve records, however large k is; reserving room for k rows
    // would fail long before.
    EXPECT_EQ(rows->size(), 12u);
    // With the greatest constant, adding rank 1 in 64 bits would wrap to 0 and spoil the division.
    // Done right, a score is near 5e-20, tiny but still above zero in a float.
    for (const HybridRow& row : *rows) EXPECT_GT(row.score, 0.0f);
  }
}

}  // namespace
}  // namespace vorbix::text
