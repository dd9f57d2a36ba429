// NamedThreadPool: one mutex and condition variable over a FIFO queue shared with the threads.
#include "quarnel/src/core/named_thread_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "quarnel/common/thread_registry.h"

namespace quarnel {

struct NamedThreadPool::State {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Job> queue;     // guarded by mu
  std::size_t running = 0;   // guarded by mu
  bool stopping = false;     // guarded by mu
};

namespace {

void run_pool_thread(std::shared_ptr<NamedThreadPool::State> state,
                     EngineThreadListing listing) noexcept {
  try {
    const EngineThreadName named(std::move(listing));
    while (true) {
      NamedThreadPool::Job job;
      {
        std::unique_lock lock(state->mu);
        state->work.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->queue.empty()) return;
        job = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->running;
      }
      try {
        job();
      } catch (...) {
        // The job's own failure: whoever waits on it sees its result go missing.
      }
      // What the job held (possibly the pool's last owner) goes away here, on this thread.
      job = nullptr;
      bool now_idle = false;
      {
        std::lock_guard lock(state->mu);
        --state->running;
        now_idle = state->running == 0 && state->queue.empty();
      }
      if (now_idle) state->idle.notify_all();
    }
  } catch (...) {
    // Naming the thread failed; nothing ran.
  }
}

}  // namespace

Result<std::unique_ptr<NamedThreadPool>> NamedThreadPool::create(
    std::size_t num_threads, const std::function<std::string(std::size_t)>& name_of,
    const char* spawn_error_text) {
  std::unique_ptr<NamedThreadPool> pool(new NamedThreadPool(std::make_shared<State>()));
  const std::size_t count = num_threads == 0 ? 1 : num_threads;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      pool->threads_.emplace_back(run_pool_thread, pool->state_, EngineThreadListing(name_of(i)));
    } catch (const std::system_error&) {
      return std::unexpected(QuarnelError::system_error(spawn_error_text));
    }
  }
  return pool;
}

NamedThreadPool::~NamedThreadPool() { stop_and_join(); }

void NamedThreadPool::stop_and_join() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->work.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void NamedThreadPool::wait_idle() {
  const std::thread::id self = std::this_thread::get_id();
  for (const std::thread& thread : threads_) {
    if (thread.get_id() == self) return;
  }
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0 && state_->queue.empty(); });
}

bool NamedThreadPool::execute(Job job) {
  // The job may drop the pool's last owner before this returns: keep the state alive here.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) return false;
    state->queue.push_back(std::move(job));
  }
  state->work.notify_one();
  return true;
}

}  // namespace quarnel
