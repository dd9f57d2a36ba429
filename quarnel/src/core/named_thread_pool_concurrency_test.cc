// Named FIFO pool: queue order on one thread, names in the engine's thread list, jobs that throw,
// and a pool whose last owner goes away on one of its own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarnel/common/thread_registry.h"
#include "quarnel/src/core/named_thread_pool.h"

namespace quarnel {
namespace {

std::unique_ptr<NamedThreadPool> make_pool(std::size_t threads, const std::string& prefix) {
  auto pool = NamedThreadPool::create(
      threads, [&](std::size_t i) { return prefix + std::to_string(i); }, "spawn failed");
  EXPECT_TRUE(pool);
  return std::move(*pool);
}

std::size_t count_named(const std::string& prefix) {
  auto names = live_engine_thread_names();
  return static_cast<std::size_t>(
      std::ranges::count_if(names, [&](const std::string& n) { return n.starts_with(prefix); }));
}

// Runs an empty job on every thread of a fresh pool and waits, so every thread has named itself.
void wait_until_idle(NamedThreadPool& pool) {
  std::promise<void> done;
  ASSERT_TRUE(pool.execute([&] { done.set_value(); }));
  done.get_future().wait();
}

TEST(NamedThreadPoolConcurrencyTest, OneThreadRunsJobsInQueueOrderEvenAfterAJobThrows) {
  auto pool = make_pool(1, "pool-order-");
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pool->execute([&, i] {
      order.push_back(i);
      if (i == 3) throw std::runtime_error("job failure");
    }));
  }
  ASSERT_TRUE(pool->execute([&] { done.set_value(); }));
  done.get_future().wait();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(NamedThreadPoolConcurrencyTest, ThreadsCarryTheirFullNamesWhileThePoolLives) {
  {
    auto pool = make_pool(4, "merge_thread_test_");
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Four blocking jobs occupy the four threads, so each has named itself.
    std::vector<std::promise<void>> ready(4);
    for (auto& r : ready) {
      ASSERT_TRUE(pool->execute([&r, opened] {
        r.set_value();
        opened.wait();
      }));
    }
    for (auto& r : ready) r.get_future().wait();
    auto names = live_engine_thread_names();
    for (int i = 0; i < 4; ++i) {
      EXPECT_NE(std::ranges::find(names, "merge_thread_test_" + std::to_string(i)), names.end());
    }
    gate.set_value();
  }
  EXPECT_EQ(count_named("merge_thread_test_"), 0u);
}

TEST(NamedThreadPoolConcurrencyTest, QueuedJobsStillRunWhenThePoolIsDestroyed) {
  int ran = 0;
  {
    auto pool = make_pool(1, "pool-drain-");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool->execute([&] { ++ran; }));
  }
  EXPECT_EQ(ran, 50);
}

TEST(NamedThreadPoolConcurrencyTest, APoolDroppedByItsOwnJobStopsWithoutJoiningItself) {
  auto owner = std::make_shared<std::unique_ptr<NamedThreadPool>>(make_pool(2, "pool-self-"));
  wait_until_idle(**owner);
  std::promise<void> dropped;
  NamedThreadPool* pool = owner->get();
  // The job holds the only owner; when it ends, the pool is destroyed on its own thread.
  ASSERT_TRUE(pool->execute([holder = std::move(owner), &dropped]() mutable {
    holder.reset();
    dropped.set_value();
  }));
  dropped.get_future().wait();
  SUCCEED();
}

}  // namespace
}  // namespace quarnel
