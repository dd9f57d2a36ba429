// Power loss and I/O faults over one fixed scenario at dimension 8: single sets, batches,
// deletes, metadata updates, a compacting flush and the 10,000-entry log-only checkpoint.
// Crash mode writes, at each file-system change, the image a power loss would leave (every crash
// mode) and opens a store on it; fault mode fails the Nth write, sync, rename or truncate.
// Both check the result against the calls acknowledged so far. VORBIX_CRASH_FULL=1 checks every
// point; otherwise a deterministic sample: every 13th point after step 7 and, in the fault
// matrix, every third point of the single deletes and updates, each write point failing once
// (EIO or ENOSPC in turn); sanitizer builds sample three times more thinly. Single-threaded
// apart from the store's worker pool and merge threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "src/vector/store/store_parts.h"
#include "src/vorb/store/power_loss.h"

namespace vorbix {
namespace {

using namespace power_loss;

constexpr uint64_t kCheckpointEntries = 10'000;

// Step 8 counts only the syncs and renames of its checkpoint; every other step every change.
bool is_point(const History& h, util::FsOp op) {
  if (!changes_disk(op)) return false;
  if (h.step != 8) return h.step >= 1 && h.step <= 9;
  return h.checkpoint_call && (is_sync(op) || op == util::FsOp::kRename);
}

class Scenario final : public ScenarioBase {
 public:
  using ScenarioBase::ScenarioBase;

  // Runs steps 1 to 9; false when a call failed (then `failed_where` says which).
  bool run() override {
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
      while (store_.parts().records.deleted_count() * 4 <= store_.parts().records.slot_count()) {
        if (!del(7, live.at(next++))) return false;
      }
      if (!flush(7)) return false;
      EXPECT_EQ(store_.parts().records.deleted_count(), 0u) << "step 7's flush did not compact";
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
};

class PowerLossCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_memory_tmpdir(); }
};

// A power loss at each point: the image it leaves (in every crash mode) opens to an allowed state.
TEST_F(PowerLossCrash, EveryPointOfTheScenarioReopensToAnAllowedState) {
  const uint64_t stride = full_coverage() ? 1 : 13 * kSampleFactor;
  const SweepCounts counts =
      run_crash_sweep<Scenario>(is_point, [&](const History& h, uint64_t points) {
        // Steps 1 to 7 are cheap to check; later points are sampled unless asked for all.
        if (h.step >= 8 && points % stride != 0) return false;
        return full_coverage() || !((h.step == 5 || h.step == 7) && h.flight == Flight::kChange &&
                                    points % kSampleFactor != 0);
      });
  EXPECT_GT(counts.images, 400u);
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
