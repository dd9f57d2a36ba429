// The power-loss and fault machinery shared by the store's crash scenarios: the history of
// acknowledged calls a file-system hook reads, the states a power loss may leave, the image check
// (records, length, searches of live and deleted vectors, then the scenario's own checks), the
// scenario's calls, and the sweep that writes a crash image in several crash modes at each point
// and checks it between calls. Test-only; the history is thread-safe, the rest is not.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/kill_protocol.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/test_support.h"
#include "src/vorb/test_util.h"

namespace vorbix::power_loss {

using persist_testing::Model;
using Record = std::pair<std::vector<float>, util::Json>;

inline constexpr uint64_t kSeed = 20261215;

// Instrumented builds run every call several times slower: they sample more thinly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kSampleFactor = 3;
#else
constexpr uint64_t kSampleFactor = 1;
#endif

inline bool full_coverage() {
  const char* v = std::getenv("VORBIX_CRASH_FULL");
  return v != nullptr && std::string(v) == "1";
}

// One acknowledged single-record change: the record as the call left it, or its deletion.
struct Change {
  std::string id;
  std::optional<Record> value;
};

inline void apply(Model& m, const Change& c) {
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
  bool checkpoint_call = false;  // a call whose points the scenario counts apart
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
inline bool changes_disk(util::FsOp op) {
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

inline bool is_sync(util::FsOp op) {
  return op == util::FsOp::kSync || op == util::FsOp::kDataSync || op == util::FsOp::kSyncDir;
}

// Drops a store as a process that ends would, once its background merges are over: the one it
// holds, and those that a compaction's new graph left to finish on their own (they write through
// the store's file system, which must outlive them).
inline void drop(VectorStore& store) {
  if (store.parts().segments) store.parts().segments->drain_pending_merge();
  store = VectorStore();
  hnsw::wait_for_orphaned_merges();
}

inline std::string describe_difference(const Model& got, const Model& want) {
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
// A scenario's own checks of the opened store, after the records passed.
using ImageCheck = std::function<void(VectorStore&, const Allowed&, const Model& got)>;

inline void check_image(const std::string& path, const Allowed& allowed, const std::string& label,
                        const ImageCheck& extra = nullptr, const PersistEnv& env = {}) {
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
  if (extra) extra(store, allowed, got);
  drop(store);
}

// The calls a scenario is made of, run against a store on `path` through `env`. Every call is
// recorded in the history before it starts and after it is acknowledged; the first failed call
// ends the run. A scenario derives from it and runs its steps in `run()` (false when a call
// failed: then `failed_where` says which).
class ScenarioBase {
 public:
  ScenarioBase(std::string path, PersistEnv env, History& history)
      : path_(std::move(path)), env_(std::move(env)), h_(history) {}
  virtual ~ScenarioBase() = default;
  virtual bool run() = 0;

  // Run before each call, while no call is in flight; the second ends the run when true.
  std::function<void()> between_calls;
  std::function<bool()> stop_before_call;
  // Whether the run ended because stop_before_call asked it to.
  bool stopped() const { return stopped_; }

  VectorStore& store() { return store_; }
  const Model& memory() const { return mem_; }
  const std::string& failed_where() const { return failed_; }

 protected:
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

  uint64_t log_entries() const {
    return store_.parts().storage ? store_.parts().storage->wal_len() : 0;
  }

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

// Images and stores in memory where the machine has it; the crash model needs no real sync.
inline void use_memory_tmpdir() {
  if (util::default_file_system().stat("/dev/shm").value_or(util::FileStat{}).is_directory &&
      ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
}

// The crash modes whose images a sweep checks at its nth point: the whole loss of the unsynced
// bytes and the torn last page everywhere, and the modes that keep some of them (a prefix, a
// zeroed tail, a lost middle page) in turn, or all of them with VORBIX_CRASH_FULL=1.
inline std::vector<util::CrashMode> crash_modes_at(uint64_t point) {
  if (full_coverage()) return {std::begin(util::kAllCrashModes), std::end(util::kAllCrashModes)};
  constexpr util::CrashMode kInTurn[] = {util::CrashMode::kKeepUnsyncedPrefix,
                                         util::CrashMode::kZeroUnsyncedTail,
                                         util::CrashMode::kLoseMiddlePage};
  return {util::CrashMode::kDropUnsynced, util::CrashMode::kGarbleLastPage, kInTurn[point % 3]};
}

struct SweepCounts {
  uint64_t points = 0;
  uint64_t images = 0;
};

// A power loss at each point of a scenario: at every file-system call that `is_point` counts
// and `take` keeps (given the count of points so far), the image a crash would leave is written
// in the modes of crash_modes_at and, before the next call begins, opened and held to the states
// allowed at that point. `Scenario` derives from ScenarioBase.
template <class Scenario>
SweepCounts run_crash_sweep(const std::function<bool(const History&, util::FsOp)>& is_point,
                            const std::function<bool(const History&, uint64_t)>& take,
                            const ImageCheck& extra = nullptr) {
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
  SweepCounts counts;
  hooked->hook = [&](util::FsOp op, const std::string&) -> vorb::testing::HookAction {
    {
      std::lock_guard lock(history.mu);
      if (!is_point(history, op)) return {};
      ++counts.points;
      if (!take(history, counts.points)) return {};
    }
    const Allowed allowed = history.allowed();
    std::lock_guard lock(pending_mu);
    for (util::CrashMode mode : crash_modes_at(counts.points)) {
      const std::string image = images.file("p" + std::to_string(counts.images++));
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
      check_image(util::join_path(p.dir, "db"), p.allowed, util::crash_mode_name(p.mode), extra);
      // Nothing of a store may write into its folder once it is gone (a late writer would show
      // here as a folder that cannot be removed).
      auto removed = util::default_file_system().remove_all(p.dir);
      EXPECT_TRUE(removed) << "image folder left: " << removed.error().message();
    }
  };

  Scenario scenario(path, PersistEnv{hooked}, history);
  scenario.between_calls = check_pending;
  EXPECT_TRUE(scenario.run()) << scenario.failed_where();
  check_pending();
  drop(scenario.store());
  check_pending();  // points of a merge that was still running
  hooked->hook = nullptr;
  std::cout << "crash points: " << counts.points << ", images checked: " << counts.images << "\n";
  return counts;
}

}  // namespace vorbix::power_loss
