// The pool's thread-local bookkeeping for the scratch-versus-wait check (each counter belongs to
// one thread), and the process-wide flags that tell a forked child the pool is not its own.
#include "src/util/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

namespace vorbix::util {
namespace {

thread_local int scratch_holds = 0;
thread_local int isolation_depth = 0;

// Where oneTBB stands in this process. A child forked once it left kUnused inherits the
// parent's scheduler without its threads and must never touch it.
enum PoolState : int { kUnused, kStarting, kStarted };
std::atomic<int> pool_state{kUnused};
std::atomic<bool> pool_inherited{false};

void note_fork_in_child() {
  if (pool_state.load() != kUnused) pool_inherited.store(true);
}

// Registered when the library is loaded, before anything can touch oneTBB, so that no child
// forked after the first touch can miss it. Without it a child could not tell, and the pool is
// then left unused, everywhere.
const bool fork_watched = ::pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;

// oneTBB tears its scheduler down at process exit once the last reference to it goes: it then
// detaches its worker threads. In a forked child those threads are the parent's, gone, and their
// stale handles may by then name threads the child made itself (glibc reuses the stacks), so the
// detach crashes the child's exit. One reference held for the life of the process keeps the
// scheduler up at every exit; the parent's workers simply end with their process, as they would
// after a detach.
// Built in static storage and never destroyed: no destructor runs at exit, and leak checkers
// see it, and what it holds, reachable to the end.
alignas(tbb::task_arena) unsigned char scheduler_keeper[sizeof(tbb::task_arena)];

void hold_scheduler_for_life() {
  (new (scheduler_keeper) tbb::task_arena())->initialize();
}

// True when the pool may be used in this process. The first call takes the process-wide
// reference before any other oneTBB call returns; concurrent first calls wait for it.
bool start_pool() {
  if (pool_inherited.load(std::memory_order_relaxed) || !fork_watched) return false;
  int state = pool_state.load(std::memory_order_acquire);
  if (state == kStarted) return true;
  // Marked before oneTBB is touched, so that a fork from now on sees it.
  if (state == kUnused && pool_state.compare_exchange_strong(state, kStarting)) {
    hold_scheduler_for_life();
    pool_state.store(kStarted, std::memory_order_release);
    return true;
  }
  while (pool_state.load(std::memory_order_acquire) != kStarted) std::this_thread::yield();
  return true;
}

}  // namespace

int pool_concurrency() {
  if (!start_pool()) return 1;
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

bool pool_usable() { return start_pool(); }

void enter_isolation() { ++isolation_depth; }
void leave_isolation() { --isolation_depth; }

}  // namespace detail
}  // namespace vorbix::util
