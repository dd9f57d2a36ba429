// What creating an index writer decides before any thread starts: how many indexing threads and
// how much memory each gets, whether that budget is within the engine's limits, and taking the
// writer lock. Pure functions apart from the lock and the CPU query; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/directory.h"

namespace quarnel {

inline constexpr std::size_t kMaxIndexingThreads = 8;
inline constexpr std::uint64_t kMemoryArenaNumBytesMin = 15'000'000;
inline constexpr std::uint64_t kMemoryArenaNumBytesMax = 4'293'967'295;
inline constexpr std::size_t kNumMergeThreads = 4;
inline constexpr std::size_t kOperationChannelCapacity = 10'000;

inline constexpr const char* kIndexWriterLockText =
    "Failed to acquire index lock. If you are using a regular directory, this means there is "
    "already an `IndexWriter` working on this `Directory`, in this process or in a different "
    "process.";

// The CPUs this process may run on (its affinity mask). A failure is IoError.
[[nodiscard]] Result<std::size_t> available_parallelism();

struct IndexingThreadPlan {
  std::size_t num_threads = 1;
  std::uint64_t per_thread = 0;

  friend bool operator==(const IndexingThreadPlan&, const IndexingThreadPlan&) = default;
};

// At most 8 threads, one per CPU, fewer when a thread would get under 15,000,000 bytes (but
// at least one, which may get less: check_arena_budget refuses it).
IndexingThreadPlan plan_indexing_threads(std::uint64_t budget, std::size_t parallelism);

// InvalidArgument under 15,000,000 or above 4,293,967,295 bytes per thread.
[[nodiscard]] Result<void> check_arena_budget(std::uint64_t per_thread);

// The non-blocking writer lock, or LockFailure with its LockError and the lock text.
[[nodiscard]] Result<DirectoryLock> acquire_index_writer_lock(const Directory& directory);

}  // namespace quarnel
