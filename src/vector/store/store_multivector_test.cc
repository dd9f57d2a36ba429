// Tests of multi-vector stores: construction, the token-set insert with its
// refusals and slot alignment, the query dispatch over the approximate,
// reranked and exact paths, and token copies by a store merge.
// Single-threaded apart from the pool inside the exact path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/distance/ops.h"
#include "src/vector/muvera/pooling.h"
#include "src/vector/store/store_test_support.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using store_testing::ids_of;
using util::Json;

// Token length of the stores that multi_store builds. The tests make a bad token by cutting one to
// 7 values.
constexpr uint64_t kTokenDim = 8;

// fde_dim 2 x 4 x 8 = 64: small enough for thousands of records.
MultiVectorConfig small_config() {
  // In the product above, 2 is the repetitions, 4 is 2 to the power of partition_bits, and 8 is
  // the full token length, since no projection is set.
  MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 2;
  config.d_proj = std::nullopt;
  // Fixed, so that two stores built from this config encode alike; the merge test changes it to
  // make them differ.
  config.seed = 7;
  return config;
}

// A refused config makes value() throw, which fails the calling test at once.
VectorStore multi_store(MultiVectorConfig config = small_config()) {
  return VectorStore::multi_vector_with(kTokenDim, config).value();
}

// Draws from the caller's generator and advances it, so adding or reordering calls in a test
// changes all the data drawn after them.
TokenList random_tokens(std::mt19937& rng, std::size_t n, std::size_t dim = kTokenDim) {
  std::normal_distribution<float> normal;
  TokenList tokens(n, std::vector<float>(dim));
  for (auto& t : tokens) {
    for (float& x : t) x = normal(rng);
  }
  return tokens;
}

// Success becomes a text of its own, so that a comparison with an expected message fails readably
// when the call unexpectedly succeeds.
std::string multivector_error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// The exact answer: -MaxSim against every live record's stored tokens.
std::vector<std::pair<std::string, float>> exact_ranking(const VectorStore& store,
                                                         std::span<const TokenView> query,
                                                         std::size_t k) {
  // Scores one record at a time with maxsim, apart from the batch call the exact path uses. It
  // walks the records in the same order and sorts stably too, so equal scores come out in the same
  // order in both.
  std::vector<std::pair<std::string, float>> all;
  for (const auto& [slot, record] : store.parts().records.iter_live()) {
    auto tokens = store.parts().multivec_storage->get_tokens(slot);
    // Leaves out the same records as the exact path: those with no entry and those whose entry is
    // padding.
    if (!tokens || tokens->empty()) continue;
    all.emplace_back(std::string(record.id), -maxsim(query, *tokens));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  if (all.size() > k) all.resize(k);
  return all;
}

// Metadata is left out; ids and distances are then compared exactly, with no tolerance.
std::vector<std::pair<std::string, float>> pairs_of(const std::vector<SearchResult>& results) {
  std::vector<std::pair<std::string, float>> out;
  for (const SearchResult& r : results) out.emplace_back(r.id, r.distance);
  return out;
}

// Checks that the encoder's output length becomes the store's dimension while the token storage
// keeps the token length, and that config errors from the encoder arrive with their message
// unchanged.
TEST(MultiVectorStoreTest, Construction) {
  auto store = VectorStore::multi_vector_with(128, MultiVectorConfig{});
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(store->is_multi_vector());
  EXPECT_EQ(store->dimensions(), 2048u);
  EXPECT_EQ(store->metric(), Metric::InnerProduct);
  EXPECT_FALSE(store->parts().rescore);
  EXPECT_EQ(store->parts().multivec_storage->dim(), 128u);
  EXPECT_EQ(store->parts().hnsw_ef_search, 100u);

  MultiVectorConfig too_wide;
  // One more than the token length of 128, the smallest projection that must be refused.
  too_wide.d_proj = 129;
  EXPECT_EQ(multivector_error_of(VectorStore::multi_vector_with(128, too_wide)),
            "d_proj (129) cannot exceed token_dim (128)");
  MultiVectorConfig no_repetitions;
  no_repetitions.repetitions = 0;
  EXPECT_EQ(multivector_error_of(VectorStore::multi_vector_with(128, no_repetitions)),
            "repetitions must be greater than 0");
  EXPECT_FALSE(VectorStoreOptions::build({}).value().is_multi_vector());
}

// Each refusal must leave both the record table and the token storage as they were. One record is
// stored first, so unchanged means a count of 1 in each.
TEST(MultiVectorStoreTest, StoreRefusalsChangeNothing) {
  std::mt19937 rng(1);
  MultiVectorConfig capped = small_config();
  // Lets the two-token set through and refuses the four-token one.
  capped.max_tokens = 3;
  VectorStore store = multi_store(capped);
  const TokenList good = random_tokens(rng, 2);
  ASSERT_TRUE(store.store("kept", token_views(good), Json::object()));

  TokenList wrong_dim = random_tokens(rng, 3);
  // Shortens only the second token, so the message must name index 1 and not 0.
  wrong_dim[1].pop_back();
  TokenList with_nan = random_tokens(rng, 2);
  // The lengths are right, so this set passes the token checks and fails only once its encoding
  // reaches set.
  with_nan[0][0] = std::numeric_limits<float>::quiet_NaN();
  const TokenList four = random_tokens(rng, 4);
  // 65,536 is one more than a 16-bit count can hold.
  const TokenList too_many(65'536, std::vector<float>(kTokenDim, 0.5f));
  struct Case {
    const TokenList* tokens;
    std::string error;
  };
  const TokenList none;
  const Case cases[] = {
      {&none, "Cannot store empty token set"},
      {&wrong_dim, "Token 1 has dimension 7 but expected 8"},
      {&four, "Token count 4 exceeds max_tokens 3"},
      // set refuses the encoding before anything is stored.
      {&with_nan, "Segment insert failed: Vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(multivector_error_of(store.store("x", token_views(*c.tokens), Json::object())), c.error);
    // Both counts are checked, since a refusal halfway would leave the table and the storage out
    // of step.
    EXPECT_EQ(store.parts().records.slot_count(), 1u);
    EXPECT_EQ(store.parts().multivec_storage->entry_count(), 1u);
  }

  // A store without max_tokens is needed here: the cap is tested first and would answer with its
  // own message before the storage's limit is reached.
  VectorStore uncapped = multi_store();
  EXPECT_EQ(multivector_error_of(uncapped.store("big", token_views(too_many), Json::object())),
            "Token count overflow (>65K tokens per doc)");
  EXPECT_EQ(uncapped.parts().records.slot_count(), 0u);
  // This insert lands on slot 0, which shows that the refused one used up neither a slot nor a
  // token entry.
  ASSERT_TRUE(uncapped.store("next", token_views(good), Json::object()));
  EXPECT_EQ(uncapped.parts().multivec_storage->get_tokens(0)->size(), 2u);

  // Pooling brings the four tokens to two, under the cap.
  MultiVectorConfig pooled = capped;
  // The cap of 3 stays in force, and the same four tokens were refused above without pooling.
  pooled.pool_factor = 2;
  VectorStore pooling = multi_store(pooled);
  ASSERT_TRUE(pooling.store("p", token_views(four), Json::object()));
  EXPECT_EQ(pooling.parts().multivec_storage->get_tokens(0)->size(), 2u);

  // The opposite mismatch: token sets offered to a store that has no encoder.
  VectorStore regular = VectorStoreOptions::build({}).value();
  EXPECT_TRUE(multivector_error_of(regular.store("r", token_views(good), Json::object()))
                  .starts_with("Cannot store token embeddings in regular store."));
}

// Covers options that token queries do not support, tokens of the wrong length and queries of the
// wrong kind for the store, both through the dispatch and through a direct call of the rerank.
TEST(MultiVectorStoreTest, QueryRefusals) {
  std::mt19937 rng(2);
  VectorStore store = multi_store();
  const TokenList doc = random_tokens(rng, 3);
  ASSERT_TRUE(store.store("a", token_views(doc), Json::object()));
  TokenList short_token = random_tokens(rng, 2);
  short_token[0].resize(7);
  const std::vector<TokenView> short_views = token_views(short_token);
  const std::vector<TokenView> good = token_views(doc);

  SearchOptions filtered;
  filtered.with_filter(MetadataFilter::eq("a", 1));
  SearchOptions limited;
  limited.with_max_distance(1.0f);
  struct Case {
    QueryData query;
    SearchOptions options;
    std::string error;
  };
  // Has the store's own dimension, so the refusal can only be about the kind of query and not its
  // length.
  const std::vector<float> single(store.dimensions(), 1.0f);
  // The filter is tried with rerank off and on, because it must be refused before the mode picks a
  // path.
  const Case cases[] = {
      {QueryData::multi({}), {}, "Cannot search with empty query tokens"},
      {QueryData::multi(good), filtered,
       "Metadata filters are not yet supported for multi-vector search"},
      {QueryData::multi(good), SearchOptions(filtered).with_rerank(Rerank::on()),
       "Metadata filters are not yet supported for multi-vector search"},
      {QueryData::multi(good), limited, "max_distance is not yet supported for multi-vector search"},
      {QueryData::multi(short_views), {}, "Query token 0 has dimension 7 but expected 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(multivector_error_of(store.query_with_options(c.query, 3, c.options)), c.error);
  }
  EXPECT_TRUE(multivector_error_of(store.query_with_options(QueryData::single(single), 3, {}))
                  .starts_with("Cannot query multi-vector store with single vector."));
  // Called directly, so the method's own length check has to catch the short token, not the one in
  // the dispatch.
  EXPECT_EQ(multivector_error_of(store.search_multi_rerank(short_views, 3, 20)),
            "Query token 0 has dimension 7 but expected 8");

  VectorStore regular = VectorStoreOptions::build({}).value();
  ASSERT_TRUE(regular.set("r", std::vector<float>{1, 2}, Json::object()));
  EXPECT_TRUE(multivector_error_of(regular.query_with_options(QueryData::multi(good), 3, {}))
                  .starts_with("Cannot query regular store with token embeddings."));
  EXPECT_EQ(multivector_error_of(regular.search_multi_rerank(good, 3, 20)),
            "Store not configured for multi-vector. Use VectorStore::multi_vector()");
  // A single vector on a regular store passes straight through to the ordinary search.
  const std::vector<float> q = {1, 2};
  EXPECT_EQ(ids_of(regular.query_with_options(QueryData::single(q), 3, {}).value()),
            (std::vector<std::string>{"r"}));

  // An empty multi-vector store reranks nothing.
  VectorStore empty = multi_store();
  // With no live records the dispatch passes over the exact path and takes the rerank, which must
  // cope with a graph that yields no hits.
  auto none = empty.query_with_options(QueryData::multi(good), 3,
                                       SearchOptions().with_rerank(Rerank::on()));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// Builds a store one record above the limit for exact scoring, then deletes one record to cross
// it. The search counters show which path ran, as the results alone would not tell.
TEST(MultiVectorStoreTest, DispatchByRerankModeAndLiveCount) {
  std::mt19937 rng(3);
  VectorStore store = multi_store();
  std::vector<TokenList> docs;
  // 5,001 records are one more than the exact path accepts. The sets cycle through 1 to 4 tokens.
  for (int i = 0; i < 5001; ++i) {
    docs.push_back(random_tokens(rng, 1 + i % 4));
    ASSERT_TRUE(store.store("d" + std::to_string(i), token_views(docs.back()),
                            Json{{"i", i}}));
  }
  const TokenList query_tokens = random_tokens(rng, 3);
  const std::vector<TokenView> query = token_views(query_tokens);
  StoreSearchCounters& counters = store_search_counters();

  // 5,001 live records: the reranked graph path, whatever ef the options ask.
  for (uint64_t ef : {1u, 500u}) {
    // graph_searches keeps counting across calls, so the test compares it with a value taken just
    // before the query. last_fetch and last_ef are overwritten by each search and can be compared
    // directly.
    const uint64_t graph_searches = counters.graph_searches;
    auto reranked = store.query_with_options(
        QueryData::multi(query), 5, SearchOptions().with_ef(ef).with_rerank(Rerank::on()));
    ASSERT_TRUE(reranked) << reranked.error().message();
    EXPECT_EQ(counters.graph_searches, graph_searches + 1);
    EXPECT_EQ(counters.last_fetch, 100u) << "k x 20 candidates";
    // The beam is max(100, 64 / 16, 5 x 20) = 100, the same whether the options ask for an ef of 1
    // or of 500.
    EXPECT_EQ(counters.last_ef, 100u) << "max(ef_search, fde_dim / 16, candidates)";
    ASSERT_EQ(reranked->size(), 5u);
    for (std::size_t i = 0; i < reranked->size(); ++i) {
      const SearchResult& r = (*reranked)[i];
      const auto tokens =
          store.parts().multivec_storage->get_tokens(*store.parts().records.get_slot(r.id));
      // Exact equality holds because the rerank applies the same function to the same stored
      // tokens; a distance left over from the graph would fail here.
      EXPECT_EQ(r.distance, -maxsim(query, *tokens)) << r.id;
      if (i > 0) {
        EXPECT_LE((*reranked)[i - 1].distance, r.distance);
      }
      // Record "d42" was stored with i = 42, so this ties the metadata to the right id after the
      // reordering.
      EXPECT_EQ(r.metadata["i"], std::stoi(r.id.substr(1)));
    }
  }
  auto factor = store.query_with_options(QueryData::multi(query), 5,
                                         SearchOptions().with_rerank(Rerank::with_factor(3)));
  ASSERT_TRUE(factor);
  // 5 results x factor 3, instead of the default factor of 20.
  EXPECT_EQ(counters.last_fetch, 15u);

  // Rerank off: the graph's own distances (negated FDE inner products).
  auto approx = store.query_with_options(QueryData::multi(query), 5, {});
  ASSERT_TRUE(approx);
  ASSERT_EQ(approx->size(), 5u);
  // The vector kept in each record is its document encoding, so the approximate distance can be
  // recomputed from it and the query's encoding.
  const std::vector<float> query_fde = store.parts().muvera_encoder->encode_query(query);
  for (const SearchResult& r : *approx) {
    const auto fde = store.parts().records.get(r.id)->vector;
    // Compared within a few units of the last float digit, unlike the reranked distances above,
    // which must match exactly.
    EXPECT_FLOAT_EQ(r.distance, -distance::dot_product(query_fde, fde)) << r.id;
  }

  // 5,000 live records: exact MaxSim over all of them, no graph.
  ASSERT_EQ(store.delete_batch(std::vector<std::string>{"d17"}).value(), 1u);
  // The deletion leaves 5,001 slots but 5,000 live records, so reaching the exact path shows that
  // the dispatch counts live records.
  const uint64_t graph_searches = counters.graph_searches;
  auto exact = store.query_with_options(QueryData::multi(query), 7,
                                        SearchOptions().with_rerank(Rerank::on()));
  ASSERT_TRUE(exact);
  // An unchanged counter shows that no graph walk took place.
  EXPECT_EQ(counters.graph_searches, graph_searches);
  EXPECT_EQ(pairs_of(*exact), exact_ranking(store, query, 7));
  // Off stays approximate at any size.
  ASSERT_TRUE(store.query_with_options(QueryData::multi(query), 7, {}));
  // The same store and query with rerank off must walk the graph, although the store is now small
  // enough for exact scoring.
  EXPECT_EQ(counters.graph_searches, graph_searches + 1);
}

// Follows the slot numbers through replacement, loss of the token storage and an update without
// tokens. Records and token entries share one index, so each insert must end on the entry that
// equals its slot.
TEST(MultiVectorStoreTest, TokenStorageFollowsSlots) {
  std::mt19937 rng(4);
  VectorStore store = multi_store();
  std::vector<TokenList> docs;
  for (int i = 0; i < 3; ++i) {
    docs.push_back(random_tokens(rng, 2));
    ASSERT_TRUE(store.store("d" + std::to_string(i), token_views(docs.back()), Json::object()));
  }
  // Replacing an id appends a second entry; the old slot keeps its tokens.
  const TokenList replacement = random_tokens(rng, 3);
  ASSERT_TRUE(store.store("d0", token_views(replacement), Json::object()));
  // Three inserts and one replacement make four entries. The live "d0" is now at slot 3, while
  // slot 0 still holds the two tokens of its old version.
  EXPECT_EQ(store.parts().multivec_storage->entry_count(), 4u);
  EXPECT_EQ(store.parts().multivec_storage->get_tokens(0)->size(), 2u);
  EXPECT_EQ(*store.parts().records.get_slot("d0"), 3u);

  // The token storage is lost (as after damaged token bytes) while the
  // records stay; a record also reaches the table without tokens through
  // update. Later inserts still land on their own slots.
  store_testing::test_parts(store).multivec_storage = MultiVecStorage(kTokenDim);
  // A plain vector of the encoding's length, which update accepts without any tokens.
  const std::vector<float> fde(store.dimensions(), 0.25f);
  // Moves "d1" to a new slot, 4, which gets no token entry, so the storage now lags behind by five
  // slots.
  ASSERT_TRUE(store.update("d1", std::span<const float>(fde), std::nullopt));
  std::vector<TokenList> later;
  for (int i = 0; i < 2; ++i) {
    later.push_back(random_tokens(rng, 2 + i));
    // The first insert gets slot 5 and must pad entries 0 to 4 before adding its own; the second
    // gets slot 6 and needs no padding.
    ASSERT_TRUE(store.store("n" + std::to_string(i), token_views(later.back()), Json::object()));
  }
  for (int i = 0; i < 2; ++i) {
    const uint32_t slot = *store.parts().records.get_slot("n" + std::to_string(i));
    const auto tokens = store.parts().multivec_storage->get_tokens(slot);
    ASSERT_TRUE(tokens);
    // The two sets have 2 and 3 tokens, so a swap or a shift by one entry would already show in
    // the size.
    ASSERT_EQ(tokens->size(), later[i].size());
    for (std::size_t t = 0; t < tokens->size(); ++t) {
      // Values are compared one by one, since an entry of the right size could still belong to
      // another record.
      EXPECT_TRUE(std::ranges::equal((*tokens)[t], later[i][t]));
    }
  }
  // Records without tokens are left out of the exact path.
  const std::vector<TokenView> query = token_views(later[0]);
  auto exact =
      store.query_with_options(QueryData::multi(query), 10, SearchOptions().with_rerank(Rerank::on()));
  ASSERT_TRUE(exact);
  // Five records are live, but only "n0" and "n1" have tokens. "d0", "d1" and "d2" lost theirs
  // with the storage and are skipped although k is 10.
  EXPECT_EQ(ids_of(*exact).size(), 2u);
  EXPECT_EQ(pairs_of(*exact), exact_ranking(store, query, 10));

  // A storage ahead of the table is refused before anything changes.
  ASSERT_TRUE(store_testing::test_parts(store).multivec_storage->add(query));
  // The table has 7 slots and the extra entry above brings the storage to 8. Padding can only add
  // entries, so the insert has to refuse.
  const uint64_t slots = store.parts().records.slot_count();
  EXPECT_EQ(multivector_error_of(store.store("x", query, Json::object())),
            "Internal error: slot mismatch RecordStore=7 MultiVecStorage=8. This indicates a bug - "
            "please report it.");
  // The refusal comes before set, so the table has not grown.
  EXPECT_EQ(store.parts().records.slot_count(), slots);
}

// Merges into a store with the same config, where tokens come along, and into one with another
// seed, where they do not. With 38 live records, each query here takes the exact path, so the
// results do not depend on how a graph was built.
TEST(MultiVectorStoreTest, MergeCopiesTokensBetweenEqualStores) {
  std::mt19937 rng(5);
  VectorStore source = multi_store();
  for (int i = 0; i < 40; ++i) {
    // Between 1 and 5 tokens per record, so that a token set copied to the wrong record is likely
    // to change the scores.
    const TokenList doc = random_tokens(rng, 1 + i % 5);
    ASSERT_TRUE(source.store("s" + std::to_string(i), token_views(doc), Json{{"i", i}}));
  }
  // Leaves 38 of the 40 records live; the merges below must report that number and leave the
  // deleted ones behind.
  ASSERT_EQ(source.delete_batch(std::vector<std::string>{"s3", "s20"}).value(), 2u);
  const TokenList query_tokens = random_tokens(rng, 4);
  const std::vector<TokenView> query = token_views(query_tokens);
  const SearchOptions exact = SearchOptions().with_rerank(Rerank::on());
  const auto expected = source.query_with_options(QueryData::multi(query), 10, exact).value();

  VectorStore target = multi_store();
  ASSERT_EQ(target.merge_from_with_prefix(source, std::nullopt).value(), 38u);
  const auto merged = target.query_with_options(QueryData::multi(query), 10, exact).value();
  // Ids, distances and their order must all match, which needs each record to have kept its own
  // tokens.
  EXPECT_EQ(pairs_of(merged), pairs_of(expected));
  EXPECT_EQ(merged[0].metadata, expected[0].metadata);

  // Another seed encodes differently: the records come without tokens, and
  // the storage is padded so that the next insert lands on its own slot.
  MultiVectorConfig other_seed = small_config();
  // Only the seed differs; the dimensions stay the same, so the record vectors still fit the
  // target.
  other_seed.seed = 8;
  VectorStore different = multi_store(other_seed);
  ASSERT_EQ(different.merge_from_with_prefix(source, std::string_view("p_")).value(), 38u);
  // One entry per merged record, though none of them holds a token.
  EXPECT_EQ(different.parts().multivec_storage->entry_count(), 38u);
  // All 38 records are live, but the exact path skips entries without tokens, so the answer is
  // empty and not an error.
  EXPECT_TRUE(different.query_with_options(QueryData::multi(query), 10, exact).value().empty());
  ASSERT_TRUE(different.store("own", query, Json::object()));
  // The merged records fill slots 0 to 37, so the new one belongs at 38. Without the padding its
  // tokens would have landed on entry 0.
  EXPECT_EQ(different.parts().multivec_storage->get_tokens(38)->size(), query.size());
  // Only the record stored with tokens can be scored, so it is the single hit although k is 10.
  EXPECT_EQ(ids_of(different.query_with_options(QueryData::multi(query), 10, exact).value()),
            (std::vector<std::string>{"own"}));
}

}  // namespace
}  // namespace vorbix
