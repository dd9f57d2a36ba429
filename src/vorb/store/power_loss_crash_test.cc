// Power loss and I/O faults over one fixed scenario at dimension 8: single sets, batches,
// deletes, metadata updates, a compacting flush and the 10,000-entry log-only checkpoint.
// Crash mode writes, at each file-system change, the image a power loss would leave (both crash
// modes) and opens a store on it; fault mode fails the Nth write, sync, rename or truncate.
// Both check the result against the calls acknowledged so far. VORBIX_CRASH_FULL=1 checks every
// point; otherwise a deterministic sample: every 13th point after step 7 and, in the fault
// matrix, every third point of the single deletes and updates, each write point failing once
// (EIO or ENOSPC in turn); sanitizer builds sample three times more thinly. Single-threaded
// apart from the store's worker pool and merge threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vorb/store/kill_protocol.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/test_support.h"
#include "src/vorb/test_util.h"

namespace vorbix {
namespace {

using persist_testing::Model;
using Record = std::pair<std::vector<float>, util::Json>;

constexpr uint64_t kSeed = 20261215;
constexpr uint64_t kCheckpointEntries = 10'000;

// Instrumented builds run every call several times slower: they sample more thinly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kSampleFactor = 3;
#else
constexpr uint64_t kSampleFactor = 1;
#endif

bool full_coverage() {
  const char* v = std::getenv("VORBIX_CRASH_FULL");
  return v != nullptr && std::string(v) == "1";
}

// One acknowledged single-record change: the record as the call left it, or its deletion.
struct Change {
  std::string id;
  std::optional<Record> value;
};

void apply(Model& m, const Change& c) {
  if (c.value) {
    m[c.id] = *c.value;
  } else {
    m.erase(c.id);
  }
}

enum class Flight { kNone, kChange, kDurable, kBatch };

// What a power loss at one moment may leave: the last completed flush or checkpoint with the
// acknowledged single changes after it, possibly the change in flight, or the state of the
// flush or checkpoint in flight.
struct Allowed {
  std::shared_ptr<const Model> base;
  std::vector<Change> acked;
  std::optional<Change> in_doubt;
  std::shared_ptr<const Model> durable_in_flight;
  std::string where;

  std::vector<Model> states() const {
    std::vector<Model> out;
    Model m = *base;
    for (const Change& c : acked) apply(m, c);
    out.push_back(m);
    if (in_doubt) {
      apply(m, *in_doubt);
      out.push_back(std::move(m));
    }
    if (durable_in_flight) out.push_back(*durable_in_flight);
    return out;
  }
};

// The scenario's record of acknowledged calls; the file-system hook reads it from any thread.
struct History {
  mutable std::mutex mu;
  std::shared_ptr<const Model> base = std::make_shared<Model>();
  std::vector<Change> acked;  // since `base`
  Flight flight = Flight::kNone;
  Change change;                                // kChange
  std::shared_ptr<const Model> durable_target;  // kDurable
  int step = 0;
  bool checkpoint_call = false;  // the step-8 set whose checkpoint runs
  uint64_t call = 0;             // calls begun

  Allowed allowed() const {
    std::lock_guard lock(mu);
    Allowed a{base, acked, std::nullopt, nullptr, ""};
    if (flight == Flight::kChange) a.in_doubt = change;
    if (flight == Flight::kDurable) a.durable_in_flight = durable_target;
    std::ostringstream where;
    where << "step " << step << ", call " << call;
    a.where = where.str();
    return a;
  }
};

// The file-system calls that change what is on disk.
bool changes_disk(util::FsOp op) {
  switch (op) {
    case util::FsOp::kWrite:
    case util::FsOp::kSync:
    case util::FsOp::kDataSync:
    case util::FsOp::kSyncDir:
    case util::FsOp::kTruncate:
    case util::FsOp::kAllocate:
    case util::FsOp::kRename:
    case util::FsOp::kUnlink:
    case util::FsOp::kMkdir:
    case util::FsOp::kRmdir:
    case util::FsOp::kLink:
      return true;
    default:
      return false;
  }
}

bool is_sync(util::FsOp op) {
  return op == util::FsOp::kSync || op == util::FsOp::kDataSync || op == util::FsOp::kSyncDir;
}

// Step 8 counts only the syncs and renames of its checkpoint; every other step every change.
bool is_point(const History& h, util::FsOp op) {
  if (!changes_disk(op)) return false;
  if (h.step != 8) return h.step >= 1 && h.step <= 9;
  return h.checkpoint_call && (is_sync(op) || op == util::FsOp::kRename);
}

// Drops a store as a process that ends would, once its background merges are over: the one it
// holds, and those that a compaction's new graph left to finish on their own (they write through
// the store's file system, which must outlive them).
void drop(VectorStore& store) {
  if (store.segments) store.segments->drain_pending_merge();
  store = VectorStore();
  hnsw::wait_for_orphaned_merges();
}

std::string describe_difference(const Model& got, const Model& want) {
  std::ostringstream out;
  int shown = 0;
  auto show = [&](const std::string& text) {
    if (shown++ < 6) out << "\n    " << text;
  };
  for (const auto& [id, rec] : got) {
    auto it = want.find(id);
    const bool zero =
        std::all_of(rec.first.begin(), rec.first.end(), [](float f) { return f == 0.0f; });
    if (it == want.end()) {
      show("unexpected " + id + (zero ? " (zero vector)" : ""));
    } else if (it->second.first != rec.first) {
      show("vector of " + id + (zero ? " is zero" : " differs"));
    } else if (!(it->second.second == rec.second)) {
      show("metadata of " + id + ": " + rec.second.dump() + " want " + it->second.second.dump());
    }
  }
  for (const auto& [id, rec] : want) {
    if (!got.contains(id)) show("missing " + id);
  }
  out << "\n    (" << got.size() << " records, want " << want.size() << ")";
  return out.str();
}

// Opens a store on the image and holds it to the allowed states: exact records, `len` equal to
// the live count, and searches (by live vectors and by vectors of deleted records) that return
// live ids only.
void check_image(const std::string& path, const Allowed& allowed, const std::string& label,
                 const PersistEnv& env = {}) {
  SCOPED_TRACE(label + " at " + allowed.where);
  auto opened = kill_loop::open_after_kill(path, env);
  ASSERT_TRUE(opened) << opened.error().message();
  VectorStore& store = *opened;
  const Model got = persist_testing::model_of(store);
  const std::vector<Model> states = allowed.states();
  bool match = false;
  for (const Model& s : states) match = match || got == s;
  if (!match) {
    std::string why;
    for (const Model& s : states) {
      why += "\n  against an allowed state:" + describe_difference(got, s);
    }
    ADD_FAILURE() << "records match no allowed state" << why;
  }
  EXPECT_EQ(store.len(), got.size());
  EXPECT_EQ(store.ids().size(), got.size());

  std::vector<std::vector<float>> queries;
  std::size_t i = 0;
  for (const auto& [id, rec] : got) {
    if (i++ % 97 == 0) queries.push_back(rec.first);
  }
  std::size_t dead = 0;
  for (const Model& s : states) {
    for (const auto& [id, rec] : s) {
      if (!got.contains(id) && dead++ < 16) queries.push_back(rec.first);
    }
  }
  for (const Change& c : allowed.acked) {
    if (!c.value && dead++ < 32 && allowed.base->contains(c.id)) {
      queries.push_back(allowed.base->at(c.id).first);
    }
  }
  // A store created in this run that no write reached has no dimensions yet: nothing to search.
  if (got.empty() && store.dimensions() == 0) queries.clear();
  ASSERT_TRUE(store.ensure_index_ready());
  for (const auto& q : queries) {
    auto hits = store.search_with_options(q, 10, nullptr, 64, std::nullopt);
    ASSERT_TRUE(hits) << hits.error().message();
    for (const auto& hit : *hits) EXPECT_TRUE(got.contains(hit.id)) << "dead id " << hit.id;
  }
  drop(store);
}

// The scenario, run against a store on `path` through `env`. Every call is recorded in the
// history before it starts and after it is acknowledged; the first failed call ends the run.
class Scenario {
 public:
  Scenario(std::string path, PersistEnv env, History& history)
      : path_(std::move(path)), env_(std::move(env)), h_(history) {}

  // Runs steps 1 to 9; false when a call failed (then `failed_where` says which).
  bool run() {
    std::mt19937_64 rng(kSeed);
    // 1: create.
    if (!begin(1, Flight::kNone)) return false;
    {
      auto opened = open_store_with_dimensions(path_, kill_loop::kDims, env_);
      if (!opened) return fail(opened.error().message());
      store_ = std::move(*opened);
    }
    end_plain();
    // 2: 40 single sets.
    for (uint32_t i = 0; i < 40; ++i) {
      if (!set(2, "a" + std::to_string(i))) return false;
    }
    // 3: a batch of 600: 570 new ids and 30 replacements.
    {
      std::vector<std::string> ids;
      for (uint32_t i = 0; i < 30; ++i) ids.push_back("a" + std::to_string(i));
      for (uint32_t i = 0; i < 570; ++i) ids.push_back("b" + std::to_string(i));
      if (!batch(3, ids)) return false;
    }
    // 4: flush.
    if (!flush(4)) return false;
    // 5: 30 deletes and 20 metadata-only updates, interleaved.
    {
      std::vector<std::string> live = live_ids();
      std::shuffle(live.begin(), live.end(), rng);
      std::vector<std::pair<char, std::string>> calls;
      for (int i = 0; i < 30; ++i) calls.emplace_back('D', live[i]);
      for (int i = 30; i < 50; ++i) calls.emplace_back('U', live[i]);
      std::shuffle(calls.begin(), calls.end(), rng);
      for (const auto& [kind, id] : calls) {
        if (!(kind == 'D' ? del(5, id) : update(5, id))) return false;
      }
    }
    // 6: a batch replacing 50 ids.
    {
      std::vector<std::string> live = live_ids();
      std::shuffle(live.begin(), live.end(), rng);
      live.resize(50);
      if (!batch(6, live)) return false;
    }
    // 7: deletes until tombstones pass a quarter of the slots, then a compacting flush.
    {
      std::vector<std::string> live = live_ids();
      std::shuffle(live.begin(), live.end(), rng);
      std::size_t next = 0;
      while (store_.records.deleted_count() * 4 <= store_.records.slot_count()) {
        if (!del(7, live.at(next++))) return false;
      }
      if (!flush(7)) return false;
      EXPECT_EQ(store_.records.deleted_count(), 0u) << "step 7's flush did not compact";
    }
    // 8: single sets until the log-only checkpoint at 10,000 entries has run.
    {
      const uint64_t start = log_entries();
      EXPECT_EQ(start, 0u);
      for (uint64_t n = start + 1;; ++n) {
        const bool checkpointing = n == kCheckpointEntries;
        {
          std::lock_guard lock(h_.mu);
          h_.checkpoint_call = checkpointing;
        }
        if (!set(8, "c" + std::to_string(n))) return false;
        if (log_entries() == 0) {
          EXPECT_TRUE(checkpointing) << "checkpoint after " << n << " entries";
          break;
        }
        if (n > kCheckpointEntries) {
          ADD_FAILURE() << "no checkpoint at " << kCheckpointEntries << " entries";
          break;
        }
      }
      std::lock_guard lock(h_.mu);
      h_.checkpoint_call = false;
    }
    // 9: a final flush.
    if (!flush(9)) return false;
    EXPECT_EQ(persist_testing::model_of(store_), mem_);
    return true;
  }

  // Run before each call, while no call is in flight; the second ends the run when true.
  std::function<void()> between_calls;
  std::function<bool()> stop_before_call;
  // Whether the run ended because stop_before_call asked it to.
  bool stopped() const { return stopped_; }

  VectorStore& store() { return store_; }
  const Model& memory() const { return mem_; }
  const std::string& failed_where() const { return failed_; }

 private:
  uint64_t next_seed() { return ++seed_; }

  // False when the run is to stop here.
  [[nodiscard]] bool begin(int step, Flight flight, Change change = {},
                           std::shared_ptr<const Model> target = nullptr) {
    if (between_calls) between_calls();
    if (stop_before_call && stop_before_call()) {
      stopped_ = true;
      return false;
    }
    std::lock_guard lock(h_.mu);
    h_.step = step;
    h_.flight = flight;
    h_.change = std::move(change);
    h_.durable_target = std::move(target);
    ++h_.call;
    return true;
  }
  void end_plain() {
    std::lock_guard lock(h_.mu);
    h_.flight = Flight::kNone;
  }
  // A logged change was acknowledged; a log that is empty again means a checkpoint ran.
  void end_change(const Change& c) {
    apply(mem_, c);
    std::lock_guard lock(h_.mu);
    h_.flight = Flight::kNone;
    if (log_entries() == 0) {
      h_.base = std::make_shared<Model>(mem_);
      h_.acked.clear();
    } else {
      h_.acked.push_back(c);
    }
  }
  void end_durable() {
    std::lock_guard lock(h_.mu);
    h_.flight = Flight::kNone;
    h_.base = std::make_shared<Model>(mem_);
    h_.acked.clear();
  }
  bool fail(const std::string& message) {
    std::ostringstream where;
    {
      std::lock_guard lock(h_.mu);
      where << "step " << h_.step << ", call " << h_.call << ": " << message;
    }
    failed_ = where.str();
    return false;
  }

  uint64_t log_entries() const { return store_.storage ? store_.storage->wal_len() : 0; }

  std::vector<std::string> live_ids() const {
    std::vector<std::string> out;
    for (const auto& [id, rec] : mem_) out.push_back(id);
    return out;
  }

  Record record_for(uint64_t seed) {
    std::vector<float> v = kill_loop::vector_for(seed);
    util::Json meta = kill_loop::metadata_for(seed, v);
    return {std::move(v), std::move(meta)};
  }

  bool set(int step, const std::string& id) {
    Change c{id, record_for(next_seed())};
    if (!begin(step, Flight::kChange, c)) return false;
    auto r = store_.set(id, c.value->first, c.value->second);
    if (!r) return fail(r.error().message());
    end_change(c);
    return true;
  }
  bool update(int step, const std::string& id) {
    util::Json meta{{"updated", next_seed()}};
    Change c{id, Record{mem_.at(id).first, meta}};
    if (!begin(step, Flight::kChange, c)) return false;
    auto r = store_.update(id, std::nullopt, meta);
    if (!r) return fail(r.error().message());
    end_change(c);
    return true;
  }
  bool del(int step, const std::string& id) {
    Change c{id, std::nullopt};
    if (!begin(step, Flight::kChange, c)) return false;
    std::vector<std::string> ids{id};
    auto r = store_.delete_batch(ids);
    if (!r) return fail(r.error().message());
    EXPECT_EQ(*r, 1u);
    end_change(c);
    return true;
  }
  bool batch(int step, const std::vector<std::string>& ids) {
    if (!begin(step, Flight::kBatch)) return false;
    std::vector<BatchItem> items;
    std::vector<Change> changes;
    for (const std::string& id : ids) {
      Record rec = record_for(next_seed());
      items.push_back({id, {rec.first}, rec.second});
      changes.push_back({id, std::move(rec)});
    }
    auto r = store_.set_batch(std::move(items));
    if (!r) return fail(r.error().message());
    for (const Change& c : changes) apply(mem_, c);
    end_plain();
    return true;
  }
  bool flush(int step) {
    if (!begin(step, Flight::kDurable, {}, std::make_shared<Model>(mem_))) return false;
    auto r = flush_store(store_);
    if (!r) return fail(r.error().message());
    end_durable();
    return true;
  }

  std::string path_;
  PersistEnv env_;
  History& h_;
  VectorStore store_;
  Model mem_;
  uint64_t seed_ = kSeed;
  std::string failed_;
  bool stopped_ = false;
};

class PowerLossCrash : public ::testing::Test {
 protected:
  // Images and stores in memory where the machine has it; the crash model needs no real sync.
  static void SetUpTestSuite() {
    if (util::default_file_system().stat("/dev/shm").value_or(util::FileStat{}).is_directory &&
        ::access("/dev/shm", W_OK) == 0) {
      ::setenv("TMPDIR", "/dev/shm", 1);
    }
  }
};

// A power loss at each point: the image it leaves (in both crash modes) opens to an allowed state.
TEST_F(PowerLossCrash, EveryPointOfTheScenarioReopensToAnAllowedState) {
  util::TempDir dir;
  util::TempDir images;
  const std::string path = dir.file("db");
  auto fault_fs = std::make_shared<util::FaultFileSystem>();
  auto hooked = std::make_shared<vorb::testing::HookFileSystem>(*fault_fs);
  History history;

  struct Pending {
    std::string dir;
    util::CrashMode mode;
    Allowed allowed;
  };
  std::mutex pending_mu;
  std::deque<Pending> pending;
  uint64_t points = 0;
  uint64_t images_taken = 0;
  const uint64_t stride = full_coverage() ? 1 : 13 * kSampleFactor;
  hooked->hook = [&](util::FsOp op, const std::string&) -> vorb::testing::HookAction {
    Allowed allowed;
    {
      std::lock_guard lock(history.mu);
      if (!is_point(history, op)) return {};
      ++points;
      // Steps 1 to 7 are cheap to check; later points are sampled unless asked for all.
      if (history.step >= 8 && points % stride != 0) return {};
      if (!full_coverage() && (history.step == 5 || history.step == 7) &&
          history.flight == Flight::kChange && points % kSampleFactor != 0) {
        return {};
      }
    }
    allowed = history.allowed();
    std::lock_guard lock(pending_mu);
    for (util::CrashMode mode :
         {util::CrashMode::kDropUnsynced, util::CrashMode::kGarbleLastPage}) {
      const std::string image = images.file("p" + std::to_string(images_taken++));
      EXPECT_TRUE(fault_fs->write_crash_image(dir.path(), image, mode));
      pending.push_back({image, mode, allowed});
    }
    return {};
  };
  const auto check_pending = [&] {
    std::deque<Pending> batch;
    {
      std::lock_guard lock(pending_mu);
      batch.swap(pending);
    }
    for (const Pending& p : batch) {
      check_image(util::join_path(p.dir, "db"), p.allowed,
                  p.mode == util::CrashMode::kDropUnsynced ? "crash" : "crash with a torn page");
      EXPECT_TRUE(util::default_file_system().remove_all(p.dir));
    }
  };

  Scenario scenario(path, PersistEnv{hooked}, history);
  scenario.between_calls = check_pending;
  ASSERT_TRUE(scenario.run()) << scenario.failed_where();
  check_pending();
  drop(scenario.store());
  check_pending();  // points of a merge that was still running
  std::cout << "crash points: " << points << ", images checked: " << images_taken << "\n";
  EXPECT_GT(images_taken, 400u);
}

// The fault kinds of the matrix. ENOSPC writes land half their bytes first, as a full disk does.
struct FaultKind {
  const char* name;
  bool (*matches)(util::FsOp);
  int error;
  bool short_write;
};

const FaultKind kFaultKinds[] = {
    {"write EIO", [](util::FsOp op) { return op == util::FsOp::kWrite; }, EIO, false},
    {"write ENOSPC", [](util::FsOp op) { return op == util::FsOp::kWrite; }, ENOSPC, true},
    {"sync EIO", is_sync, EIO, false},
    {"rename EIO", [](util::FsOp op) { return op == util::FsOp::kRename; }, EIO, false},
    {"truncate EIO", [](util::FsOp op) { return op == util::FsOp::kTruncate; }, EIO, false},
};

struct FaultRun {
  bool fired = false;
  bool fired_on_caller = false;  // on the scenario's thread, not a merge thread
  util::FsOp op = util::FsOp::kWrite;
  std::string path;
  uint64_t call = 0;  // the call in flight when it fired
  int step = 0;
  struct Point {
    util::FsOp op;
    int step;
    Flight flight;
  };
  std::vector<Point> points;  // each matching point, in order
};

// Runs the scenario with the `nth` matching point of `kind` failing, then reopens the store
// without faults and checks it: the failed call is in doubt, every acknowledged one present, and
// a fault on the caller's thread made its call fail. Without a kind, nothing fails and every
// point of every kind is listed.
FaultRun run_with_fault(const FaultKind* kind, uint64_t nth) {
  util::TempDir dir;
  const std::string path = dir.file("db");
  auto fault_fs = std::make_shared<util::FaultFileSystem>();
  auto hooked = std::make_shared<vorb::testing::HookFileSystem>(*fault_fs);
  History history;
  FaultRun run;
  std::mutex run_mu;
  const std::thread::id caller = std::this_thread::get_id();
  hooked->hook = [&](util::FsOp op, const std::string& p) -> vorb::testing::HookAction {
    if (kind != nullptr && !kind->matches(op)) return {};
    std::lock_guard lock(history.mu);
    if (!is_point(history, op)) return {};
    std::lock_guard run_lock(run_mu);
    run.points.push_back({op, history.step, history.flight});
    if (kind == nullptr || run.points.size() != nth) return {};
    run.fired = true;
    run.fired_on_caller = std::this_thread::get_id() == caller;
    run.op = op;
    run.path = p;
    run.call = history.call;
    run.step = history.step;
    return {kind->error, kind->short_write};
  };
  Scenario scenario(path, PersistEnv{hooked}, history);
  // Once the fault has fired, the call it hit is the last one that matters.
  scenario.stop_before_call = [&] {
    std::lock_guard lock(run_mu);
    return run.fired;
  };
  const bool completed = scenario.run();
  drop(scenario.store());
  hooked->hook = nullptr;
  const Allowed allowed = history.allowed();
  std::lock_guard run_lock(run_mu);
  if (!run.fired) {
    EXPECT_TRUE(completed) << scenario.failed_where();
    return run;
  }
  std::ostringstream label;
  label << kind->name << " at point " << nth << " (" << util::fs_op_name(run.op) << " " << run.path
        << ", step " << run.step << ", call " << run.call << ")";
  // A directory sync's failure is ignored by design: the renamed file is synced itself.
  const bool must_fail = run.fired_on_caller && run.op != util::FsOp::kSyncDir;
  if (must_fail) {
    uint64_t failed_call = 0;
    if (!completed && !scenario.stopped()) failed_call = history.call;
    EXPECT_EQ(failed_call, run.call)
        << label.str() << ": the failing call reported success"
        << (completed ? "" : "; failed later: ") << scenario.failed_where();
  }
  check_image(path, allowed, label.str());
  return run;
}

// The Nth write, sync, rename or truncate of the scenario fails, for every N up to the count of
// the run without a fault.
TEST_F(PowerLossCrash, FaultMatrixReportsEveryFaultAndReopensToAnAllowedState) {
  uint64_t runs = 0;
  // A run without faults lists the points.
  const FaultRun census = run_with_fault(nullptr, 0);
  for (const FaultKind& kind : kFaultKinds) {
    SCOPED_TRACE(kind.name);
    std::vector<FaultRun::Point> points;
    for (const FaultRun::Point& p : census.points) {
      if (kind.matches(p.op)) points.push_back(p);
    }
    ASSERT_FALSE(points.empty());
    // The census was the run without a fault.
    for (uint64_t n = 1; n <= points.size(); ++n) {
      if (!full_coverage()) {
        // Past step 7 every run replays 10,000 synced sets first: sampled. The many single
        // deletes and updates of steps 5 and 7 take one path: a third of them. Each write
        // fails once, with EIO at odd points and ENOSPC at even ones.
        const FaultRun::Point& p = points[n - 1];
        if (p.step >= 8 && n % (13 * kSampleFactor) != 0) continue;
        if ((p.step == 5 || p.step == 7) && p.flight == Flight::kChange &&
            n % (3 * kSampleFactor) != 0) {
          continue;
        }
        if (kind.matches(util::FsOp::kWrite) && n % 2 != (kind.error == EIO ? 1u : 0u)) continue;
      }
      const FaultRun r = run_with_fault(&kind, n);
      ++runs;
      if (!r.fired) break;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::cout << "fault runs: " << runs << "\n";
}

}  // namespace
}  // namespace vorbix
