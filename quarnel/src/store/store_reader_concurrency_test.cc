// Eight threads reading one document store reader through a small cache, so that misses,
// insertions and evictions race. Run under ThreadSanitizer by make test-tsan.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/src/store/test_helpers.h"

namespace quarnel {
namespace {

using namespace store_test;

TEST(StoreReaderConcurrency, EightThreadsReadEveryDocumentThroughOneReader) {
  const std::vector<Bytes> docs = random_docs(400, 500, 11);
  const StoreReader reader = open_store(write_store(docs, {.block_size = 2000}), 3);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < docs.size(); ++i) {
          const auto doc = static_cast<std::uint32_t>((i * 7 + t * 13 + round) % docs.size());
          auto bytes = reader.get_document_bytes(doc);
          if (!bytes || to_bytes(*bytes) != docs[doc]) ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(reader.cache().cache_hits() + reader.cache().cache_misses(), 8u * 3 * docs.size());
  EXPECT_LE(reader.cache().len(), 3u);
}

}  // namespace
}  // namespace quarnel
