// A blocking channel between threads: a FIFO queue behind one mutex and two condition
// variables, bounded (send waits while it is full) or unbounded. Both ends are counted handles:
// copies of a Sender or a Receiver are further ends of the same channel. Sending fails once no
// receiver is left; receiving ends once the queue is empty and no sender is left.
// Every operation is thread-safe. send and recv leave their handle unchanged, so several threads
// may send (or receive) through one handle at once; reset and assignment need the handle alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorbix::util {

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable not_full;   // a slot freed, or the last receiver left
  std::condition_variable not_empty;  // a message arrived, or the last sender left
  std::deque<T> queue;                // guarded by mu
  std::size_t senders = 0;            // guarded by mu
  std::size_t receivers = 0;          // guarded by mu
  const std::size_t capacity;
};

}  // namespace detail

inline constexpr std::size_t kUnboundedChannel = std::numeric_limits<std::size_t>::max();

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      reset();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the message, waiting while the queue is full. False when no receiver is left (also
  // while waiting); the message is then dropped. A default-made or reset sender fails too.
  [[nodiscard]] bool send(T message) {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    state_->not_full.wait(lock, [&] {
      return state_->receivers == 0 || state_->queue.size() < state_->capacity;
    });
    if (state_->receivers == 0) return false;
    state_->queue.push_back(std::move(message));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  // Gives this end up; when it was the last sender, waiting receivers see the end.
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  bool is_connected() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) { attach(); }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      reset();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The oldest message, waiting while the queue is empty and a sender is left; none once the
  // queue is empty and no sender is left.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return message;
  }

  // Gives this end up; when it was the last receiver, queued messages are dropped and waiting
  // senders fail.
  void reset() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->receivers == 0;
      if (last) dropped.swap(state_->queue);
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` queued messages (at least 1), or kUnboundedChannel.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorbix::util
