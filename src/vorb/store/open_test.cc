// Store open over hand-built file families: which log entries are replayed, salvage of unnamed
// rows, edge replay order, the refusals, the graph restore (used, patched or rebuilt), the
// side indexes, the option entry points and the text index seam.
#include <gtest/gtest.h>

#include "src/util/coding.h"
#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/muvera/pooling.h"
#include "src/vector/store/store_test_support.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"
#include "src/vorb/store/test_support.h"
#include "src/vorb/vorb_file.h"

namespace vorbix {
namespace {

using persist_testing::Model;
using persist_testing::model_of;
using persist_testing::vec;
using vorb::RecordTable;
using vorb::VorbFile;
using vorb::WalEntry;

util::FileSystem& posix() { return util::default_file_system(); }

std::set<std::string> ids_of(const VectorStore& store) {
  std::set<std::string> out;
  for (const std::string& id : store.ids()) out.insert(id);
  return out;
}

class OpenTest : public ::testing::Test {
 public:
  std::string path() const { return dir_.file("db"); }

  // A storage file for `table` whose manifest records log epoch `epoch` and, when given, the
  // last covered timestamp `max_ts`; with `rows`, P.vecs holds every row. Optionally a records
  // snapshot of `snapshot` at `snapshot_epoch` follows.
  void write_storage(const RecordTable& table, uint64_t epoch, std::optional<uint64_t> max_ts,
                     bool rows = true, const RecordTable* snapshot = nullptr,
                     uint64_t snapshot_epoch = 0, const vorb::CheckpointOptions& options = {}) {
    auto vf = VorbFile::create(posix(), path(), table.dimensions()).value();
    for (uint64_t i = 0; i < epoch; ++i) ASSERT_TRUE(vf->wal().truncate());
    if (max_ts) {
      vf->wal().raise_next_timestamp(*max_ts);
      ASSERT_TRUE(vf->wal_append_delete("nobody"));
    }
    if (rows) {
      ASSERT_TRUE(vf->ensure_vector_file(uint64_t{table.slot_count()} * table.dimensions() * 4));
      ASSERT_TRUE(
          vf->write_vector_rows(table, util::Bitmap::from_range(0, table.slot_count())));
    }
    ASSERT_TRUE(vf->write_vorb_manifest(table, options));
    if (snapshot != nullptr) {
      ASSERT_TRUE(vf->ensure_vector_file(uint64_t{snapshot->slot_count()} *
                                         snapshot->dimensions() * 4));
      ASSERT_TRUE(
          vf->write_vector_rows(*snapshot, util::Bitmap::from_range(0, snapshot->slot_count())));
      ASSERT_TRUE(vf->write_records_snapshot(*snapshot, {}, snapshot_epoch));
    }
  }

  // Replaces the log: epoch `epoch`, then `entries` from timestamp `first_ts` on, synced.
  void write_log(uint64_t epoch, uint64_t first_ts, std::vector<WalEntry> entries) {
    const std::string wal = path() + ".wal";
    ASSERT_TRUE(posix().remove_all(wal));
    std::vector<uint8_t> meta(24, 0);
    util::write_u64(meta, epoch);
    ASSERT_TRUE(util::atomic_write(posix(), wal + ".meta", meta));
    auto log = vorb::Wal::open(posix(), wal).value();
    ASSERT_EQ(log.truncation_epoch(), epoch);
    log.raise_next_timestamp(first_ts);
    for (WalEntry& e : entries) ASSERT_TRUE(log.append(std::move(e)));
    ASSERT_TRUE(log.sync());
  }

 protected:
  void write_vecs_row(uint32_t slot, const std::vector<float>& v) {
    auto f = posix().open(path() + ".vecs", util::OpenOptions::read_write()).value();
    ASSERT_TRUE(f->pwrite_all(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4),
                              uint64_t{slot} * v.size() * 4));
  }

  static WalEntry insert(const std::string& id, const std::vector<float>& v,
                         std::string_view metadata = "") {
    return WalEntry::insert_node(id, v, metadata);
  }

  util::TempDir dir_;
};

RecordTable table(uint32_t n, uint32_t dims = 4) {
  RecordTable t(dims);
  for (uint32_t i = 0; i < n; ++i) {
    t.set("r" + std::to_string(i), vec(i, dims), util::Json{{"i", i}});
  }
  return t;
}

TEST_F(OpenTest, ReplaysExactlyWhatTheLoadedStateLacks) {
  const auto eight = [] {
    std::vector<WalEntry> out;
    for (int ts = 118; ts <= 125; ++ts) out.push_back(insert("e" + std::to_string(ts), vec(ts)));
    return out;
  };
  const auto ids = [](int from, int to) {
    std::set<std::string> out{"r0", "r1"};
    for (int ts = from; ts <= to; ++ts) out.insert("e" + std::to_string(ts));
    return out;
  };
  const RecordTable base = table(2);
  struct Case {
    const char* name;
    bool snapshot;
    uint64_t log_epoch;
    std::set<std::string> want;
    uint64_t wal_left;  // entries still in the log after the open
  } cases[] = {
      {"cutoff (3, 120), log epoch 3", false, 3, ids(121, 125), 8},
      {"cutoff (3, 120), log epoch 4", false, 4, ids(118, 125), 8},
      {"snapshot epoch 4, log epoch 4", true, 4, {"r0", "r1"}, 0},
      {"snapshot epoch 4, log epoch 5", true, 5, ids(118, 125), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(posix().create_dirs(dir_.path()));
    write_storage(base, 3, 120, true, c.snapshot ? &base : nullptr, 4);
    write_log(c.log_epoch, 118, eight());
    VectorStore store = open_store(path()).value();
    EXPECT_EQ(ids_of(store), c.want);
    EXPECT_EQ(store.info().wal_entries, c.wal_left);
    store = VectorStore();
    // A covered log is emptied: whatever is appended next is replayed after a crash.
    if (c.wal_left == 0) {
      VectorStore again = open_store(path()).value();
      std::vector<std::string> gone{"r1"};
      ASSERT_EQ(again.delete_batch(gone).value(), 1u);
      again = VectorStore();
      EXPECT_EQ(ids_of(open_store(path()).value()), (std::set<std::string>{"r0"}));
    }
  }
}

// Entries are taken in log order whatever decodes them: a later insert of an id replaces an
// earlier one, a delete sees the inserts before it only, an insert that does not decode is
// skipped and metadata that is not JSON gives none.
TEST_F(OpenTest, ReplayTakesEntriesInLogOrder) {
  write_storage(table(2), 3, std::nullopt);
  std::vector<WalEntry> log;
  log.push_back(insert("a", vec(10), R"({"k":1})"));
  log.push_back(insert("b", vec(11), "not json"));
  log.push_back(WalEntry::delete_node("r0"));
  log.push_back(WalEntry::delete_node("a"));
  log.push_back(insert("a", vec(12), R"({"k":2})"));
  log.push_back(WalEntry::delete_node("r1"));
  log.push_back(insert("r1", vec(13)));
  for (int i = 0; i < 600; ++i) log.push_back(insert("m" + std::to_string(i % 300), vec(i)));
  write_log(4, 1, std::move(log));
  const VectorStore store = open_store(path()).value();
  std::set<std::string> want{"a", "b", "r1"};
  for (int i = 0; i < 300; ++i) want.insert("m" + std::to_string(i));
  EXPECT_EQ(ids_of(store), want);
  EXPECT_EQ(store.get("a")->first, vec(12));
  EXPECT_EQ(store.get("a")->second, (util::Json{{"k", 2}}));
  EXPECT_EQ(store.get("b")->second, util::Json::object());  // none
  EXPECT_EQ(store.get("r1")->first, vec(13));
  EXPECT_EQ(store.get("m7")->first, vec(307));
  const auto hits = store.search_with_options(vec(12), 1, nullptr, 64, std::nullopt).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "a");
}

// An entry whose checksum holds but whose payload does not decode is not the writer's: the open
// is refused, naming it, rather than replaying the log without it.
TEST_F(OpenTest, AnEntryThatDoesNotDecodeIsDamage) {
  write_storage(table(2), 3, std::nullopt);
  WalEntry undecodable = WalEntry::delete_node("c");
  undecodable.header.entry_type = vorb::WalEntryType::InsertNode;
  std::vector<WalEntry> log;
  log.push_back(insert("a", vec(10)));
  log.push_back(std::move(undecodable));
  log.push_back(insert("b", vec(11)));
  write_log(4, 1, std::move(log));
  const auto bytes = posix().read_file(path() + ".wal").value();
  auto opened = open_store(path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            fmt::format("The write-ahead log {}.wal is damaged: its entry with timestamp 2 does "
                        "not decode (failed to fill whole buffer): the database was not opened "
                        "and the log was left as it is",
                        path()));
  EXPECT_EQ(posix().read_file(path() + ".wal").value(), bytes);
}

// Rows that no id names become "__slot_N" records only while the log was not emptied since
// the storage file, and only inside the slots that storage file covers.
TEST_F(OpenTest, UnnamedRowsSalvagedOnlyInsideTheLoadedExtent) {
  for (bool equal_epochs : {true, false}) {
    SCOPED_TRACE(equal_epochs ? "equal epochs" : "log emptied since");
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(posix().create_dirs(dir_.path()));
    RecordTable t(4);
    for (uint32_t i = 0; i < 7; ++i) t.set("r" + std::to_string(i), vec(i));
    t.push_empty_slot();  // slot 7
    t.set("r8", vec(8));
    t.set("r9", vec(9));
    write_storage(t, 0, std::nullopt);
    write_vecs_row(7, vec(77));
    write_vecs_row(10, vec(100));  // beyond every named slot
    if (equal_epochs) write_log(0, 0, {});

    VectorStore store = open_store(path()).value();
    EXPECT_EQ(store.parts().records.slot_count(), 10u);
    EXPECT_EQ(store.contains("__slot_7"), equal_epochs);
    if (equal_epochs) {
      EXPECT_EQ(store.get("__slot_7")->first, vec(77));
    }
    EXPECT_FALSE(store.contains("__slot_10"));
    EXPECT_EQ(store.len(), equal_epochs ? 10u : 9u);
    store = VectorStore();
    // The stray row is cut off, so no later open can take it for a record.
    EXPECT_EQ(posix().stat(path() + ".vecs").value().size, 10u * 16);
  }
}

TEST_F(OpenTest, EdgeLogAppliesDeletionsThenAdditions) {
  EdgeStore stored;
  stored.add_edge(Edge{"a", "b", "knows", 1.0f, std::nullopt});
  const std::vector<uint8_t> bytes = stored.to_bytes().value();
  vorb::CheckpointOptions options;
  options.edge_store_bytes = vorb::ByteView(bytes);
  struct Case {
    const char* name;
    std::vector<WalEntry> log;
    bool present;
  } cases[] = {
      {"deleted then added", {}, true},
      {"added then deleted", {}, false},
  };
  cases[0].log.push_back(WalEntry::delete_edge("a", "b", "knows"));
  cases[0].log.push_back(WalEntry::insert_edge("a", "b", "knows", 2.0f, std::nullopt));
  cases[1].log.push_back(WalEntry::insert_edge("a", "b", "knows", 2.0f, std::nullopt));
  cases[1].log.push_back(WalEntry::delete_edge("a", "b", "knows"));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(posix().create_dirs(dir_.path()));
    write_storage(table(2), 0, std::nullopt, true, nullptr, 0, options);
    write_log(1, 0, std::move(c.log));
    VectorStore store = open_store(path()).value();
    ASSERT_TRUE(store.parts().edge_store);
    EXPECT_EQ(store.parts().edge_store->edge_count(), c.present ? 1u : 0u);
    if (c.present) {
      EXPECT_EQ(store.parts().edge_store->get_edge("a", "b", "knows")->weight, 2.0f);
    }
  }
}

TEST_F(OpenTest, RefusalsLeaveTheFilesAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(OpenTest&)> build;
    std::string message;
  } cases[] = {
      {"vector of another length",
       [](OpenTest& t) {
         t.write_storage(table(2), 0, std::nullopt);
         t.write_log(1, 0, {insert("x", {1, 2, 3})});
       },
       "Vector dimension mismatch: expected 4, got 3"},
      {"vector file removed",
       [](OpenTest& t) {
         t.write_storage(table(3), 0, std::nullopt);
         ASSERT_TRUE(posix().unlink(t.path() + ".vecs"));
       },
       ""},
      {"vector file one row short",
       [](OpenTest& t) {
         t.write_storage(table(3), 0, std::nullopt);
         auto f = posix().open(t.path() + ".vecs", util::OpenOptions::read_write()).value();
         ASSERT_TRUE(f->truncate(2 * 16));
       },
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(posix().create_dirs(dir_.path()));
    c.build(*this);
    const auto before = persist_testing::file_states(dir_.path());
    auto opened = open_store(path());
    ASSERT_FALSE(opened);
    const std::string want =
        c.message.empty() ? "Vector file " + path() + ".vecs is missing or truncated" : c.message;
    EXPECT_EQ(opened.error().message(), want);
    EXPECT_EQ(persist_testing::file_states(dir_.path()), before);
    // The lock went with the failed open.
    EXPECT_TRUE(VorbFile::open(posix(), path()));
  }
}

// Records kept without a vector while the store had no dimensions take zeros of the length
// the first replayed vector fixes, whether they came from the storage file or the log.
TEST_F(OpenTest, FirstReplayedVectorGivesVectorlessRecordsZeros) {
  for (const bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "record in the storage file" : "record in the log");
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(posix().create_dirs(dir_.path()));
    RecordTable none(0);
    if (loaded) none.set("a", {});
    write_storage(none, 0, std::nullopt, false);
    std::vector<WalEntry> log;
    if (!loaded) log.push_back(insert("a", {}));
    log.push_back(insert("b", {1, 2, 3}));
    write_log(1, 0, std::move(log));

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first open" : "after flush and reopen");
      VectorStore store = open_store(path()).value();
      EXPECT_EQ(store.dimensions(), 3u);
      EXPECT_EQ(store.get("a")->first, (std::vector<float>{0, 0, 0}));
      EXPECT_EQ(store.get("b")->first, (std::vector<float>{1, 2, 3}));
      const std::vector<float> query{1, 2, 3};
      auto hits = store.search_with_options(query, 2, nullptr, std::nullopt, std::nullopt).value();
      ASSERT_EQ(hits.size(), 2u);
      EXPECT_EQ(hits[0].id, "b");
      EXPECT_EQ(hits[1].id, "a");
      ASSERT_TRUE(flush_store(store));
    }
  }
}

// A salvaged "__slot_3" and a user record of that id in a later slot are one record.
TEST_F(OpenTest, SalvagedIdEqualToAUserIdCountsOnce) {
  RecordTable t(4);
  for (uint32_t i = 0; i < 3; ++i) t.set("r" + std::to_string(i), vec(i));
  t.push_empty_slot();  // 3
  t.set("__slot_3", vec(30));
  write_storage(t, 0, std::nullopt);
  write_vecs_row(3, vec(33));
  write_log(0, 0, {});
  VectorStore store = open_store(path()).value();
  EXPECT_EQ(store.len(), 4u);
  EXPECT_EQ(store.get("__slot_3")->first, vec(30));
}

class RestoreTest : public OpenTest {
 protected:
  // A flushed store of `n` records r0..r{n-1}.
  VectorStore flushed(uint32_t n) {
    VectorStore store = open_store(path()).value();
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_TRUE(store.set("r" + std::to_string(i), vec(i), util::Json{{"i", i}}));
    }
    EXPECT_TRUE(flush_store(store));
    return store;
  }
  // How the reopened store's graph came about: loaded segments are frozen, a rebuild is one
  // mutable segment.
  static bool loaded(const VectorStore& store) {
    return store.parts().segments->frozen_count() > 0;
  }
};

TEST_F(RestoreTest, GraphUsedPatchedOrRebuilt) {
  {
    SCOPED_TRACE("10 saved, 12 live, 2 changed: patched");
    VectorStore store = flushed(10);
    ASSERT_TRUE(store.set("x", vec(50), util::Json::object()));
    ASSERT_TRUE(store.set("y", vec(51), util::Json::object()));
    store = VectorStore();  // a crash: nothing flushed
    VectorStore again = open_store(path()).value();
    EXPECT_TRUE(loaded(again));
    EXPECT_EQ(again.parts().segments->len(), 12u);
    EXPECT_EQ(again.parts().segments->mutable_segment().len(), 2u);
  }
  ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
  ASSERT_TRUE(posix().create_dirs(dir_.path()));
  {
    SCOPED_TRACE("12 of 12 saved, 1 updated: the replayed record's new slot joins them");
    VectorStore store = flushed(12);
    ASSERT_TRUE(store.update("r4", std::nullopt, util::Json{{"i", 44}}));
    store = VectorStore();
    VectorStore again = open_store(path()).value();
    EXPECT_TRUE(loaded(again));
    EXPECT_EQ(again.parts().segments->len(), 13u);
    EXPECT_EQ(again.parts().segments->mutable_segment().len(), 1u);
  }
  ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
  ASSERT_TRUE(posix().create_dirs(dir_.path()));
  {
    SCOPED_TRACE("a changed slot that replay deleted is not inserted");
    VectorStore store = flushed(10);
    ASSERT_TRUE(store.set("x", vec(50), util::Json::object()));
    std::vector<std::string> gone{"x"};
    ASSERT_EQ(store.delete_batch(gone).value(), 1u);
    ASSERT_TRUE(store.set("y", vec(51), util::Json::object()));
    store = VectorStore();
    VectorStore again = open_store(path()).value();
    EXPECT_TRUE(loaded(again));
    EXPECT_EQ(again.parts().segments->len(), 11u);
  }
  ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
  ASSERT_TRUE(posix().create_dirs(dir_.path()));
  {
    SCOPED_TRACE("segments of another generation: rebuilt");
    VectorStore store = flushed(10);
    ASSERT_TRUE(store.parts().segments->save(segments_dir_for(path())));
    store = VectorStore();
    EXPECT_FALSE(loaded(open_store(path()).value()));
  }
  ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
  ASSERT_TRUE(posix().create_dirs(dir_.path()));
  {
    SCOPED_TRACE("10 saved, 12 live, none changed: the two missing slots join them");
    VectorStore store = flushed(10);
    std::vector<BatchItem> batch{{"x", {vec(50)}, util::Json::object()},
                                 {"y", {vec(51)}, util::Json::object()}};
    ASSERT_TRUE(store.set_batch(std::move(batch)));
    ASSERT_TRUE(flush_store_internal(store, true));
    store = VectorStore();
    VectorStore again = open_store(path()).value();
    EXPECT_TRUE(loaded(again));
    EXPECT_EQ(again.parts().segments->len(), 12u);
  }
}

// A crash after logged deletes, metadata updates, replaces and inserts: the reopened store holds
// what the running store held, answers exact and filtered searches as it did, finds every record
// through the graph, and keeps the segments it saved (their ids and nodes) instead of rebuilding.
TEST_F(RestoreTest, CrashAfterLoggedChangesKeepsTheSavedSegmentsAndAnswersAsBefore) {
  constexpr uint32_t kDims = 8;
  const auto meta = [](uint32_t i, uint32_t g) { return util::Json{{"i", i}, {"g", g}}; };
  // Scattered vectors: no two at the same distance from a query, so exact answers have one
  // order whatever slots the records sit in.
  const auto vec = [](uint32_t n, uint32_t dims) {
    std::vector<float> v(dims);
    uint64_t x = 0x9E3779B97F4A7C15ull * (n + 1);
    for (float& c : v) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      c = static_cast<float>(x >> 40) / static_cast<float>(1 << 24);
    }
    return v;
  };
  VectorStore store = open_store(path()).value();
  std::vector<BatchItem> batch;
  for (uint32_t i = 0; i < 300; ++i) {
    batch.push_back({"r" + std::to_string(i), {vec(i, kDims)}, meta(i, i % 3)});
  }
  ASSERT_TRUE(store.set_batch(std::move(batch)));
  ASSERT_TRUE(flush_store(store));
  std::vector<uint64_t> saved_ids;
  for (const auto& segment : store.parts().segments->frozen_segments())
    saved_ids.push_back(segment->id());
  const uint64_t saved_nodes = store.parts().segments->len();

  std::vector<std::string> gone{"r5", "r6"};
  ASSERT_EQ(store.delete_batch(gone).value(), 2u);
  ASSERT_TRUE(store.update("r7", std::nullopt, meta(700, 9)));
  ASSERT_TRUE(store.set("r9", vec(909, kDims), meta(9, 0)));
  ASSERT_TRUE(store.update("r11", vec(911, kDims), std::nullopt));
  ASSERT_TRUE(store.set("n1", vec(1000, kDims), meta(1000, 9)));

  const std::vector<std::vector<float>> queries{vec(3, kDims), vec(6, kDims), vec(910, kDims),
                                                vec(1001, kDims), vec(150, kDims)};
  const MetadataFilter filters[] = {MetadataFilter::eq("g", 9), MetadataFilter::eq("g", 0),
                                    MetadataFilter::eq("i", 700), MetadataFilter::eq("i", 7)};
  const auto answers = [&](const VectorStore& s) {
    std::vector<std::vector<std::string>> out;
    for (const auto& q : queries) {
      std::vector<std::string> ids;
      const auto pairs = brute_force_search(s.parts().records, q, 7, s.parts().distance_metric);
      for (const SearchResult& r : slots_to_search_results(s.parts().records, pairs))
        ids.push_back(r.id);
      out.push_back(ids);
    }
    for (const MetadataFilter& f : filters) {
      out.push_back({std::to_string(s.count_by_filter(f))});
      std::vector<std::string> ids;
      auto hits = s.search_with_options(vec(1000, kDims), 5, &f, 64, std::nullopt);
      EXPECT_TRUE(hits.has_value());
      for (const SearchResult& r : *hits) ids.push_back(r.id);
      out.push_back(ids);
    }
    return out;
  };
  const Model before = model_of(store);
  const auto answered = answers(store);
  store = VectorStore();  // a crash: nothing flushed

  VectorStore again = open_store(path()).value();
  EXPECT_EQ(model_of(again), before);
  EXPECT_EQ(answers(again), answered);
  std::vector<uint64_t> reopened_ids;
  for (const auto& segment : again.parts().segments->frozen_segments()) {
    reopened_ids.push_back(segment->id());
  }
  EXPECT_EQ(reopened_ids, saved_ids);
  // The saved nodes stay (the deleted and replaced ones as tombstones); the four records that
  // got a new slot join them.
  EXPECT_EQ(again.parts().segments->len(), saved_nodes + 4);
  EXPECT_EQ(again.parts().metadata_index, rebuild_metadata_index(again.parts().records));
  for (const auto& [id, entry] : before) {
    const auto hits = again.search_with_options(entry.first, 1, nullptr, 64, std::nullopt).value();
    ASSERT_EQ(hits.size(), 1u) << id;
    EXPECT_EQ(hits[0].id, id);
  }
}

// Records that reached the records snapshot and the log after the last segment save are all
// in the graph after a crash.
TEST_F(RestoreTest, GraphFindsRecordsOfTheSnapshotAndOfTheLog) {
  VectorStore store = flushed(20);
  vorb_storage(store)->set_checkpoint_trigger_for_testing(3);
  for (uint32_t i = 20; i < 23; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
  ASSERT_EQ(store.info().wal_entries, 0u);  // the log-only checkpoint ran
  ASSERT_TRUE(posix().exists(path() + ".records").value());
  for (uint32_t i = 23; i < 25; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
  store = VectorStore();
  VectorStore again = open_store(path()).value();
  EXPECT_EQ(again.len(), 25u);
  EXPECT_EQ(again.parts().segments->len(), 25u);
  for (uint32_t i = 0; i < 25; ++i) {
    const auto hits = again.search_with_options(vec(i), 1, nullptr, 64, std::nullopt).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "r" + std::to_string(i));
  }
}

// More changed slots than the graph links one by one: they are built on the pool into the
// mutable segment beside the loaded ones, and every record is still found.
TEST_F(RestoreTest, ManyChangedSlotsJoinTheLoadedSegments) {
  VectorStore store = flushed(20);
  std::vector<BatchItem> batch;
  for (uint32_t i = 20; i < 720; ++i) {
    batch.push_back({"r" + std::to_string(i), {vec(i)}, util::Json{{"i", i}}});
  }
  ASSERT_TRUE(store.set_batch(std::move(batch)));
  ASSERT_TRUE(checkpoint_store_wal(store));  // the records snapshot lists them as changed
  ASSERT_TRUE(store.set("r720", vec(720), {}));  // and one from the log
  store = VectorStore();
  VectorStore again = open_store(path()).value();
  ASSERT_TRUE(loaded(again));
  EXPECT_EQ(again.parts().segments->len(), 721u);
  EXPECT_EQ(again.parts().segments->mutable_segment().len(), 701u);
  for (uint32_t i = 0; i < 721; ++i) {
    const auto hits = again.search_with_options(vec(i), 1, nullptr, 64, std::nullopt).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "r" + std::to_string(i));
  }
}

TEST_F(RestoreTest, FilteredSearchFindsReplayedRecords) {
  VectorStore store = flushed(10);
  ASSERT_TRUE(store.set("new", vec(70), util::Json{{"tag", "fresh"}}));
  store = VectorStore();
  const MetadataFilter filter = MetadataFilter::eq("tag", "fresh");
  for (int round = 0; round < 2; ++round) {
    VectorStore again = open_store(path()).value();
    const auto hits = again.search_with_options(vec(70), 5, &filter, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, "new");
    ASSERT_TRUE(flush_store(again));
  }
}

TEST_F(RestoreTest, ReplayedMoveKeepsTheSparseVector) {
  VectorStore store = flushed(5);
  store.enable_sparse();
  const SparseVector sv{{3, 9}, {0.5f, 2.0f}};
  store_testing::test_parts(store).sparse_index->insert(
      *store_testing::test_parts(store).records.get_slot("r2"), sv);
  ASSERT_TRUE(flush_store(store));
  const float score = store.parts().sparse_index->search(sv, 1)[0].second;
  ASSERT_TRUE(store.update("r2", std::nullopt, util::Json{{"i", 22}}));
  store = VectorStore();
  VectorStore again = open_store(path()).value();
  const auto hits = again.parts().sparse_index->search(sv, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, *again.parts().records.get_slot("r2"));
  EXPECT_EQ(hits[0].second, score);
}

// Which records a reopened store's graph holds: a record a write gave a dense vector, all-zero
// too, whether the saved segments load or the graph is rebuilt from the records; never the
// placeholder of a record that set_sparse made. A replayed entry that kept such a record's zeros
// (set_sparse of its id again) keeps it a placeholder; one that gave it a dense vector does not.
TEST_F(RestoreTest, SparseOnlyRecordsStayOutOfTheGraphAcrossReopens) {
  const std::vector<float> zeros(vec(0).size(), 0.0f);
  const auto graph_has = [](const VectorStore& s, std::string_view id) {
    const uint32_t slot = *s.parts().records.get_slot(id);
    const auto& local = s.parts().segments->mutable_segment().slots();
    if (std::find(local.begin(), local.end(), slot) != local.end()) return true;
    for (const auto& frozen : s.parts().segments->frozen_segments()) {
      const auto held = frozen->node_slots();
      if (std::find(held.begin(), held.end(), slot) != held.end()) return true;
    }
    return false;
  };
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuilt" : "loaded");
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(posix().create_dirs(dir_.path()));
    VectorStore store = flushed(5);
    for (const char* id : {"p1", "p2", "p3"}) {
      ASSERT_TRUE(store.set_sparse(id, SparseVector{{1}, {1.0f}}, {}));
    }
    ASSERT_TRUE(store.set_hybrid_sparse("z", zeros, SparseVector{{2}, {1.0f}}, {}));
    ASSERT_TRUE(flush_store(store));
    // Logged only: p1's sparse vector anew (its zeros logged again), p2 a dense vector.
    ASSERT_TRUE(store.set_sparse("p1", SparseVector{{4}, {2.0f}}, util::Json{{"n", 1}}));
    ASSERT_TRUE(store.set("p2", vec(7), {}));
    store = VectorStore();
    if (rebuild) {
      ASSERT_TRUE(persist_testing::removed_all(segments_dir_for(path())));
    }
    VectorStore again = open_store(path()).value();
    EXPECT_EQ(loaded(again), !rebuild);
    EXPECT_TRUE(graph_has(again, "z"));
    EXPECT_TRUE(graph_has(again, "p2"));
    EXPECT_FALSE(graph_has(again, "p1"));
    EXPECT_FALSE(graph_has(again, "p3"));
    const auto nearest = again.search_with_options(zeros, 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(nearest);
    ASSERT_EQ(nearest->size(), 1u);
    EXPECT_EQ((*nearest)[0].id, "z");
    // The next flush and open keep it so.
    ASSERT_TRUE(flush_store(again));
    again = VectorStore();
    if (rebuild) {
      ASSERT_TRUE(persist_testing::removed_all(segments_dir_for(path())));
    }
    VectorStore third = open_store(path()).value();
    EXPECT_TRUE(graph_has(third, "z"));
    EXPECT_FALSE(graph_has(third, "p1"));
    EXPECT_EQ(third.parts().sparse_index->sparse_only_slots().cardinality(), 2u);
    // Without z the bytes list nothing (as before the list existed): the reader marks the
    // records whose dense vector is all zeros.
    ASSERT_TRUE(third.set("z", vec(9), {}));
    ASSERT_TRUE(flush_store(third));
    third = VectorStore();
    if (rebuild) {
      ASSERT_TRUE(persist_testing::removed_all(segments_dir_for(path())));
    }
    VectorStore fourth = open_store(path()).value();
    EXPECT_FALSE(fourth.parts().sparse_index->lists_sparse_only());
    EXPECT_EQ(fourth.parts().sparse_index->sparse_only_slots().cardinality(), 2u);
    EXPECT_TRUE(graph_has(fourth, "z"));
    EXPECT_FALSE(graph_has(fourth, "p3"));
  }
}

// A delete the log replays takes the record's flushed sparse vector with it, as the running
// store's delete did: left at the dead slot, it would still win a sparse search's top k (which
// then drops it, leaving a live match out) and outlive the record into every later flush.
TEST_F(RestoreTest, ReplayedDeleteTakesTheSparseVectorAlong) {
  VectorStore store = flushed(5);
  store.enable_sparse();
  ASSERT_TRUE(store.set_sparse("r2", SparseVector{{3}, {2.0f}}, {}));
  ASSERT_TRUE(store.set_sparse("r4", SparseVector{{3}, {0.5f}}, {}));
  ASSERT_TRUE(flush_store(store));
  const std::vector<std::string> gone{"r2"};
  ASSERT_EQ(store.delete_batch(gone).value(), 1u);
  store = VectorStore();

  VectorStore again = open_store(path()).value();
  EXPECT_EQ(again.parts().sparse_index->vector_count(), 1u);
  const auto hits = again.sparse_search(SparseVector{{3}, {1.0f}}, 1, nullptr).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "r4");
  // Written again, the record has no sparse vector, in memory or after the next flush.
  ASSERT_TRUE(again.set("r2", vec(22), {}));
  ASSERT_TRUE(flush_store(again));
  again = VectorStore();
  EXPECT_EQ(open_store(path()).value().parts().sparse_index->vector_count(), 1u);
}

TEST_F(RestoreTest, MultiVectorSettingsGiveInnerProduct) {
  VectorStore store = open_store(path()).value();
  MultiVectorConfig config;
  config.d_proj = 2;
  auto encoder = MuveraEncoder::create(4, config).value();
  store_testing::test_parts(store).records =
      RecordStore(static_cast<uint32_t>(encoder.fde_dimension()));
  store_testing::test_parts(store).muvera_encoder = std::move(encoder);
  store_testing::test_parts(store).multivec_storage.emplace(4);
  store_testing::test_parts(store).distance_metric = Metric::L2;
  ASSERT_TRUE(flush_store(store));
  store = VectorStore();
  VectorStore again = open_store(path()).value();
  EXPECT_EQ(again.parts().distance_metric, Metric::InnerProduct);
  ASSERT_TRUE(again.parts().muvera_encoder);
  EXPECT_EQ(again.parts().muvera_encoder->token_dimension(), 4u);
}

// A multi-vector store made on a path carries its settings from the start, and each record comes
// back after a crash with its flushed tokens exactly when no entry since rewrote them: a metadata
// update (logged with the record's own encoding) keeps them, a new token set loses them.
TEST_F(RestoreTest, ReplayedRecordsKeepOnlyTheTokensNoEntryRewrote) {
  MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  config.d_proj = std::nullopt;
  const auto tokens = [](float seed) {
    return TokenList{{seed, 1, 0}, {0, seed, 1}};
  };
  {
    VectorStore fresh = persist_store(VectorStore::multi_vector_with(3, config).value(), path())
                            .value();
    ASSERT_TRUE(fresh.store("early", token_views(tokens(9)), util::Json::object()));
  }
  VectorStore store = open_store(path()).value();
  ASSERT_TRUE(store.parts().muvera_encoder) << "a crash before the first flush lost the settings";
  EXPECT_EQ(store.parts().muvera_encoder->token_dimension(), 3u);
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(store.store(id, token_views(tokens(float(id[0]))), util::Json{{"v", 0}}));
  }
  ASSERT_TRUE(flush_store(store));
  ASSERT_TRUE(store.update("a", std::nullopt, util::Json{{"v", 1}}));
  ASSERT_TRUE(store.store("b", token_views(tokens(100)), util::Json{{"v", 1}}));
  ASSERT_TRUE(store.store("c", token_views(tokens(101)), util::Json{{"v", 1}}));
  ASSERT_TRUE(store.update("c", std::nullopt, util::Json{{"v", 2}}));
  ASSERT_TRUE(store.update("d", std::nullopt, util::Json{{"v", 1}}));
  ASSERT_TRUE(store.update("d", std::nullopt, util::Json{{"v", 2}}));
  ASSERT_TRUE(store.store("e", token_views(tokens(102)), util::Json::object()));
  store = VectorStore();  // a crash: only the log holds the changes

  for (const char* when : {"after the crash", "after a flush and a reopen"}) {
    SCOPED_TRACE(when);
    VectorStore again = open_store(path()).value();
    ASSERT_TRUE(again.parts().multivec_storage);
    EXPECT_EQ(again.parts().multivec_storage->entry_count(), again.parts().records.slot_count());
    for (const char* id : {"early", "a", "b", "c", "d", "e"}) {
      SCOPED_TRACE(id);
      const std::optional<uint32_t> slot = again.parts().records.get_slot(id);
      ASSERT_TRUE(slot && again.parts().records.is_live(*slot));
      const auto got = again.parts().multivec_storage->get_tokens(*slot);
      ASSERT_TRUE(got);
      const bool kept = std::string_view(id) == "a" || std::string_view(id) == "d";
      if (!kept) {
        EXPECT_TRUE(got->empty());
        continue;
      }
      const TokenList want = tokens(float(id[0]));
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t t = 0; t < want.size(); ++t) {
        EXPECT_TRUE(std::ranges::equal((*got)[t], want[t]));
      }
    }
    ASSERT_TRUE(flush_store(again));
  }
}

class OptionsTest : public OpenTest {};

TEST_F(OptionsTest, ExistingStoreKeepsStoredSettingsAndTakesRunTimeOnes) {
  {
    VectorStoreOptions options;
    options.m = 12;
    VectorStore store = open_store_with_options(path(), options).value();
    ASSERT_TRUE(store.set("a", vec(1), {}));
    ASSERT_TRUE(flush_store(store));
  }
  VectorStoreOptions options;
  options.m = 32;
  options.ef_search = 200;
  options.metric = Metric::Cosine;
  VectorStore store = open_store_with_options(path(), options).value();
  EXPECT_EQ(store.parts().hnsw_m, 12u);
  EXPECT_EQ(store.parts().hnsw_ef_search, 200u);
  EXPECT_EQ(store.parts().distance_metric, Metric::L2);
}

TEST_F(OptionsTest, NewStoreRescoreFollowsQuantizationUnlessGiven) {
  for (std::optional<bool> rescore : {std::optional<bool>(), std::optional<bool>(false)}) {
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(posix().create_dirs(dir_.path()));
    VectorStoreOptions options;
    options.quantization = true;
    options.rescore = rescore;
    VectorStore store = open_store_with_options(path(), options).value();
    EXPECT_EQ(store.parts().rescore, !rescore.has_value());
    EXPECT_TRUE(store.parts().pending_quantization);
  }
}

TEST_F(OptionsTest, DimensionsSetOnlyWhenTheStoreHasNone) {
  {
    VectorStore store = open_store_with_dimensions(path(), 64).value();
    ASSERT_TRUE(flush_store(store));
  }
  EXPECT_EQ(open_store_with_dimensions(path(), 128).value().dimensions(), 64u);
  const std::string other = dir_.file("zero");
  {
    VectorStore store = open_store(other).value();  // dimensions 0
  }
  VectorStore store = open_store_with_dimensions(other, 128).value();
  EXPECT_EQ(store.dimensions(), 128u);
  const vorb::VorbFile& file = vorb_storage(store)->file();
  EXPECT_EQ(file.header().dimensions, 128u);
  EXPECT_EQ(file.get_config("dimensions"), 128u);
  store = VectorStore();
  EXPECT_EQ(open_store_with_dimensions(dir_.file("big"), uint64_t{1} << 32).error().message(),
            "dimensions overflow u32");
  VectorStoreOptions options;
  options.dimensions = uint64_t{1} << 32;
  EXPECT_EQ(open_store_with_options(dir_.file("big2"), options).error().message(),
            "dimensions overflow u32");
}

// A storage file that does not exist means a new store from the options, even inside an
// existing directory; a log left there is replayed into it exactly once.
TEST_F(OptionsTest, NewStoreInsideAnExistingDirectoryReplaysALeftoverLog) {
  struct Case {
    Metric metric;
    bool quantization;
  } cases[] = {{Metric::Cosine, false}, {Metric::L2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantization ? "quantization" : "cosine");
    const std::string dir_path = dir_.file(c.quantization ? "q" : "c");
    ASSERT_TRUE(posix().create_dirs(dir_path));
    {
      auto log = vorb::Wal::open(posix(), dir_path + ".wal").value();
      ASSERT_TRUE(log.append(insert("a", vec(1, 3))));
      ASSERT_TRUE(log.append(insert("b", vec(2, 3))));
      ASSERT_TRUE(log.sync());
    }
    VectorStoreOptions options;
    options.metric = c.metric;
    options.quantization = c.quantization;
    {
      VectorStore store = open_store_with_options(dir_path, options).value();
      EXPECT_EQ(store.parts().distance_metric, c.metric);
      EXPECT_EQ(store.parts().pending_quantization, c.quantization);
      EXPECT_EQ(ids_of(store), (std::set<std::string>{"a", "b"}));
    }
    {
      // A crash before the first flush: each record once.
      VectorStore store = open_store_with_options(dir_path, options).value();
      EXPECT_EQ(store.len(), 2u);
      EXPECT_EQ(store.parts().records.slot_count(), 2u);
      ASSERT_TRUE(flush_store(store));
    }
    VectorStore store = open_store(dir_path).value();
    EXPECT_EQ(store.len(), 2u);
    EXPECT_EQ(store.parts().distance_metric, c.metric);
    EXPECT_EQ(store.parts().pending_quantization, c.quantization);
  }
}

class TextSeamTest : public OpenTest {
 protected:
  std::shared_ptr<persist_testing::TextCalls> calls_ =
      std::make_shared<persist_testing::TextCalls>();
};

TEST_F(TextSeamTest, TextIndexDirectoryOpensThroughTheSeam) {
  { VectorStore store = open_store(path()).value(); }
  ASSERT_TRUE(posix().create_dirs(text_index_dir_for(path())));
  // No text engine installed: the store refuses to open rather than drop its index.
  EXPECT_EQ(open_store(path()).error().message(), "Text search is not available in this build");
  persist_testing::ScopedTextDirectory installed(calls_);
  {
    VectorStore store = open_store(path()).value();
    ASSERT_EQ(calls_->opened.size(), 1u);
    EXPECT_EQ(calls_->opened[0], std::pair(text_index_dir_for(path()), uint64_t{50}));
    ASSERT_TRUE(store.parts().text_index);
  }
  calls_->fail_open = true;
  EXPECT_EQ(open_store(path()).error().message(), "writer lock held by another process");
}

// The text commit precedes the rewrite that empties the log: a failed one keeps the log, whose
// deletes the open would otherwise no longer delete from the text index again.
TEST_F(TextSeamTest, FlushCommitsBeforeTheRewriteAndKeepsTheLogOnItsError) {
  persist_testing::ScopedTextDirectory installed(calls_);
  ASSERT_TRUE(posix().create_dirs(text_index_dir_for(path())));
  VectorStore store = open_store(path()).value();
  ASSERT_TRUE(store.set("a", vec(1), {}));
  calls_->fail_commit = true;
  calls_->uncommitted = true;
  auto flushed = flush_store(store);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "text commit failed");
  EXPECT_EQ(store.info().wal_entries, 1u);
  calls_->fail_commit = false;
  ASSERT_TRUE(flush_store(store));
  EXPECT_EQ(store.info().wal_entries, 0u);
  store = VectorStore();
  EXPECT_TRUE(open_store(path()).value().contains("a"));
}

}  // namespace
}  // namespace vorbix
