// Executor construction.
#include "quarnel/src/reader/executor.h"

namespace quarnel {

// Starts the named pool and moves it into a shared pointer, so copies of the Executor share its
// threads; a failed start returns before an Executor exists.
Result<Executor> Executor::multi_thread(std::size_t num_threads, std::string prefix) {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<NamedThreadPool> pool,
                      NamedThreadPool::create(
                          num_threads, [&](std::size_t i) { return prefix + std::to_string(i); },
                          "Failed to spawn the executor's threads"));
  return Executor(std::shared_ptr<NamedThreadPool>(std::move(pool)));
}

}  // namespace quarnel
