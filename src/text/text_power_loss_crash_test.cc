// Power loss and I/O faults with text, over the store's crash machinery: enable text search,
// 50 records with text, a flush, 20 deletes and 10 text replacements, a flush while a merge of
// the text segments runs, a final flush. Every text holds the token "t<op>" of its record's
// metadata. At each file-system change the image a power loss would leave (every crash mode)
// must open with the records of an allowed state and a text index that follows them, flushed or
// not (a set with text is logged with its text): each record's text found for exactly its id,
// no replaced or deleted text found, and every text found belonging to a live record. The fault
// matrix fails the Nth write, sync, data sync, rename or directory sync under "text_index"
// during the flush after the deletes: the flush must report it, and a reopen agree, either after
// a next flush that succeeds (losing at most texts queued before the failed one) or straight
// after the failure, as a crash would leave it (no deleted record's text back).
// VORBIX_CRASH_FULL=1 checks every point and every fault; otherwise a deterministic sample.
// Single-threaded apart from the store's and the engine's threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarnel/src/indexer/merge_operation.h"
#include "src/text/engine_text_index.h"
#include "src/text/install.h"
#include "src/text/text_search.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/power_loss.h"

namespace vorbix::text {
namespace {

using namespace power_loss;
using power_loss::Record;

class InstallEngine : public testing::Environment {
 public:
  void SetUp() override {
    install_text_index_factories();
    use_memory_tmpdir();
  }
};
[[maybe_unused]] testing::Environment* const kEngine =
    testing::AddGlobalTestEnvironment(new InstallEngine);

constexpr int kLastStep = 6;

uint64_t token_of(const Record& r) { return r.second["op"].get<uint64_t>(); }

std::string text_for(const Record& r) { return "note t" + std::to_string(token_of(r)); }

class TextScenario final : public ScenarioBase {
 public:
  using ScenarioBase::ScenarioBase;

  // Whether step 5 starts a merge of the committed text segments before its flush.
  bool merge = true;
  // Called just before step 5's flush.
  std::function<void()> before_flush_5;

  bool run() override {
    std::mt19937_64 rng(kSeed);
    // 1: create, enable text search.
    if (!begin(1, Flight::kNone)) return false;
    {
      auto opened = open_store_with_dimensions(path_, kill_loop::kDims, env_);
      if (!opened) return fail(opened.error().message());
      store_ = std::move(*opened);
      if (auto enabled = enable_text_search_with_config(store_, std::nullopt); !enabled) {
        return fail(enabled.error().message());
      }
    }
    end_plain();
    // 2: 50 records with text.
    for (uint32_t i = 0; i < 50; ++i) {
      if (!set_text(2, "a" + std::to_string(i))) return false;
    }
    // 3: flush.
    if (!flush(3)) return false;
    // 4: 20 deletes and 10 text replacements, interleaved, on distinct ids.
    {
      std::vector<std::string> live = live_ids();
      std::shuffle(live.begin(), live.end(), rng);
      std::vector<std::pair<char, std::string>> calls;
      for (int i = 0; i < 20; ++i) calls.emplace_back('D', live[i]);
      for (int i = 20; i < 30; ++i) calls.emplace_back('T', live[i]);
      std::shuffle(calls.begin(), calls.end(), rng);
      for (const auto& [kind, id] : calls) {
        if (!(kind == 'D' ? del(4, id) : set_text(4, id))) return false;
      }
    }
    // 5: a flush while a merge of the text segments runs.
    if (merge) start_text_merge();
    if (before_flush_5) before_flush_5();
    if (!flush(5)) return false;
    // 6: a final flush.
    if (!flush(6)) return false;
    EXPECT_EQ(persist_testing::model_of(store_), mem_);
    return true;
  }

 private:
  bool set_text(int step, const std::string& id) {
    Change c{id, record_for(next_seed())};
    if (!begin(step, Flight::kChange, c)) return false;
    auto r = set_with_text(store_, id, c.value->first, text_for(*c.value), c.value->second);
    if (!r) return fail(r.error().message());
    end_change(c);
    return true;
  }

  // The committed segments merge on the engine's merge thread, racing the flush that follows.
  void start_text_merge() {
    const auto& engine = dynamic_cast<const EngineTextIndex&>(*store_.parts().text_index);
    auto metas = engine.index().searchable_segment_metas();
    ASSERT_TRUE(metas.has_value());
    std::vector<quarnel::SegmentId> ids;
    for (const quarnel::SegmentMeta& m : *metas) ids.push_back(m.id());
    if (ids.size() < 2) return;
    const quarnel::SegmentUpdater& updater = engine.writer().segment_updater();
    // Merges of committed segments target the last commit's opstamp.
    (void)updater.start_merge(quarnel::MergeOperation(
        const_cast<quarnel::MergeOperationInventory&>(updater.merge_operations()),
        engine.writer().committed_opstamp(), std::move(ids), true));
  }
};

bool is_point(const History& h, util::FsOp op) {
  return changes_disk(op) && h.step >= 1 && h.step <= kLastStep;
}

// Searches one token; no id may come back twice, and a text found must be a live record's.
class TextProbe {
 public:
  TextProbe(const VectorStore& store, const Model& live) : store_(store), live_(live) {}

  // Whether the token is found for exactly `id`; it may be found for no other.
  bool found_for(const std::string& id, uint64_t token) {
    auto hits = store_.parts().text_index->search("t" + std::to_string(token), 10);
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    std::set<std::string> seen;
    for (const TextHit& hit : hits.value_or(std::vector<TextHit>{})) {
      EXPECT_TRUE(seen.insert(hit.id).second) << hit.id << " returned twice for t" << token;
      EXPECT_EQ(hit.id, id) << "t" << token << " found for another id";
      EXPECT_TRUE(live_.contains(hit.id)) << "t" << token << " found for a deleted record";
    }
    return seen.contains(id);
  }

 private:
  const VectorStore& store_;
  const Model& live_;
};

// The text rules for an image whose records passed. Every record here is written with its text,
// which its log entry carries and the open indexes again: the text index follows the records.
// Each record's text is found for exactly its id, and no other text written so far (replaced,
// deleted, or of a set in flight that did not land) is found.
void check_texts(VectorStore& store, const Allowed& allowed, const Model& got) {
  if (store.parts().text_index == nullptr) {
    EXPECT_TRUE(allowed.base->empty() && allowed.acked.empty()) << "the text index is gone";
    return;
  }
  TextProbe probe(store, got);
  std::set<uint64_t> current;
  for (const auto& [id, rec] : got) {
    EXPECT_TRUE(probe.found_for(id, token_of(rec)))
        << "the text t" << token_of(rec) << " of " << id << " is lost";
    current.insert(token_of(rec));
  }
  const auto not_found = [&](const std::string& id, const Record& rec) {
    if (current.contains(token_of(rec))) return;
    EXPECT_FALSE(probe.found_for(id, token_of(rec)))
        << "t" << token_of(rec) << " of " << id << " outlived its record";
  };
  for (const auto& [id, rec] : *allowed.base) not_found(id, rec);
  for (const Change& c : allowed.acked) {
    if (c.value) not_found(c.id, *c.value);
  }
  if (allowed.in_doubt && allowed.in_doubt->value) {
    not_found(allowed.in_doubt->id, *allowed.in_doubt->value);
  }
}

TEST(TextPowerLossCrash, EveryPointReopensToAnAllowedStateWithItsTexts) {
  // The single writes are one path each: sampled; the flushes, where the text commits, are
  // checked more densely.
  const auto take = [](const History& h, uint64_t points) {
    if (full_coverage()) return true;
    const uint64_t stride = (h.flight == Flight::kChange ? 7 : 3) * kSampleFactor;
    return points % stride == 0;
  };
  const SweepCounts counts = run_crash_sweep<TextScenario>(is_point, take, check_texts);
  EXPECT_GT(counts.images, 50u);
}

bool text_path(const std::string& p) { return p.find("text_index") != std::string::npos; }

const util::FsOp kFaultOps[] = {util::FsOp::kWrite, util::FsOp::kSync, util::FsOp::kDataSync,
                                util::FsOp::kRename, util::FsOp::kSyncDir};

struct FaultOutcome {
  bool fired = false;
  bool in_cleanup = false;  // in the file collection after the commit
  uint64_t lost = 0;        // texts of records that the reopen no longer finds
  uint64_t texts = 0;       // texts the reopen should hold
};

// Runs the scenario without a merge, failing the `nth` `op` under "text_index" with `error`
// during step 5's flush (or, with nth 0, nothing: then `census` counts each op there). With
// `retry` the next flush must succeed before the reopen; without it the store is dropped at once,
// as a crash after the failed flush would leave it.
FaultOutcome run_text_fault(util::FsOp op, int error, uint64_t nth, bool retry,
                            std::map<util::FsOp, uint64_t>* census = nullptr) {
  util::TempDir dir;
  const std::string path = dir.file("db");
  auto fault_fs = std::make_shared<util::FaultFileSystem>();
  auto hooked = std::make_shared<vorb::testing::HookFileSystem>(*fault_fs);
  History history;
  std::mutex census_mu;
  bool armed = false;     // the fault rule is in place
  uint64_t matching = 0;  // calls the rule counts since then
  bool fired = false;
  bool meta_renamed = false;      // this flush's commit renamed "meta.json"
  bool commit_synced = false;     // and synced its folder
  bool fired_in_cleanup = false;  // the fault came after that
  hooked->hook = [&](util::FsOp o, const std::string& p) -> vorb::testing::HookAction {
    if (!text_path(p)) return {};
    std::lock_guard c(census_mu);
    if (census != nullptr) {
      std::lock_guard lock(history.mu);
      if (history.step == 5 && history.flight == Flight::kDurable) ++(*census)[o];
    }
    // The writer's threads share the work differently from run to run: the nth call may not
    // come at all.
    if (armed && o == op && ++matching == nth) {
      fired = true;
      fired_in_cleanup = commit_synced;
    }
    // A commit is the rename of "meta.json" and the sync of its folder; the file collection
    // after it is best effort, so its faults need not fail the flush.
    if (armed && meta_renamed && o == util::FsOp::kSyncDir) commit_synced = true;
    if (armed && o == util::FsOp::kRename && p.ends_with("meta.json") &&
        !p.ends_with(".managed.json")) {
      meta_renamed = true;
    }
    return {};
  };
  TextScenario scenario(path, PersistEnv{hooked}, history);
  scenario.merge = false;
  std::shared_ptr<const Model> flushed;  // the records of step 3's flush
  scenario.before_flush_5 = [&] {
    flushed = history.allowed().base;
    if (nth == 0) return;
    fault_fs->add_fault(util::FaultRule::once(op, error, nth).on_path("text_index"));
    std::lock_guard c(census_mu);
    armed = true;
  };
  const std::string label =
      std::string(util::fs_op_name(op)) + " " + std::strerror(error) + " at " + std::to_string(nth);
  SCOPED_TRACE(label);
  const bool completed = scenario.run();
  FaultOutcome out;
  {
    std::lock_guard c(census_mu);
    // The hook counts a call racing the rule's arrival on another thread one short at most: a
    // failed flush is the proof that it fired.
    out.fired = fired || !completed;
    out.in_cleanup = fired && fired_in_cleanup;
  }
  fault_fs->clear_faults();
  if (nth == 0) {
    EXPECT_TRUE(completed) << scenario.failed_where();
  }
  if (completed) {
    EXPECT_TRUE(!out.fired || out.in_cleanup) << "the failed flush reported success";
  } else {
    EXPECT_NE(scenario.failed_where().find("step 5"), std::string::npos) << scenario.failed_where();
    if (retry) {
      auto retried = flush_store(scenario.store());
      EXPECT_TRUE(retried.has_value()) << "the next flush failed: " << retried.error().message();
    }
  }
  hooked->hook = nullptr;
  const Model want = scenario.memory();
  drop(scenario.store());

  auto opened = kill_loop::open_after_kill(path);
  if (!opened) {
    ADD_FAILURE() << "reopen: " << opened.error().message();
    return out;
  }
  VectorStore& store = *opened;
  const Model got = persist_testing::model_of(store);
  EXPECT_EQ(got, want) << "records after the failed flush";
  if (store.parts().text_index == nullptr) {
    ADD_FAILURE() << "the text index is gone";
    return out;
  }
  TextProbe probe(store, got);
  for (const auto& [id, rec] : want) {
    ++out.texts;
    const auto before = flushed->find(id);
    const bool untouched = before != flushed->end() && before->second == rec;
    // Without a retry a replaced record keeps its flushed text unless the failed commit landed.
    const bool old_found = !untouched && !retry && before != flushed->end() &&
                           probe.found_for(id, token_of(before->second));
    const bool found = probe.found_for(id, token_of(rec));
    EXPECT_FALSE(old_found && found) << id << " has its old and its new text";
    if (found || old_found) continue;
    EXPECT_FALSE(completed) << "t" << token_of(rec) << " of " << id
                            << " lost by a flush that succeeded";
    // Only what the failed commit had queued may be gone.
    EXPECT_FALSE(untouched) << "t" << token_of(rec) << " of " << id
                            << " was flushed before the fault and is lost";
    ++out.lost;
  }
  for (const auto& [id, rec] : *flushed) {
    if (!want.contains(id)) {
      EXPECT_FALSE(probe.found_for(id, token_of(rec)))
          << "t" << token_of(rec) << " of deleted " << id << " came back";
    }
  }
  drop(store);
  return out;
}

TEST(TextPowerLossCrash, FaultsUnderTheTextFolderFailTheFlushAndTheNextOneRecovers) {
  std::map<util::FsOp, uint64_t> census;
  const FaultOutcome clean = run_text_fault(util::FsOp::kWrite, EIO, 0, true, &census);
  EXPECT_EQ(clean.lost, 0u);
  uint64_t runs = 0;
  uint64_t unreached = 0;
  uint64_t in_cleanup = 0;
  uint64_t losing_runs = 0;
  uint64_t lost = 0;
  for (const util::FsOp op : kFaultOps) {
    const uint64_t count = census[op];
    if (count == 0) {
      std::cout << util::fs_op_name(op) << ": never called under the text folder\n";
      continue;
    }
    for (uint64_t n = 1; n <= count; ++n) {
      for (const int error : {EIO, ENOSPC}) {
        if (!full_coverage()) {
          // The first, the last and every fifth point, each with one error in turn.
          if (n != 1 && n != count && n % (5 * kSampleFactor) != 0) continue;
          if ((n % 2 == 1) != (error == EIO)) continue;
        }
        for (const bool retry : {true, false}) {
          const FaultOutcome r = run_text_fault(op, error, n, retry);
          ++runs;
          unreached += r.fired ? 0 : 1;
          in_cleanup += r.in_cleanup ? 1 : 0;
          if (retry) {
            lost += r.lost;
            losing_runs += r.lost > 0 ? 1 : 0;
          }
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
  std::cout << "text fault runs: " << runs << " (" << unreached << " whose call did not come, "
            << in_cleanup
            << " in the file collection after the commit), retried runs that lost texts: "
            << losing_runs << ", texts lost: " << lost << " (of " << clean.texts << " per run)\n";
}

}  // namespace
}  // namespace vorbix::text
