// Tests of the engine's thread list: full names while the thread runs, the system's 15 bytes.
#include "quarnel/common/thread_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "quarnel/common/thread_name.h"

namespace quarnel {
namespace {

int count_of(const std::string& name) {
  const auto names = live_engine_thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

TEST(EngineThreadName, ListsTheFullNameWhileTheThreadRunsAndKeepsFifteenBytesForTheSystem) {
  const std::string name = "thrd-quarnel-index0";
  std::promise<std::string> system_name;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread thread([&] {
    const EngineThreadName named(name);
    // Set after `named` exists, so whoever receives this value knows the thread is already listed.
    system_name.set_value(current_thread_name());
    released.wait();
  });
  // Blocks until the thread has named itself; 15 of the 19 characters remain.
  EXPECT_EQ(system_name.get_future().get(), "thrd-quarnel-in");
  EXPECT_EQ(count_of(name), 1);
  release.set_value();
  // The join waits for the destructor of `named`, which makes the count of 0 below certain.
  thread.join();
  EXPECT_EQ(count_of(name), 0);
}

TEST(EngineThreadName, TwoThreadsOfOneNameAreListedTwice) {
  std::promise<void> release;
  // A shared future lets one set_value release both threads.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> a_ready;
  std::promise<void> b_ready;
  auto body = [&](std::promise<void>& ready) {
    const EngineThreadName named("merge_thread_0");
    ready.set_value();
    released.wait();
  };
  std::thread a(body, std::ref(a_ready));
  std::thread b(body, std::ref(b_ready));
  // Without both waits the count could be read before either thread is listed. Neither can leave
  // the list until `release` is set.
  a_ready.get_future().wait();
  b_ready.get_future().wait();
  EXPECT_EQ(count_of("merge_thread_0"), 2);
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(count_of("merge_thread_0"), 0);
}

}  // namespace
}  // namespace quarnel
