// WatchCallbackList. Safe to use from any thread.
#include "quarnel/src/directory/watch.h"

#include <mutex>
#include <thread>

#include "quarnel/common/thread_name.h"

namespace quarnel {

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto shared = std::make_shared<const WatchCallback>(std::move(callback));
  std::unique_lock lock(mu_);
  router_.push_back(shared);
  return WatchHandle(std::move(shared));
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<const WatchCallback>> live;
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
          (*callback)();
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
