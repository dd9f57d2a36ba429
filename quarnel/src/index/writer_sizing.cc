// Writer sizing and the writer lock. Thread-safe.
#include "quarnel/src/index/writer_sizing.h"

#include <cerrno>
#include <sched.h>

#include <algorithm>

#include <fmt/format.h>

namespace quarnel {

// Works out how many indexing threads to run and how much memory each gets, and takes the index
// writer lock. The CPU count comes from the calling thread's affinity mask, so CPUs it may not run
// on are left out. Planning reports no errors; a share outside the limits is refused by
// check_arena_budget.
Result<std::size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
    return std::unexpected(QuarnelError::from(io::Error::from_errno(errno)));
  }
  const int count = CPU_COUNT(&set);
  if (count <= 0) {
    return std::unexpected(QuarnelError::from(io::Error::other("no CPU in the affinity mask")));
  }
  return static_cast<std::size_t>(count);
}

IndexingThreadPlan plan_indexing_threads(std::uint64_t budget, std::size_t parallelism) {
  // The lower bound of 1 keeps the division below defined when parallelism is 0.
  std::size_t threads = std::clamp<std::size_t>(parallelism, 1, kMaxIndexingThreads);
  std::uint64_t per_thread = budget / threads;
  if (per_thread < kMemoryArenaNumBytesMin) {
    // Fewer threads get larger shares. With a minimum of 10, a budget of 35 over 4 threads gives 8
    // each, so the plan becomes 3 threads with 11 each. A budget below the minimum still yields
    // one thread, with a share that check_arena_budget refuses.
    threads = static_cast<std::size_t>(std::max<std::uint64_t>(budget / kMemoryArenaNumBytesMin, 1));
    per_thread = budget / threads;
  }
  return {threads, per_thread};
}

Result<void> check_arena_budget(std::uint64_t per_thread) {
  if (per_thread < kMemoryArenaNumBytesMin) {
    return std::unexpected(QuarnelError::invalid_argument(fmt::format(
        "The memory arena in bytes per thread needs to be at least {}.", kMemoryArenaNumBytesMin)));
  }
  // Both limits are themselves allowed values.
  if (per_thread > kMemoryArenaNumBytesMax) {
    return std::unexpected(QuarnelError::invalid_argument(fmt::format(
        "The memory arena in bytes per thread cannot exceed {}", kMemoryArenaNumBytesMax)));
  }
  return {};
}

Result<DirectoryLock> acquire_index_writer_lock(const Directory& directory) {
  auto lock = directory.acquire_lock(INDEX_WRITER_LOCK());
  if (!lock) {
    return std::unexpected(QuarnelError::lock_failure(std::move(lock).error(), kIndexWriterLockText));
  }
  return std::move(*lock);
}

}  // namespace quarnel
