// Tests of the worker pool: coverage, nesting under limited parallelism, error values,
// exceptions, forked children and the scratch-versus-wait check.
#include "src/util/pool.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

namespace vorbix::util {
namespace {

using Status = std::expected<void, std::string>;

TEST(PoolTest, EveryIndexRunsExactlyOnce) {
  const struct {
    std::size_t begin, end, grain;
  } cases[] = {{0, 0, 1}, {5, 3, 1}, {0, 1, 1}, {0, 1000, 1}, {7, 10007, 64}, {0, 100, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.begin << ".." << c.end << " grain " << c.grain);
    const std::size_t n = c.end > c.begin ? c.end - c.begin : 0;
    std::vector<std::atomic<int>> hits(n);
    parallel_for(c.begin, c.end, c.grain, [&](std::size_t i) { hits[i - c.begin]++; });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;

    std::vector<std::atomic<int>> forked(n);
    const Status status = fork_join(n, [&](std::size_t i) -> Status {
      forked[i]++;
      return {};
    });
    EXPECT_TRUE(status);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(forked[i].load(), 1) << i;
  }
}

// A batch task fanning out over segments, each fanning out again: with one thread the waits
// must run the nested work themselves instead of blocking.
TEST(PoolTest, NestedFanOutCompletesWithParallelismOne) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
    SCOPED_TRACE(limit);
    std::optional<tbb::global_control> control;
    if (limit != 0) control.emplace(tbb::global_control::max_allowed_parallelism, limit);
    if (limit == 1) {
      EXPECT_EQ(pool_concurrency(), 1);
    }
    const auto caller = std::this_thread::get_id();
    std::atomic<long> sum{0};
    std::atomic<int> off_caller{0};
    const Status status = fork_join(8, [&](std::size_t outer) -> Status {
      parallel_for(0, 50, 1, [&](std::size_t mid) {
        parallel_for(0, 20, 4, [&](std::size_t inner) {
          sum += static_cast<long>(inner);
          if (std::this_thread::get_id() != caller) off_caller++;
        });
      });
      return {};
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(sum.load(), 8L * 50 * (19 * 20 / 2));
    if (limit == 1) {
      EXPECT_EQ(off_caller.load(), 0);  // the waits themselves ran everything
    }
  }
}

TEST(PoolTest, FirstErrorValueIsReturnedAndStopsTheRest) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  std::atomic<std::size_t> ran{0};
  const std::size_t n = 100000;
  const Status status = parallel_for(0, n, 1, [&](std::size_t i) -> Status {
    ran++;
    if (i % 1000 == 0) return std::unexpected("failed at " + std::to_string(i));
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("failed at ", 0), 0u) << status.error();
  EXPECT_LT(ran.load(), n);  // the loop was cancelled, not run to the end

  const Status forked = fork_join(4, [](std::size_t i) -> Status {
    if (i == 2) return std::unexpected(std::string("task 2"));
    return {};
  });
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error(), "task 2");
}

// An error in one outer task must not cut short a nested loop that another outer task is
// running: that loop would then report success for work it never did.
TEST(PoolTest, OuterErrorDoesNotTruncateNestedLoops) {
  if (pool_concurrency() < 2) GTEST_SKIP() << "needs two threads";
  const auto wait_for = [](const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  std::atomic<bool> inner_started{false};
  std::atomic<bool> outer_failing{false};
  std::atomic<int> done{0};
  bool inner_ok = false;
  const Status status = fork_join(2, [&](std::size_t t) -> Status {
    if (t == 0) {
      wait_for(inner_started);
      outer_failing = true;
      return std::unexpected(std::string("outer"));
    }
    inner_ok = parallel_for(0, 1000, 1, [&](std::size_t i) -> Status {
                 if (!inner_started.exchange(true)) {
                   wait_for(outer_failing);
                   // Give the failing task time to cancel its loop.
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 }
                 done++;
                 return {};
               }).has_value();
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "outer");
  if (!inner_started.load()) GTEST_SKIP() << "the two tasks never overlapped";
  if (inner_ok) {
    EXPECT_EQ(done.load(), 1000);
  }
}

TEST(PoolTest, ExceptionsReachTheCallerAndThePoolStaysUsable) {
  EXPECT_THROW(parallel_for(0, 1000, 1,
                            [](std::size_t i) {
                              if (i == 500) throw std::runtime_error("boom");
                            }),
               std::runtime_error);

  // An invariant fault deep in a nested task arrives with its text.
  try {
    fork_join(4, [](std::size_t t) {
      parallel_for(0, 100, 1, [t](std::size_t i) {
        VX_INVARIANT(!(t == 3 && i == 42), "node 42 out of range");
      });
    });
    FAIL() << "no exception";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "node 42 out of range");
  }

  std::atomic<long> sum{0};
  parallel_for(0, 1000, 10, [&](std::size_t i) { sum += static_cast<long>(i); });
  EXPECT_EQ(sum.load(), 999L * 1000 / 2);
}

// oneTBB's threads do not survive a fork, and a child forked while they were busy could hang on
// a lock one of them held. Each round forks right after a loop, so without the serial road some
// round's child hangs (its alarm ends it).
TEST(PoolTest, AChildForkedAfterThePoolStartedRunsItsCallsSerially) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::atomic<std::size_t> sum{0};
    parallel_for(0, 4000, 1, [&](std::size_t i) { sum += i; });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(60);
      const auto self = std::this_thread::get_id();
      std::size_t total = 0;
      bool alone = pool_concurrency() == 1;
      parallel_for(0, 100000, 16, [&](std::size_t i) {
        total += i;
        alone = alone && std::this_thread::get_id() == self;
      });
      const Status status = fork_join(8, [&](std::size_t i) -> Status {
        if (i == 3) return std::unexpected(std::string("task 3"));
        return isolate([&] { return Status(); });
      });
      const bool ok = alone && total == std::size_t{100000} * 99999 / 2 && !status &&
                      status.error() == "task 3";
      ::_exit(ok ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status)) << "the child hung or crashed";
    ASSERT_EQ(WEXITSTATUS(wait_status), 0);
  }
  // The parent's pool is untouched by its children.
  EXPECT_GE(pool_concurrency(), 1);
  std::atomic<int> runs{0};
  parallel_for(0, 100, 1, [&](std::size_t) { runs++; });
  EXPECT_EQ(runs.load(), 100);
}

// A thread with a small stack, as libraries start them: glibc hands it one of the stacks it
// keeps for reuse, which in a forked child are those of the parent's vanished threads.
constexpr int kChildThreads = 40;

bool start_small_thread(pthread_t& thread, std::atomic<std::size_t>* total) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, std::size_t{1} << 20);
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* sum = static_cast<std::atomic<std::size_t>*>(arg);
        parallel_for(0, 1000, 8, [&](std::size_t i) { *sum += i; });
        return nullptr;
      },
      total);
  ::pthread_attr_destroy(&attr);
  return rc == 0;
}

// A child that leaves by exit() runs oneTBB's exit-time teardown over the state it inherited.
// Threads the child starts and joins first may take over the stacks of the parent's vanished
// workers, which made that teardown crash. Two ways the parent can have touched oneTBB: a
// parallel loop, and only asking the pool's size.
TEST(PoolTest, AForkedChildLeavesByExitCleanly) {
  const struct {
    const char* parent;
    bool run_loop;
  } cases[] = {{"only asked the pool's size", false}, {"ran a parallel loop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator takes no lock around fork: a child forked while a worker the
    // loop woke is still allocating its thread state can wait in it forever.
    if (c.run_loop) continue;
#endif
    for (int round = 0; round < 5; ++round) {
      if (c.run_loop) {
        std::atomic<std::size_t> sum{0};
        parallel_for(0, 100000, 1, [&](std::size_t i) { sum += i; });
      } else {
        EXPECT_GE(pool_concurrency(), 1);
      }
      std::fflush(nullptr);  // nothing buffered is written twice
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::alarm(60);
        bool ok = pool_concurrency() == 1;
        std::atomic<std::size_t> total{0};
        for (int wave = 0; wave < 4; ++wave) {
          std::vector<pthread_t> threads(kChildThreads);
          for (pthread_t& t : threads) {
            if (!start_small_thread(t, &total)) ::_exit(2);
          }
          for (pthread_t& t : threads) ::pthread_join(t, nullptr);
        }
        ok = ok && total.load() == 4 * kChildThreads * (std::size_t{1000} * 999 / 2);
        std::exit(ok ? 0 : 1);
      }
      int wait_status = 0;
      ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
      ASSERT_TRUE(WIFEXITED(wait_status)) << "the child crashed or hung at exit";
      ASSERT_EQ(WEXITSTATUS(wait_status), 0);
    }
  }
}

TEST(PoolTest, WaitingWhileHoldingScratchNeedsIsolation) {
  ScratchHold hold;
  EXPECT_THROW(parallel_for(0, 10, 1, [](std::size_t) {}), InvariantViolation);
  const int result = isolate([&] {
    std::atomic<int> n{0};
    parallel_for(0, 10, 1, [&](std::size_t) { n++; });
    return n.load();
  });
  EXPECT_EQ(result, 10);
}

}  // namespace
}  // namespace vorbix::util
