// The search executor: results in argument order on one thread or a named pool, the first
// error, tasks that end without a result, and the pool's thread names.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <stdexcept>

#include "quarnel/common/thread_registry.h"
#include "quarnel/src/reader/executor.h"

namespace quarnel {
namespace {

// Checks Executor::map on the calling thread and on real pools, through its results, its errors
// and the names of its threads. The same function runs on both kinds, so that they must agree on
// order and on the error returned. With 50 arguments on 3 threads, results can arrive out of
// order, and map must put them back by index.
TEST(ExecutorTest, MapKeepsArgumentOrderOnBothKinds) {
  auto pool = Executor::multi_thread(3, "quarnel-test-");
  ASSERT_TRUE(pool) << pool.error().display();
  for (const Executor& executor : {Executor::single_thread(), *pool}) {
    std::vector<int> args(50);
    for (int i = 0; i < 50; ++i) args[i] = i;
    auto squares = executor.map([](int i) -> Result<int> { return i * i; }, args);
    ASSERT_TRUE(squares) << squares.error().display();
    ASSERT_EQ(squares->size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*squares)[i], i * i);
  }
}

TEST(ExecutorTest, FirstErrorAndTasksWithoutResult) {
  auto pool = Executor::multi_thread(2, "quarnel-test-");
  ASSERT_TRUE(pool);
  // Only one argument fails, so which error the pool receives first does not depend on timing.
  auto failing = [](int i) -> Result<int> {
    if (i == 3) return std::unexpected(QuarnelError::internal_error("three"));
    return i;
  };
  // Here the loop stops at 3 and never calls f with 4; the pool below runs all four tasks.
  auto single = Executor::single_thread().map(failing, std::vector<int>{1, 2, 3, 4});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().get_if<QuarnelError::InternalError>()->text, "three");
  auto pooled = pool->map(failing, std::vector<int>{1, 2, 3, 4});
  ASSERT_FALSE(pooled);
  EXPECT_EQ(pooled.error().get_if<QuarnelError::InternalError>()->text, "three");

  auto throwing = pool->map(
      [](int i) -> Result<int> {
        // The throw skips the send, so slot 1 stays empty and map reports it after the other
        // results are in.
        if (i == 1) throw std::runtime_error("lost");
        return i;
      },
      std::vector<int>{0, 1, 2});
  ASSERT_FALSE(throwing);
  EXPECT_EQ(throwing.error().get_if<QuarnelError::InternalError>()->text,
            "One of the mapped execution failed.");
}

TEST(ExecutorTest, PoolThreadsCarryThePrefixAndTheirIndex) {
  auto pool = Executor::multi_thread(3, "quarnel-warm-");
  ASSERT_TRUE(pool);
  // The count must equal both the tasks and the pool's threads: with 2 threads, both would wait
  // here for a third task that could not start.
  std::latch all_running(3);
  std::vector<std::string> seen;
  auto names = pool->map(
      [&](int) -> Result<std::vector<std::string>> {
        // All three tasks are on their threads at once, so every name is listed.
        all_running.arrive_and_wait();
        return live_engine_thread_names();
      },
      std::vector<int>{0, 1, 2});
  ASSERT_TRUE(names);
  // The first task's list is enough, since each task reads the names only after all three have
  // arrived.
  for (const char* name : {"quarnel-warm-0", "quarnel-warm-1", "quarnel-warm-2"}) {
    EXPECT_NE(std::find((*names)[0].begin(), (*names)[0].end(), name), (*names)[0].end()) << name;
  }
}

}  // namespace
}  // namespace quarnel
