// Executor: where the work of a search or of warming runs, either on the calling thread
// (SingleThread, what every index starts with) or on a named pool of threads. `map` calls a
// function on each argument and gives the results in argument order. Copies share the pool;
// safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnel/src/core/named_thread_pool.h"
#include "quarnel/src/core/quarnel_error.h"
#include "src/util/channel.h"

namespace quarnel {

inline constexpr const char* kMappedExecutionFailedText = "One of the mapped execution failed.";

class Executor {
 public:
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of `num_threads` threads named `prefix` followed by 0, 1, ...; SystemError with the
  // pool's text when a thread cannot be started.
  [[nodiscard]] static Result<Executor> multi_thread(std::size_t num_threads, std::string prefix);

  bool is_single_thread() const { return pool_ == nullptr; }

  // `f` (argument) -> Result<R>, called once per argument. SingleThread: in order on the calling
  // thread, stopping at the first error. A pool: one task per argument, `f` called from several
  // threads at once; every task is waited for, then the first error received is returned, and
  // a task that ended without a result (it threw) gives InternalError
  // "One of the mapped execution failed.".
  template <typename A, typename F>
  auto map(const F& f, std::vector<A> args) const
      -> Result<std::vector<typename std::invoke_result_t<const F&, A>::value_type>> {
    using R = typename std::invoke_result_t<const F&, A>::value_type;
    std::vector<R> out;
    out.reserve(args.size());
    if (pool_ == nullptr) {
      for (A& arg : args) {
        auto result = f(std::move(arg));
        if (!result) return std::unexpected(std::move(result).error());
        out.push_back(std::move(*result));
      }
      return out;
    }
    auto [tx, rx] = vorbix::util::make_channel<std::pair<std::size_t, Result<R>>>(
        vorbix::util::kUnboundedChannel);
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The caller waits below until every task (and its sender) is gone, so `f` outlives them.
      (void)pool_->execute([&f, i, arg = std::move(args[i]), tx]() mutable {
        Result<R> result = f(std::move(arg));
        (void)tx.send({i, std::move(result)});
      });
    }
    tx.reset();
    std::vector<std::optional<R>> slots(args.size());
    std::optional<QuarnelError> first_error;
    while (auto message = rx.recv()) {
      if (!message->second) {
        if (!first_error) first_error = std::move(message->second).error();
        continue;
      }
      slots[message->first] = std::move(*message->second);
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    for (std::optional<R>& slot : slots) {
      if (!slot) return std::unexpected(QuarnelError::internal_error(kMappedExecutionFailedText));
      out.push_back(std::move(*slot));
    }
    return out;
  }

 private:
  explicit Executor(std::shared_ptr<NamedThreadPool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<NamedThreadPool> pool_;
};

}  // namespace quarnel
