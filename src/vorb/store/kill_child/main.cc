// The kill-loop child: opens a store on a path and runs random single-record sets, updates and
// deletes and batch sets with flushes, reporting each operation over a pipe before it starts
// and after it returns, until its parent kills it (or, given a call count, until it kills
// itself at that file-system call). Usage:
//   vorbix_persist_kill_child PATH SEED [SELF_KILL_AT_CALL] [REPORT_FD]
// Single-threaded apart from the store's worker pool.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "src/vorb/store/kill_child_support.h"
#include "src/vorb/store/kill_protocol.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"

namespace {

using namespace vorbix;
using kill_child::report;

}  // namespace

int main(int argc, char** argv) {
  const std::optional<kill_child::Args> args = kill_child::parse_args(argc, argv);
  if (!args) return 2;
  const std::string& path = args->path;
  const uint64_t seed = args->seed;
  const PersistEnv env = kill_child::env_killing_at(args->kill_at);
  auto opened = kill_loop::open_after_kill(path, env);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 3;
  }
  VectorStore store = std::move(*opened);
  // Log-only checkpoints every few dozen entries instead of every 10,000.
  vorb_storage(store)->set_checkpoint_trigger_for_testing(25);

  std::mt19937_64 rng(seed);
  const auto pick = [&](uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
  };
  const uint64_t first_op = seed * 100000;
  // The log's length at the start: a checkpoint inside the first operation empties it.
  report("O 0 " + std::to_string(store.info().wal_entries));
  for (uint64_t i = 0; i < 5000; ++i) {
    const uint64_t op = first_op + i;
    const uint64_t kind = pick(100);
    const std::string id = kill_loop::id_for(static_cast<uint32_t>(pick(60)));
    const auto done = [&](bool ok) {
      report(ok ? "A " + std::to_string(op) + " " + std::to_string(store.info().wal_entries)
                : "E " + std::to_string(op));
    };
    if (kind < 45) {
      const uint64_t vseed = op;
      const std::vector<float> v = kill_loop::vector_for(vseed);
      report("I " + std::to_string(op) + " S " + id + " " + std::to_string(vseed));
      done(store.set(id, v, kill_loop::metadata_for(op, v)).has_value());
    } else if (kind < 60) {
      auto current = store.get(id);
      if (!current) continue;
      report("I " + std::to_string(op) + " M " + id);
      done(store.update(id, std::nullopt, kill_loop::metadata_for(op, current->first))
               .has_value());
    } else if (kind < 78) {
      if (!store.contains(id)) continue;
      report("I " + std::to_string(op) + " D " + id);
      std::vector<std::string> ids{id};
      done(store.delete_batch(ids).has_value());
    } else if (kind < 95) {
      const uint64_t n = 2 + pick(8);
      auto [items, line] = kill_child::random_batch(op, n, pick);
      report(line);
      done(store.set_batch(std::move(items)).has_value());
      if (pick(2) == 0) continue;
      const uint64_t fop = op + 50000;
      report("I " + std::to_string(fop) + " F");
      report(flush_store(store) ? "A " + std::to_string(fop) + " 0" : "E " + std::to_string(fop));
    } else {
      report("I " + std::to_string(op) + " F");
      report(flush_store(store) ? "A " + std::to_string(op) + " 0" : "E " + std::to_string(op));
    }
  }
  return 0;
}
