// The child side of a kill loop, shared by the store's child and the text bridge's: the report
// pipe, the command line, the file system that kills the process at a given call, and the
// command loop that draws the operations. Single-threaded use: the report descriptor is
// process-wide.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/vector/store/vector_store.h"
#include "src/vorb/store/kill_protocol.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"
#include "src/vorb/test_util.h"

namespace vorbix::kill_child {

inline int report_fd = 1;

inline void report(const std::string& line) {
  const std::string out = line + "\n";
  // Short lines are written whole by one call on a pipe.
  (void)!::write(report_fd, out.data(), out.size());
}

struct Args {
  std::string path;
  uint64_t seed = 0;
  uint64_t kill_at = 0;  // the file-system call at which the child kills itself; 0: never
};

// PATH SEED [SELF_KILL_AT_CALL] [REPORT_FD]; the usage line and nothing when arguments are
// missing. Sets the report descriptor.
inline std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH SEED [SELF_KILL_AT_CALL] [REPORT_FD]\n", argv[0]);
    return std::nullopt;
  }
  Args args{argv[1], std::strtoull(argv[2], nullptr, 10),
            argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0};
  if (argc > 4) report_fd = std::atoi(argv[4]);
  return args;
}

// The default file system, or one that sends SIGKILL to the process at call `kill_at`.
inline PersistEnv env_killing_at(uint64_t kill_at) {
  PersistEnv env;
  if (kill_at == 0) return env;
  auto hooked = std::make_shared<vorb::testing::HookFileSystem>(util::default_file_system());
  auto calls = std::make_shared<std::atomic<uint64_t>>(0);
  hooked->hook = [calls, kill_at](util::FsOp, const std::string&) {
    if (++*calls == kill_at) ::kill(::getpid(), SIGKILL);
    return vorb::testing::HookAction{};
  };
  env.fs = hooked;
  return env;
}

// A batch of `n` draws of ids k0..k59 (repeats dropped) with vectors from distinct seeds, and
// its report line "I <op> B <id> <seed> ...".
template <class Pick>
std::pair<std::vector<BatchItem>, std::string> random_batch(uint64_t op, uint64_t n, Pick& pick) {
  std::vector<BatchItem> items;
  std::string line = "I " + std::to_string(op) + " B";
  for (uint64_t j = 0; j < n; ++j) {
    const std::string bid = kill_loop::id_for(static_cast<uint32_t>(pick(60)));
    bool repeated = false;
    for (const BatchItem& it : items) repeated = repeated || it.id == bid;
    if (repeated) continue;
    const uint64_t vseed = op * 16 + j + 1'000'000'000ull;
    std::vector<float> v = kill_loop::vector_for(vseed);
    line += " " + bid + " " + std::to_string(vseed);
    items.push_back({bid, {v}, kill_loop::metadata_for(op, v)});
  }
  return {std::move(items), std::move(line)};
}

// Whether item `j` of the list of operation `op` carries a text ("note t<op>l<j>"): two items
// in three, so that a list mixes items with and without text.
inline bool list_item_has_text(uint64_t op, uint64_t j) { return (op + j) % 3 != 0; }
inline std::string list_item_text(uint64_t op, uint64_t j) {
  return "note t" + std::to_string(op) + "l" + std::to_string(j);
}

// A list for the text road, drawn as random_batch draws a batch, its report line
// "I <op> L <id> <seed> ...", item j with text as list_item_has_text says.
template <class Pick>
std::pair<std::vector<ListItem>, std::string> random_list(uint64_t op, uint64_t n, Pick& pick) {
  auto [batch, line] = random_batch(op, n, pick);
  line.replace(line.find(" B"), 2, " L");
  std::vector<ListItem> items;
  for (BatchItem& item : batch) {
    const uint64_t j = items.size();
    std::optional<std::string> text;
    if (list_item_has_text(op, j)) text = list_item_text(op, j);
    items.push_back(ListItem{std::move(item.id), std::move(item.vector.data),
                             std::move(item.metadata), std::move(text)});
  }
  return {std::move(items), std::move(line)};
}

// One operation of the command loop: its place in the run, its number in the reports, its kind
// (a draw below 100) and the id it works on (a draw of k0..k59).
struct Operation {
  uint64_t index = 0;
  uint64_t op = 0;
  uint64_t kind = 0;
  std::string id;
};

// What a child's operations draw from and report through: the store, the seed's draws and the
// numbers of the run's operations.
class CommandLoop {
 public:
  CommandLoop(VectorStore& store, uint64_t seed)
      : store_(store), rng_(seed), first_op_(seed * 100000) {}

  VectorStore& store() { return store_; }
  // The number of the run's first operation.
  uint64_t first_op() const { return first_op_; }
  // A draw below `n`.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  // "A <op> <log entries>" when the operation succeeded, "E <op>" when it failed.
  void done(uint64_t op, bool ok) {
    report(ok ? "A " + std::to_string(op) + " " + std::to_string(store_.info().wal_entries)
              : "E " + std::to_string(op));
  }
  // The same for an operation that ends in a flush: "A <op> 0" or "E <op>".
  void done_durable(uint64_t op, bool ok) {
    report(ok ? "A " + std::to_string(op) + " 0" : "E " + std::to_string(op));
  }

  // The operations both children run, each reported before it starts and after it returns.
  // A set of `id` to the vector of seed `op`: "I <op> S <id> <op>".
  void set(uint64_t op, const std::string& id) {
    const std::vector<float> v = kill_loop::vector_for(op);
    report("I " + std::to_string(op) + " S " + id + " " + std::to_string(op));
    done(op, store_.set(id, v, kill_loop::metadata_for(op, v)).has_value());
  }
  // A delete of `id`, when the store holds it: "I <op> D <id>".
  void delete_record(uint64_t op, const std::string& id) {
    if (!store_.contains(id)) return;
    report("I " + std::to_string(op) + " D " + id);
    std::vector<std::string> ids{id};
    done(op, store_.delete_batch(ids).has_value());
  }
  // A batch set of `n` draws (random_batch): "I <op> B <id> <seed> ...".
  void set_batch(uint64_t op, uint64_t n) {
    const auto draw = [this](uint64_t below) { return pick(below); };
    auto [items, line] = random_batch(op, n, draw);
    report(line);
    done(op, store_.set_batch(std::move(items)).has_value());
  }

 private:
  VectorStore& store_;
  std::mt19937_64 rng_;
  uint64_t first_op_;
};

// A child's main: parses the command line, opens the store after a kill with the file system of
// the arguments, lets `prepare` make it ready (false: exit code 3, its error on stderr), makes
// log-only checkpoints every few dozen entries instead of every 10,000, reports the log's length
// and runs 5000 operations through `step`. The exit code: 0, 2 for a usage error, 3 when the
// store does not open.
template <class Prepare, class Step>
int run_command_loop(int argc, char** argv, Prepare&& prepare, Step&& step) {
  const std::optional<Args> args = parse_args(argc, argv);
  if (!args) return 2;
  // Outlives the store, whose storage file reaches the file system through it.
  const PersistEnv env = env_killing_at(args->kill_at);
  auto opened = kill_loop::open_after_kill(args->path, env);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 3;
  }
  VectorStore store = std::move(*opened);
  if (!prepare(store)) return 3;
  vorb_storage(store)->set_checkpoint_trigger_for_testing(25);
  CommandLoop loop(store, args->seed);
  // The log's length at the start: a checkpoint inside the first operation empties it.
  report("O 0 " + std::to_string(store.info().wal_entries));
  for (uint64_t i = 0; i < 5000; ++i) {
    // A braced list is evaluated in order: the kind is drawn before the id.
    const Operation operation{.index = i,
                              .op = loop.first_op() + i,
                              .kind = loop.pick(100),
                              .id = kill_loop::id_for(static_cast<uint32_t>(loop.pick(60)))};
    step(loop, operation);
  }
  return 0;
}

}  // namespace vorbix::kill_child
