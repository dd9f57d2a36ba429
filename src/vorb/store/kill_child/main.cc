// The kill-loop child: opens a store on a path and runs random single-record sets, updates and
// deletes and batch sets with flushes, reporting each operation over a pipe before it starts
// and after it returns, until its parent kills it (or, given a call count, until it kills
// itself at that file-system call). Usage:
//   vorbix_persist_kill_child PATH SEED [SELF_KILL_AT_CALL] [REPORT_FD]
// Single-threaded apart from the store's worker pool.
#include <optional>
#include <string>

#include "src/vorb/store/kill_child_support.h"
#include "src/vorb/store/kill_protocol.h"
#include "src/vorb/store/persistence.h"

namespace {

using namespace vorbix;
using kill_child::report;

void run_operation(kill_child::CommandLoop& loop, const kill_child::Operation& operation) {
  VectorStore& store = loop.store();
  const uint64_t op = operation.op;
  const std::string& id = operation.id;
  if (operation.kind < 45) {
    loop.set(op, id);
  } else if (operation.kind < 60) {
    auto current = store.get(id);
    if (!current) return;
    report("I " + std::to_string(op) + " M " + id);
    loop.done(op, store.update(id, std::nullopt, kill_loop::metadata_for(op, current->first))
                      .has_value());
  } else if (operation.kind < 78) {
    loop.delete_record(op, id);
  } else if (operation.kind < 95) {
    loop.set_batch(op, 2 + loop.pick(8));
    if (loop.pick(2) == 0) return;
    const uint64_t fop = op + 50000;
    report("I " + std::to_string(fop) + " F");
    loop.done_durable(fop, flush_store(store).has_value());
  } else {
    report("I " + std::to_string(op) + " F");
    loop.done_durable(op, flush_store(store).has_value());
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kill_child::run_command_loop(
      argc, argv, [](VectorStore&) { return true; }, run_operation);
}
