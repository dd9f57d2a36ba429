// Tests of BackgroundRelease: drops run off the caller's thread in order without the caller
// waiting for them, are waited for, survive a failing drop, and a forked copy neither waits for
// its parent's thread nor queues behind it.
#include "src/util/background_release.h"

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace vorbix::util {
namespace {

TEST(BackgroundRelease, DropsRunInOrderOffTheCallersThreadAndAreWaitedFor) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  std::promise<void> finish;
  std::shared_future<void> may_finish = finish.get_future().share();
  {
    BackgroundRelease release;
    release.run([&, held = std::move(owned), may_finish] {
      may_finish.wait();
      order.push_back(0);
      threads.push_back(std::this_thread::get_id());
    });
    // The first drop is still blocked: these only queue.
    for (int i = 1; i < 3; ++i) {
      release.run([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    finish.set_value();
    release.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(watch.expired());  // what the drop held went with it
    release.run([&] { order.push_back(3); });
  }  // the destructor waits for the last one
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  for (const auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(BackgroundRelease, AThrowingDropIsDroppedAndTheNextRuns) {
  BackgroundRelease release;
  release.run([] { throw std::runtime_error("close failed"); });
  bool ran = false;
  release.run([&] { ran = true; });
  release.wait();
  EXPECT_TRUE(ran);
}

TEST(BackgroundRelease, AForkedCopyNeitherWaitsForItsParentsThreadNorQueuesBehindIt) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::promise<void> finish;
  std::shared_future<void> may_finish = finish.get_future().share();
  BackgroundRelease release;
  release.run([&, may_finish] {
    go.set_value();
    may_finish.wait();
  });
  started.wait();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ran = false;
    release.run([&] { ran = true; });  // here and now
    release.wait();                    // would block for ever if it joined
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  finish.set_value();
  release.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vorbix::util
