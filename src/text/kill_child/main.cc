// The text kill-loop child: opens a store on a path with text search enabled and runs random
// sets with text, lists of records with and without texts, updates to a new text, plain sets,
// deletes, batch sets, flushes and text searches, reporting each operation over a pipe before
// it starts and after it returns, until its parent kills it (or, given a call count, until it
// kills itself at that file-system call).
// Every text holds the unique token "t<op>" ("t<op>l<j>" for item j of a list). Usage:
//   vorbix_text_kill_child PATH SEED [SELF_KILL_AT_CALL] [REPORT_FD]
// Single-threaded apart from the store's worker pool and the text engine's threads.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "src/text/install.h"
#include "src/text/text_search.h"
#include "src/vorb/store/kill_child_support.h"
#include "src/vorb/store/kill_protocol.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"

namespace {

using namespace vorbix;

using kill_child::report;

std::string text_for(uint64_t op) { return "note t" + std::to_string(op); }

}  // namespace

int main(int argc, char** argv) {
  const std::optional<kill_child::Args> args = kill_child::parse_args(argc, argv);
  if (!args) return 2;
  text::install_text_index_factories();
  const std::string& path = args->path;
  const uint64_t seed = args->seed;
  const PersistEnv env = kill_child::env_killing_at(args->kill_at);
  auto opened = kill_loop::open_after_kill(path, env);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 3;
  }
  VectorStore store = std::move(*opened);
  if (auto enabled = text::enable_text_search_with_config(store, TextSearchConfig{20}); !enabled) {
    std::fprintf(stderr, "enable failed: %s\n", enabled.error().message().c_str());
    return 3;
  }
  // Log-only checkpoints every few dozen entries instead of every 10,000.
  vorb_storage(store)->set_checkpoint_trigger_for_testing(25);

  std::mt19937_64 rng(seed);
  const auto pick = [&](uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
  };
  const uint64_t first_op = seed * 100000;
  // The log's length at the start: a checkpoint inside the first operation empties it.
  report("O 0 " + std::to_string(store.info().wal_entries));
  // A failed flush is reported, and its error goes to stderr for the parent's log.
  const auto flush = [&](uint64_t op) {
    auto r = flush_store(store);
    if (!r) {
      std::fprintf(stderr, "flush %llu failed: %s\n", static_cast<unsigned long long>(op),
                   r.error().message().c_str());
    }
    return r.has_value();
  };
  for (uint64_t i = 0; i < 5000; ++i) {
    const uint64_t op = first_op + i;
    const uint64_t kind = pick(100);
    const std::string id = kill_loop::id_for(static_cast<uint32_t>(pick(60)));
    const auto done = [&](bool ok) {
      report(ok ? "A " + std::to_string(op) + " " + std::to_string(store.info().wal_entries)
                : "E " + std::to_string(op));
    };
    if (kind < 10) {
      // A list of records with and without texts, on the road of a Python list `set`.
      auto [items, line] = kill_child::random_list(op, 2 + pick(5), pick);
      report(line);
      done(text::set_list_with_text(store, std::move(items)).has_value());
    } else if (kind < 35) {
      const std::vector<float> v = kill_loop::vector_for(op);
      report("I " + std::to_string(op) + " T " + id + " " + std::to_string(op));
      done(text::set_with_text(store, id, v, text_for(op), kill_loop::metadata_for(op, v))
               .has_value());
    } else if (kind < 47) {
      auto current = store.get(id);
      if (!current) continue;
      report("I " + std::to_string(op) + " U " + id);
      done(text::set_with_text(store, id, current->first, text_for(op),
                               kill_loop::metadata_for(op, current->first))
               .has_value());
    } else if (kind < 55) {
      // A plain set replaces the record and leaves its text document as it was.
      const std::vector<float> v = kill_loop::vector_for(op);
      report("I " + std::to_string(op) + " S " + id + " " + std::to_string(op));
      done(store.set(id, v, kill_loop::metadata_for(op, v)).has_value());
    } else if (kind < 75) {
      if (!store.contains(id)) continue;
      report("I " + std::to_string(op) + " D " + id);
      std::vector<std::string> ids{id};
      done(store.delete_batch(ids).has_value());
    } else if (kind < 82) {
      const uint64_t n = 2 + pick(4);
      auto [items, line] = kill_child::random_batch(op, n, pick);
      report(line);
      done(store.set_batch(std::move(items)).has_value());
    } else if (kind < 91) {
      report("I " + std::to_string(op) + " F");
      report(flush(op) ? "A " + std::to_string(op) + " 0" : "E " + std::to_string(op));
    } else {
      // A text search flushes first; one that returns is a completed flush.
      report("I " + std::to_string(op) + " Q");
      const bool ok =
          flush(op) &&
          text::search_text(store, "t" + std::to_string(first_op + pick(i + 1)), 10).has_value();
      report(ok ? "A " + std::to_string(op) + " 0" : "E " + std::to_string(op));
    }
  }
  return 0;
}
