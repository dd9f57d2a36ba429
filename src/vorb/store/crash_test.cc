// Fault sweep of store persistence: small workloads run once per file-system call N of their
// faulted phase. Error mode fails call N alone and checks that failed flushes keep the dirty
// set, that the next flush succeeds and that a reopen equals memory. Crash mode fails call N
// and every later one, drops the store, discards everything not durable and checks that the
// reopen holds the state before or after the interrupted step, with every synced change.
// Single-threaded apart from the worker pool inside the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <sstream>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/store/store_test_support.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"
#include "src/vorb/store/test_support.h"
#include "src/vorb/test_util.h"

namespace vorbix {
namespace {

using persist_testing::vec;

// The logical content of a store: records, edges and sparse vectors by id.
struct State {
  persist_testing::Model records;
  std::set<std::tuple<std::string, std::string, std::string>> edges;
  std::map<std::string, std::pair<std::vector<uint32_t>, std::vector<float>>> sparse;

  friend bool operator==(const State&, const State&) = default;
};

State state_of(const VectorStore& store) {
  State s;
  s.records = persist_testing::model_of(store);
  if (store.parts().edge_store) {
    for (const Edge& e : store.parts().edge_store->all_edges()) {
      s.edges.emplace(e.from_id, e.to_id, e.edge_type);
    }
  }
  if (store.parts().sparse_index) {
    for (const auto& [slot, v] : store.parts().sparse_index->vectors()) {
      if (store.parts().records.is_live(slot)) {
        s.sparse[std::string(*store.parts().records.get_id(slot))] = {v.indices, v.values};
      }
    }
  }
  return s;
}

std::string describe(const State& s) {
  std::ostringstream out;
  out << s.records.size() << " records {";
  for (const auto& [id, rec] : s.records) out << id << "(" << rec.first[0] << ") ";
  out << "} " << s.edges.size() << " edges, " << s.sparse.size() << " sparse";
  return out.str();
}

template <typename T>
StoreResult<void> drop_value(StoreResult<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

struct Step {
  enum class Kind { kSet, kDelete, kUpdate, kEdge, kBatch, kSide, kFlush, kCheckpoint, kReopen };
  Kind kind;
  std::vector<std::pair<std::string, uint32_t>> items;  // (id, vector seed)
  std::function<void(VectorStore&)> side;               // kSide: unlogged side-index change
  std::function<void(State&)> side_model;
};

Step set(std::string id, uint32_t n) { return {Step::Kind::kSet, {{std::move(id), n}}, {}, {}}; }
Step del(std::string id) { return {Step::Kind::kDelete, {{std::move(id), 0}}, {}, {}}; }
Step update(std::string id, uint32_t n) {
  return {Step::Kind::kUpdate, {{std::move(id), n}}, {}, {}};
}
Step batch(std::vector<std::pair<std::string, uint32_t>> items) {
  return {Step::Kind::kBatch, std::move(items), {}, {}};
}
// A logged edge from items[0] to items[1].
Step edge(std::string from, std::string to) {
  return {Step::Kind::kEdge, {{std::move(from), 0}, {std::move(to), 0}}, {}, {}};
}
Step flush() { return {Step::Kind::kFlush, {}, {}, {}}; }
Step checkpoint() { return {Step::Kind::kCheckpoint, {}, {}, {}}; }
Step reopen() { return {Step::Kind::kReopen, {}, {}, {}}; }

bool logged(const Step& s) {
  return s.kind == Step::Kind::kSet || s.kind == Step::Kind::kDelete ||
         s.kind == Step::Kind::kUpdate || s.kind == Step::Kind::kEdge;
}

// The step's effect on the logical content.
void apply_step(State& st, const Step& s) {
  switch (s.kind) {
    case Step::Kind::kSet:
    case Step::Kind::kBatch:
      for (const auto& [id, n] : s.items) st.records[id] = {vec(n), util::Json{{"n", n}}};
      // A replaced record's sparse vector follows it.
      break;
    case Step::Kind::kDelete: {
      const std::string& id = s.items[0].first;
      st.records.erase(id);
      st.sparse.erase(id);
      std::erase_if(st.edges, [&](const auto& e) {
        return std::get<0>(e) == id || std::get<1>(e) == id;
      });
      break;
    }
    case Step::Kind::kUpdate:
      st.records[s.items[0].first].second = util::Json{{"u", s.items[0].second}};
      break;
    case Step::Kind::kEdge:
      st.edges.emplace(s.items[0].first, s.items[1].first, "link");
      break;
    case Step::Kind::kSide:
      s.side_model(st);
      break;
    default:
      break;
  }
}

struct Workload {
  const char* name;
  std::vector<Step> setup;
  std::vector<Step> faulted;
  uint64_t checkpoint_trigger = 0;
};

// Drops a store the way a process that ends does, once its background merges have finished
// (so that no merge thread writes while the files are checked or rewound): its own, and any a
// compaction left running on the index it replaced, which writes through this test's seam.
void drop_store(VectorStore& store) {
  if (store.parts().segments) store.parts().segments->drain_pending_merge();
  store = VectorStore();
  hnsw::wait_for_orphaned_merges();
}

// Runs one step on the store; the store may be replaced by a reopen.
StoreResult<void> run(VectorStore& store, const Step& s, const std::string& path,
                      const PersistEnv& env, uint64_t trigger) {
  switch (s.kind) {
    case Step::Kind::kSet:
      return drop_value(
          store.set(s.items[0].first, vec(s.items[0].second),
                    util::Json{{"n", s.items[0].second}}));
    case Step::Kind::kDelete: {
      std::vector<std::string> ids{s.items[0].first};
      return drop_value(store.delete_batch(ids));
    }
    case Step::Kind::kUpdate:
      return store.update(s.items[0].first, std::nullopt, util::Json{{"u", s.items[0].second}});
    case Step::Kind::kBatch: {
      std::vector<BatchItem> items;
      for (const auto& [id, n] : s.items) items.push_back({id, {vec(n)}, util::Json{{"n", n}}});
      return drop_value(store.set_batch(std::move(items)));
    }
    case Step::Kind::kEdge:
      return store.add_edge(s.items[0].first, s.items[1].first, "link", 0.5f, std::nullopt);
    case Step::Kind::kSide:
      s.side(store);
      return {};
    case Step::Kind::kFlush:
      return flush_store(store);
    case Step::Kind::kCheckpoint:
      return checkpoint_store_wal(store);
    case Step::Kind::kReopen: {
      drop_store(store);
      auto opened = open_store(path, env);
      if (!opened) return std::unexpected(opened.error());
      store = std::move(*opened);
      if (trigger != 0) vorb_storage(store)->set_checkpoint_trigger_for_testing(trigger);
      return {};
    }
  }
  return {};
}

// Graph and filtered searches find each record by its own vector.
void expect_searchable(const VectorStore& store) {
  for (const auto& [slot, record] : store.parts().records.iter_live()) {
    const auto found = store.search_with_options(record.vector, 1, nullptr, 200, std::nullopt);
    ASSERT_TRUE(found) << found.error().message();
    const auto& hits = *found;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, record.id);
    const util::Json metadata = record.metadata.value_or(util::Json());
    if (metadata.contains("n")) {
      const MetadataFilter f = MetadataFilter::eq("n", metadata["n"]);
      const auto filtered = store.search_with_options(record.vector, 1, &f, 200, std::nullopt);
      ASSERT_TRUE(filtered);
      ASSERT_FALSE(filtered->empty()) << record.id << " " << metadata.dump();
      EXPECT_EQ((*filtered)[0].id, record.id);
    }
  }
}

// No temporary of the family, and no segment manifest temporary, after a successful flush.
// (Segment files a background merge writes are the segment directory's own business.)
void expect_no_temporaries(const std::string& dir) {
  for (const auto& [file, st] : persist_testing::file_states(dir)) {
    const bool segment_file = file.find(".segments/") != std::string::npos;
    if (segment_file) {
      EXPECT_EQ(file.find(".json.tmp"), std::string::npos) << file;
      continue;
    }
    EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
    EXPECT_EQ(file.find(".switch"), std::string::npos) << file;
  }
}

class CrashSweep : public ::testing::TestWithParam<int> {
 protected:
  // Every call syncs; a memory-backed directory keeps the sweep fast where one exists. The
  // crash model does not depend on real syncs.
  static void SetUpTestSuite() {
    if (util::default_file_system().stat("/dev/shm").value_or(util::FileStat{}).is_directory &&
        ::access("/dev/shm", W_OK) == 0) {
      ::setenv("TMPDIR", "/dev/shm", 1);
    }
  }
};

enum class Mode { kError, kCrash };

// One run with call `fail_at` of the faulted phase failing (and, in crash mode, every later
// call). Returns false when the phase made fewer calls than that (the sweep is over).
bool run_once(const Workload& w, Mode mode, uint64_t fail_at) {
  util::TempDir dir;
  const std::string path = dir.file("db");
  // Shared, because a background merge may outlive the store that started it.
  auto fault_fs = std::make_shared<util::FaultFileSystem>();
  auto hooked = std::make_shared<vorb::testing::HookFileSystem>(*fault_fs);
  struct Counter {
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> stopped{false};
  };
  auto counter = std::make_shared<Counter>();
  hooked->hook = [counter, fault_fs, mode, fail_at](
                     util::FsOp, const std::string&) -> vorb::testing::HookAction {
    if (!counter->armed) return {};
    const uint64_t n = ++counter->calls;
    if (n == fail_at) {
      if (mode == Mode::kCrash) counter->stopped = true;
      return {EIO, false};
    }
    if (counter->stopped) return {EIO, false};
    return {};
  };
  std::atomic<uint64_t>& calls = counter->calls;
  std::atomic<bool>& armed = counter->armed;
  std::atomic<bool>& stopped = counter->stopped;
  const PersistEnv env{hooked};

  auto first = open_store(path, env);
  if (!first) {
    ADD_FAILURE() << first.error().message();
    return false;
  }
  VectorStore store = std::move(*first);
  if (w.checkpoint_trigger != 0) {
    vorb_storage(store)->set_checkpoint_trigger_for_testing(w.checkpoint_trigger);
  }
  State mem;
  for (const Step& s : w.setup) {
    EXPECT_TRUE(run(store, s, path, env, w.checkpoint_trigger)) << w.name;
    apply_step(mem, s);
  }
  State durable = mem;  // setup ends with a flush
  EXPECT_EQ(state_of(store), mem) << w.name;

  armed = true;
  std::vector<State> acceptable;
  bool crashed = false;
  std::size_t step_index = 0;
  for (const Step& s : w.faulted) {
    ++step_index;
    const State before_durable = durable;
    State next_mem = mem;
    apply_step(next_mem, s);
    const util::Bitmap dirty_before = store.parts().records.dirty_slots();
    const bool compacting =
        s.kind == Step::Kind::kFlush &&
        store.parts().records.deleted_count() * 4 > store.parts().records.slot_count();
    auto result = run(store, s, path, env, w.checkpoint_trigger);

    if (mode == Mode::kCrash && stopped) {
      State d_op = before_durable;
      apply_step(d_op, s);
      acceptable = {before_durable, d_op, next_mem};
      crashed = true;
      SCOPED_TRACE("");
      break;
    }
    if (!result && mode == Mode::kError) {
      if (s.kind == Step::Kind::kFlush || s.kind == Step::Kind::kCheckpoint) {
        if (compacting) {
          EXPECT_EQ(store.parts().records.dirty_slots().cardinality(),
                    store.parts().records.slot_count());
        } else if (!(store.parts().records.dirty_slots() == dirty_before)) {
          ADD_FAILURE() << w.name << ": call " << fail_at << ": dirty set not restored";
        }
      }
      if (s.kind == Step::Kind::kReopen) {
        auto again = open_store(path, env);
        if (!again) {
          ADD_FAILURE() << w.name << ": call " << fail_at
                        << ": open after a failed open: " << again.error().message();
          return true;
        }
        store = std::move(*again);
        if (w.checkpoint_trigger != 0) {
          vorb_storage(store)->set_checkpoint_trigger_for_testing(w.checkpoint_trigger);
        }
      }
      // The store's memory is the truth from here on.
      mem = state_of(store);
      continue;
    }
    mem = next_mem;
    if (logged(s)) apply_step(durable, s);
    if (s.kind == Step::Kind::kFlush || s.kind == Step::Kind::kCheckpoint ||
        (logged(s) && store.info().wal_entries == 0)) {
      durable = mem;
    }
    if (s.kind == Step::Kind::kReopen) mem = durable;
  }
  const uint64_t used = calls;
  armed = false;
  if (fail_at > used) return false;

  if (mode == Mode::kError) {
    // The next flush succeeds and a reopen equals memory.
    EXPECT_TRUE(flush_store(store)) << w.name << ": call " << fail_at;
    const State want = state_of(store);
    drop_store(store);
    auto reopened = open_store(path, env);
    EXPECT_TRUE(reopened) << w.name << ": call " << fail_at << ": "
                          << (reopened ? "" : reopened.error().message());
    if (!reopened) return true;
    EXPECT_EQ(state_of(*reopened), want) << w.name << ": call " << fail_at << "\n  got "
                                         << describe(state_of(*reopened)) << "\n want "
                                         << describe(want);
    return true;
  }

  if (!crashed) acceptable = {mem};
  drop_store(store);
  EXPECT_TRUE(fault_fs->crash());
  auto reopened = open_store(path, env);
  EXPECT_TRUE(reopened) << w.name << ": crash at call " << fail_at << ": "
                        << (reopened ? "" : reopened.error().message());
  if (!reopened) return true;
  const State got = state_of(*reopened);
  bool ok = false;
  for (const State& a : acceptable) ok = ok || got == a;
  if (!ok) {
    std::ostringstream want;
    for (const State& a : acceptable) want << "\n  or " << describe(a);
    ADD_FAILURE() << w.name << ": crash at call " << fail_at << "\n got " << describe(got)
                  << want.str();
  }
  {
    SCOPED_TRACE(::testing::Message() << "crash in faulted step " << step_index);
    expect_searchable(*reopened);
  }
  // The next successful flush leaves no temporary behind.
  EXPECT_TRUE(reopened->set("__check", vec(999), util::Json::object()));
  EXPECT_TRUE(flush_store(*reopened));
  reopened->parts().segments->drain_pending_merge();
  expect_no_temporaries(dir.path());
  return true;
}

std::vector<std::pair<std::string, uint32_t>> range(const std::string& prefix, uint32_t from,
                                                    uint32_t to, uint32_t seed) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (uint32_t i = from; i < to; ++i) out.emplace_back(prefix + std::to_string(i), seed + i);
  return out;
}

std::vector<Workload> workloads() {
  std::vector<Workload> out;
  out.push_back({"single sets and deletes",
                 {batch(range("r", 0, 4, 0)), flush()},
                 {set("a", 50), del("r0"), update("r1", 7), flush(), set("b", 51), del("a"),
                  checkpoint(), reopen()}});
  out.push_back({"batch replace of existing ids",
                 {batch(range("r", 0, 6, 0)), flush()},
                 {batch({{"r0", 60}, {"r1", 61}, {"r2", 62}, {"n0", 63}}), flush(), reopen()}});
  out.push_back({"log-only checkpoint",
                 {batch(range("r", 0, 4, 0)), flush()},
                 {set("a", 70), set("b", 71), set("c", 72), set("d", 73), update("a", 3),
                  reopen(), set("e", 74), flush()},
                 3});
  out.push_back({"flush after compact",
                 {batch(range("r", 0, 8, 0)), flush()},
                 {del("r0"), del("r1"), del("r2"), flush(), set("z", 80), reopen(), flush()}});
  Step side{Step::Kind::kSide, {}, nullptr, nullptr};
  side.side = [](VectorStore& s) {
    s.enable_sparse();
    store_testing::test_parts(s).sparse_index->insert(
        *store_testing::test_parts(s).records.get_slot("r1"), SparseVector{{2, 5}, {1.5f, -0.5f}});
  };
  side.side_model = [](State& st) { st.sparse["r1"] = {{2, 5}, {1.5f, -0.5f}}; };
  out.push_back({"sparse and edge data",
                 {batch(range("r", 0, 5, 0)), side, flush()},
                 {edge("r1", "r2"), edge("r2", "r3"), update("r1", 9), del("r3"), checkpoint(),
                  set("x", 90), edge("x", "r1"), flush(), reopen()}});
  return out;
}

TEST_P(CrashSweep, EveryCallOfTheWorkload) {
  const Workload w = workloads()[GetParam()];
  for (Mode mode : {Mode::kError, Mode::kCrash}) {
    uint64_t n = 1;
    while (run_once(w, mode, n)) {
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << w.name << (mode == Mode::kError ? " (error mode)" : " (crash mode)")
                      << " first failed at call " << n;
        return;
      }
      ++n;
    }
    EXPECT_GT(n, 20u) << w.name;  // the phase did make file calls
  }
}

INSTANTIATE_TEST_SUITE_P(Workloads, CrashSweep, ::testing::Range(0, 5));

// A file system whose calls can be failed from a given call on, over the crash model.
struct Rig {
  std::shared_ptr<util::FaultFileSystem> fault_fs = std::make_shared<util::FaultFileSystem>();
  std::shared_ptr<vorb::testing::HookFileSystem> hooked =
      std::make_shared<vorb::testing::HookFileSystem>(*fault_fs);
  struct Counter {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> fail_from{0};  // 0: off
  };
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();

  Rig() {
    hooked->hook = [c = counter](util::FsOp, const std::string&) -> vorb::testing::HookAction {
      const uint64_t from = c->fail_from;
      if (from == 0) return {};
      return ++c->calls >= from ? vorb::testing::HookAction{EIO, false}
                                : vorb::testing::HookAction{};
    };
  }
  void arm(uint64_t from) {
    counter->calls = 0;
    counter->fail_from = from;
  }
  // Whether the armed call was reached.
  bool fired() const { return counter->calls >= counter->fail_from; }
  void disarm() { counter->fail_from = 0; }
  PersistEnv env() const { return PersistEnv{hooked}; }
};

// A crash inside the switch of a compacting flush leaves the marker; the open that completes
// the switch may itself crash at any call, and the open after that still finds the records.
TEST_F(CrashSweep, RollForwardSurvivesCrashesOfItsOwn) {
  uint64_t markers = 0;
  for (uint64_t n1 = 1;; ++n1) {
    util::TempDir dir;
    const std::string path = dir.file("db");
    // The state after a crash at call n1 of the flush, rebuilt for every n2.
    const auto prepare = [&](Rig& rig) -> std::optional<State> {
      VectorStore store = open_store(path, rig.env()).value();
      std::vector<BatchItem> items;
      for (uint32_t i = 0; i < 8; ++i) {
        items.push_back({"r" + std::to_string(i), {vec(i)}, util::Json{{"n", i}}});
      }
      EXPECT_TRUE(store.set_batch(std::move(items)));
      EXPECT_TRUE(flush_store(store));
      std::vector<std::string> gone{"r0", "r1", "r2"};
      EXPECT_TRUE(store.delete_batch(gone));
      const State want = state_of(store);
      rig.arm(n1);
      (void)flush_store(store);
      const bool fired = rig.fired();
      rig.disarm();
      drop_store(store);
      EXPECT_TRUE(rig.fault_fs->crash());
      if (!fired) return std::nullopt;
      return want;
    };
    Rig probe;
    const std::optional<State> want = prepare(probe);
    if (!want) break;
    if (!util::default_file_system().exists(path + ".switch").value()) continue;
    ++markers;
    for (uint64_t n2 = 1;; ++n2) {
      SCOPED_TRACE(::testing::Message() << "flush crash " << n1 << ", open crash " << n2);
      ASSERT_TRUE(persist_testing::removed_all(dir.path()));
      ASSERT_TRUE(util::default_file_system().create_dirs(dir.path()));
      Rig rig;
      ASSERT_TRUE(prepare(rig));
      rig.arm(n2);
      {
        auto opened = open_store(path, rig.env());
        if (opened) drop_store(*opened);
      }
      const bool fired = rig.fired();
      rig.disarm();
      ASSERT_TRUE(rig.fault_fs->crash());
      auto reopened = open_store(path, rig.env());
      ASSERT_TRUE(reopened) << reopened.error().message();
      EXPECT_EQ(state_of(*reopened), *want)
          << "\n got " << describe(state_of(*reopened)) << "\n want " << describe(*want);
      expect_searchable(*reopened);
      if (::testing::Test::HasFailure() || !fired) break;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(markers, 0u);
}

}  // namespace
}  // namespace vorbix
