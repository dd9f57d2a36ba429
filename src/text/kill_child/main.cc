// The text kill-loop child: opens a store on a path with text search enabled and runs random
// sets with text, lists of records with and without texts, updates to a new text, plain sets,
// deletes, batch sets, flushes and text searches, reporting each operation over a pipe before
// it starts and after it returns, until its parent kills it (or, given a call count, until it
// kills itself at that file-system call).
// Every text holds the unique token "t<op>" ("t<op>l<j>" for item j of a list). Usage:
//   vorbix_text_kill_child PATH SEED [SELF_KILL_AT_CALL] [REPORT_FD]
// Single-threaded apart from the store's worker pool and the text engine's threads.
#include <cstdio>
#include <string>
#include <vector>

#include "src/text/install.h"
#include "src/text/text_search.h"
#include "src/vorb/store/kill_child_support.h"
#include "src/vorb/store/kill_protocol.h"
#include "src/vorb/store/persistence.h"

namespace {

using namespace vorbix;

using kill_child::report;

std::string text_for(uint64_t op) { return "note t" + std::to_string(op); }

bool enable_text(VectorStore& store) {
  if (auto enabled = text::enable_text_search_with_config(store, TextSearchConfig{20}); !enabled) {
    std::fprintf(stderr, "enable failed: %s\n", enabled.error().message().c_str());
    return false;
  }
  return true;
}

// A failed flush is reported, and its error goes to stderr for the parent's log.
bool flush(VectorStore& store, uint64_t op) {
  auto r = flush_store(store);
  if (!r) {
    std::fprintf(stderr, "flush %llu failed: %s\n", static_cast<unsigned long long>(op),
                 r.error().message().c_str());
  }
  return r.has_value();
}

void run_operation(kill_child::CommandLoop& loop, const kill_child::Operation& operation) {
  VectorStore& store = loop.store();
  const uint64_t op = operation.op;
  const std::string& id = operation.id;
  const auto pick = [&](uint64_t n) { return loop.pick(n); };
  if (operation.kind < 10) {
    // A list of records with and without texts, on the road of a Python list `set`.
    auto [items, line] = kill_child::random_list(op, 2 + pick(5), pick);
    report(line);
    loop.done(op, text::set_list_with_text(store, std::move(items)).has_value());
  } else if (operation.kind < 35) {
    const std::vector<float> v = kill_loop::vector_for(op);
    report("I " + std::to_string(op) + " T " + id + " " + std::to_string(op));
    loop.done(op, text::set_with_text(store, id, v, text_for(op), kill_loop::metadata_for(op, v))
                      .has_value());
  } else if (operation.kind < 47) {
    auto current = store.get(id);
    if (!current) return;
    report("I " + std::to_string(op) + " U " + id);
    loop.done(op, text::set_with_text(store, id, current->first, text_for(op),
                                      kill_loop::metadata_for(op, current->first))
                      .has_value());
  } else if (operation.kind < 55) {
    // A plain set replaces the record and leaves its text document as it was.
    loop.set(op, id);
  } else if (operation.kind < 75) {
    loop.delete_record(op, id);
  } else if (operation.kind < 82) {
    loop.set_batch(op, 2 + pick(4));
  } else if (operation.kind < 91) {
    report("I " + std::to_string(op) + " F");
    loop.done_durable(op, flush(store, op));
  } else {
    // A text search flushes first; one that returns is a completed flush.
    report("I " + std::to_string(op) + " Q");
    const bool ok = flush(store, op) &&
                    text::search_text(store,
                                      "t" + std::to_string(loop.first_op() +
                                                           pick(operation.index + 1)),
                                      10)
                        .has_value();
    loop.done_durable(op, ok);
  }
}

}  // namespace

int main(int argc, char** argv) {
  text::install_text_index_factories();
  return kill_child::run_command_loop(argc, argv, enable_text, run_operation);
}
