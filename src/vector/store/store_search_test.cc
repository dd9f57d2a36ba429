// Tests of the store's searches: query validation, the lazy graph build, the
// oversampled rescoring of quantized stores, tombstones and fallbacks,
// max_distance, the sort order, unbounded k, and the filtered search through
// the index bitmap and the per-record predicate. Single-threaded except the
// batch search, which runs on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/vector/hnsw/filtered_search.h"
#include "src/vector/store/store_test_support.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using store_testing::ids_of;
using util::Bitmap;
using util::Json;

// Used as a query component, an oversample factor and a distance limit. Comparisons with NaN are
// false, so the searches must handle it by rule: the query is refused, the factor counts as 1, and
// the limit lets nothing pass.
constexpr float kQuietNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The largest uint64_t, so that scaling k by an oversample of 3 would wrap unless the arithmetic
// saturates. A wrapped product would quietly become a small fetch count.
constexpr uint64_t kHugeK = std::numeric_limits<uint64_t>::max();

// Takes any result type, whatever its value. A success gives "<ok>", so an expected error that
// does not occur shows up as a readable text mismatch, and error() is not called on a result that
// holds a value.
std::string search_error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// Draws component by component from one generator seeded here, so the same n, dims and seed repeat
// the same vectors within a build. The standard leaves the normal distribution's algorithm open,
// so values can differ between libraries; the tests compare with answers computed from the data,
// not with literals. Give queries a seed other than the records', unless a query is meant to equal
// a stored vector.
std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dims, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    for (float& x : v) x = normal(rng);
  }
  return out;
}

// Field "i" serves range filters of any selectivity, "tag" splits the records in halves: i = 4
// gives {"i": 4, "tag": "even"}. The tests count on this parity when they predict which records a
// filter admits.
Json metadata_of(std::size_t i) { return Json{{"i", i}, {"tag", i % 2 == 0 ? "even" : "odd"}}; }

// A store of n records "r0".."r{n-1}" written in one batch.
VectorStore batch_store(std::size_t n, std::size_t dims, VectorStoreOptions options = {},
                        uint32_t seed = 7) {
  // The callers leave the dimensions out of the options, so the store takes them from the vectors
  // of the batch below.
  VectorStore store = VectorStoreOptions::build(options).value();
  std::vector<BatchItem> items;
  auto vectors = random_vectors(n, dims, seed);
  for (std::size_t i = 0; i < n; ++i) {
    items.push_back(BatchItem{"r" + std::to_string(i), Vector{vectors[i]}, metadata_of(i)});
  }
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a store.
  EXPECT_TRUE(store.set_batch(std::move(items)));
  return store;
}

// The kinds of store whose searches differ: each metric, and SQ8 (L2 only).
struct StoreKind {
  const char* name;
  Metric metric;
  bool quantization;
};
constexpr StoreKind kStoreKinds[] = {{"l2", Metric::L2, false},
                                     {"cosine", Metric::Cosine, false},
                                     {"ip", Metric::InnerProduct, false},
                                     {"sq8", Metric::L2, true}};

// Returns the store empty, so that the caller decides how many batches to write; the split between
// batches is how the tests get a frozen segment beside the mutable one.
VectorStore store_of_kind(const StoreKind& kind) {
  VectorStoreOptions options;
  options.metric = kind.metric;
  options.quantization = kind.quantization;
  return VectorStoreOptions::build(options).value();
}

// A store whose n records sit in the table without any graph.
VectorStore table_only_store(std::size_t n, std::size_t dims, VectorStoreOptions options = {}) {
  // Seed 11 below is relied on elsewhere: batch_store with seed 11 and the same n and dims holds
  // the same vectors under the same ids, so a store with a graph and one without can be held to
  // the same answers.
  VectorStore store = VectorStoreOptions::build(options).value();
  std::vector<std::optional<Record>> slots;
  auto vectors = random_vectors(n, dims, 11);
  for (std::size_t i = 0; i < n; ++i) {
    slots.push_back(Record{"r" + std::to_string(i), vectors[i], metadata_of(i)});
  }
  // Replaces the record table directly instead of writing through the store, because a write
  // through set_batch would also put the vectors in a graph. The segments pointer stays null,
  // which sends searches to the exact scan.
  store_testing::test_parts(store).records =
      RecordStore::from_snapshot(std::move(slots), Bitmap(), dims);
  // The index has to be rebuilt after the table is replaced, since it reads the new records.
  // Without this step a filter answered by the index would admit none of them.
  store_testing::test_parts(store).metadata_index = MetadataIndex::rebuild_from_records(
      store_testing::test_parts(store).records.iter_live_metadata());
  return store;
}

// The exact answer: every live record the filter admits, by distance.
std::vector<std::string> exact_ids(const VectorStore& store, std::span<const float> query,
                                   uint64_t k, const MetadataFilter* filter = nullptr) {
  // The reference answer for the searches. It uses the same compute_distance and the same
  // PairDistanceLess as the store, so ids can be compared strictly; the stable sort leaves equal
  // distances in the order the live records are visited.
  std::vector<CandidatePair> all;
  const float norm = std::sqrt(distance::norm_squared(query));
  for (const auto& [slot, r] : store.parts().records.iter_live()) {
    // A record without metadata is tested as DEFAULT_METADATA, as RecordSlotFilter does. Skipping
    // such records here would make a negated filter disagree with the search.
    if (filter && !filter->matches(r.metadata.value_or(DEFAULT_METADATA))) continue;
    all.push_back({slot, compute_distance(store.metric(), query, r.vector, norm)});
  }
  std::stable_sort(all.begin(), all.end(), PairDistanceLess{});
  if (all.size() > k) all.resize(k);
  return ids_of(slots_to_search_results(store.parts().records, all));
}

// The queries break several rules at once, so the message reveals the order of the checks. The
// first has k = 0, three components instead of four and a NaN, and must report k; the second has
// five components and a NaN, and must report the dimensions. The last shows that a negative zero
// still counts as a zero vector.
TEST(StoreSearchTest, ValidationOrderAndTexts) {
  // A store without dimensions reports 0. The store is also empty, so this shows that a query is
  // validated before the early return for an empty store.
  VectorStore unsized = VectorStoreOptions::build({}).value();
  const std::vector<float> three = {1, 2, 3};
  EXPECT_EQ(search_error_of(unsized.search_with_options(three, 1, nullptr, std::nullopt, std::nullopt)),
            "Query dimension mismatch: expected 0, got 3");

  VectorStore cosine =
      VectorStoreOptions::build({.dimensions = 4, .metric = Metric::Cosine}).value();
  const MetadataFilter filter = MetadataFilter::eq("tag", "even");
  struct Case {
    std::vector<float> query;
    uint64_t k;
    const char* error;
  };
  const Case cases[] = {
      {{1, 2, kQuietNaN}, 0, "Invalid search parameters: k=0. Requirement: k > 0"},
      {{kQuietNaN, 0, 0, 0, 0}, 5, "Query dimension mismatch: expected 4, got 5"},
      {{0, kInfinity, 0, 0}, 5, "Query vector contains invalid values (NaN or Infinity)"},
      {{0, 0, -0.0f, 0}, 5, "Cannot search cosine index with zero vector query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(
        search_error_of(cosine.search_with_options(c.query, c.k, nullptr, std::nullopt, std::nullopt)),
        c.error);
    // The filtered search validates in search_live_slots and the unfiltered one in knn_search_ef.
    // Both calls are needed to hold the two routes to the same texts and order.
    EXPECT_EQ(
        search_error_of(cosine.search_with_options(c.query, c.k, &filter, std::nullopt, std::nullopt)),
        c.error);
  }
  // No ef falls back to the store's 100, which already exceeds k = 10. An ef of 5 is raised to k,
  // since a beam narrower than k could not hold k hits; 300 is taken as given.
  EXPECT_EQ(compute_effective_ef(std::nullopt, 100, 10), 100u);
  EXPECT_EQ(compute_effective_ef(5, 100, 10), 10u);
  EXPECT_EQ(compute_effective_ef(300, 100, 10), 300u);
}

// Checks both sides of the threshold: with 100 live records ensure_index_ready succeeds but leaves
// the segments null, with 101 it builds a graph that holds all of them.
TEST(StoreSearchTest, LazyGraphBuildFrom101LiveRecords) {
  VectorStore hundred = table_only_store(100, 8);
  EXPECT_FALSE(hundred.needs_index_rebuild());
  ASSERT_TRUE(hundred.ensure_index_ready());
  EXPECT_EQ(hundred.parts().segments, nullptr);
  const std::vector<float> query = random_vectors(1, 8, 99)[0];
  // The counters belong to the calling thread and add up over searches, so they are cleared just
  // before the search whose route is checked. This works because a single search does its counting
  // on the thread that calls it.
  store_search_counters() = {};
  auto results = hundred.search_with_options(query, 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(results);
  // With no segments knn_search_ef goes straight to brute_force_search, which counts one exact
  // scan; the graph search is not entered.
  EXPECT_EQ(store_search_counters().exact_scans, 1u);
  EXPECT_EQ(store_search_counters().graph_searches, 0u);
  EXPECT_EQ(ids_of(*results), exact_ids(hundred, query, 5));

  VectorStore more = table_only_store(101, 8);
  EXPECT_TRUE(more.needs_index_rebuild());
  ASSERT_TRUE(more.ensure_index_ready());
  ASSERT_NE(more.parts().segments, nullptr);
  EXPECT_EQ(more.parts().segments->len(), 101u);
}

// Follows k through the rescored search with the default oversample of 3. For k = 10 the fetch is
// 30 and ef stays at 100; for k = 50 the fetch is 150, which lifts ef from 100 to 150, since the
// beam must be at least as wide as the list it fills.
TEST(StoreSearchTest, QuantizedStoreOversamplesAndRescoresExactly) {
  VectorStore store = batch_store(400, 16, {.quantization = true});
  const std::vector<float> query = random_vectors(1, 16, 3)[0];
  struct Case {
    uint64_t k, fetch, ef;
  };
  for (const Case c : {Case{10, 30, 100}, Case{50, 150, 150}}) {
    SCOPED_TRACE(c.k);
    store_search_counters() = {};
    auto results = store.search_with_options(query, c.k, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(results);
    EXPECT_EQ(store_search_counters().last_fetch, c.fetch);
    EXPECT_EQ(store_search_counters().last_ef, c.ef);
    EXPECT_EQ(store_search_counters().rescored, 1u);
    ASSERT_EQ(results->size(), c.k);
    for (std::size_t i = 0; i < results->size(); ++i) {
      const auto stored = store.get((*results)[i].id)->first;
      // Exact float equality is intended: rescoring takes the distance from the stored
      // full-precision vector with this same function. A quantized distance that slipped through
      // would differ.
      EXPECT_EQ((*results)[i].distance, distance::l2_distance(query, stored));
      if (i > 0) {
        EXPECT_LE((*results)[i - 1].distance, (*results)[i].distance);
      }
    }
  }
  // Oversample values that would shrink or blow up the list count as 1.
  for (float bad : {0.5f, -2.0f, kQuietNaN, kInfinity}) {
    // Changed on a finished store, which works because each search reads the factor anew.
    // effective_oversample turns 0.5, -2, NaN and infinity into 1, so the fetch is max(10, 10) =
    // 10.
    store_testing::test_parts(store).oversample = bad;
    store_search_counters() = {};
    ASSERT_TRUE(store.search_with_options(query, 10, nullptr, std::nullopt, std::nullopt));
    EXPECT_EQ(store_search_counters().last_fetch, 10u);
  }

  // Without quantization, rescore changes nothing.
  VectorStore plain = batch_store(200, 16, {.rescore = true});
  // Rescoring needs both the quantization flag and the rescore flag. Here only rescore is set, so
  // the fetch stays at k and no rescoring pass is counted.
  store_search_counters() = {};
  ASSERT_TRUE(plain.search_with_options(query, 10, nullptr, std::nullopt, std::nullopt));
  EXPECT_EQ(store_search_counters().rescored, 0u);
  EXPECT_EQ(store_search_counters().last_fetch, 10u);
}

TEST(StoreSearchTest, TombstonesAndFallbacks) {
  VectorStore store = batch_store(50, 8);
  const std::vector<float> query = random_vectors(1, 8, 5)[0];
  auto top = store.search_with_options(query, 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 5u);
  // Deletes the first, third and fifth hits, so that the former second and fourth must move up to
  // the first two places. The three places behind them have to be filled by records that were not
  // in the first answer.
  const std::vector<std::string> gone = {(*top)[0].id, (*top)[2].id, (*top)[4].id};
  ASSERT_EQ(store.delete_batch(gone).value(), 3u);
  // Tombstoned hits are replaced by the next live records, not dropped.
  auto after = store.search_with_options(query, 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids_of(*after), exact_ids(store, query, 5));
  // Compares with the answer from before the deletion, which does not depend on exact_ids.
  EXPECT_EQ((std::vector<std::string>{(*after)[0].id, (*after)[1].id}),
            (std::vector<std::string>{(*top)[1].id, (*top)[3].id}));

  // Every graph node tombstoned, live records only in the table: the exact
  // scan answers, for the plain and the filtered search alike.
  VectorStore hidden = batch_store(3, 8);
  ASSERT_EQ(hidden.delete_batch(std::vector<std::string>{"r0", "r1", "r2"}).value(), 3u);
  // Written to the record table alone, so no graph learns of it. The plain search then gets 0 live
  // hits from the graph, fewer than min(3, 1) = 1, and falls back to the exact scan.
  ASSERT_TRUE(store_testing::test_parts(hidden).records.set("late", random_vectors(1, 8, 6)[0],
                                                            Json{{"tag", "even"}}));
  // Writing to the table directly bypasses the metadata index, so the entry is added by hand.
  // Without it the filter the index answers would not find the record.
  store_testing::test_parts(hidden).metadata_index.index_json(
      *store_testing::test_parts(hidden).records.get_slot("late"), Json{{"tag", "even"}});
  EXPECT_EQ(
      ids_of(hidden.search_with_options(query, 3, nullptr, std::nullopt, std::nullopt).value()),
      std::vector<std::string>{"late"});
  // Two filters that admit the same record by different routes: the equality is answered by the
  // metadata index, the inequality is tested on the record itself.
  const MetadataFilter even = MetadataFilter::eq("tag", "even");
  const MetadataFilter not_odd = MetadataFilter::ne("tag", "odd");
  EXPECT_EQ(ids_of(hidden.search_with_options(query, 3, &even, std::nullopt, std::nullopt).value()),
            std::vector<std::string>{"late"});
  EXPECT_EQ(
      ids_of(hidden.search_with_options(query, 3, &not_odd, std::nullopt, std::nullopt).value()),
      std::vector<std::string>{"late"});
}

// A store of 1600 records "r{i}" in its mutable segment and 800 in a frozen one, under the
// metric and quantization of `options`.
VectorStore two_segment_store(const VectorStoreOptions& options) {
  // The first batch takes seed 13 and the second seed 14, so the two share no vector sequence.
  // Tests that query this store use other seeds again.
  VectorStore store = batch_store(1600, 16, options, 13);
  std::vector<BatchItem> more;
  const auto vectors = random_vectors(800, 16, 14);
  // Ids and metadata go on from 1600, so the whole store reads as r0 to r2399 with one unbroken
  // parity rule; the churn tests address records in both segments by this numbering.
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const std::size_t n = 1600 + i;
    more.push_back(BatchItem{"r" + std::to_string(n), Vector{vectors[i]}, metadata_of(n)});
  }
  EXPECT_TRUE(store.set_batch(std::move(more)));
  // Pins the layout the callers count on: were the freezing rule to change, this check would fail,
  // rather than the tests passing on a single segment.
  EXPECT_EQ(store.parts().segments->frozen_count(), 1u);
  return store;
}

// The name serves both as trace text and as the suffix of the parameterized test's name.
struct MetricCase {
  const char* name;
  VectorStoreOptions options;
};
// The sq8 entry asks for quantization alone and relies on rescoring being on by default; the tests
// below expect its hits to carry exact distances.
const MetricCase kMetricCases[] = {
    {"l2", {}},
    {"cosine", {.metric = Metric::Cosine}},
    {"ip", {.metric = Metric::InnerProduct}},
    {"sq8 rescored", {.quantization = true}},
};

// One test per metric, so that the slowest of the store's tests runs in parallel pieces.
class ChurnedStoreSearchTest : public ::testing::TestWithParam<MetricCase> {};

// Puts each kind of change to a fresh two-segment store, then checks that the hits are live,
// distinct, as many as possible, and at the distance of the vector the record holds now. A stale
// graph node would show up as a dead id, a repeated id or an old distance.
TEST_P(ChurnedStoreSearchTest, ReturnsKLiveHitsAtTheirCurrentDistances) {
  const MetricCase& m = GetParam();
  // Steps over both segments: from 0 to 2400 it names r0, r3 and so on to r2397, which is 800 ids.
  const auto every_third = [](std::size_t from, std::size_t to) {
    std::vector<std::string> ids;
    for (std::size_t i = from; i < to; i += 3) ids.push_back("r" + std::to_string(i));
    return ids;
  };
  // One new vector per id from a seed of its own, so that a moved record lands away from its old
  // place and a hit scored on the old vector misses the distance check.
  const auto moved = random_vectors(2400, 16, 15);
  struct Churn {
    const char* name;
    std::function<void(VectorStore&)> apply;
    bool graph_answers = true;  // the walk finds k live hits itself, no exact scan
  };
  // The lambdas return void, as the fatal assertions inside them require. Such an assertion leaves
  // only the lambda; the test goes on to the checks below with the failure recorded.
  const Churn churns[] = {
      {"deletes", [&](VectorStore& s) { ASSERT_TRUE(s.delete_batch(every_third(0, 2400))); }},
      {"vector updates",
       [&](VectorStore& s) {
         // Passes no metadata, so this changes the vector alone, while the replacing batch below
         // writes the vector and metadata of existing ids together.
         for (std::size_t i = 0; i < 2400; i += 3) {
           ASSERT_TRUE(s.update("r" + std::to_string(i), std::span<const float>(moved[i]),
                                std::nullopt));
         }
       }},
      {"replacing batch",
       [&](VectorStore& s) {
         std::vector<BatchItem> items;
         for (std::size_t i = 1; i < 2400; i += 3) {
           items.push_back(BatchItem{"r" + std::to_string(i), Vector{moved[i]}, metadata_of(i)});
         }
         ASSERT_TRUE(s.set_batch(std::move(items)));
       }},
      {"delete by filter",
       [&](VectorStore& s) { ASSERT_TRUE(s.delete_by_filter(MetadataFilter::eq("tag", "even"))); }},
      {"all but a few deleted",
       [&](VectorStore& s) {
         // Keeps r0 to r6, so 7 records live among 2400 nodes and the expected count becomes
         // min(10, 7) = 7. The walk is not required to find them itself here, which is why the
         // flag is false.
         std::vector<std::string> ids;
         for (std::size_t i = 7; i < 2400; ++i) ids.push_back("r" + std::to_string(i));
         ASSERT_TRUE(s.delete_batch(ids));
       },
       false},
  };
  const auto queries = random_vectors(20, 16, 16);
  for (const Churn& churn : churns) {
    SCOPED_TRACE(std::string(m.name) + ", " + churn.name);
    VectorStore store = two_segment_store(m.options);
    churn.apply(store);
    // A change has to leave deleted slots behind, vector updates and replacing batches included.
    // Otherwise the searches would meet no outdated node and the checks would prove little.
    ASSERT_GT(store.parts().records.deleted_count(), 0u);
    const uint64_t want = std::min<uint64_t>(10, store.len());
    double recall = 0;
    // Cleared once for all 20 queries, so the check for zero exact scans at the end covers the
    // whole loop.
    store_search_counters() = {};
    for (const auto& query : queries) {
      const auto hits = store.search_with_options(query, 10, nullptr, std::nullopt, std::nullopt);
      ASSERT_TRUE(hits);
      ASSERT_EQ(hits->size(), want);
      const float norm = std::sqrt(distance::norm_squared(query));
      std::set<std::string> seen;
      for (const SearchResult& hit : *hits) {
        // An updated record has an outdated slot and a current one. If both came back, the same id
        // would appear twice and this insert would fail.
        ASSERT_TRUE(seen.insert(hit.id).second) << hit.id;
        const auto record = store.get(hit.id);
        ASSERT_TRUE(record) << hit.id << " is not live";
        const float exact = compute_distance(store.metric(), query, record->first, norm);
        // The graph may compute a distance by another route than compute_distance, so rounding is
        // allowed for: 1e-5 absolute for distances up to 1, relative above that.
        EXPECT_NEAR(hit.distance, exact, 1e-5f * std::max(1.0f, std::abs(exact))) << hit.id;
      }
      // Each true neighbour found adds 1 / truth.size(), so a query contributes at most 1: 9 of 10
      // found adds 0.9. Dividing by the actual size keeps this right when fewer than 10 records
      // are live.
      const std::vector<std::string> truth = exact_ids(store, query, 10);
      for (const std::string& id : truth) recall += seen.count(id) / double(truth.size());
    }
    EXPECT_GE(recall / queries.size(), 0.9);
    if (churn.graph_answers) {
      EXPECT_EQ(store_search_counters().exact_scans, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, ChurnedStoreSearchTest, ::testing::ValuesIn(kMetricCases),
                         [](const ::testing::TestParamInfo<MetricCase>& info) {
                           // Test names may hold only letters, digits and underscores, so "sq8
                           // rescored" becomes "sq8_rescored".
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Rebuilds the store's answer from the segment manager's own search and demands identical ids and
// distances. With nothing deleted, the handling of tombstones must not change a result.
TEST(StoreSearchTest, WithoutTombstonesTheHitsAreThoseOfThePlainGraphSearch) {
  const auto queries = random_vectors(10, 16, 17);
  for (const MetricCase& m : kMetricCases) {
    SCOPED_TRACE(m.name);
    VectorStore store = two_segment_store(m.options);
    const bool rescoring = m.options.quantization;
    for (const auto& query : queries) {
      for (uint64_t k : {1u, 10u, 40u}) {
        const auto hits = store.search_with_options(query, k, nullptr, std::nullopt, std::nullopt);
        ASSERT_TRUE(hits);
        // The plain search of every segment, rescored as the store rescores.
        const uint64_t fetch = rescoring ? 3 * k : k;
        // Has to repeat the store's own arithmetic or the walks would differ: with rescoring, k =
        // 40 fetches 120 and widens the beam to 120, while k = 10 fetches 30 and keeps the beam at
        // 100.
        const auto graph =
            store.parts().segments->search(query, fetch, std::max<uint64_t>(100, fetch));
        ASSERT_TRUE(graph);
        std::vector<CandidatePair> pairs;
        const float norm = std::sqrt(distance::norm_squared(query));
        for (const auto& h : *graph) {
          // With rescoring the quantized distance is replaced by the exact one, which can change
          // the order; hence the sort and the cut to k come after this loop. Otherwise the graph's
          // distance is kept unchanged.
          pairs.push_back(
              {h.slot, rescoring ? compute_distance(store.metric(), query,
                                                    *store.parts().records.get_vector(h.slot), norm)
                                 : h.distance});
        }
        std::stable_sort(pairs.begin(), pairs.end(), PairDistanceLess{});
        if (pairs.size() > k) pairs.resize(k);
        const auto want = slots_to_search_results(store.parts().records, pairs);
        ASSERT_EQ(hits->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*hits)[i].id, want[i].id);
          EXPECT_EQ((*hits)[i].distance, want[i].distance);
        }
      }
    }
  }
}

TEST(StoreSearchTest, MaxDistanceAndTheOrderOfNaN) {
  VectorStore store = VectorStoreOptions::build({.metric = Metric::Cosine}).value();
  // A zero vector may be stored under cosine although a zero query is refused. Its distance is
  // undefined, which supplies the NaN this test needs.
  ASSERT_TRUE(store.set_batch({BatchItem{"zero", Vector{{0, 0, 0}}, Json::object()},
                               BatchItem{"near", Vector{{1, 0.1f, 0}}, Json::object()},
                               BatchItem{"far", Vector{{-1, 0, 0}}, Json::object()}}));
  const std::vector<float> query = {1, 0, 0};
  // The exact scan (no graph) gives the zero vector a NaN distance, sorted last.
  VectorStore scan = VectorStoreOptions::build({.metric = Metric::Cosine}).value();
  // Copies the table alone, so this store has no segments and scans. The dimensions come along
  // too, because the search validates the query against the record table.
  store_testing::test_parts(scan).records = store_testing::test_parts(store).records;
  auto all = scan.search_with_options(query, 10, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"near", "far", "zero"}));
  EXPECT_TRUE(std::isnan(all->back().distance));
  EXPECT_TRUE(all->back().metadata.is_object());

  const float near = (*all)[0].distance;
  // Uses the hit's own distance as the limit, which shows that the limit is inclusive.
  EXPECT_EQ(ids_of(scan.search_with_options(query, 10, nullptr, std::nullopt, near).value()),
            std::vector<std::string>{"near"});
  // Even an infinite limit removes the NaN hit, leaving 2 of 3: the filter keeps a pair only when
  // distance <= limit is true. A search without a limit keeps the hit, as checked above.
  EXPECT_EQ(scan.search_with_options(query, 10, nullptr, std::nullopt, kInfinity).value().size(), 2u);
  EXPECT_TRUE(scan.search_with_options(query, 10, nullptr, std::nullopt, kQuietNaN).value().empty());
  // The next float below the nearest distance is already too small, so the comparison has no
  // tolerance.
  EXPECT_TRUE(scan.search_with_options(query, 10, nullptr, std::nullopt, std::nextafter(near, 0.0f))
                  .value()
                  .empty());
}

// Spells out the order that sorting and selection rely on: negative infinity, -0 before +0, the
// finite values, infinity, then NaN of either sign. Equal distances (slots 4 and 6) and NaNs
// (slots 0 and 7) come in slot order.
TEST(StoreSearchTest, TotalOrderAndSelection) {
  const float negative_nan = -std::numeric_limits<float>::quiet_NaN();
  std::vector<CandidatePair> pairs = {{0, negative_nan}, {1, 0.0f},  {2, -0.0f}, {3, kInfinity},
                                      {4, 1.0f},         {5, -kInfinity}, {6, 1.0f},  {7, kQuietNaN}};
  std::vector<CandidatePair> sorted = pairs;
  select_top_k(sorted, 8);
  std::vector<uint64_t> order;
  for (const auto& p : sorted) order.push_back(p.slot);
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 2, 1, 4, 6, 3, 0, 7}));

  // Partial selection (more than 4k candidates) keeps the same k nearest.
  std::vector<CandidatePair> many;
  // 37 and 100 have no common factor, so this scatters the values 0 to 99 with each occurring
  // once. The three nearest are therefore exactly 0, 1 and 2.
  for (uint64_t i = 0; i < 100; ++i) many.push_back({i, float((i * 37) % 100)});
  many.push_back({100, negative_nan});
  // 101 candidates exceed 4 * 3 = 12, which takes the partial selection. The negative NaN added
  // last must not be selected as the smallest value.
  select_top_k(many, 3);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[0].distance, 0.0f);
  EXPECT_EQ(many[2].distance, 2.0f);

  // Scaling saturates at the top and stops at 0 below: a factor of -1 gives 0, not a huge unsigned
  // number. A rescored search does not pass such a factor on, since values below 1 are replaced by
  // 1 first.
  EXPECT_EQ(ceil_scaled_count(10, 3.0f), 30u);
  EXPECT_EQ(ceil_scaled_count(kHugeK, 3.0f), kHugeK);
  EXPECT_EQ(ceil_scaled_count(7, -1.0f), 0u);
  EXPECT_EQ(saturating_mul(4, kHugeK / 2), kHugeK);
}

TEST(StoreSearchTest, UnboundedKReturnsEveryRecord) {
  const std::vector<float> query = random_vectors(1, 8, 21)[0];
  const MetadataFilter even = MetadataFilter::eq("tag", "even");
  const MetadataFilter not_odd = MetadataFilter::ne("tag", "odd");
  struct Case {
    const char* name;
    VectorStore store;
  };
  // The three stores take different routes for a huge k: the graph, the scan without segments, and
  // rescoring, where k is also multiplied by the oversample factor. None may size a buffer by k
  // itself.
  Case cases[] = {{"graph", batch_store(60, 8)},
                  {"exact scan", table_only_store(60, 8)},
                  {"quantized, rescored", batch_store(60, 8, {.quantization = true})}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto all = c.store.search_with_options(query, kHugeK, nullptr, kHugeK, std::nullopt);
    ASSERT_TRUE(all) << search_error_of(all);
    EXPECT_EQ(all->size(), 60u);
    // Both filters admit the same 30 records, one through the index and one through the test on
    // each record. With no ef given, the beam still becomes huge, because it is raised to k.
    for (const MetadataFilter* f : {&even, &not_odd}) {
      auto half = c.store.search_with_options(query, kHugeK, f, std::nullopt, std::nullopt);
      ASSERT_TRUE(half) << search_error_of(half);
      std::vector<std::string> got = ids_of(*half);
      std::vector<std::string> want = exact_ids(c.store, query, kHugeK, f);
      // Equal distances may come in either order.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(StoreFilteredSearchTest, BitmapAndPredicatePaths) {
  // With no graph, with an empty graph, and with a graph.
  VectorStore no_graph = table_only_store(40, 8);
  // Segments that exist but hold nothing are a separate case from a null pointer, and the filtered
  // search must answer both by the exact scan.
  VectorStore empty_graph = table_only_store(40, 8);
  store_testing::test_parts(empty_graph).segments = std::make_unique<hnsw::SegmentManager>(
      hnsw::SegmentManager::create(empty_graph.segment_config(8)).value());
  // Seed 11 matches table_only_store, so all three stores hold the same records and differ only in
  // their graphs.
  VectorStore graph = batch_store(40, 8, {}, 11);
  const std::vector<float> query = random_vectors(1, 8, 17)[0];

  // Mixes comparisons the index can answer with negations and a substring match that are tested on
  // records. The last filter names a field no record has, so the right answer is empty.
  const MetadataFilter filters[] = {
      MetadataFilter::eq("tag", "even"),
      MetadataFilter::lt("i", 10),
      MetadataFilter::ne("tag", "even"),
      MetadataFilter::contains("tag", "dd"),
      MetadataFilter::not_(MetadataFilter::gte("i", 5)),
      MetadataFilter::eq("unknown", 1),
  };
  for (VectorStore* store : {&no_graph, &empty_graph, &graph}) {
    for (const MetadataFilter& f : filters) {
      SCOPED_TRACE(f.debug_string());
      store_search_counters() = {};
      auto results = store->search_with_options(query, 5, &f, std::nullopt, std::nullopt);
      ASSERT_TRUE(results);
      EXPECT_EQ(ids_of(*results), exact_ids(*store, query, 5, &f));
      // The route is pinned down only where no graph could answer. The store with a graph may walk
      // or scan, and just its ids are checked.
      if (store != &graph) {
        EXPECT_EQ(store_search_counters().filtered_exact_scans, 1u);
      }
    }
  }
  // An answered empty bitmap: nothing, without touching the graph.
  const MetadataFilter none = MetadataFilter::lt("i", -1);
  store_search_counters() = {};
  EXPECT_TRUE(
      graph.search_with_options(query, 5, &none, std::nullopt, std::nullopt).value().empty());
  EXPECT_EQ(store_search_counters().graph_searches, 0u);

  // k above the number of matches: all of them, ascending.
  const MetadataFilter few = MetadataFilter::lt("i", 3);
  auto three = graph.search_with_options(query, 100, &few, std::nullopt, std::nullopt);
  ASSERT_TRUE(three);
  EXPECT_EQ(ids_of(*three), exact_ids(graph, query, 100, &few));
  EXPECT_EQ(three->size(), 3u);
}

TEST(StoreFilteredSearchTest, FewAdmittedRecordsAreAnsweredExactly) {
  // Filters admitting 1, k - 1, k, about 100 and 1 % of 3000 records, some
  // of the admitted ones deleted, on a store of two segments: the hits are
  // the exact top k of the admitted live records, with the exact distances
  // and their order (the graph's SQ8 distances would differ). A filter the
  // index cannot answer whole is narrowed by the children it can answer.
  for (const StoreKind& kind : kStoreKinds) {
    SCOPED_TRACE(kind.name);
    VectorStore store = store_of_kind(kind);
    const auto vectors = random_vectors(3000, 16, 21);
    // Two batches of 1500, so that the store ends up with a frozen segment and the deletions below
    // fall on ids from both batches.
    for (std::size_t part = 0; part < 2; ++part) {
      std::vector<BatchItem> items;
      for (std::size_t i = part * 1500; i < (part + 1) * 1500; ++i) {
        items.push_back(BatchItem{"r" + std::to_string(i), Vector{vectors[i]},
                                  Json{{"u", i}, {"g", i % 30}, {"h", i % 100},
                                       {"tag", i % 2 == 0 ? "even" : "odd"}}});
      }
      ASSERT_TRUE(store.set_batch(std::move(items)));
    }
    ASSERT_GE(store.parts().segments->frozen_count(), 1u);
    std::vector<std::string> gone = {"r3", "r7", "r37", "r1507", "r2007"};
    ASSERT_EQ(store.delete_batch(gone).value(), gone.size());

    // Example: h = 7 holds for 30 records; r7, r1507 and r2007 are deleted, leaving 27. These all
    // have odd numbers, so their tag contains "dd" and the conjunction below admits the same 27,
    // although the index can answer only its first part.
    const MetadataFilter filters[] = {
        MetadataFilter::eq("u", 1234),                       // 1
        MetadataFilter::lt("u", 10),                         // k - 1 live
        MetadataFilter::lt("u", 11),                         // k live
        MetadataFilter::eq("g", 7),                          // 100, 2 of them deleted
        MetadataFilter::eq("h", 7),                          // 1 %, 3 deleted
        MetadataFilter::and_({MetadataFilter::eq("h", 7),   // narrowed by its first child
                              MetadataFilter::contains("tag", "dd")}),
    };
    for (const MetadataFilter& f : filters) {
      SCOPED_TRACE(f.debug_string());
      for (const auto& query : random_vectors(4, 16, 23)) {
        store_search_counters() = {};
        const auto got = store.search_with_options(query, 10, &f, std::nullopt, std::nullopt);
        ASSERT_TRUE(got);
        // Pins the route: with so few admitted records the graph must not be entered. The strict
        // distance comparison below holds for the quantized store too, because the scan reads the
        // full vectors.
        EXPECT_EQ(store_search_counters().graph_searches, 0u);
        std::vector<CandidatePair> all;
        const float norm = std::sqrt(distance::norm_squared(query));
        for (const auto& [slot, r] : store.parts().records.iter_live()) {
          if (!f.matches(r.metadata.value())) continue;
          all.push_back({slot, compute_distance(kind.metric, query, r.vector, norm)});
        }
        std::stable_sort(all.begin(), all.end(), PairDistanceLess{});
        if (all.size() > 10) all.resize(10);
        const std::vector<SearchResult> want = slots_to_search_results(store.parts().records, all);
        ASSERT_EQ(ids_of(*got), ids_of(want));
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*got)[i].distance, want[i].distance) << i;
        }
      }
    }
    // Half the records is more than a walk takes: the graphs answer, as the
    // post-filter path always has.
    const MetadataFilter half = MetadataFilter::eq("tag", "even");
    // The five deleted ids are odd, so this filter still admits 1500 live records. The count of 1
    // is per search, not per segment, as the store has at least two.
    store_search_counters() = {};
    ASSERT_TRUE(store.search_with_options(vectors[0], 10, &half, 400, std::nullopt));
    EXPECT_EQ(store_search_counters().graph_searches, 1u);
  }
}

TEST(StoreFilteredSearchTest, RecordsWithoutMetadataAndTombstones) {
  VectorStore store = table_only_store(10, 4);
  // Put at the origin, where the query is, so it is the nearest record whenever the filter admits
  // it. It goes straight into the table and has no metadata for the index to hold.
  ASSERT_TRUE(store_testing::test_parts(store).records.set("bare", std::vector<float>{0, 0, 0, 0},
                                                           std::nullopt));
  const std::vector<float> query = {0, 0, 0, 0};
  const MetadataFilter ne = MetadataFilter::ne("tag", "even");
  // Searches test a record without metadata as {}, so Ne admits it; counting
  // never matches such a record.
  auto hits = store.search_with_options(query, 1, &ne, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"bare"});
  EXPECT_TRUE((*hits)[0].metadata.is_object());
  // Counts the five odd records r1 to r9 and not the bare one, though the search above admitted it
  // under the same filter. Deleting by filter follows the counting rule: it removes 10 and leaves
  // "bare".
  EXPECT_EQ(store.count_by_filter(ne), 5u);
  EXPECT_EQ(store.delete_by_filter(MetadataFilter::not_(MetadataFilter::eq("tag", "x"))).value(),
            10u);
  EXPECT_TRUE(store.contains("bare"));

  // A tombstoned slot that the index still lists is never returned, by the
  // graph or by the exact scan.
  for (bool with_graph : {false, true}) {
    SCOPED_TRACE(with_graph);
    VectorStore s = with_graph ? batch_store(30, 4) : table_only_store(30, 4);
    // Slot and metadata are read before the deletion, because the id cannot be looked up
    // afterwards and both are needed to put the outdated entry back.
    const uint32_t slot = *s.parts().records.get_slot("r0");
    const Json metadata = s.parts().records.get_metadata(slot).value();
    ASSERT_EQ(s.delete_batch(std::vector<std::string>{"r0"}).value(), 1u);
    // Puts the deleted slot back into the index, so the index and the table disagree. The
    // assertion after it makes sure the filter really admits the slot; without that the empty
    // answer would prove nothing.
    store_testing::test_parts(s).metadata_index.index_json(slot, metadata);
    ASSERT_TRUE(
        MetadataFilter::eq("i", 0).evaluate_bitmap(s.parts().metadata_index)->contains(slot));
    const MetadataFilter zero = MetadataFilter::eq("i", 0);
    // Queries with the deleted record's own vector, which is still readable by slot. The tombstone
    // would be a match at distance 0, so only the liveness test keeps it out.
    EXPECT_TRUE(s.search_with_options(*s.parts().records.get_vector(slot), 5, &zero, std::nullopt,
                                      std::nullopt)
                    .value()
                    .empty());
  }
}

TEST(StoreFilteredSearchTest, SpreadBitmapAnswersAsTheBitmapDoes) {
  // A small filter bitmap is spread into one bit per live slot for the walk.
  // On a store with a mutable and a frozen segment and tombstones, it must
  // admit exactly the slots the bitmap test admits and give the same hits.
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(static_cast<int>(metric));
    VectorStoreOptions options;
    options.metric = metric;
    VectorStore store = batch_store(1500, 8, options, 3);
    std::vector<BatchItem> more;
    const auto vectors = random_vectors(1200, 8, 4);
    // The "i" values start again at 0, so a range filter reaches both batches. After the
    // deletions, i < 270 admits 270 + 270 - 39 = 501 live records and i < 27 admits 27 + 27 - 4 =
    // 50.
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      more.push_back(BatchItem{"n" + std::to_string(i), Vector{vectors[i]}, metadata_of(i)});
    }
    ASSERT_TRUE(store.set_batch(std::move(more)));
    ASSERT_EQ(store.parts().segments->frozen_count(), 1u);
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < 1500; i += 7) gone.push_back("r" + std::to_string(i));
    ASSERT_TRUE(store.delete_batch(gone));

    const MetadataFilter filters[] = {MetadataFilter::lt("i", 270), MetadataFilter::lt("i", 27),
                                      MetadataFilter::eq("tag", "even")};
    int walked = 0;
    for (const MetadataFilter& f : filters) {
      SCOPED_TRACE(f.debug_string());
      Bitmap bitmap = f.evaluate_bitmap(store.parts().metadata_index).value();
      // Slots past the table's end must fail too.
      bitmap.add(static_cast<uint32_t>(store.parts().records.slot_count()) + 5);
      const LiveSlotBits bits(store.parts().records, bitmap);
      const BitmapSlotFilter tested{&store.parts().records, &bitmap};
      // Goes 70 slots past the table, more than the 64 one word covers, so the bits are also asked
      // about a word beyond the table's last one. They must answer false there and not read past
      // their storage.
      for (uint32_t slot = 0; slot < store.parts().records.slot_count() + 70; ++slot) {
        ASSERT_EQ(bits(slot), tested(slot)) << slot;
      }
      for (const auto& query : random_vectors(5, 8, 9)) {
        for (uint64_t ef : {10u, 100u}) {
          store_search_counters() = {};
          const auto got =
              knn_search_filtered_core(store.parts().records, store.parts().metadata_index,
                                       store.parts().segments.get(), query, 10, ef, f, metric);
          ASSERT_TRUE(got);
          std::vector<SearchResult> want;
          // The route depends on the beam width and the number of admitted records, so the counter
          // of the search just made decides which reference applies.
          if (store_search_counters().graph_searches == 0) {
            // Few enough for the exact scan.
            want = brute_force_filtered(store.parts().records, query, 10, &bitmap, f, metric);
          } else {
            ++walked;
            // The same walk with the plain bitmap test as its predicate. If both predicates admit
            // the same slots, ids and distances agree exactly.
            const auto hits =
                store.parts().segments->search_with_filter(query, 10, ef, tested).value();
            std::vector<CandidatePair> pairs;
            for (const auto& h : hits) pairs.push_back({h.slot, h.distance});
            want = slots_to_search_results(store.parts().records, pairs);
          }
          ASSERT_EQ(got->size(), want.size());
          for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*got)[i].id, want[i].id);
            EXPECT_EQ((*got)[i].distance, want[i].distance);
          }
        }
      }
    }
    // Requires at least one walk per metric. If every case were answered by the scan, the spread
    // bits would not have been compared in a walk at all.
    EXPECT_GT(walked, 0);
  }
}

TEST(StoreFilteredSearchTest, QuantizedDistancesAreNeverNaN) {
  // Near-duplicates make the approximate squared distance come out slightly
  // negative; reported distances stay finite and non-negative.
  auto base = random_vectors(300, 16, 41);
  std::vector<BatchItem> items;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-1e-4f, 1e-4f);
  for (std::size_t i = 0; i < base.size(); ++i) {
    items.push_back(BatchItem{"b" + std::to_string(i), Vector{base[i]}, metadata_of(i)});
    std::vector<float> twin = base[i];
    for (float& x : twin) x += noise(rng);
    // The twin shares its base's metadata, so a filter admits or rejects both together and the
    // near-duplicates stay side by side in filtered searches.
    items.push_back(BatchItem{"t" + std::to_string(i), Vector{twin}, metadata_of(i)});
  }
  // Rescoring is off so that the approximate distances are reported as they are; exact distances
  // would hide a negative squared value under the root.
  VectorStore store = VectorStoreOptions::build({.quantization = true, .rescore = false}).value();
  ASSERT_TRUE(store.set_batch(std::move(items)));
  const MetadataFilter even = MetadataFilter::eq("tag", "even");
  const MetadataFilter ne = MetadataFilter::ne("tag", "odd");
  // Steps by 2 so that the query's own record is even and passes both filters; for an odd q they
  // would remove the closest pair.
  for (std::size_t q = 0; q < 40; q += 2) {
    for (const MetadataFilter* f : {static_cast<const MetadataFilter*>(nullptr), &even, &ne}) {
      auto hits = store.search_with_options(base[q], 10, f, std::nullopt, std::nullopt);
      ASSERT_TRUE(hits);
      for (const SearchResult& r : *hits) {
        EXPECT_TRUE(std::isfinite(r.distance) && r.distance >= 0.0f) << r.id << " " << r.distance;
      }
    }
  }
  // Rescored, the exact duplicate of the query is at distance 0 and passes a
  // limit of 0 (the approximate distance of a vector to its own code is not 0).
  store_testing::test_parts(store).rescore = true;
  for (std::size_t q = 0; q < 10; ++q) {
    // The limit is inclusive, so the query's own record at distance 0 passes, while its twin,
    // moved slightly by the noise, does not.
    auto exact = store.search_with_options(base[q], 10, nullptr, std::nullopt, 0.0f);
    ASSERT_TRUE(exact);
    EXPECT_EQ(ids_of(*exact), std::vector<std::string>{"b" + std::to_string(q)});
  }
}

TEST(StoreFilteredSearchTest, QuantizedFilteredHitsAreRescoredOnEveryRoad) {
  VectorStore store = two_segment_store({.quantization = true});
  struct Case {
    const char* road;
    MetadataFilter filter;
    bool graph;
  };
  // The first filter admits 40 of 2400 records, few enough to scan. The other two admit the same
  // 1200 even records, once through the index and once by testing records.
  const Case cases[] = {
      {"exact scan of a few admitted", MetadataFilter::lt("i", 40), false},
      {"graphs with the index bitmap", MetadataFilter::eq("tag", "even"), true},
      {"graphs with the record test", MetadataFilter::ne("tag", "odd"), true},
  };
  const auto queries = random_vectors(10, 16, 18);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    double recall = 0;
    for (const auto& query : queries) {
      store_search_counters() = {};
      const auto hits = store.search_with_options(query, 10, &c.filter, std::nullopt, std::nullopt);
      ASSERT_TRUE(hits);
      ASSERT_EQ(hits->size(), 10u);
      EXPECT_EQ(store_search_counters().graph_searches, c.graph ? 1u : 0u);
      // Holds on the scan route as well, where the distances were exact already:
      // filtered_candidates rescores whatever list it gets, without asking which route made it.
      EXPECT_EQ(store_search_counters().rescored, 1u);
      for (std::size_t i = 0; i < hits->size(); ++i) {
        const SearchResult& hit = (*hits)[i];
        EXPECT_EQ(hit.distance, distance::l2_distance(query, store.get(hit.id)->first)) << hit.id;
        if (i > 0) {
          EXPECT_LE((*hits)[i - 1].distance, hit.distance);
        }
      }
      const std::vector<std::string> truth = exact_ids(store, query, 10, &c.filter);
      for (const SearchResult& hit : *hits) {
        recall += std::count(truth.begin(), truth.end(), hit.id) / 10.0;
      }
      // The limit applies to the exact distances; the hybrid search's road gives the same hits.
      const float limit = (*hits)[4].distance;
      // The limit is the fifth hit's distance and is inclusive, so exactly the first five of the
      // true answer must come back. A limit applied to quantized distances before rescoring could
      // drop or admit others.
      const auto near = store.search_with_options(query, 10, &c.filter, std::nullopt, limit);
      ASSERT_TRUE(near);
      EXPECT_EQ(ids_of(*near), std::vector<std::string>(truth.begin(), truth.begin() + 5));
      const auto hybrid = store.knn_search_with_filter(query, 10, c.filter);
      ASSERT_TRUE(hybrid);
      EXPECT_EQ(ids_of(*hybrid), ids_of(*hits));
    }
    EXPECT_GE(recall / queries.size(), 0.95);
  }
}

TEST(StoreFilteredSearchTest, ReturnsEveryMatchingRecordWhateverTheGraphsReach) {
  // 2,400 records in 3 dimensions with {"m": i % 5}, and 6 records that set_sparse made with
  // {"m": 1}, which are in no graph. An inner-product graph of so few dimensions reaches about
  // half its nodes however wide its beam, and no graph holds the sparse-only records; a
  // filtered search returns min(k, matching) hits all the same, whether the index answers the
  // filter or the records are tested one by one, alone or in a batch.
  for (const StoreKind& kind : kStoreKinds) {
    SCOPED_TRACE(kind.name);
    VectorStore store = store_of_kind(kind);
    const auto vectors = random_vectors(2400, 3, 31);
    std::vector<BatchItem> items;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      items.push_back(BatchItem{"r" + std::to_string(i), Vector{vectors[i]}, Json{{"m", i % 5}}});
    }
    ASSERT_TRUE(store.set_batch(std::move(items)));
    // Gives the store records with a sparse vector alone. Their dense vector is all zeros, so only
    // an exact scan can return them.
    for (uint32_t i = 0; i < 6; ++i) {
      ASSERT_TRUE(store.set_sparse("s" + std::to_string(i), store_testing::sv({{i, 1.0f}}),
                                   Json{{"m", 1}}));
    }
    // The counts: 2400 / 5 = 480 records per value of m, plus the 6 sparse ones for m = 1, gives
    // 486. Leaving out one other value gives 2400 - 480 + 6 = 1926.
    const MetadataFilter filters[] = {
        MetadataFilter::gte("m", 0),                        // all 2,406, from the index
        MetadataFilter::eq("m", 1),                         // 486, from the index
        MetadataFilter::ne("m", 4),                         // 1,926, record by record
        MetadataFilter::not_(MetadataFilter::eq("m", 0)),  // 1,926, record by record
    };
    const std::vector<Vector> queries = {Vector{random_vectors(1, 3, 32)[0]},
                                         Vector{random_vectors(1, 3, 33)[0]}};
    for (const MetadataFilter& f : filters) {
      SCOPED_TRACE(f.debug_string());
      std::set<std::string> matching;
      for (const auto& [slot, r] : store.parts().records.iter_live()) {
        if (f.matches(r.metadata.value())) matching.emplace(r.id);
      }
      // 10 asks for fewer than any filter admits; 2416 is ten more than the whole store, so the
      // search must return every match and stop there.
      for (uint64_t k : {uint64_t{10}, uint64_t{2416}}) {
        SCOPED_TRACE(k);
        const uint64_t want = std::min<uint64_t>(k, matching.size());
        // No distance limit is passed. Under cosine the sparse-only records have a NaN distance,
        // and any limit would remove them from the hits.
        const auto batch = store.search_batch_with_filter(queries, k, &f, std::nullopt,
                                                          std::nullopt);
        for (std::size_t q = 0; q < queries.size(); ++q) {
          const auto got = store.search_with_options(queries[q].data, k, &f, std::nullopt,
                                                     std::nullopt);
          ASSERT_TRUE(got);
          ASSERT_TRUE(batch[q]);
          EXPECT_EQ(batch[q]->size(), want);
          ASSERT_EQ(got->size(), want);
          // Collecting the ids in a set exposes repeats: a hit found by both a graph and a
          // completing scan would leave the set smaller than the expected count.
          std::set<std::string> ids;
          for (const SearchResult& r : *got) {
            EXPECT_TRUE(matching.contains(r.id)) << r.id;
            ids.insert(r.id);
          }
          EXPECT_EQ(ids.size(), want);
          if (want == matching.size()) {
            EXPECT_EQ(ids, matching);
          }
        }
      }
    }
  }
}

TEST(StoreFilteredSearchTest, EfBuysRecallOnAFieldAssignedInRotation) {
  // 24,000 records with {"grp": i % 10}. A sample of nodes at a fixed stride reads such a field
  // as all or nothing, which put a 10 % filter on the post-filter road with its beam of at
  // least 500, whatever ef asked. The graphs count the admitted records instead: at ef 10 the
  // filter walks the graph, and a wider beam finds more of the true nearest. (A cheap graph:
  // ef_construction 32.)
  VectorStore store = VectorStoreOptions::build({.ef_construction = 32}).value();
  const auto vectors = random_vectors(24000, 16, 51);
  std::vector<BatchItem> items;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    items.push_back(BatchItem{"r" + std::to_string(i), Vector{vectors[i]}, Json{{"grp", i % 10}}});
  }
  ASSERT_TRUE(store.set_batch(std::move(items)));
  const MetadataFilter first = MetadataFilter::eq("grp", 0);
  const auto queries = random_vectors(40, 16, 52);
  std::vector<std::set<std::string>> truth;
  for (const auto& q : queries) {
    std::vector<std::pair<float, std::size_t>> admitted;
    // Steps by 10 and so visits exactly the 2,400 records with grp = 0. The truth comes from the
    // input vectors, independent of the store's own scan.
    for (std::size_t i = 0; i < vectors.size(); i += 10) {
      admitted.emplace_back(distance::l2_distance(q, vectors[i]), i);
    }
    std::partial_sort(admitted.begin(), admitted.begin() + 10, admitted.end());
    std::set<std::string>& ids = truth.emplace_back();
    for (std::size_t j = 0; j < 10; ++j) ids.insert("r" + std::to_string(admitted[j].second));
  }
  // The share of the 10 * 40 = 400 true neighbours found at this beam width; 380 found gives 0.95.
  // The lambda returns a number, so it uses EXPECT and skips a failed search, which then counts as
  // ten misses.
  const auto recall_at = [&](uint64_t ef) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto got = store.search_with_options(queries[i], 10, &first, ef, std::nullopt);
      EXPECT_TRUE(got);
      if (!got) continue;
      for (const SearchResult& r : *got) found += truth[i].contains(r.id);
    }
    return static_cast<double>(found) / static_cast<double>(10 * queries.size());
  };
  // Cleared before the narrow run and read before the wide one, so the two route checks speak of
  // ef = 10 alone.
  hnsw::filter_path_counters() = {};
  const double narrow = recall_at(10);
  EXPECT_EQ(hnsw::filter_path_counters().post_filter, 0u);
  EXPECT_GT(hnsw::filter_path_counters().graph, 0u);
  const double wide = recall_at(400);
  // The wider beam must gain recall, which would not happen if both widths were raised to the same
  // minimum.
  EXPECT_LT(narrow, wide);
  EXPECT_GE(wide, 0.99);
}

TEST(StoreFilteredSearchTest, BatchSearchKeepsOneOutcomePerQuery) {
  VectorStore store = batch_store(80, 8);
  const MetadataFilter even = MetadataFilter::eq("tag", "even");
  std::vector<Vector> queries;
  for (const auto& v : random_vectors(6, 8, 31)) queries.push_back(Vector{v});
  // One component short, so this query alone fails validation, with 7 dimensions against 8. It
  // sits in the middle to show that the queries after it still run.
  queries[3].data.pop_back();
  for (const MetadataFilter* f : {static_cast<const MetadataFilter*>(nullptr), &even}) {
    auto outcomes = store.search_batch_with_filter(queries, 4, f, std::nullopt, std::nullopt);
    ASSERT_EQ(outcomes.size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE(i);
      // The error has to stay at the failing query's own index; the other outcomes must equal what
      // single searches return, although the batch runs its queries as pool tasks.
      if (i == 3) {
        EXPECT_EQ(search_error_of(outcomes[i]), "Query dimension mismatch: expected 8, got 7");
        continue;
      }
      ASSERT_TRUE(outcomes[i]);
      EXPECT_EQ(ids_of(*outcomes[i]),
                ids_of(store.search_with_options(queries[i].data, 4, f, std::nullopt, std::nullopt)
                           .value()));
    }
  }
}

}  // namespace
}  // namespace vorbix
