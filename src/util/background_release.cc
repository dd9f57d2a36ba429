// The release thread of BackgroundRelease.
#include "src/util/background_release.h"

#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

namespace vorbix::util {

namespace {

using Drop = std::move_only_function<void()>;

void drop_now(Drop& drop) noexcept {
  try {
    if (drop) drop();
    drop = nullptr;
  } catch (...) {
  }
}

}  // namespace

void BackgroundRelease::run(Drop drop) {
  wait();
  // The thread owns the task only once it exists: when it cannot be started, the task is
  // still here to be run.
  auto task = std::make_unique<Drop>(std::move(drop));
  Drop* const handed = task.get();
  try {
    thread_ = std::thread([handed] {
      const std::unique_ptr<Drop> owned(handed);
      drop_now(*owned);
    });
    started_in_ = ::getpid();
    (void)task.release();
  } catch (const std::system_error&) {
    drop_now(*task);
  }
}

void BackgroundRelease::wait() {
  if (!thread_.joinable()) return;
  if (::getpid() == started_in_) {
    thread_.join();
    return;
  }
  // A forked copy: the handle names a thread of the parent. Joining it here would wait on
  // nothing that exists, and destroying a joinable handle ends the process; it is kept.
  new std::thread(std::move(thread_));
}

}  // namespace vorbix::util
