// WatchCallbackList. Safe to use from any thread.
#include "quarnel/src/directory/watch.h"

#include <mutex>
#include <thread>

#include "quarnel/common/thread_name.h"

namespace quarnel {

void WatchSubscription::run() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  running_ = true;
  try {
    callback_();
  } catch (...) {
    running_ = false;
    throw;
  }
  running_ = false;
}

void WatchSubscription::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (!running_) callback_ = nullptr;
}

WatchHandle::WatchHandle(std::shared_ptr<WatchSubscription> subscription) {
  WatchSubscription* raw = subscription.get();
  // The token's deleter holds the subscription until the last copy of the handle goes.
  token_ = std::shared_ptr<WatchSubscription>(
      raw, [subscription = std::move(subscription)](WatchSubscription*) { subscription->cancel(); });
}

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto subscription = std::make_shared<WatchSubscription>(std::move(callback));
  std::unique_lock lock(mu_);
  router_.push_back(subscription);
  return WatchHandle(std::move(subscription));
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<WatchSubscription>> live;
  {
    std::unique_lock lock(mu_);
    std::size_t i = 0;
    while (i < router_.size()) {
      if (auto callback = router_[i].lock()) {
        live.push_back(std::move(callback));
        ++i;
      } else {
        // Prune by moving the last entry in; the same position is examined again.
        router_[i] = std::move(router_.back());
        router_.pop_back();
      }
    }
  }
  auto [result, sender] = FutureResult<void>::create(kCallbackPanickedText);
  if (live.empty()) {
    sender.set_value({});
    return std::move(result);
  }
  try {
    std::thread([callbacks = std::move(live), sender = std::move(sender)]() mutable {
      set_current_thread_name("watch-callbacks");
      try {
        for (auto& callback : callbacks) {
          callback->run();
          callback.reset();
        }
        sender.set_value({});
      } catch (...) {
        // The sender is dropped unfulfilled: the waiter sees the stored text.
      }
    }).detach();
  } catch (...) {
    // The thread did not start; the work (and its sender) is dropped.
  }
  return std::move(result);
}

}  // namespace quarnel
