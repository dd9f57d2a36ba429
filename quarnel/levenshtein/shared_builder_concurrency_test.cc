// The process-wide builder cells: eight threads asking for one cell at once get one builder,
// built once.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "quarnel/levenshtein/levenshtein_automaton_builder.h"

namespace quarnel::levenshtein {
namespace {

TEST(LevenshteinSharedBuilder, EightThreadsAskingForOneCellBuildItOnce) {
  const std::uint64_t before = LevenshteinAutomatonBuilder::builders_constructed();
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<const LevenshteinAutomatonBuilder*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      seen[i] = &shared_builder(2, true);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(LevenshteinAutomatonBuilder::builders_constructed(), before + 1);
  for (const auto* builder : seen) EXPECT_EQ(builder, seen[0]);
  EXPECT_EQ(seen[0]->max_distance(), 2);
  EXPECT_TRUE(seen[0]->transposition_cost_one());
  // Another cell is another builder; the first is not rebuilt.
  EXPECT_NE(&shared_builder(2, false), seen[0]);
  EXPECT_EQ(&shared_builder(2, true), seen[0]);
  EXPECT_EQ(LevenshteinAutomatonBuilder::builders_constructed(), before + 2);
}

}  // namespace
}  // namespace quarnel::levenshtein
