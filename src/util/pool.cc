// The pool's thread-local bookkeeping for the scratch-versus-wait check (each counter belongs to
// one thread), and the process-wide flags that tell a forked child the pool is not its own.
#include "src/util/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

namespace vorbix::util {
namespace {

thread_local int scratch_holds = 0;
thread_local int isolation_depth = 0;

// Set once the pool has run (or is about to); set in a child forked after that.
std::atomic<bool> pool_started{false};
std::atomic<bool> pool_inherited{false};

void note_fork_in_child() {
  if (pool_started.load()) pool_inherited.store(true);
}

}  // namespace

int pool_concurrency() {
  if (pool_inherited.load(std::memory_order_relaxed)) return 1;
  // The arena's size ignores a global_control limit; the limit is what runs.
  const auto limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::min(tbb::this_task_arena::max_concurrency(), static_cast<int>(limit));
}

ScratchHold::ScratchHold() { ++scratch_holds; }
ScratchHold::~ScratchHold() { --scratch_holds; }

namespace detail {

void check_wait_allowed() {
  VX_INVARIANT(scratch_holds == 0 || isolation_depth > 0,
               "pool wait while holding per-thread scratch outside isolate");
}

bool pool_usable() {
  // Registered before the pool's first use, so that no child forked after it can miss it.
  static const bool watching = ::pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
  if (pool_inherited.load(std::memory_order_relaxed)) return false;
  // Without the handler a child could not tell: the pool is then left unused, everywhere.
  if (!watching) return false;
  // Ordered before the pool's first task, so that a fork after that task began sees it.
  pool_started.store(true);
  return true;
}

void enter_isolation() { ++isolation_depth; }
void leave_isolation() { --isolation_depth; }

}  // namespace detail
}  // namespace vorbix::util
