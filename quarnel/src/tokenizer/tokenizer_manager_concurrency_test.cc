// Concurrency test of the tokenizer registry (run under ThreadSanitizer by make test-tsan):
// analyzers taken by separate get calls tokenize different texts at once, while another thread
// keeps registering under another name.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quarnel/src/tokenizer/raw_tokenizer.h"
#include "quarnel/src/tokenizer/token_test_support.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace quarnel {
namespace {

TEST(TokenizerManagerConcurrency, AnalyzersFromSeparateGetsTokenizeAtOnce) {
  const TokenizerManager manager = TokenizerManager::make_default();
  struct Work {
    const char* analyzer;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Work> work = {
      {"default", "The Quick Brown Fox", {"the", "quick", "brown", "fox"}},
      {"en_stem", "Jumping Ponies Running", {"jump", "poni", "run"}},
      {"default", "ÉCOLE Ελληνικά Кириллица", {"école", "ελληνικά", "кириллица"}},
      {"en_stem", "Stemmers Are Not Thread Safe", {"stemmer", "are", "not", "thread", "safe"}},
  };
  constexpr int kRounds = 1000;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    while (!stop.load()) manager.register_tokenizer("extra", TextAnalyzer(RawTokenizer()));
  });
  std::vector<std::thread> workers;
  for (const Work& w : work) {
    workers.emplace_back([&manager, &failures, &w] {
      // Each thread takes its own analyzer once and, every few rounds, a fresh one.
      std::optional<TextAnalyzer> analyzer = manager.get(w.analyzer);
      for (int round = 0; round < kRounds; ++round) {
        if (round % 50 == 0) analyzer = manager.get(w.analyzer);
        BoxTokenStream stream = analyzer->token_stream(w.text);
        if (token_texts(stream) != w.expected) failures.fetch_add(1);
        // A lookup racing the registrar's replacements of the same entry.
        (void)manager.get("extra");
      }
    });
  }
  for (std::thread& t : workers) t.join();
  stop.store(true);
  registrar.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(manager.get("extra").has_value());
}

}  // namespace
}  // namespace quarnel
