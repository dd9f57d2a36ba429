// The parent side of a kill loop, shared by the store's loop and the text bridge's: starting a
// kill-loop child on a pipe, killing it (after a random delay, or letting it kill itself at a
// file-system call), parsing its reports (kill_protocol.h), replaying them over a model of the
// records and checking the reopened store against it. A loop adds its own checks through a
// callback that sees the iteration's operations and the reopened store. Test-only; not
// thread-safe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/util/temp_dir.h"
#include "src/util/test_seed.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/kill_protocol.h"

namespace vorbix::kill_loop {

// id -> (vector seed, op number in the metadata).
using Contents = std::map<std::string, std::pair<uint64_t, uint64_t>>;

struct Report {
  char type = 0;  // 'I', 'A', 'E', and 'O' (the log's length when the child starts)
  uint64_t op = 0;
  char kind = 0;  // for 'I': S M D B F, and the text kinds T U Q L
  // S, T, B and L: (id, seed); M, U, D: (id, 0)
  std::vector<std::pair<std::string, uint64_t>> items;
  uint64_t wal = 0;                                     // for 'A'
};

// A set with text replaces the record as a set does, an update with text keeps its vector as a
// metadata update does, and a text search flushes first. A list with text ('L') is logged item
// by item, as sets are, and a kill in it may keep any first part of it.
inline char record_kind(char kind) {
  switch (kind) {
    case 'T':
      return 'S';
    case 'U':
      return 'M';
    case 'Q':
      return 'F';
    default:
      return kind;
  }
}

inline std::vector<Report> parse(const std::string& text) {
  std::vector<Report> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (lines.eof() && !text.empty() && text.back() != '\n') break;  // torn last line
    std::istringstream in(line);
    Report r;
    in >> r.type >> r.op;
    if (r.type == 'I') {
      in >> r.kind;
      std::string id;
      uint64_t seed = 0;
      const char k = record_kind(r.kind);
      if (k == 'S' || k == 'B' || k == 'L') {
        while (in >> id >> seed) r.items.emplace_back(id, seed);
      } else if (k == 'M' || k == 'D') {
        in >> id;
        r.items.emplace_back(id, 0);
      }
    } else if (r.type == 'A' || r.type == 'O') {
      in >> r.wal;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The effect of an operation on `target`, given the child's view `mem` before it.
inline void apply(Contents& target, const Contents& mem, const Report& op) {
  switch (record_kind(op.kind)) {
    case 'S':
      target[op.items[0].first] = {op.items[0].second, op.op};
      break;
    case 'M':
      if (auto it = mem.find(op.items[0].first); it != mem.end()) {
        target[op.items[0].first] = {it->second.first, op.op};
      }
      break;
    case 'D':
      target.erase(op.items[0].first);
      break;
    case 'B':
    case 'L':
      for (const auto& [id, seed] : op.items) target[id] = {seed, op.op};
      break;
    default:
      break;
  }
}

inline bool is_logged(const Report& op) {
  const char k = record_kind(op.kind);
  return k == 'S' || k == 'M' || k == 'D' || k == 'L';
}

inline std::string describe(const Contents& c) {
  std::ostringstream out;
  for (const auto& [id, v] : c) out << id << "=" << v.first << "/" << v.second << " ";
  return out.str();
}

// Reads the store's records as contents, checking each record on its own: id form, vector
// length and content, metadata hash.
inline Contents observe(const VectorStore& store) {
  Contents out;
  for (const auto& [slot, record] : store.parts().records.iter_live()) {
    const std::string id(record.id);
    EXPECT_EQ(id.rfind("k", 0), 0u) << id;
    EXPECT_EQ(record.vector.size(), kDims) << id;
    bool zero = true;
    for (float f : record.vector) zero = zero && f == 0.0f;
    EXPECT_FALSE(zero) << id;
    const util::Json metadata = record.metadata.value_or(util::Json());
    if (!metadata.contains("op")) {
      ADD_FAILURE() << id << " has no op metadata";
      continue;
    }
    const std::vector<float> v(record.vector.begin(), record.vector.end());
    EXPECT_EQ(metadata["h"].get<uint64_t>(), vector_hash(v))
        << id << ": metadata of another vector";
    // The seed is not stored; the caller compares vectors through the seeds it expects.
    out[id] = {0, metadata["op"].get<uint64_t>()};
  }
  return out;
}

inline bool matches(const VectorStore& store, const Contents& observed, const Contents& want) {
  if (observed.size() != want.size()) return false;
  for (const auto& [id, value] : want) {
    auto it = observed.find(id);
    if (it == observed.end() || it->second.second != value.second) return false;
    const auto got = store.get(id);
    if (!got || got->first != vector_for(value.first)) return false;
  }
  return true;
}

struct ChildRun {
  std::string output;
  int status = 0;
};

inline ChildRun run_child(const char* child, const std::string& path, uint64_t seed,
                          uint64_t self_kill_at, std::chrono::milliseconds delay) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string seed_arg = std::to_string(seed);
  const std::string kill_arg = std::to_string(self_kill_at);
  const int child_fd = 3;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], child_fd);  // dup2 clears close-on-exec on the copy
    const char* args[] = {child, path.c_str(), seed_arg.c_str(), kill_arg.c_str(), "3", nullptr};
    ::execv(child, const_cast<char* const*>(args));
    ::_exit(127);
  }
  ::close(fds[1]);
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  bool killed = self_kill_at != 0;
  char buf[4096];
  for (;;) {
    int timeout = -1;
    if (!killed) {
      const auto left = delay - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
      } else {
        timeout = static_cast<int>(left.count());
      }
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

// One reported operation as the parent replayed it.
struct Step {
  Report op;           // the 'I' line
  bool acked = false;  // false only for the operation in flight at the kill
  // Acknowledged, and everything before it (itself included) was durable when it returned: a
  // flush, or a checkpoint inside the operation.
  bool durable = false;
  uint64_t wal = 0;  // the log's entry count after it
};

// What a loop's own check sees after each reopen.
struct Iteration {
  uint64_t number = 0;
  const std::vector<Step>& steps;
  VectorStore& store;
};

struct LoopOptions {
  const char* child = nullptr;
  const char* name = "kill loop";
  // Iterations without VORBIX_KILL_ITERATIONS, and with VORBIX_TEXT_STRESS=1 when not 0.
  uint64_t iterations = 100;
  uint64_t stress_iterations = 0;
  // A self-killing child dies at a file-system call drawn from 1 to this.
  uint64_t max_self_kill_call = 1500;
  // Called after each reopen once the records passed; may add failures.
  std::function<void(const Iteration&)> check;
};

inline uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* s = std::getenv(name);
  return s != nullptr && *s != '\0' ? std::strtoull(s, nullptr, 10) : fallback;
}

// The loop: each iteration starts a child on one store, kills it, replays its reports, reopens
// the store and holds its records to the model (one of: the durable state, that plus the
// operation in flight, or everything). Environment: VORBIX_SEED (default: a fresh seed, printed)
// and VORBIX_KILL_ITERATIONS.
inline void run_kill_loop(const LoopOptions& options) {
  // A kill keeps the page cache: syncs prove nothing here, so the store may live in memory.
  if (util::default_file_system().stat("/dev/shm").value_or(util::FileStat{}).is_directory &&
      ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  const uint64_t seed = util::test_seed();
  uint64_t default_iterations = options.iterations;
  if (const char* s = std::getenv("VORBIX_TEXT_STRESS");
      options.stress_iterations != 0 && s != nullptr && std::string(s) == "1") {
    default_iterations = options.stress_iterations;
  }
  const uint64_t iterations = env_u64("VORBIX_KILL_ITERATIONS", default_iterations);
  std::printf("%s: VORBIX_KILL_ITERATIONS=%llu\n", options.name,
              static_cast<unsigned long long>(iterations));
  std::mt19937_64 rng(seed);
  util::TempDir dir;
  const std::string path = dir.file("db");
  Contents base;
  uint64_t acked_total = 0;
  uint64_t flushes = 0;
  uint64_t checkpoints = 0;
  for (uint64_t iter = 0; iter < iterations; ++iter) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " iteration " << iter);
    const uint64_t child_seed = (seed % 1'000'000) * 10'000 + iter + 1;
    const bool self_kill = rng() % 2 == 1;
    const uint64_t kill_at = self_kill ? 1 + rng() % options.max_self_kill_call : 0;
    const auto delay = std::chrono::milliseconds(5 + rng() % 120);
    const ChildRun run = run_child(options.child, path, child_seed, kill_at, delay);
    ASSERT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0)
        << "child exited with " << WEXITSTATUS(run.status);

    // Replay the reports over the model.
    Contents mem = base;
    Contents durable = base;
    std::vector<Step> steps;
    std::optional<Report> in_flight;
    uint64_t last_wal = 0;
    for (const Report& r : parse(run.output)) {
      if (r.type == 'O') {
        // What the previous run left in the log: a batch that empties it checkpointed.
        last_wal = r.wal;
        continue;
      }
      if (r.type == 'I') {
        in_flight = r;
        continue;
      }
      ASSERT_EQ(r.type, 'A') << "operation " << r.op << " failed in the child";
      ASSERT_TRUE(in_flight && in_flight->op == r.op);
      const Report op = *in_flight;
      in_flight.reset();
      ++acked_total;
      const bool logged = is_logged(op);
      if (logged) apply(durable, mem, op);
      apply(mem, mem, op);
      const char kind = record_kind(op.kind);
      // A flush, or a checkpoint inside the operation (the log emptied), covers everything.
      const bool covered =
          kind == 'F' || (logged && r.wal == 0) || (kind == 'B' && last_wal > 0 && r.wal == 0);
      if (covered) {
        durable = mem;
        ++(kind == 'F' ? flushes : checkpoints);
      }
      steps.push_back({op, true, covered, r.wal});
      last_wal = r.wal;
    }
    std::vector<Contents> candidates{durable};
    if (in_flight) {
      steps.push_back({*in_flight, false, false, 0});
      Contents with_op = durable;
      apply(with_op, mem, *in_flight);
      candidates.push_back(with_op);
      // A list's entries are written together, and a kill may cut them short: any first part.
      for (std::size_t j = 1; record_kind(in_flight->kind) == 'L' && j < in_flight->items.size();
           ++j) {
        Report part = *in_flight;
        part.items.resize(j);
        Contents with_part = durable;
        apply(with_part, mem, part);
        candidates.push_back(with_part);
      }
      Contents everything = mem;
      apply(everything, mem, *in_flight);
      candidates.push_back(everything);
    }

    auto opened = open_after_kill(path);
    ASSERT_TRUE(opened) << opened.error().message();
    VectorStore& store = *opened;
    const Contents observed = observe(store);
    bool ok = false;
    for (const Contents& c : candidates) ok = ok || matches(store, observed, c);
    if (!ok) {
      std::ostringstream want;
      for (const Contents& c : candidates) want << "\n  or " << describe(c);
      FAIL() << "reopened store holds\n     " << describe(observed) << "\nexpected" << want.str();
    }
    // Sampled records are found by graph search and by filtered search.
    int sampled = 0;
    for (const auto& [slot, record] : store.parts().records.iter_live()) {
      if (++sampled > 8) break;
      const auto hits = store.search_with_options(record.vector, 1, nullptr, 200, std::nullopt);
      ASSERT_TRUE(hits && !hits->empty());
      EXPECT_EQ((*hits)[0].id, record.id);
      const MetadataFilter f = MetadataFilter::eq("op", record.metadata.value()["op"]);
      const auto filtered = store.search_with_options(record.vector, 1, &f, 200, std::nullopt);
      ASSERT_TRUE(filtered && !filtered->empty()) << record.id;
      EXPECT_EQ((*filtered)[0].id, record.id);
    }
    if (options.check) options.check(Iteration{iter, steps, store});
    if (::testing::Test::HasFailure()) return;
    // What the reopen shows is the base of the next run; recover the seeds from the model.
    Contents next;
    for (const auto& [id, value] : observed) {
      for (const Contents& c : candidates) {
        if (auto it = c.find(id); it != c.end() && it->second.second == value.second) {
          next[id] = it->second;
          break;
        }
      }
    }
    base = std::move(next);
  }
  std::printf("%s: %llu acknowledged operations, %llu flushes, %llu checkpoints seen\n",
              options.name, static_cast<unsigned long long>(acked_total),
              static_cast<unsigned long long>(flushes),
              static_cast<unsigned long long>(checkpoints));
  EXPECT_GT(acked_total, iterations);
}

}  // namespace vorbix::kill_loop
