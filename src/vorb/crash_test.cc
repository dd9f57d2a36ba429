// Crash safety of the storage file family: a sweep that fails each seam call of a workload in
// turn (and crashes after each one) and checks what a reopen recovers, and a real process
// killed with SIGKILL while it appends and syncs log entries. Single-threaded apart from the
// forked writer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/util/test_seed.h"
#include "src/vorb/test_util.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {
namespace {

using util::FaultRule;
using util::FsOp;

RecordTable table_of(const std::set<std::string>& ids) {
  RecordTable t(2);
  for (const auto& id : ids) t.set(id, {1, 2}, util::Json{{"id", id}});
  return t;
}

template <typename Ids>
std::set<std::string> keys(const Ids& m) {
  std::set<std::string> out;
  for (const auto& [id, slot] : m) out.insert(std::string(id));
  return out;
}

// What one run of the workload got acknowledged, and what it attempted.
struct Outcome {
  std::set<std::string> acked;
  std::set<std::string> attempted;
  std::vector<std::set<std::string>> storage_states;  // contents P.vorb may hold
};

// create, appends, a rewrite, a log-only checkpoint (records snapshot, then truncation),
// appends, another rewrite and a last append; stops at the first failure, like a process that
// gives up.
Outcome run_workload(util::FileSystem& fs, const std::string& path) {
  Outcome out;
  out.storage_states.push_back({});
  auto created = VorbFile::create(fs, path, 2);
  if (!created) return out;
  std::unique_ptr<VorbFile> vf = std::move(*created);
  int next = 0;
  const auto append = [&] {
    const std::string id = "a" + std::to_string(next++);
    out.attempted.insert(id);
    const float v[2] = {1, 2};
    if (!vf->wal_append_insert(id, v, R"({"k":1})") || !vf->wal_sync()) return false;
    out.acked.insert(id);
    return true;
  };
  const auto rewrite = [&] {
    out.storage_states.push_back(out.acked);
    return vf->write_vorb_manifest(table_of(out.acked), {}).has_value();
  };
  const auto log_checkpoint = [&] {
    if (!vf->write_records_snapshot(table_of(out.acked), {}, vf->wal_truncation_epoch())) {
      return false;
    }
    return vf->wal().truncate().has_value();
  };
  (void)(append() && append() && rewrite() && append() && log_checkpoint() && append() &&
         rewrite() && append());
  return out;
}

// Opens the family as the store open will, replaying what the loaded state does not hold, and
// checks it against the outcome; then a rewrite must succeed and leave no temporary file.
void check_recovery(const std::string& path, const Outcome& outcome) {
  util::PosixFileSystem posix;
  if (!posix.exists(compute_vorb_path(path)).value()) {
    EXPECT_TRUE(outcome.acked.empty()) << "acknowledged entries without a storage file";
    return;
  }
  auto opened = VorbFile::open(posix, path);
  ASSERT_TRUE(opened) << opened.error().describe();
  VorbFile& vf = **opened;
  const std::set<std::string> stored = keys(vf.manifest().id_map());
  EXPECT_NE(std::find(outcome.storage_states.begin(), outcome.storage_states.end(), stored),
            outcome.storage_states.end())
      << "P.vorb holds neither the old nor the new state";

  std::set<std::string> recovered = stored;
  const auto cutoff = vf.manifest_wal_replay_cutoff();
  const std::uint64_t log_epoch = vf.wal_truncation_epoch();
  std::optional<SlimRecordsSnapshot> slim;
  if (auto epoch = vf.records_snapshot_epoch()) {
    const bool newer = !cutoff || *epoch > cutoff->epoch ||
                       (*epoch == cutoff->epoch && vf.records_newer_than_vorb());
    if (newer) {
      if (auto loaded = vf.load_records_snapshot(); loaded && *loaded) slim = std::move(**loaded);
    }
  }
  bool replay = true;
  if (slim) {
    recovered = keys(slim->id_to_slot);
    replay = log_epoch > slim->wal_truncation_epoch;
  }
  if (replay) {
    auto pending = vf.pending_wal_entries();
    ASSERT_TRUE(pending) << pending.error().describe();
    for (const WalEntry& e : *pending) {
      ASSERT_TRUE(e.verify());
      if (!slim && cutoff && cutoff->max_ts && log_epoch == cutoff->epoch &&
          e.header.timestamp <= *cutoff->max_ts) {
        continue;
      }
      auto insert = parse_wal_insert(e.data);
      ASSERT_TRUE(insert) << "a half-written entry was returned";
      recovered.insert(insert->id);
    }
  }
  for (const auto& id : outcome.acked) EXPECT_TRUE(recovered.contains(id)) << "lost " << id;
  for (const auto& id : recovered) EXPECT_TRUE(outcome.attempted.contains(id)) << "invented " << id;

  ASSERT_TRUE(vf.write_vorb_manifest(table_of(recovered), {}));
  EXPECT_FALSE(posix.exists(compute_vorb_path(path) + ".tmp").value());
  EXPECT_EQ(vf.wal_len(), 0u);
}

class CrashTest : public ::testing::Test {
 protected:
  std::string fresh_path() { return dir_.file("s" + std::to_string(runs_++)); }
  util::TempDir dir_;
  util::PosixFileSystem posix_;
  int runs_ = 0;
};

TEST_F(CrashTest, FailingEachCallOfAKindKeepsTheFamilyRecoverable) {
  const FsOp kinds[] = {FsOp::kWrite,  FsOp::kSync,    FsOp::kDataSync, FsOp::kRename,
                        FsOp::kSyncDir, FsOp::kTruncate, FsOp::kLink,     FsOp::kOpen};
  for (FsOp kind : kinds) {
    for (std::uint64_t n = 1;; ++n) {
      for (bool crash : {false, true}) {
        SCOPED_TRACE(std::string(util::fs_op_name(kind)) + " #" + std::to_string(n) +
                     (crash ? " then crash" : ""));
        const std::string path = fresh_path();
        util::FaultFileSystem fs(posix_);
        fs.add_fault(FaultRule::once(kind, EIO, n));
        const std::uint64_t before = fs.call_count(kind);
        const Outcome outcome = run_workload(fs, path);
        const bool fired = fs.call_count(kind) - before >= n;
        if (crash) {
          ASSERT_TRUE(fs.crash());
        }
        check_recovery(path, outcome);
        if (!fired) goto next_kind;
      }
      ASSERT_LT(n, 500u);
    }
  next_kind:;
  }
}

TEST_F(CrashTest, CrashAfterEveryCallKeepsTheFamilyRecoverable) {
  for (int limit = 0;; ++limit) {
    SCOPED_TRACE("crash after call " + std::to_string(limit));
    const std::string path = fresh_path();
    util::FaultFileSystem fs(posix_);
    testing::HookFileSystem hooked(fs);
    int calls = 0;
    hooked.hook = [&](FsOp, const std::string&) {
      testing::HookAction a;
      if (calls++ >= limit) a.fail_errno = EIO;  // the process is gone from here on
      return a;
    };
    const Outcome outcome = run_workload(hooked, path);
    const bool finished = calls <= limit;
    ASSERT_TRUE(fs.crash());
    check_recovery(path, outcome);
    if (finished) break;
    ASSERT_LT(limit, 2000);
  }
}

// The bytes of entry `seq`: its size and values follow from the number alone.
std::vector<float> entry_vector(std::uint64_t seq) {
  std::mt19937_64 rng(seq * 7919 + 1);
  const unsigned pick = rng() % 100;
  const std::size_t n = pick < 4 ? 262144 : pick < 30 ? rng() % 16384 : rng() % 64;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(seq) + static_cast<float>(i);
  return v;
}

// The child: opens the family, continues the sequence after what the log holds, and reports
// each entry on the pipe once it is synced. Runs until it is killed.
[[noreturn]] void writer_child(const std::string& path, int report_fd) {
  auto vf = VorbFile::open(util::default_file_system(), path);
  if (!vf) ::_exit(2);
  auto pending = (*vf)->pending_wal_entries();
  if (!pending) ::_exit(3);
  for (std::uint64_t seq = pending->size();; ++seq) {
    const std::vector<float> v = entry_vector(seq);
    if (!(*vf)->wal_append_insert("e" + std::to_string(seq), v, R"({"seq":1})")) ::_exit(4);
    if (!(*vf)->wal_sync()) ::_exit(5);
    if (::write(report_fd, &seq, sizeof seq) != sizeof seq) ::_exit(6);
  }
}

TEST_F(CrashTest, KilledWriterLosesNoAcknowledgedEntry) {
#if defined(__SANITIZE_ADDRESS__)
  // The parent's opens run on the worker pool; a writer forked while pool threads allocate can
  // hang in the sanitizer's allocator, which takes no lock around fork. Serially, the parent has
  // no other thread to fork beside.
  tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
#endif
  const std::string path = dir_.file("killed");
  ASSERT_TRUE(VorbFile::create(posix_, path, 0));
  const std::uint64_t seed = util::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uint64_t total_reported = 0;
  std::uint64_t waited_rounds = 0;
  int torn_tails = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      writer_child(path, fds[1]);
    }
    ::close(fds[1]);
    std::vector<std::uint64_t> reported;
    std::uint64_t seq;
    // Every other round waits for the writer's first acknowledged entry, so that those rounds
    // kill it while it appends whatever the machine's speed; the others may kill it during its
    // open. (A writer that exits instead ends the pipe, and the status check below reports it.)
    if (round % 2 == 0) {
      ++waited_rounds;
      if (::read(fds[0], &seq, sizeof seq) == sizeof seq) reported.push_back(seq);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    while (::read(fds[0], &seq, sizeof seq) == sizeof seq) reported.push_back(seq);
    ::close(fds[0]);
    total_reported += reported.size();

    const std::uint64_t size_before = posix_.stat(path + ".wal").value().size;
    auto vf = VorbFile::open(posix_, path).value();
    if (vf->wal().end_offset() < size_before) ++torn_tails;
    const auto pending = vf->pending_wal_entries();
    ASSERT_TRUE(pending) << pending.error().describe();
    for (std::size_t i = 0; i < pending->size(); ++i) {
      const WalEntry& e = (*pending)[i];
      ASSERT_TRUE(e.verify()) << i;
      const auto insert = parse_wal_insert(e.data);
      ASSERT_TRUE(insert) << i;
      ASSERT_EQ(insert->id, "e" + std::to_string(i));
      ASSERT_EQ(insert->vector, entry_vector(i)) << i;
    }
    if (!reported.empty()) {
      // Every reported entry is there; at most one complete entry was never reported.
      EXPECT_GE(pending->size(), reported.back() + 1);
      EXPECT_LE(pending->size(), reported.back() + 2);
    }
    // Keep the log to a manageable size; the next writer then starts a new sequence.
    if (vf->wal().end_offset() > (64u << 20)) {
      ASSERT_TRUE(vf->wal().truncate());
    }
  }
  EXPECT_GE(total_reported, waited_rounds);
  std::printf("entries reported %llu, torn tails cut %d of 24 kills\n",
              static_cast<unsigned long long>(total_reported), torn_tails);
}

}  // namespace
}  // namespace vorbix::vorb
