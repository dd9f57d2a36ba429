// Several threads using the pool at once while their tasks fail: exceptions and error values go
// to the caller whose tasks raised them, with everything the tasks wrote visible to it. Meant for
// ThreadSanitizer as well as the ordinary run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/util/error.h"
#include "src/util/pool.h"

namespace vorbix::util {
namespace {

constexpr int kCallers = 4;
constexpr int kRounds = 20;
constexpr std::size_t kTasks = 200;

std::string payload(int caller, std::size_t i) {
  // Long enough to live on the heap: the caller frees what a worker allocated.
  return "caller " + std::to_string(caller) + " task " + std::to_string(i) +
         std::string(32, static_cast<char>('a' + i % 26));
}

void run_callers(const std::function<void(int)>& body) {
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) callers.emplace_back(body, c);
  for (auto& t : callers) t.join();
}

TEST(PoolConcurrencyTest, TaskExceptionsReachTheirOwnCallerWithTheTasksWrites) {
  std::atomic<int> wrong{0};
  run_callers([&](int caller) {
    for (int round = 0; round < kRounds; ++round) {
      const std::size_t thrower = (static_cast<std::size_t>(caller) * 37 + round * 11) % kTasks;
      std::vector<std::string> out(kTasks);
      try {
        parallel_for(0, kTasks, 1, [&](std::size_t i) {
          out[i] = payload(caller, i);
          if (i == thrower) throw std::runtime_error(out[i]);
        });
        ++wrong;
      } catch (const std::runtime_error& e) {
        if (e.what() != payload(caller, thrower)) ++wrong;
      }
      // Tasks that ran before the failure stopped the rest left their whole result.
      for (std::size_t i = 0; i < kTasks; ++i) {
        if (!out[i].empty() && out[i] != payload(caller, i)) ++wrong;
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PoolConcurrencyTest, NestedInvariantFaultsAndErrorValuesStayWithTheirCaller) {
  std::atomic<int> wrong{0};
  run_callers([&](int caller) {
    for (int round = 0; round < kRounds; ++round) {
      if (caller % 2 == 0) {
        // An invariant fault two levels down arrives with its text.
        const std::string expected = "caller " + std::to_string(caller);
        try {
          fork_join(4, [&](std::size_t t) {
            parallel_for(0, 50, 1,
                         [&](std::size_t i) { VX_INVARIANT(!(t == 2 && i == 17), expected); });
          });
          ++wrong;
        } catch (const InvariantViolation& e) {
          if (e.what() != expected) ++wrong;
        }
      } else {
        // An error value cancels this caller's loop only: a loop of another caller running at
        // the same time must still see all of its indices.
        auto failed = parallel_for(0, kTasks, 1, [&](std::size_t i) -> std::expected<void, int> {
          if (i == 100) return std::unexpected(caller * 1000 + round);
          return {};
        });
        if (failed || failed.error() != caller * 1000 + round) ++wrong;
        std::vector<int> all(kTasks, 0);
        auto ok = parallel_for(0, kTasks, 7, [&](std::size_t i) -> std::expected<void, int> {
          all[i] = 1;
          return {};
        });
        if (!ok) ++wrong;
        for (int v : all) {
          if (v != 1) ++wrong;
        }
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vorbix::util
