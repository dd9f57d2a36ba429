// Concurrent use of term dictionaries: the empty dictionary's bytes are built once when many
// threads ask for it at the same time, and one opened dictionary answers many threads alike.
// Run under ThreadSanitizer by make test-tsan.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"

namespace quarnel {
namespace {

constexpr int kThreads = 8;

// Kept first in this file: nothing else in the process may have asked for the empty dictionary.
TEST(TermDictionaryConcurrency, EmptyDictionaryIsBuiltOnceUnderConcurrentFirstUse) {
  std::latch start(kThreads);
  std::vector<const std::uint8_t*> bytes(kThreads, nullptr);
  std::vector<std::size_t> terms(kThreads, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const TermDictionary empty = TermDictionary::empty();
      bytes[t] = empty.fst_map().as_fst().as_bytes().data();
      terms[t] = empty.num_terms();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bytes[t], bytes[0]) << "every thread shares the one file";
    EXPECT_EQ(terms[t], 0u);
  }
}

// Every term with its ordinal and info, as one thread sees them through lookups and a stream.
std::vector<std::string> answers(const TermDictionary& dict, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    auto info = dict.get(key);
    out.push_back(key + " " + (info && *info ? (*info)->debug() : "none"));
  }
  auto stream = dict.stream();
  if (!stream) return out;
  while (stream->advance()) {
    out.push_back(std::to_string(stream->term_ord()) + " " + stream->value().debug());
  }
  return out;
}

TEST(TermDictionaryConcurrency, OneDictionaryReadByManyThreads) {
  std::mt19937_64 rng(8);
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("term" + std::to_string(rng() % 1000000));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  VecWrite out;
  auto builder = TermDictionaryBuilder::create(out);
  ASSERT_TRUE(builder);
  std::size_t postings = 0;
  for (const std::string& key : keys) {
    ASSERT_TRUE(builder->insert_key(key));
    const std::size_t len = 1 + rng() % 100;
    const TermInfo info{static_cast<std::uint32_t>(len), {postings, postings + len}, {0, 0}};
    ASSERT_TRUE(builder->insert_value(info));
    postings += len;
  }
  ASSERT_TRUE(builder->finish());
  auto dict = TermDictionary::open(FileSlice::from(std::move(out).into_bytes()));
  ASSERT_TRUE(dict);
  std::vector<std::string> probes = keys;
  probes.push_back("term");
  probes.push_back("zzz");
  const std::vector<std::string> expected = answers(*dict, probes);

  std::latch start(kThreads);
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = answers(*dict, probes);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << t;
}

}  // namespace
}  // namespace quarnel
