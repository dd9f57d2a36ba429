// Concurrent sparse, hybrid, multi-vector and edge queries on one store, as
// readers under a shared lock run them. Meant for ThreadSanitizer; also
// checks that every concurrent answer equals the answer of a quiet store.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using util::Json;

// One query kind: a function from the query number to a comparable answer.
using Query = std::function<std::vector<std::string>(int)>;

// Flattens a result to "id@distance" strings in rank order, so comparing two answers checks ids,
// distances and order at once. std::to_string prints six decimals, so smaller differences in
// distance go unnoticed.
std::vector<std::string> answer_ids(const StoreResult<std::vector<SearchResult>>& results) {
  std::vector<std::string> ids;
  for (const SearchResult& r : results.value()) {
    ids.push_back(r.id + "@" + std::to_string(r.distance));
  }
  return ids;
}

// The expected answers are computed on the calling thread before any other thread exists. Four
// threads then repeat every query for three rounds and compare; six kinds with per_kind 12 make
// 216 calls per thread.
void expect_same_answers_concurrently(const std::vector<Query>& queries, int per_kind) {
  std::vector<std::vector<std::vector<std::string>>> expected(queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    for (int i = 0; i < per_kind; ++i) expected[q].push_back(queries[q](i));
  }
  std::vector<std::thread> threads;
  // One counter per thread, sized up front: each thread writes only its own element, so the
  // counters need no lock. The size must match the number of threads.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t q = 0; q < queries.size(); ++q) {
          for (int i = 0; i < per_kind; ++i) {
            if (queries[q](i) != expected[q][i]) ++mismatches[t];
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(SideConcurrencyTest, SparseHybridAndEdgeQueries) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> dim(0, 50);
  std::uniform_real_distribution<float> weight(0.1f, 1.0f);
  std::normal_distribution<float> normal;
  VectorStore store = VectorStoreOptions::build({}).value();
  std::vector<Edge> edges;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::pair<uint32_t, float>> pairs;
    for (int j = 0; j < 6; ++j) pairs.emplace_back(dim(rng), weight(rng));
    std::vector<float> dense(8);
    for (float& x : dense) x = normal(rng);
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(store.set_hybrid_sparse(id, dense, SparseVector::from_pairs(pairs).value(),
                                        Json{{"g", i % 3}, {"name", id}}));
    // Since 7 and 300 share no factor, each record gets exactly one outgoing and one incoming
    // edge: r0 to r1, r1 to r8, r8 to r57.
    edges.push_back(Edge{id, "r" + std::to_string((i * 7 + 1) % 300), "x", 1.0f, std::nullopt});
  }
  ASSERT_TRUE(store.add_edges(std::move(edges)));
  auto query_of = [](int i) {
    std::vector<std::pair<uint32_t, float>> pairs = {{uint32_t(i), 1.0f}, {uint32_t(i + 7), 0.5f}};
    return SparseVector::from_pairs(pairs).value();
  };
  // The two filters drive both branches of sparse_search: equality is answered from the metadata
  // index as a bitmap, while the substring test is checked record by record on the best 4 x 5 = 20
  // candidates.
  const MetadataFilter by_index = MetadataFilter::eq("g", 1);
  const MetadataFilter by_record = MetadataFilter::contains("name", "1");
  std::vector<Query> queries = {
      [&](int i) { return answer_ids(store.sparse_search(query_of(i), 5, nullptr)); },
      [&](int i) { return answer_ids(store.sparse_search(query_of(i), 5, &by_index)); },
      [&](int i) { return answer_ids(store.sparse_search(query_of(i), 5, &by_record)); },
      [&](int i) {
        // Query 0 is an all-zero dense vector. Alpha 0.5 makes both the dense and the sparse
        // search run.
        const std::vector<float> dense(8, 0.1f * float(i));
        return answer_ids(store.hybrid_sparse_search(dense, query_of(i), 5, 0.5f, &by_index));
      },
      [&](int i) { return store.traverse("r" + std::to_string(i), EdgeDirection::Both, 3); },
      [&](int i) {
        // Having no path is a valid answer too, compared as an empty list.
        return store
            .shortest_path("r" + std::to_string(i), "r0", EdgeDirection::Outgoing, 20)
            .value_or(std::vector<std::string>{});
      },
  };
  expect_same_answers_concurrently(queries, 12);
}

TEST(SideConcurrencyTest, MultiVectorQueriesOnAllPaths) {
  std::mt19937 rng(12);
  std::normal_distribution<float> normal;
  MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  config.d_proj = std::nullopt;
  VectorStore store = VectorStore::multi_vector_with(4, config).value();
  // Draws from the shared rng, so it may be called only before the threads start.
  auto tokens_of = [&](int n) {
    TokenList t(n, std::vector<float>(4));
    for (auto& v : t) {
      for (float& x : v) x = normal(rng);
    }
    return t;
  };
  for (int i = 0; i < 200; ++i) {
    const TokenList doc = tokens_of(1 + i % 3);
    ASSERT_TRUE(store.store("d" + std::to_string(i), token_views(doc), Json::object()));
  }
  std::vector<TokenList> query_tokens;
  for (int i = 0; i < 8; ++i) query_tokens.push_back(tokens_of(2));
  std::vector<Query> queries;
  for (Rerank rerank : {Rerank::off(), Rerank::on()}) {
    // rerank is copied because the loop variable is gone by the time the query runs.
    queries.push_back([&, rerank](int i) {
      const std::vector<TokenView> q = token_views(query_tokens[i]);
      return answer_ids(
          store.query_with_options(QueryData::multi(q), 5, SearchOptions().with_rerank(rerank)));
    });
  }
  queries.push_back([&](int i) {
    return answer_ids(store.search_multi_rerank(token_views(query_tokens[i]), 5, 4));
  });
  // The count must not exceed the eight prepared query token lists, which the queries index by i.
  expect_same_answers_concurrently(queries, 8);
}

}  // namespace
}  // namespace vorbix
