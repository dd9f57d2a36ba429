// `BackgroundRelease`: drops resources on a thread of its own. Closing the last descriptor of a
// large file that a rename has replaced frees its blocks and its cached pages, which takes about
// as long as writing a good part of the file again; a caller that has only replaced the file
// need not wait for that. One release runs at a time: the next one waits for it, and so does the
// destructor. Not thread-safe: one owner.
#pragma once

#include <sys/types.h>

#include <functional>
#include <thread>

namespace vorbix::util {

class BackgroundRelease {
 public:
  BackgroundRelease() = default;
  ~BackgroundRelease() { wait(); }
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // Runs `drop` and destroys it, with whatever it owns, on the release thread; here when no
  // thread can be started. It must not throw; what it throws is dropped.
  void run(std::move_only_function<void()> drop);
  // Returns once the last release has finished. In a process forked since it started, where
  // its thread does not exist, returns at once and leaves that release undone.
  void wait();

 private:
  std::thread thread_;
  pid_t started_in_ = 0;
};

}  // namespace vorbix::util
