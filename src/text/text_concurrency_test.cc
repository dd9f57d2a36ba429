// Writers with text, deletes and flushes (commits, with the engine's merges behind them) against
// text and hybrid searches, all under one store lock as the database methods take it. Checks
// that the engine's threads and the store agree at the end; ThreadSanitizer checks the rest.
// A seeded sample by default; VORBIX_TEXT_STRESS=1 runs the full size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/text/install.h"
#include "src/text/text_search.h"
#include "src/util/temp_dir.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/persistence.h"

namespace vorbix::text {
namespace {

bool full_size() {
  const char* env = std::getenv("VORBIX_TEXT_STRESS");
  return env != nullptr && std::string(env) == "1";
}

TEST(TextConcurrencyTest, WritesFlushesAndSearchesUnderTheStoreLock) {
  install_text_index_factories();
  util::TempDir tmp;
  auto opened = open_store(tmp.file("db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  VectorStore store = std::move(*opened);
  ASSERT_TRUE(enable_text_search_with_config(store, std::nullopt));

  const int rounds = full_size() ? 2000 : 150;
  std::shared_mutex lock;
  std::vector<std::string> failures;
  std::mutex failures_mu;
  const auto fail = [&](std::string what) {
    std::lock_guard guard(failures_mu);
    failures.push_back(std::move(what));
  };

  const auto writer = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; ++i) {
      const std::string id = "r" + std::to_string(rng() % 64);
      std::unique_lock guard(lock);
      const uint32_t op = rng() % 10;
      if (op < 6) {
        const std::vector<float> v = {static_cast<float>(rng() % 100), 1.0f};
        auto set = set_with_text(store, id, v, "word" + std::to_string(rng() % 5) + " common",
                                 util::Json::object());
        if (!set) fail(set.error().message());
      } else if (op < 8) {
        const std::string ids[] = {id};
        if (auto deleted = store.delete_batch(ids); !deleted) fail(deleted.error().message());
      } else {
        if (auto flushed = flush_store(store); !flushed) fail(flushed.error().message());
      }
    }
  };
  const auto searcher = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; ++i) {
      std::shared_lock guard(lock);
      if (rng() % 2 == 0) {
        auto hits = store.parts().text_index->search("common word1", 10);
        if (!hits) fail(hits.error().message());
      } else if (store.parts().records.dimensions() == 2) {
        auto rows = search_hybrid(store, std::vector<float>{1.0f, 1.0f}, "common", 5, nullptr,
                                  std::nullopt, std::nullopt);
        if (!rows) fail(rows.error().message());
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer, 1);
  threads.emplace_back(writer, 2);
  threads.emplace_back(searcher, 3);
  threads.emplace_back(searcher, 4);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});

  // After a last flush, the text index holds exactly the live records (each wrote "common").
  ASSERT_TRUE(flush_store(store));
  auto hits = store.parts().text_index->search("common", 1000);
  ASSERT_TRUE(hits.has_value());
  std::vector<std::string> found;
  for (const TextHit& hit : *hits) found.push_back(hit.id);
  std::sort(found.begin(), found.end());
  std::vector<std::string> live;
  for (const auto& [slot, record] : store.parts().records.iter_live()) live.emplace_back(record.id);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(found, live);
}

}  // namespace
}  // namespace vorbix::text
