// The whole engine under load in a folder: two threads update and delete records the store's
// way through one writer (three workers, the dedicated compressor thread of each segment's
// document store), commits run in between, the log merge policy's merges run behind them, and
// searches race all of it on other threads, through a reader reloaded by hand in a loop and a
// reader the "meta.json" watcher reloads (its searches spread over an executor pool). Every
// search must see one commit point: no record twice, every hit readable, a token only in the
// record that wrote it. At the end each record's last token finds exactly that record.
// ThreadSanitizer checks the rest. A seeded sample by default; VORBIX_TEXT_STRESS=1 runs the
// full size.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarnel/src/collector/top_docs.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "quarnel/src/query/collector.h"
#include "quarnel/src/query/query_parser.h"
#include "quarnel/src/reader/executor.h"
#include "quarnel/src/reader/index_reader.h"
#include "src/util/fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using segment_test::StoreSchema;

bool full_size() {
  const char* env = std::getenv("VORBIX_TEXT_STRESS");
  return env != nullptr && std::string(env) == "1";
}

// One writer thread's operations: an update writes the token "u<n>", unique in the run, with
// the record's id; a delete writes nothing. Each thread owns its ids, so an id's operations keep
// their order.
struct Operation {
  std::string id;
  std::optional<int> token;  // none: a delete
};

struct Plan {
  int rounds = 0;
  int ops_per_round = 0;
  std::vector<std::vector<Operation>> per_thread;
  std::vector<std::string> id_of_token;  // for every token, the id that wrote it
};

Plan make_plan(std::uint32_t seed, int threads, int rounds, int ops_per_round, int ids_per_thread) {
  Plan plan{rounds, ops_per_round, std::vector<std::vector<Operation>>(threads), {}};
  std::mt19937 rng(seed);
  for (int op = 0; op < rounds * ops_per_round; ++op) {
    for (int t = 0; t < threads; ++t) {
      const std::string id = fmt::format("rec-{}-{}", t, rng() % ids_per_thread);
      if (rng() % 10 == 0) {
        plan.per_thread[t].push_back({id, std::nullopt});
      } else {
        const int token = static_cast<int>(plan.id_of_token.size());
        plan.id_of_token.push_back(id);
        plan.per_thread[t].push_back({id, token});
      }
    }
  }
  return plan;
}

std::string text_of_token(int token) { return fmt::format("common w{} u{}", token % 7, token); }

// Failures seen on any thread, reported on the test's thread.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 20) list_.push_back(std::move(what));
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;  // guarded by mutex_
};

// The stored ids of a top-k search's hits, or the first error.
Result<std::vector<std::string>> hit_ids(const Searcher& searcher, const Query& query,
                                         std::uint64_t limit, Field id_field) {
  VX_ASSIGN_OR_RETURN(TopDocsFruit top, searcher.search(query, TopDocs::with_limit(limit)));
  std::vector<std::string> ids;
  for (const auto& [score, address] : top) {
    VX_ASSIGN_OR_RETURN(CompactDoc doc,
                        searcher.store_reader(address.segment_ord).get(address.doc_id));
    const auto value = doc.get_first(id_field);
    ids.emplace_back(value && value->as_str() ? std::string(*value->as_str()) : "<none>");
  }
  return ids;
}

class SearchWhileWritingTest : public ::testing::Test {
 protected:
  // One query on one searcher, checked against what any commit point must show.
  void search_once(const Searcher& searcher, const QueryParser& parser, std::string_view text,
                   std::optional<int> token) {
    auto query = parser.parse_query(text);
    if (!query) return failures_.add(fmt::format("{}: {}", text, query.error().display()));
    auto ids = hit_ids(searcher, **query, kLimit, s_.id);
    if (!ids) return failures_.add(fmt::format("{}: {}", text, ids.error().display()));
    if (std::set<std::string>(ids->begin(), ids->end()).size() != ids->size()) {
      failures_.add(fmt::format("{}: a record found twice in one view", text));
    }
    if (token &&
        (ids->size() > 1 || (ids->size() == 1 && ids->front() != plan_.id_of_token[*token]))) {
      failures_.add(fmt::format("{}: found in {} records, first {}", text, ids->size(),
                                ids->empty() ? "" : ids->front()));
    }
  }

  static constexpr std::uint64_t kLimit = 1000;  // more than the records of the run
  static constexpr int kWriterThreads = 2;

  StoreSchema s_ = segment_test::store_schema();
  Plan plan_ = full_size() ? make_plan(7, kWriterThreads, 300, 100, 200)
                           : make_plan(7, kWriterThreads, 12, 50, 60);
  Failures failures_;
};

TEST_F(SearchWhileWritingTest, CommitsMergesAndReloadsRaceSearches) {
  vorbix::util::TempDir dir;
  auto created =
      writer_test::create_folder(dir.path(), vorbix::util::default_file_system_ptr(), s_);
  ASSERT_TRUE(created) << created.error().display();
  const Index index = std::move(*created);
  auto made = index.writer_with_num_threads(3, 3 * writer_test::kBudget);
  ASSERT_TRUE(made) << made.error().display();
  std::optional<IndexWriter> writer(std::move(*made));
  std::atomic<int> merges{0};
  writer->segment_updater().set_merge_test_hooks(
      {.on_start_merge = [&](const MergeOperation&) { merges.fetch_add(1); }, .in_merge_job = {}});

  auto manual = index.reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(manual) << manual.error().display();
  Index pooled = index;
  auto pool = Executor::multi_thread(2, "stress-search");
  ASSERT_TRUE(pool) << pool.error().display();
  pooled.set_executor(std::make_shared<const Executor>(std::move(*pool)));
  auto watched = pooled.reader_builder().try_into();
  ASSERT_TRUE(watched) << watched.error().display();
  QueryParser parser = QueryParser::for_index(index, {s_.text});
  QueryParser fuzzy = QueryParser::for_index(index, {s_.text});
  fuzzy.set_field_fuzzy(s_.text, false, 1, true);

  // Both writer threads wait at the end of each round; the last to arrive commits while the
  // other waits, since a commit needs the writer alone.
  std::atomic<int> commits{0};
  const auto commit_round = [&]() noexcept {
    if (auto committed = writer->commit(); !committed) {
      failures_.add("commit: " + committed.error().display());
    }
    commits.fetch_add(1);
  };
  std::barrier round_end(kWriterThreads, commit_round);
  std::atomic<bool> done{false};

  const auto write = [&](int t) {
    const std::vector<Operation>& ops = plan_.per_thread[t];
    for (std::size_t i = 0; i < ops.size(); ++i) {
      writer->delete_term(Term::from_field_text(s_.id, ops[i].id));
      if (ops[i].token) {
        auto added = writer->add_document(store_doc(s_, ops[i].id, text_of_token(*ops[i].token)));
        if (!added) failures_.add("add: " + added.error().display());
      }
      if ((i + 1) % plan_.ops_per_round == 0) round_end.arrive_and_wait();
    }
  };
  const auto search = [&](std::uint32_t seed) {
    std::mt19937 rng(seed);
    const int tokens = static_cast<int>(plan_.id_of_token.size());
    for (std::uint64_t i = 0; !done.load(); ++i) {
      const Searcher searcher = (i % 2 == 0 ? *manual : *watched).searcher();
      const int token = static_cast<int>(rng() % tokens);
      switch (i % 5) {
        case 0:
          search_once(searcher, parser, fmt::format("u{}", token), token);
          break;
        case 1:
          search_once(searcher, parser, "common", std::nullopt);
          break;
        case 2:
          search_once(searcher, parser, fmt::format("\"common w{}\"", token % 7), std::nullopt);
          break;
        case 3:
          search_once(searcher, parser, fmt::format("+common -w{} w{}", token % 7, (token + 1) % 7),
                      std::nullopt);
          break;
        default:
          search_once(searcher, fuzzy, fmt::format("comon u{}", token), std::nullopt);
          break;
      }
    }
  };
  const auto reload = [&] {
    while (!done.load()) {
      if (auto reloaded = manual->reload(); !reloaded) {
        failures_.add("reload: " + reloaded.error().display());
      }
    }
  };

  std::vector<std::thread> readers;
  readers.emplace_back(reload);
  for (std::uint32_t seed : {11u, 12u, 13u}) readers.emplace_back(search, seed);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriterThreads; ++t) writers.emplace_back(write, t);
  for (std::thread& t : writers) t.join();
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures_.list(), std::vector<std::string>{});
  EXPECT_EQ(commits.load(), plan_.rounds);
  EXPECT_GT(merges.load(), 0) << "the run never merged";

  // Drop the writer (its running merges finish first), so that "meta.json" stays put.
  writer.reset();
  ASSERT_TRUE(manual->reload());
  const Searcher last = manual->searcher();
  std::map<std::string, std::optional<int>> last_token;
  for (const auto& ops : plan_.per_thread) {
    for (const Operation& op : ops) last_token[op.id] = op.token;
  }
  std::vector<std::string> live;
  for (const auto& [id, token] : last_token) {
    if (token) live.push_back(id);
  }
  for (int token = 0; token < static_cast<int>(plan_.id_of_token.size()); ++token) {
    const std::string& id = plan_.id_of_token[token];
    auto query = parser.parse_query(fmt::format("u{}", token));
    ASSERT_TRUE(query);
    auto ids = hit_ids(last, **query, kLimit, s_.id);
    ASSERT_TRUE(ids) << ids.error().display();
    const bool is_last = last_token[id] == token;
    EXPECT_EQ(*ids, is_last ? std::vector<std::string>{id} : std::vector<std::string>{})
        << "u" << token << " of " << id;
  }
  auto common = parser.parse_query("common");
  ASSERT_TRUE(common);
  auto all = hit_ids(last, **common, kLimit, s_.id);
  ASSERT_TRUE(all) << all.error().display();
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, live);

  // The watched reader reaches the same commit point by itself.
  EXPECT_TRUE(segment_test::eventually(
      [&] { return watched->searcher().generation().segments == last.generation().segments; }));
}

}  // namespace
}  // namespace quarnel
