// The process-wide worker pool: oneTBB's default arena, sized to the hardware threads, started
// lazily by the first parallel call and alive until the process exits. All functions are
// thread-safe and may nest: a waiting thread runs pending tasks, so nested fan-out cannot
// deadlock. Pool tasks must never take a lock that a waiting caller may hold (the store lock,
// the Python interpreter lock). Any function here starts the pool, pool_concurrency included. A
// process forked after the pool started inherits none of its threads, and oneTBB may hang there
// on a lock a vanished thread held: in such a process every call runs its tasks on the calling
// thread, one after another, and oneTBB is never called again.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "src/util/error.h"

namespace vorbix::util {

// The number of threads the pool may use now (respects tbb::global_control limits); 1 in a
// process forked after the pool started.
int pool_concurrency();

// Marks the calling thread as holding its per-thread scratch (search buffers) for the lifetime
// of the object. While one is alive, the thread may wait on the pool only inside `isolate`:
// otherwise the wait could run an unrelated task that borrows the same scratch. A wait outside
// isolation throws InvariantViolation.
class ScratchHold {
 public:
  ScratchHold();
  ~ScratchHold();
  ScratchHold(const ScratchHold&) = delete;
  ScratchHold& operator=(const ScratchHold&) = delete;
};

namespace detail {

// Throws InvariantViolation when the calling thread holds scratch outside `isolate`.
void check_wait_allowed();
// Records that the pool is about to run (the first time, before oneTBB is touched); returns
// false in a process forked after it started, whose calls then run serially.
bool pool_usable();
void enter_isolation();
void leave_isolation();

template <typename R>
struct ExpectedTraits : std::false_type {};
template <typename E>
struct ExpectedTraits<std::expected<void, E>> : std::true_type {
  using Error = E;
};

template <typename Body>
using IndexResult = std::invoke_result_t<Body&, std::size_t>;

// oneTBB is not built for ThreadSanitizer, so the hand-over of data from the caller to the tasks
// and back is invisible to it. Each chunk acquires what the caller published and releases what
// it wrote; the caller acquires that after the join, also when a task's exception ends the loop.
// One atomic operation per chunk. Constructed last, right before the loop: its release publishes
// only what the caller wrote before it.
class HandOff {
 public:
  HandOff() { count_.store(0, std::memory_order_release); }
  void task_begin() const { (void)count_.load(std::memory_order_acquire); }
  void task_end() { count_.fetch_add(1, std::memory_order_acq_rel); }
  void join() const { (void)count_.load(std::memory_order_acquire); }

  struct Chunk {
    explicit Chunk(HandOff& h) : h_(h) { h_.task_begin(); }
    ~Chunk() { h_.task_end(); }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    HandOff& h_;
  };

 private:
  std::atomic<std::size_t> count_;
};

template <typename Body, typename Partitioner>
auto run_indexed(std::size_t begin, std::size_t end, std::size_t grain, Body& body,
                 Partitioner& partitioner) {
  using R = IndexResult<Body>;
  static_assert(std::is_void_v<R> || ExpectedTraits<R>::value,
                "a pool task returns void or std::expected<void, E>");
  check_wait_allowed();
  if (!pool_usable()) {
    if constexpr (std::is_void_v<R>) {
      for (std::size_t i = begin; i < end; ++i) body(i);
      return;
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        R result = body(i);
        if (!result) return result;
      }
      return R{};
    }
  }
  const tbb::blocked_range<std::size_t> range(begin, std::max(begin, end),
                                              std::max<std::size_t>(grain, 1));
  // Each call gets an isolated context: an error that cancels this loop must not cut short the
  // nested loops of tasks already running, which would then report success for partial work.
  tbb::task_group_context context(tbb::task_group_context::isolated);
  if constexpr (std::is_void_v<R>) {
    if (begin >= end) return;
    HandOff handoff;
    try {
      tbb::parallel_for(
          range,
          [&](const tbb::blocked_range<std::size_t>& r) {
            HandOff::Chunk chunk(handoff);
            for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
          },
          partitioner, context);
    } catch (...) {
      handoff.join();
      throw;
    }
    handoff.join();
  } else {
    using E = typename ExpectedTraits<R>::Error;
    if (begin >= end) return R{};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::optional<E> first;  // guarded by mu
    HandOff handoff;
    try {
      tbb::parallel_for(
          range,
          [&](const tbb::blocked_range<std::size_t>& r) {
            HandOff::Chunk chunk(handoff);
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
              if (failed.load(std::memory_order_relaxed)) return;
              R result = body(i);
              if (!result) [[unlikely]] {
                std::lock_guard lock(mu);
                if (!first) first.emplace(std::move(result).error());
                failed.store(true, std::memory_order_relaxed);
                context.cancel_group_execution();
                return;
              }
            }
          },
          partitioner, context);
    } catch (...) {
      handoff.join();
      throw;
    }
    handoff.join();
    if (first) return R(std::unexpect, std::move(*first));
    return R{};
  }
}

}  // namespace detail

// Runs body(i) for every i in [begin, end) on the pool, in chunks of at least `grain` indices.
// The body returns void or std::expected<void, E>. With an error-returning body the call returns
// the first error any task produced (later ones are dropped and unstarted chunks are skipped);
// otherwise success once every index ran. An exception thrown by a task (InvariantViolation
// included) is re-thrown on the caller after the other running tasks stop. The caller waits.
template <typename Body>
auto parallel_for(std::size_t begin, std::size_t end, std::size_t grain, Body&& body) {
  tbb::auto_partitioner partitioner;
  return detail::run_indexed(begin, end, grain, body, partitioner);
}

// Fork-join of n tasks: task(i) for i in [0, n), each a pool task of its own. Errors and
// exceptions as for `parallel_for`.
template <typename Task>
auto fork_join(std::size_t n, Task&& task) {
  tbb::simple_partitioner partitioner;
  return detail::run_indexed(0, n, 1, task, partitioner);
}

// Runs f() so that, while it waits on the pool, the calling thread only runs tasks spawned
// inside f. Callers that wait while holding per-thread scratch wrap the wait in this.
template <typename F>
decltype(auto) isolate(F&& f) {
  struct Guard {
    Guard() { detail::enter_isolation(); }
    ~Guard() { detail::leave_isolation(); }
  } guard;
  if (!detail::pool_usable()) return std::forward<F>(f)();
  return tbb::this_task_arena::isolate(std::forward<F>(f));
}

}  // namespace vorbix::util
