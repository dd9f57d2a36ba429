// The "meta.json" watcher. Safe to use from any thread.
#include "quarnel/src/directory/file_watcher.h"

#include <string_view>
#include <thread>

#include "quarnel/common/thread_name.h"
#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// The state moves from 0 to 1 by compare-and-exchange, and the destructor sets 2 from either, so a
// stopped watcher cannot start again.
constexpr std::uint32_t kNotStarted = 0;
constexpr std::uint32_t kRunning = 1;
constexpr std::uint32_t kStopRequested = 2;

}  // namespace

// Owned jointly by the FileWatcher and its detached thread, so the thread can finish its last
// round after the watcher is destroyed.
struct FileWatcher::Shared {
  std::string path;
  std::shared_ptr<vorbix::util::FileSystem> fs;
  WatchCallbackList callbacks;
  std::atomic<std::uint32_t> state{kNotStarted};
  std::mutex mu;  // pairs with wake; guards nothing but the wait
  std::condition_variable wake;
};

FileWatcher::FileWatcher(std::string path, std::shared_ptr<vorbix::util::FileSystem> fs)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->fs = std::move(fs);
}

FileWatcher::~FileWatcher() {
  {
    // The state is atomic, but storing it under the mutex keeps the store from falling between the
    // sleeper's check and its wait. The wake-up would then be lost and the thread would sleep out
    // its period.
    std::lock_guard lock(shared_->mu);
    shared_->state.store(kStopRequested);
  }
  shared_->wake.notify_all();
}

std::optional<std::uint32_t> FileWatcher::checksum(vorbix::util::FileSystem& fs,
                                                   const std::string& path) {
  auto file = fs.open(path, vorbix::util::OpenOptions::read_only());
  if (!file) return std::nullopt;
  auto content = (*file)->read_to_end();
  if (!content) return std::nullopt;
  std::string_view rest(reinterpret_cast<const char*>(content->data()), content->size());
  vorbix::util::Crc32 crc;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A carriage return is dropped only before a newline; at the end of an unterminated last line
    // it counts as content.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!vorbix::util::is_valid_utf8(line)) return std::nullopt;
    crc.update(line);
  }
  return crc.value();
}

namespace {

void poll_until_stopped(const std::shared_ptr<FileWatcher::Shared>& shared) {
  std::optional<std::uint32_t> recorded;
  while (shared->state.load() == kRunning) {
    const auto current = FileWatcher::checksum(*shared->fs, shared->path);
    // An unreadable file leaves the recorded sum alone, so a file that vanishes and returns
    // unchanged notifies nobody. The sum predates the broadcast, so content written while
    // callbacks run is found by the next poll.
    if (current && current != recorded) {
      (void)shared->callbacks.broadcast().wait();
      recorded = current;
    }
    std::unique_lock lock(shared->mu);
    shared->wake.wait_for(lock, FileWatcher::kPollPeriod,
                          [&] { return shared->state.load() != kRunning; });
  }
}

}  // namespace

WatchHandle FileWatcher::watch(WatchCallback callback) {
  // Subscribing comes before the start so that the first poll's broadcast reaches this callback.
  WatchHandle handle = shared_->callbacks.subscribe(std::move(callback));
  std::uint32_t expected = kNotStarted;
  if (shared_->state.compare_exchange_strong(expected, kRunning)) {
    try {
      std::thread([shared = shared_] {
        set_current_thread_name("thread-quarnel-meta-file-watcher");
        try {
          poll_until_stopped(shared);
        } catch (...) {
          // Every error is ignored by the watcher; an exception ends the thread quietly.
        }
      }).detach();
    } catch (const std::system_error&) {
      VX_INVARIANT(false, "Failed to spawn meta file watcher thread");
    }
  }
  return handle;
}

}  // namespace quarnel
