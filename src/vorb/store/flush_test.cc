// Flush, checkpoints and persist of a store on a path: round trips, compaction threshold,
// failures that keep the dirty set, the log checkpoint's cases, the clean-store fast path and
// the stored settings, and a store that goes away while a merge of its segments is in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/store/store_test_support.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"
#include "src/vorb/store/test_support.h"

namespace vorbix {
namespace {

using persist_testing::Model;
using persist_testing::model_of;
using persist_testing::vec;
using util::FaultRule;
using util::FsOp;

class FlushTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("db"); }
  VectorStore open() { return open_store(path()).value(); }
  VectorStore reopen(VectorStore& store) {
    store = VectorStore();
    return open();
  }
  uint64_t file_size(const std::string& name) {
    return util::default_file_system().stat(dir_.file(name)).value().size;
  }
  bool exists(const std::string& name) {
    return util::default_file_system().exists(dir_.file(name)).value();
  }
  // Flushes a store holding "old" to the path, then attaches a new one holding "new" to it.
  void attach_new_over_old(VectorStore& attached) {
    {
      VectorStore old = open();
      ASSERT_TRUE(old.set("old", vec(9), {}));
      ASSERT_TRUE(flush_store(old));
    }
    VectorStore fresh = VectorStoreOptions::build({}).value();
    ASSERT_TRUE(fresh.set("new", vec(1), {}));
    attached = persist_store(std::move(fresh), path()).value();
  }

  util::TempDir dir_;
};

TEST_F(FlushTest, FlushedStoreReopensWithTheSameRecordsAndHits) {
  VectorStore store = open_store(path()).value();
  for (uint32_t i = 0; i < 150; ++i) {
    ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), util::Json{{"i", i}}));
  }
  ASSERT_TRUE(store.update("r3", std::nullopt, util::Json{{"i", 300}}));
  std::vector<std::string> gone{"r7"};
  ASSERT_EQ(store.delete_batch(gone).value(), 1u);
  ASSERT_TRUE(flush_store(store));
  const Model before = model_of(store);
  const auto hits = store.search_with_options(vec(42), 3, nullptr, std::nullopt, std::nullopt);

  VectorStore again = reopen(store);
  EXPECT_EQ(model_of(again), before);
  EXPECT_EQ(again.info().wal_entries, 0u);
  const auto hits_again =
      again.search_with_options(vec(42), 3, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits && hits_again);
  ASSERT_EQ(hits->size(), hits_again->size());
  for (std::size_t i = 0; i < hits->size(); ++i) EXPECT_EQ((*hits)[i].id, (*hits_again)[i].id);
  EXPECT_EQ(file_size("db.vecs"), again.parts().records.slot_count() * 4 * 4);
}

// 1 tombstone in 4 slots is not above the threshold; 2 in 7 are.
TEST_F(FlushTest, CompactsOnlyAboveTheThreshold) {
  struct Case {
    uint32_t slots;
    uint32_t deleted;
    bool compacts;
  } cases[] = {{4, 1, false}, {7, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    VectorStore store = open_store(dir_.file("c" + std::to_string(c.slots))).value();
    for (uint32_t i = 0; i < c.slots; ++i) {
      ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
    }
    std::vector<std::string> gone;
    for (uint32_t i = 0; i < c.deleted; ++i) gone.push_back("r" + std::to_string(i));
    ASSERT_TRUE(store.delete_batch(gone));
    ASSERT_TRUE(flush_store(store));
    EXPECT_EQ(store.parts().records.slot_count(), c.compacts ? c.slots - c.deleted : c.slots);
  }
}

// After a compaction, a flush and a reopen: the same live records, no salvaged ids, and a
// vector file of exactly one row per slot.
TEST_F(FlushTest, CompactionFlushLeavesNoStrayRows) {
  VectorStore store = open();
  for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
  ASSERT_TRUE(flush_store(store));
  std::vector<std::string> gone;
  for (uint32_t i = 0; i < 40; i += 2) gone.push_back("r" + std::to_string(i));
  ASSERT_TRUE(store.delete_batch(gone));
  ASSERT_TRUE(flush_store(store));  // compacts: 20 of 40 are tombstones
  const Model before = model_of(store);
  ASSERT_EQ(before.size(), 20u);
  VectorStore again = reopen(store);
  EXPECT_EQ(model_of(again), before);
  EXPECT_EQ(again.parts().records.slot_count(), 20u);
  EXPECT_EQ(file_size("db.vecs"), 20u * 4 * 4);
  for (const std::string& id : again.ids()) EXPECT_NE(id.rfind("__slot_", 0), 0u) << id;
  EXPECT_FALSE(exists("db.switch"));
  EXPECT_FALSE(exists("db.vecs.tmp"));
}

TEST_F(FlushTest, InMemoryFlushDrainsAndCommitsOnly) {
  auto calls = std::make_shared<persist_testing::TextCalls>();
  VectorStore store = VectorStoreOptions::build({}).value();
  store_testing::test_parts(store).text_index =
      std::make_unique<persist_testing::FakeTextIndex>(calls);
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
  ASSERT_TRUE(flush_store(store));
  EXPECT_EQ(calls->commits, 1u);
  EXPECT_FALSE(store.parts().segments->has_pending_merge());
  EXPECT_EQ(store.parts().records.dirty_slots().cardinality(), 5u);  // nothing was checkpointed
}

// Holds every background merge at its start until opened; opens itself when it goes, so that a
// failing test never leaves a merge waiting.
class MergeGate {
 public:
  MergeGate() {
    hnsw::MergeTestHooks hooks;
    hooks.before_build = [this](uint64_t) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_; });
    };
    hnsw::set_merge_test_hooks(hooks);
  }
  ~MergeGate() {
    open();
    hnsw::wait_for_orphaned_merges();
    hnsw::clear_merge_test_hooks();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A store that goes away (destroyed, or replaced by another) while a merge of its segments is
// in flight waits for that merge: once it is gone nothing writes in its directory, which can be
// removed at once, and the merge's result is on disk for the next open. The merge is held until
// the store's destruction has taken it over, or until the store is gone without waiting for it.
TEST_F(FlushTest, StoreThatGoesAwayWaitsForItsBackgroundMerge) {
  const std::string segments = util::normalize_path(segments_dir_for(path()));
  MergeGate gate;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    gate.close();
    auto store = std::make_unique<VectorStore>(open());
    std::vector<BatchItem> batch;
    for (uint32_t i = 0; i < 150; ++i) batch.push_back({"b" + std::to_string(i), {vec(i)}, {}});
    ASSERT_TRUE(store->set_batch(std::move(batch)));
    ASSERT_TRUE(flush_store(*store));
    for (uint32_t i = 0; i < 40; ++i) {
      ASSERT_TRUE(store->set("s" + std::to_string(i), vec(1000 + i), {}));
    }
    ASSERT_TRUE(flush_store(*store));  // 150 and 40 nodes: the save's freeze starts a merge
    ASSERT_TRUE(store->parts().segments->has_pending_merge());
    const Model model = model_of(*store);

    std::atomic<bool> gone{false};
    std::thread closer([&, round] {
      if (round % 2 == 0) {
        store.reset();
      } else {
        *store = VectorStore();
      }
      gone.store(true);
    });
    while (!gone.load() && !hnsw::merge_ids_writing_into(segments).empty()) {
      std::this_thread::yield();
    }
    const bool left_writing = gone.load() && !hnsw::merge_ids_writing_into(segments).empty();
    gate.open();
    closer.join();
    EXPECT_FALSE(left_writing) << "the store went away while its merge could still write";
    if (round % 2 == 1) {
      VectorStore again = open();
      EXPECT_EQ(model_of(again), model);
      EXPECT_EQ(again.parts().segments->frozen_count(), 1u);  // the merge, applied from disk
    }
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(util::default_file_system().create_dirs(dir_.path()));
  }
}

class CheckpointTest : public FlushTest {};

TEST_F(CheckpointTest, WithoutVectorFileItFlushesWithoutSegments) {
  VectorStore store = open();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
  ASSERT_TRUE(checkpoint_store_wal(store));
  EXPECT_EQ(file_size("db.vecs"), 3u * 16);
  EXPECT_EQ(store.info().wal_entries, 0u);
  EXPECT_FALSE(exists("db.segments"));
  EXPECT_FALSE(exists("db.records"));
}

TEST_F(CheckpointTest, SideDataMakesItAFullFlush) {
  VectorStore store = open();
  ASSERT_TRUE(store.set("a", vec(1), {}));
  ASSERT_TRUE(flush_store(store));
  store_testing::test_parts(store).edge_store.emplace();
  store_testing::test_parts(store).edge_store->add_edge(Edge{"a", "a", "self", 1.0f, std::nullopt});
  ASSERT_TRUE(store.set("b", vec(2), {}));
  ASSERT_TRUE(checkpoint_store_wal(store));
  EXPECT_FALSE(exists("db.records"));
  EXPECT_EQ(store.info().wal_entries, 0u);
  VectorStore again = reopen(store);
  ASSERT_TRUE(again.parts().edge_store);
  EXPECT_EQ(again.parts().edge_store->edge_count(), 1u);
  EXPECT_EQ(again.len(), 2u);
}

TEST_F(CheckpointTest, LogOnlyCheckpointAndItsEmptyCase) {
  VectorStore store = open();
  ASSERT_TRUE(store.set("a", vec(1), {}));
  ASSERT_TRUE(flush_store(store));
  ASSERT_TRUE(store.set("b", vec(2), {}));
  // Nothing dirty: nothing written, the log stays as it is.
  util::Bitmap taken = store_testing::test_parts(store).records.take_dirty_slots();
  ASSERT_TRUE(checkpoint_store_wal(store));
  EXPECT_EQ(store.info().wal_entries, 1u);
  EXPECT_FALSE(exists("db.records"));
  store_testing::test_parts(store).records.restore_dirty_slots(taken);
  ASSERT_TRUE(checkpoint_store_wal(store));
  EXPECT_EQ(store.info().wal_entries, 0u);
  EXPECT_TRUE(exists("db.records"));
  EXPECT_EQ(file_size("db.vecs"), 2u * 16);
  ASSERT_TRUE(store.set("c", vec(3), {}));
  VectorStore again = reopen(store);  // a crash: P.records plus one logged entry
  EXPECT_EQ(model_of(again).size(), 3u);
  EXPECT_EQ(again.get("b")->first, vec(2));
}

// The log is written through its open descriptor, wherever its folder goes, while every write
// of a flush goes by path: a store whose folder was moved or replaced refuses to write before
// anything is touched (its segments would make the old folder anew), and its log keeps every
// entry.
TEST_F(FlushTest, AMovedOrReplacedFolderRefusesEveryWriteAndKeepsTheLog) {
  util::FileSystem& fs = util::default_file_system();
  const std::string home = dir_.file("home"), moved = dir_.file("moved");
  ASSERT_TRUE(fs.mkdir(home));
  VectorStore store = open_store(util::join_path(home, "db")).value();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
  ASSERT_TRUE(flush_store(store));
  ASSERT_TRUE(fs.rename(home, moved));
  ASSERT_TRUE(store.set("late", vec(7), {}));
  ASSERT_EQ(store.delete_batch(std::vector<std::string>{"r0"}).value(), 1u);
  const auto refused = [&](const char* step) {
    SCOPED_TRACE(step);
    for (int call = 0; call < 3; ++call) {
      StoreResult<void> r = call == 0   ? flush_store(store)
                            : call == 1 ? checkpoint_store_wal(store)
                                        : flush_store_internal(store, true);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "The folder '" + home +
                    "' of the storage file was moved or replaced while the database was open: "
                    "nothing was written and the log was kept");
    }
    EXPECT_EQ(store.info().wal_entries, 2u);
  };
  refused("moved");
  EXPECT_FALSE(fs.exists(home).value()) << "the old folder was made again";
  ASSERT_TRUE(fs.mkdir(home));
  refused("replaced by a new folder");
  EXPECT_TRUE(fs.list_dir(home).value().empty());
  store = VectorStore();
  VectorStore again = open_store(util::join_path(moved, "db")).value();
  std::vector<std::string> ids;
  for (const auto& [id, record] : model_of(again)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"late", "r1", "r2"}));
}

// A failure of the vector file or of the rewrite keeps the dirty set; the next flush writes it.
TEST_F(FlushTest, FailedFlushKeepsTheDirtySet) {
  const FaultRule faults[] = {FaultRule::once(FsOp::kWrite, ENOSPC).on_path(".vecs"),
                              FaultRule::once(FsOp::kRename, EIO).on_path(".vorb.tmp ->"),
                              FaultRule::once(FsOp::kSync, EIO).on_path(".vorb.tmp")};
  int n = 0;
  for (const FaultRule& fault : faults) {
    SCOPED_TRACE(n);
    util::FaultFileSystem fs;
    const std::string p = dir_.file("f" + std::to_string(n++));
    PersistEnv env{persist_testing::borrow(fs)};
    VectorStore store = open_store(p, env).value();
    ASSERT_TRUE(store.set("a", vec(1), {}));
    ASSERT_TRUE(flush_store(store));
    ASSERT_TRUE(store.set("b", vec(2), {}));
    const util::Bitmap dirty = store.parts().records.dirty_slots();
    fs.add_fault(fault);
    ASSERT_FALSE(flush_store(store));
    EXPECT_EQ(store.parts().records.dirty_slots(), dirty);
    ASSERT_TRUE(flush_store(store));
    EXPECT_TRUE(store.parts().records.dirty_slots().empty());
    store = VectorStore();
    VectorStore again = open_store(p, env).value();
    EXPECT_EQ(again.get("b")->first, vec(2));
    EXPECT_EQ(again.info().wal_entries, 0u);
  }
}

TEST_F(FlushTest, PersistAttachesWithoutLoadingAndTheFlushReplaces) {
  VectorStore attached;
  ASSERT_NO_FATAL_FAILURE(attach_new_over_old(attached));
  EXPECT_FALSE(attached.contains("old"));
  EXPECT_EQ(persist_store(std::move(attached), path()).error().message(),
            "Store already has persistence enabled");
}

TEST_F(FlushTest, PersistedStoreFlushesItsRecords) {
  VectorStore attached;
  ASSERT_NO_FATAL_FAILURE(attach_new_over_old(attached));
  ASSERT_TRUE(flush_store(attached));
  VectorStore again = reopen(attached);
  EXPECT_EQ(again.ids(), std::vector<std::string>{"new"});
}

// After a log-only checkpoint, a full flush in the same clock tick must win over P.records.
TEST_F(FlushTest, FullFlushSupersedesAnEqualTimeRecordsSnapshot) {
  VectorStore store = open();
  ASSERT_TRUE(store.set("a", vec(1), {}));
  ASSERT_TRUE(flush_store(store));
  ASSERT_TRUE(store.set("b", vec(2), {}));
  ASSERT_TRUE(checkpoint_store_wal(store));
  ASSERT_TRUE(exists("db.records"));
  // Keep a copy of the stale snapshot to put back after the flush, with P.vorb's time.
  const auto stale = util::default_file_system().read_file(dir_.file("db.records")).value();
  std::vector<std::string> gone{"b"};
  ASSERT_TRUE(store.delete_batch(gone));
  ASSERT_TRUE(flush_store(store));
  EXPECT_FALSE(exists("db.records"));
  store = VectorStore();
  ASSERT_TRUE(util::atomic_write(util::default_file_system(), dir_.file("db.records"), stale));
  const util::FileStat vorb = util::default_file_system().stat(dir_.file("db.vorb")).value();
  timespec times[2] = {{vorb.mtime_ns / 1'000'000'000, vorb.mtime_ns % 1'000'000'000},
                       {vorb.mtime_ns / 1'000'000'000, vorb.mtime_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("db.records").c_str(), times, 0), 0);
  EXPECT_EQ(open().ids(), std::vector<std::string>{"a"});
}

// Graph parameters are stored as 32-bit values.
TEST_F(FlushTest, WideGraphParametersSurvive) {
  for (uint64_t ef : {uint64_t{70'000}, uint64_t{65'536}}) {
    VectorStore store = open();
    store_testing::test_parts(store).hnsw_ef_search = ef;
    ASSERT_TRUE(store.set("a", vec(1), {}));
    ASSERT_TRUE(flush_store(store));
    EXPECT_EQ(reopen(store).parts().hnsw_ef_search, ef);
  }
}

// A crash between the records snapshot and the log truncation leaves a covered log; a delete
// synced after the next open must survive the next crash.
TEST_F(FlushTest, DeleteAfterAnUntruncatedCoveredLogSurvives) {
  util::FaultFileSystem fs;
  PersistEnv env{persist_testing::borrow(fs)};
  {
    VectorStore store = open_store(path(), env).value();
    ASSERT_TRUE(store.set("x", vec(1), {}));
    ASSERT_TRUE(flush_store(store));
    ASSERT_TRUE(store.set("y", vec(2), {}));
    fs.add_fault(FaultRule::once(FsOp::kTruncate, EIO).on_path("db.wal"));
    ASSERT_FALSE(checkpoint_store_wal(store));  // P.records renamed, log not emptied
    ASSERT_TRUE(exists("db.records"));
    ASSERT_EQ(store.info().wal_entries, 1u);
  }
  {
    VectorStore store = open_store(path(), env).value();
    EXPECT_EQ(store.len(), 2u);
    std::vector<std::string> gone{"x"};
    ASSERT_EQ(store.delete_batch(gone).value(), 1u);
  }
  EXPECT_FALSE(open_store(path(), env).value().contains("x"));
}

TEST_F(FlushTest, UnchangedStoreFlushWritesNothing) {
  {
    VectorStore store = open();
    for (uint32_t i = 0; i < 120; ++i) ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
    ASSERT_TRUE(flush_store(store));
    const auto before = persist_testing::file_states(dir_.path());
    ASSERT_TRUE(flush_store(store));
    EXPECT_EQ(persist_testing::file_states(dir_.path()), before);
  }
  // A reopened unchanged store is clean too.
  VectorStore store = open();
  const Model model = model_of(store);
  const auto before = persist_testing::file_states(dir_.path());
  ASSERT_TRUE(flush_store(store));
  EXPECT_EQ(persist_testing::file_states(dir_.path()), before);
  EXPECT_EQ(model_of(reopen(store)), model);
}

TEST_F(FlushTest, EveryKindOfChangeMakesTheNextFlushWrite) {
  struct Case {
    const char* name;
    std::function<void(VectorStore&)> change;
  } cases[] = {
      {"set", [](VectorStore& s) { ASSERT_TRUE(s.set("z", vec(99), {})); }},
      {"delete",
       [](VectorStore& s) {
         std::vector<std::string> gone{"r1"};
         ASSERT_TRUE(s.delete_batch(gone));
       }},
      {"ef_search", [](VectorStore& s) { s.set_ef_search(321); }},
      {"compaction",
       [](VectorStore& s) {
         std::vector<std::string> gone;
         for (int i = 0; i < 50; ++i) gone.push_back("r" + std::to_string(i));
         ASSERT_TRUE(s.delete_batch(gone));
         ASSERT_TRUE(store_testing::test_parts(s).records.take_dirty_slots().cardinality() > 0);
         ASSERT_TRUE(s.parts().storage->checkpoint(s));  // deletes made durable, ratio above 1/4
       }},
      {"applied merge",
       [](VectorStore& s) {
         for (int round = 0; round < 3; ++round) {
           std::vector<BatchItem> batch;
           for (int i = 0; i < 20; ++i) {
             batch.push_back({"m" + std::to_string(round * 20 + i), {vec(500 + round * 20 + i)},
                              util::Json::object()});
           }
           ASSERT_TRUE(s.set_batch(std::move(batch)));
         }
         s.parts().segments->drain_pending_merge();
         ASSERT_TRUE(s.parts().storage->checkpoint(s));
       }},
      {"update",
       [](VectorStore& s) { ASSERT_TRUE(s.update("r3", std::nullopt, util::Json{{"k", 1}})); }},
      {"batch",
       [](VectorStore& s) {
         std::vector<BatchItem> batch;
         batch.push_back({"r4", {vec(404)}, util::Json::object()});
         ASSERT_TRUE(s.set_batch(std::move(batch)));
       }},
      {"sparse vector",
       [](VectorStore& s) { ASSERT_TRUE(s.set_sparse("r5", SparseVector{{7}, {0.5f}}, {})); }},
      {"edge", [](VectorStore& s) { ASSERT_TRUE(s.add_edge("r1", "r2", "t", 1.0f, {})); }},
      {"optimize", [](VectorStore& s) { ASSERT_TRUE(s.optimize()); }},
      {"merge",
       [](VectorStore& s) {
         VectorStore other = VectorStoreOptions::build({}).value();
         ASSERT_TRUE(other.set("o", vec(77), {}));
         ASSERT_TRUE(s.merge_from_with_prefix(other, std::nullopt));
       }},
      {"rebuild at open",
       [](VectorStore& s) {
         ASSERT_TRUE(
             util::default_file_system().remove_all(s.parts().storage_path.value() + ".segments"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist_testing::removed_all(dir_.path()));
    ASSERT_TRUE(util::default_file_system().create_dirs(dir_.path()));
    {
      VectorStore store = open();
      for (uint32_t i = 0; i < 120; ++i) {
        ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), {}));
      }
      ASSERT_TRUE(flush_store(store));
      c.change(store);
      if (std::string(c.name) == "rebuild at open") store = reopen(store);
      const Model model = model_of(store);
      const uint64_t ef = store.parts().hnsw_ef_search;
      const auto before = persist_testing::file_states(dir_.path());
      ASSERT_TRUE(flush_store(store));
      EXPECT_NE(persist_testing::file_states(dir_.path()), before);
      VectorStore again = reopen(store);
      EXPECT_EQ(model_of(again), model);
      EXPECT_EQ(again.parts().hnsw_ef_search, ef);
    }
  }
}

}  // namespace
}  // namespace vorbix
