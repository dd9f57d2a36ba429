// One parser shared by several threads: each use of an analyzer gets its own clone, so
// concurrent parses give exactly what one thread gets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/query/query_parser.h"

namespace quarnel {
namespace {

// Parses a fixed list of queries on one thread, then has four threads repeat the list 50 times
// each through the same const parser and compares the results. Results are compared as text, a
// query's debug text or an error's display text, so failing queries are checked like good ones.
// Each thread writes mismatches to its own slot, and the slots are read after the joins.
TEST(QueryParserConcurrency, ThreadsSharingOneParserGetTheSameQueries) {
  const segment_test::StoreSchema s = segment_test::store_schema();
  const QueryParser parser(s.schema, {s.text}, TokenizerManager::make_default());
  const std::vector<std::string> queries = {
      "Hello World",
      "'quick brown fox'~2",
      "'quick bro'*",
      "+a -b c^2",
      "text:[apple TO melon]",
      "text: IN [red green blue]",
      "id:Doc-17",
      "-a",
      "(",
  };
  const auto parse_all = [&] {
    std::vector<std::string> out;
    for (const std::string& query : queries) {
      auto parsed = parser.parse_query(query);
      out.push_back(parsed ? (*parsed)->debug() : parsed.error().display());
    }
    return out;
  };
  const std::vector<std::string> expected = parse_all();
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::string> got = parse_all();
        for (std::size_t i = 0; i < got.size(); ++i) {
          if (got[i] != expected[i]) mismatches[t].push_back(queries[i] + ": " + got[i]);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // front() is evaluated when the check fails, so it isn't called on an empty vector.
  for (const auto& per_thread : mismatches) EXPECT_TRUE(per_thread.empty()) << per_thread.front();
}

}  // namespace
}  // namespace quarnel
