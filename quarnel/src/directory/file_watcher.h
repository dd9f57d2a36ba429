// The "meta.json" watcher of a folder directory: a detached thread that polls the file every
// 500 ms and broadcasts to its callback list when the CRC-32 of its line contents (line ends
// left out) changes; the first successful poll always broadcasts. The thread holds only this
// shared state, never the directory. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarnel/src/directory/watch.h"
#include "src/util/fs.h"

namespace quarnel {

class FileWatcher {
 public:
  static constexpr auto kPollPeriod = std::chrono::milliseconds(500);

  FileWatcher(std::string path, std::shared_ptr<vorbix::util::FileSystem> fs);
  // Requests the stop (state 2); the thread ends at once if it is sleeping.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Subscribes, then starts the thread if it was not started (state 0 to 1).
  WatchHandle watch(WatchCallback callback);

  // The checksum of the file's line contents, or none when it cannot be read or a line is not
  // UTF-8.
  static std::optional<std::uint32_t> checksum(vorbix::util::FileSystem& fs,
                                               const std::string& path);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarnel
