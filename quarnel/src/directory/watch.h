// Change notification: WatchCallback and its WatchHandle, the WatchCallbackList router that runs
// every live callback on a short-lived "watch-callbacks" thread, and FutureResult, the one-shot
// result a caller may wait on. The list is safe to use from any thread; a FutureResult belongs
// to one waiter.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"

namespace quarnel {

// A thread-safe callable; it runs on a broadcast thread, never under a directory lock.
using WatchCallback = std::function<void()>;

// One subscription. Its callback runs under `mu_`, so cancelling waits for a run in progress
// and no run starts after it: once the last handle is gone, nothing the callback holds is used
// again. A callback that cancels its own subscription does not wait for itself.
class WatchSubscription {
 public:
  explicit WatchSubscription(WatchCallback callback) : callback_(std::move(callback)) {}

  void run();
  void cancel();

 private:
  std::recursive_mutex mu_;
  bool cancelled_ = false;  // guarded by mu_
  bool running_ = false;    // guarded by mu_
  WatchCallback callback_;  // guarded by mu_; released at cancellation unless running
};

// The subscription lasts while this handle (or a copy) lives; dropping the last copy cancels it.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<WatchSubscription> subscription);

  bool empty() const { return token_ == nullptr; }

 private:
  std::shared_ptr<WatchSubscription> token_;
};

// One value of T (or an error) that arrives later. Waiting never blocks forever: a sending end
// dropped without a value gives SystemError with the stored text.
template <typename T>
class FutureResult {
 public:
  // Already failed: `wait` returns the error.
  static FutureResult failed(QuarnelError error) { return FutureResult(std::move(error)); }
  // A pending result and its sending end. Dropping the result unread is allowed; a later send
  // then goes nowhere.
  static std::pair<FutureResult, std::promise<Result<T>>> create(const char* error_msg_if_failure) {
    std::promise<Result<T>> promise;
    FutureResult result(InProgress{promise.get_future(), error_msg_if_failure});
    return {std::move(result), std::move(promise)};
  }

  [[nodiscard]] Result<T> wait() && {
    if (auto* error = std::get_if<QuarnelError>(&state_)) return std::unexpected(std::move(*error));
    auto& pending = std::get<InProgress>(state_);
    try {
      return pending.receiver.get();
    } catch (const std::future_error&) {
      return std::unexpected(QuarnelError::system_error(pending.error_msg_if_failure));
    }
  }

 private:
  struct InProgress {
    std::future<Result<T>> receiver;
    const char* error_msg_if_failure;
  };
  explicit FutureResult(QuarnelError error) : state_(std::move(error)) {}
  explicit FutureResult(InProgress pending) : state_(std::move(pending)) {}

  std::variant<QuarnelError, InProgress> state_;
};

inline constexpr const char* kCallbackPanickedText = "One of the callback panicked.";

class WatchCallbackList {
 public:
  WatchHandle subscribe(WatchCallback callback);
  // Runs every live callback once, in subscription order, on a new detached thread named
  // "watch-callbacks"; with no live callback it succeeds at once without a thread. A callback
  // that throws (or a thread that cannot start) makes `wait` give SystemError
  // "One of the callback panicked.".
  FutureResult<void> broadcast();

 private:
  std::shared_mutex mu_;
  std::vector<std::weak_ptr<WatchSubscription>> router_;  // guarded by mu_
};

}  // namespace quarnel
