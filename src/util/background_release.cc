// The release thread of BackgroundRelease.
#include "src/util/background_release.h"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace vorbix::util {

namespace {

void drop_now(BackgroundRelease::Drop& drop) noexcept {
  try {
    if (drop) drop();
  } catch (...) {
  }
  drop = nullptr;
}

}  // namespace

BackgroundRelease::~BackgroundRelease() {
  wait();
  // A forked copy's handle names a thread of the parent: destroying it joinable would end the
  // process, and joining it would wait on nothing that exists here.
  if (thread_.joinable()) new std::thread(std::move(thread_));
}

bool BackgroundRelease::forked() const { return started_in_ != 0 && ::getpid() != started_in_; }

void BackgroundRelease::run(Drop drop) {
  if (forked()) {
    drop_now(drop);
    return;
  }
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(drop));
  if (running_) return;
  // A thread that found the queue empty has left its loop; it is joined before the next starts.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { drain(); });
    running_ = true;
    started_in_ = ::getpid();
  } catch (const std::system_error&) {
    std::deque<Drop> pending;
    pending.swap(queue_);
    lock.unlock();
    for (Drop& d : pending) drop_now(d);
  }
}

void BackgroundRelease::drain() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    Drop drop = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    drop_now(drop);
    lock.lock();
  }
  running_ = false;
  idle_.notify_all();
}

void BackgroundRelease::wait() {
  if (forked()) return;
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !running_; });
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorbix::util
