// Threads around the directories: blocking locks that wait for their holder, broadcasts on the
// "watch-callbacks" thread and the folder watcher of "meta.json". Waits are bounded and driven
// by events (a counter reached, a poll seen through the file seam), never by sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "quarnel/common/thread_name.h"
#include "quarnel/src/directory/directory_test_support.h"
#include "quarnel/src/directory/file_watcher.h"
#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using directory_test::bytes_of;

// Counts calls and lets a test wait for a count.
class CallCounter {
 public:
  void hit(std::string thread_name = current_thread_name()) {
    std::lock_guard lock(mu_);
    ++count_;
    last_thread_ = std::move(thread_name);
    cv_.notify_all();
  }
  bool wait_for(int count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::string last_thread() {
    std::lock_guard lock(mu_);
    return last_thread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::string last_thread_;
};

// Bounded wait for a condition that another thread makes true.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  closedir(tasks);
  return count;
}

TEST(RamDirectoryConcurrency, BlockingLockWaitsForTheHolder) {
  RamDirectory directory = RamDirectory::create();
  auto held = directory.acquire_lock(META_LOCK());
  ASSERT_TRUE(held);
  std::atomic<bool> waiter_done{false};
  std::thread waiter([&] {
    auto lock = directory.acquire_lock(META_LOCK());
    EXPECT_TRUE(lock) << "a blocking lock succeeds once the holder lets go";
    waiter_done = true;
  });
  std::this_thread::sleep_for(300ms);  // the holder keeps the lock a while, as a writer would
  EXPECT_FALSE(waiter_done.load());
  held->release();
  waiter.join();
  EXPECT_TRUE(waiter_done.load());
}

TEST(RamDirectoryConcurrency, MetaWriteRunsEachLiveSubscriberOnceOnItsOwnThread) {
  RamDirectory directory = RamDirectory::create();
  CallCounter first, second;
  auto h1 = directory.watch([&] { first.hit(); });
  auto h2 = directory.watch([&] { second.hit(); });
  ASSERT_TRUE(h1 && h2);
  {
    auto dropped = directory.watch([] { ADD_FAILURE() << "a dropped handle is not called"; });
  }
  ASSERT_TRUE(directory.atomic_write("other.json", bytes_of("x")));
  ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{}")));
  ASSERT_TRUE(first.wait_for(1));
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_EQ(first.last_thread(), "watch-callbacks");
  // A second broadcast through a fresh subscriber shows the "other.json" write called nobody.
  CallCounter probe;
  auto h3 = directory.watch([&] { probe.hit(); });
  ASSERT_TRUE(directory.atomic_write("meta.json", bytes_of("{}")));
  ASSERT_TRUE(probe.wait_for(1));
  ASSERT_TRUE(first.wait_for(2));
  EXPECT_EQ(first.count(), 2);
}

TEST(WatchConcurrency, ThrowingCallbackMakesWaitFail) {
  WatchCallbackList list;
  CallCounter before;
  auto ok = list.subscribe([&] { before.hit(); });
  auto bad = list.subscribe([] { throw std::runtime_error("callback failed"); });
  auto result = list.broadcast().wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "System error.'One of the callback panicked.'");
  EXPECT_EQ(before.count(), 1);
}

// A reader's reload callback must not outlive its reader: dropping the last handle waits for a
// run in progress, and later broadcasts run nothing.
TEST(WatchConcurrency, DroppingTheLastHandleWaitsForARunningCallback) {
  WatchCallbackList list;
  std::atomic<bool> dropper_entered{false};
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  CallCounter started;
  std::optional<WatchHandle> handle = list.subscribe([&] {
    runs.fetch_add(1);
    started.hit();
    while (!dropper_entered.load()) std::this_thread::yield();
    // Give a dropper that does not wait every chance to finish first.
    for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    finished.store(true);
  });
  auto running = list.broadcast();
  ASSERT_TRUE(started.wait_for(1));
  bool finished_before_drop_returned = false;
  std::thread dropper([&] {
    dropper_entered.store(true);
    handle.reset();
    finished_before_drop_returned = finished.load();
  });
  dropper.join();
  EXPECT_TRUE(finished_before_drop_returned);
  ASSERT_TRUE(std::move(running).wait());
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(runs.load(), 1);
}

// A callback may drop its own subscription without waiting for itself.
TEST(WatchConcurrency, ACallbackMayDropItsOwnHandle) {
  WatchCallbackList list;
  std::optional<WatchHandle> handle;
  CallCounter calls;
  handle = list.subscribe([&] {
    handle.reset();
    calls.hit();
  });
  ASSERT_TRUE(list.broadcast().wait());
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(calls.count(), 1);
}

TEST(FileWatcher, ChecksumIgnoresLineEndsAndRefusesNonUtf8) {
  vorbix::util::TempDir dir;
  auto write = [&](const std::string& content) {
    std::ofstream(dir.file("m"), std::ios::binary) << content;
    return FileWatcher::checksum(vorbix::util::default_file_system(), dir.file("m"));
  };
  const auto lf = write("{\n  \"a\": 1\n}\n");
  EXPECT_TRUE(lf.has_value());
  EXPECT_EQ(write("{\r\n  \"a\": 1\r\n}"), lf);
  EXPECT_NE(write("{\n  \"a\": 2\n}\n"), lf);
  EXPECT_EQ(write("ok\n\xff\n"), std::nullopt);
  EXPECT_EQ(FileWatcher::checksum(vorbix::util::default_file_system(), dir.file("absent")),
            std::nullopt);
}

TEST(MmapDirectoryConcurrency, WatcherNotifiesOnNewContentOnly) {
  vorbix::util::TempDir dir;
  auto fs = std::make_shared<vorbix::util::FaultFileSystem>();
  auto opened = MmapDirectory::open(dir.path(), fs);
  ASSERT_TRUE(opened);
  std::optional<MmapDirectory> directory(std::move(*opened));
  ASSERT_TRUE(directory->atomic_write("meta.json", bytes_of("{\n\"a\": 1\n}\n")));

  const int watchers_before = threads_named("thread-quarnel-");
  CallCounter calls;
  auto handle = directory->watch([&] { calls.hit(); });
  ASSERT_TRUE(handle);
  ASSERT_TRUE(calls.wait_for(1)) << "the first poll always broadcasts";
  EXPECT_EQ(calls.last_thread(), "watch-callbacks");
  EXPECT_TRUE(eventually([&] { return threads_named("thread-quarnel-") == watchers_before + 1; }));

  // Polls are seen as opens through the seam: two more opens mean a whole poll ran after the
  // rewrite.
  auto wait_two_polls = [&] {
    const auto opens = fs->call_count(vorbix::util::FsOp::kOpen);
    return eventually([&] { return fs->call_count(vorbix::util::FsOp::kOpen) >= opens + 2; });
  };
  ASSERT_TRUE(directory->atomic_write("meta.json", bytes_of("{\r\n\"a\": 1\r\n}")));
  ASSERT_TRUE(wait_two_polls());
  EXPECT_EQ(calls.count(), 1) << "a change of line ends alone notifies nobody";

  auto second = directory->watch([&] { calls.hit(); });
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_two_polls());
  EXPECT_EQ(threads_named("thread-quarnel-"), watchers_before + 1) << "watch twice, one thread";

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(directory->atomic_write("meta.json", bytes_of("{\n\"a\": 2\n}\n")));
  ASSERT_TRUE(calls.wait_for(3)) << "both live subscribers are called for new content";
  // Reported, not asserted as a bound: the poll period is 500 ms.
  std::cout << "notified after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";

  // Dropping the last handle stops the thread at once (it sleeps on a condition variable).
  directory.reset();
  EXPECT_TRUE(eventually([&] { return threads_named("thread-quarnel-") == watchers_before; }));
}

}  // namespace
}  // namespace quarnel
