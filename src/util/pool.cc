// The pool's thread-local bookkeeping for the scratch-versus-wait check. Each counter belongs to
// one thread; nothing here is shared.
#include "src/util/pool.h"

#include <algorithm>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

namespace vorbix::util {
namespace {

thread_local int scratch_holds = 0;
thread_local int isolation_depth = 0;

}  // namespace

int pool_concurrency() {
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

void enter_isolation() { ++isolation_depth; }
void leave_isolation() { --isolation_depth; }

}  // namespace detail
}  // namespace vorbix::util
