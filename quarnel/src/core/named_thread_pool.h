// NamedThreadPool: a fixed set of named std::threads that run queued jobs one at a time each, in
// the order they were queued (one thread: strictly one after another). Every job runs inside a
// catch-all, so a job that throws ends only itself and the thread takes the next one. The queue
// lives in state shared with the threads, so that the pool may be destroyed on one of its own
// threads (by a job that dropped the pool's last owner): that thread is then detached and the
// others joined. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"

namespace quarnel {

class NamedThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  // Starts `num_threads` threads (at least 1), thread i named `name_of(i)`. A thread that cannot
  // be started stops the ones already started and fails with SystemError `spawn_error_text`.
  [[nodiscard]] static Result<std::unique_ptr<NamedThreadPool>> create(
      std::size_t num_threads, const std::function<std::string(std::size_t)>& name_of,
      const char* spawn_error_text);

  // Stops taking jobs; the threads finish the queued jobs, then end. The threads are joined,
  // except the calling thread when it is one of them, which is detached.
  ~NamedThreadPool();
  NamedThreadPool(const NamedThreadPool&) = delete;
  NamedThreadPool& operator=(const NamedThreadPool&) = delete;

  // Queues the job. False (the job dropped unrun) once the pool is stopping.
  bool execute(Job job);
  // Blocks until no job is queued or running, and what the finished jobs held is released.
  // Returns at once when called on one of the pool's own threads, which would wait for itself.
  void wait_idle();
  std::size_t num_threads() const { return threads_.size(); }

  struct State;

 private:
  NamedThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void stop_and_join();

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace quarnel
