// `BackgroundRelease`: drops resources on a thread of its own. Closing the last descriptor of a
// large file that a rename has replaced frees its blocks and its cached pages, and freeing the
// many small copies a load made takes about as long as making them; a caller that is done with
// them need not wait for that. Drops run one at a time in the order they were handed over, on a
// thread that exists while there are drops to run; the destructor waits for the last. Not
// thread-safe: one owner (the release thread shares only the queue with it).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vorbix::util {

class BackgroundRelease {
 public:
  using Drop = std::move_only_function<void()>;

  BackgroundRelease() = default;
  ~BackgroundRelease();
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // Queues `drop`, to be run and then destroyed, with whatever it owns, on the release thread;
  // returns without waiting. Runs it here when no thread can be started, and in a process forked
  // since the thread was first started. A drop must not throw; what it throws is dropped.
  void run(Drop drop);
  // Returns once every drop handed over so far has run. In a forked process, at once: the
  // parent's drops are not this process's to run.
  void wait();

 private:
  bool forked() const;
  void drain();

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Drop> queue_;
  bool running_ = false;
  std::thread thread_;
  pid_t started_in_ = 0;
};

}  // namespace vorbix::util
