// Tests of the filtered graph search: path choice, hits, expansion and the
// exhaustive fallback; and of the search that walks through failing nodes.
#include "src/vector/hnsw/filtered_search.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "src/vector/hnsw/segment.h"

namespace vorbix::hnsw {
namespace {

struct Fixture {
  HNSWIndex index;
  std::vector<std::vector<float>> vectors;
};

Fixture make_fixture(size_t n, size_t d, uint32_t seed, bool sq8 = false) {
  auto index = HNSWIndex::create(d, HNSWParams::for_store(8, 64), Metric::L2, sq8);
  EXPECT_TRUE(index.has_value());
  Fixture f{std::move(*index), {}};
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0, 1);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(d);
    for (float& x : v) x = g(rng);
    EXPECT_TRUE(f.index.insert(v).has_value());
    f.vectors.push_back(std::move(v));
  }
  return f;
}

float l2(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

// The matching ids nearest first, by brute force.
template <typename P>
std::vector<uint32_t> brute_force(const Fixture& f, const std::vector<float>& q, const P& pred) {
  std::vector<std::pair<float, uint32_t>> all;
  for (uint32_t i = 0; i < f.vectors.size(); ++i) {
    if (pred(i)) all.push_back({l2(f.vectors[i], q), i});
  }
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> ids;
  for (auto& [d, i] : all) ids.push_back(i);
  return ids;
}

// Well separated Gaussian clusters, built by single inserts (deterministic):
// the shape on which a walk that starts in the wrong cluster cannot recover.
struct Clustered {
  static constexpr size_t kDims = 16;
  static constexpr size_t kCenters = 16;
  std::vector<std::vector<float>> centers;
  std::mt19937 rng{1};
  std::normal_distribution<float> g{0, 1};

  Clustered() : centers(kCenters, std::vector<float>(kDims)) {
    for (auto& c : centers) {
      for (float& x : c) x = g(rng);
    }
  }
  std::vector<float> draw() {
    const std::vector<float>& c = centers[rng() % kCenters];
    std::vector<float> v(kDims);
    for (size_t d = 0; d < kDims; ++d) v[d] = c[d] + 0.3f * g(rng);
    return v;
  }
  Fixture build(size_t n, bool sq8) {
    auto index = HNSWIndex::create(kDims, HNSWParams::for_store(8, 64), Metric::L2, sq8);
    EXPECT_TRUE(index.has_value());
    Fixture f{std::move(*index), {}};
    for (size_t i = 0; i < n; ++i) {
      f.vectors.push_back(draw());
      EXPECT_TRUE(f.index.insert(f.vectors.back()).has_value());
    }
    return f;
  }
};

// A share of about 1/every of the slots, spread without regard to the
// sampled ids or the clusters.
auto hashed_share(uint32_t every) {
  return [every](uint32_t slot) { return (slot * 2654435761u) % every == 0; };
}

// Samples hit ids 0, 10, 20, ...: (slot / 10) % 100 < t gives an estimate of
// exactly t / 100 on 1000 or 1001 nodes, and about the same true share.
auto share_of(uint32_t t) {
  return [t](uint32_t slot) { return (slot / 10) % 100 < t; };
}

TEST(FilteredSearch, PathChoiceBySizeAndSelectivity) {
  Fixture small = make_fixture(1000, 8, 1);
  Fixture large = make_fixture(1001, 8, 2);
  struct Case {
    const Fixture* f;
    uint32_t share;
    bool graph;
  };
  const Case cases[] = {
      {&small, 1, false},   // 1000 nodes always post-filter
      {&large, 40, true},   // exactly 0.4 takes the graph path
      {&large, 41, false},
      {&large, 10, true},
  };
  const std::vector<float> q(8, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    const auto pred = share_of(c.share);
    EXPECT_EQ(c.f->index.estimate_selectivity(pred), static_cast<float>(c.share) / 100.0f);
    const FilterPathCounters before = filter_path_counters();
    auto r = c.f->index.search_with_filter(q, 10, 50, pred);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(filter_path_counters().graph - before.graph, c.graph ? 1u : 0u);
    EXPECT_EQ(filter_path_counters().post_filter - before.post_filter, c.graph ? 0u : 1u);
    ASSERT_EQ(r->size(), 10u);
    std::set<uint32_t> seen;
    for (size_t i = 0; i < r->size(); ++i) {
      EXPECT_TRUE(pred((*r)[i].id));
      EXPECT_TRUE(seen.insert((*r)[i].id).second);
      if (i > 0) { EXPECT_LE((*r)[i - 1].distance, (*r)[i].distance); }
    }
    // The walk finds the true matching neighbours.
    const auto truth = brute_force(*c.f, q, pred);
    size_t found = 0;
    for (size_t i = 0; i < 10; ++i) found += seen.count(truth[i]);
    EXPECT_GE(found, 9u);
  }
}

TEST(FilteredSearch, NothingOrEverythingAccepted) {
  Fixture small = make_fixture(1000, 8, 3);
  Fixture large = make_fixture(1001, 8, 4);
  const std::vector<float> q(8, 0.0f);
  const auto none = [](uint32_t) { return false; };
  for (const Fixture* f : {&small, &large}) {
    auto r = f->index.search_with_filter(q, 5, 20, none);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  const auto all = [](uint32_t) { return true; };
  auto r = large.index.search_with_filter(q, 5, 20, all);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(filter_path_counters().last_fetch, 50u);  // k' = 10 * k
  EXPECT_EQ(*r, *large.index.search(q, 5, 500));
}

TEST(FilteredSearch, MoreWantedThanMatchReturnsEveryMatchSortedOnBothPaths) {
  Fixture small = make_fixture(1000, 8, 5);
  Fixture large = make_fixture(1001, 8, 6);
  const auto pred = [](uint32_t slot) { return slot % 97 == 0; };  // 11 matches, estimate <= 0.02
  const std::vector<float> q(8, 0.3f);
  for (const Fixture* f : {&small, &large}) {
    const FilterPathCounters before = filter_path_counters();
    auto r = f->index.search_with_filter(q, 20, 40, pred);
    ASSERT_TRUE(r.has_value());
    const auto truth = brute_force(*f, q, pred);
    ASSERT_EQ(truth.size(), 11u);
    ASSERT_EQ(r->size(), 11u);
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ((*r)[i].id, truth[i]) << i;
    if (f == &large) {
      EXPECT_EQ(filter_path_counters().exhaustive_fallback - before.exhaustive_fallback, 1u);
    }
  }
}

TEST(SearchAmong, FailingNodesAreWalkedThroughButNeverReturned) {
  // The nodes nearest each query fail (tombstones where the query lands): a
  // plain search then fills its beam with them, while search_among walks past
  // them to the nearest passing nodes.
  Clustered data;
  const Fixture f = data.build(3000, false);
  double recall = 0;
  std::size_t plain_short = 0;
  constexpr int kQueries = 20;
  for (int q = 0; q < kQueries; ++q) {
    const std::vector<float> query = data.draw();
    const std::vector<uint32_t> order = brute_force(f, query, [](uint32_t) { return true; });
    std::vector<bool> fails(f.vectors.size(), false);
    for (std::size_t i = 0; i < 150; ++i) fails[order[i]] = true;
    const auto passes = [&](uint32_t slot) { return !fails[slot]; };

    auto r = f.index.search_among(query, 10, 40, passes);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 10u);
    const std::vector<uint32_t> truth(order.begin() + 150, order.begin() + 160);
    for (std::size_t i = 0; i < r->size(); ++i) {
      EXPECT_TRUE(passes((*r)[i].id));
      if (i > 0) { EXPECT_LE((*r)[i - 1].distance, (*r)[i].distance); }
      recall += std::find(truth.begin(), truth.end(), (*r)[i].id) != truth.end() ? 0.1 : 0.0;
    }
    auto plain = f.index.search(query, 10, 40);
    ASSERT_TRUE(plain.has_value());
    plain_short += std::count_if(plain->begin(), plain->end(),
                                 [&](const SearchResult& h) { return passes(h.id); }) < 10;
  }
  EXPECT_GE(recall / kQueries, 0.9);
  EXPECT_EQ(plain_short, static_cast<std::size_t>(kQueries));
}

TEST(SearchAmong, EveryNodePassingIsThePlainSearchAndFewPassingAreAllFound) {
  Fixture plain = make_fixture(1500, 8, 8);
  Fixture sq8 = make_fixture(1500, 8, 9, true);
  const auto all = [](uint32_t) { return true; };
  const auto none = [](uint32_t) { return false; };
  const auto few = [](uint32_t slot) { return slot % 211 == 5; };  // 8 nodes
  for (const Fixture* f : {&plain, &sq8}) {
    for (uint32_t seed = 0; seed < 5; ++seed) {
      std::vector<float> q(8);
      std::mt19937 rng(seed);
      std::normal_distribution<float> g(0, 1);
      for (float& x : q) x = g(rng);
      EXPECT_EQ(*f->index.search_among(q, 10, 50, all), *f->index.search(q, 10, 50));
      EXPECT_TRUE(f->index.search_among(q, 10, 50, none)->empty());
      // A beam that never fills walks every reachable node.
      auto r = f->index.search_among(q, 10, 50, few);
      ASSERT_TRUE(r.has_value());
      std::vector<uint32_t> got;
      for (const SearchResult& h : *r) got.push_back(h.id);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<uint32_t>{5, 216, 427, 638, 849, 1060, 1271, 1482}));
    }
  }
}

TEST(FilteredSearch, FailingEntryPointIsReplacedByMatchingNeighbours) {
  // 0 -> {1, 2, 5}; 1 fails and leads to {3, 4, 2}; 3, 2 and 5 pass.
  NodeStorage s = NodeStorage::create(1, 4, 8, false);
  for (int i = 0; i < 6; ++i) s.set_slot(s.allocate_node(), static_cast<uint32_t>(i));
  const uint32_t n0[] = {1, 2, 5}, n1[] = {3, 4, 2, 4000000000u};
  s.set_neighbors(0, n0);
  s.set_neighbors(1, n1);
  const auto pred = [](uint32_t slot) { return slot == 2 || slot == 3 || slot == 5; };
  QueryBuffers b;
  AcornCollector<decltype(pred)> collector(s, pred, 8);
  const uint32_t entry[] = {0};
  collector.prepare_entry_points(entry, 0, b);
  // The second hop adds 3 and 2 (in 1's order); the first hop's 2 is not
  // added again, then 5.
  EXPECT_EQ(b.entry_points, (std::vector<uint32_t>{3, 2, 5}));
  for (uint32_t id : {0u, 2u, 3u, 5u}) EXPECT_TRUE(b.visited.contains(id));
  EXPECT_FALSE(b.visited.contains(1));

  // At most m ids, and collect marks nothing visited.
  AcornCollector<decltype(pred)> narrow(s, pred, 2);
  QueryBuffers c;
  narrow.collect(0, 0, c);
  EXPECT_EQ(c.unvisited, (std::vector<uint32_t>{3, 2}));
  EXPECT_FALSE(c.visited.contains(3));
  // Visited neighbours are skipped at both hops; a first-hop match is appended
  // without a duplicate check (the layer search takes it once).
  c.visited.insert(3);
  narrow.collect(0, 0, c);
  EXPECT_EQ(c.unvisited, (std::vector<uint32_t>{2, 2}));
}

TEST(FilteredSearch, NoMatchOnTheUpperLayersStillFindsMatchesBelow) {
  Fixture large = make_fixture(1200, 8, 7);
  const uint32_t ep = *large.index.entry_point();
  const uint8_t top = large.index.storage().level(ep);
  ASSERT_GE(top, 1);
  // Only slots far from the entry point's upper neighbourhood: none on the top layer.
  const auto pred = [&](uint32_t slot) {
    return large.index.storage().level(slot) == 0 && slot % 3 == 0;
  };
  const uint32_t entry[] = {ep};
  auto upper = large.index.search_layer_with_filter(large.vectors[0], entry, top, 1, pred);
  ASSERT_TRUE(upper.has_value());
  EXPECT_TRUE(upper->empty());
  auto r = large.index.search_with_filter(large.vectors[0], 5, 50, pred);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 5u);
  for (const SearchResult& h : *r) EXPECT_TRUE(pred(h.id));
}

TEST(FilteredSearch, Sq8NearDuplicateReportsZeroOnTheGraphPath) {
  Fixture f = make_fixture(1100, 16, 8, true);
  ASSERT_TRUE(f.index.storage().sq8_trained());
  int found = -1;
  for (int i = 0; i < 1100 && found < 0; ++i) {
    if (i % 5 != 0) continue;
    auto prep = f.index.storage().prepare_query(f.vectors[i]);
    if (*f.index.storage().distance_sq8(*prep, i) < 0.0f) found = i;
  }
  ASSERT_GE(found, 0) << "no negative SQ8 self-distance in the fixture";
  const auto pred = [](uint32_t slot) { return slot % 5 == 0; };
  const FilterPathCounters before = filter_path_counters();
  auto r = f.index.search_with_filter(f.vectors[found], 1, 50, pred);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(filter_path_counters().graph - before.graph, 1u);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, static_cast<uint32_t>(found));
  EXPECT_EQ((*r)[0].distance, 0.0f);
}

TEST(FilteredSearch, SelectiveFilterOnClusteredGraphFindsTheNearestMatches) {
  // About 3 % of 8000 nodes match, a dozen per cluster. A walk descending
  // the upper layers among matching nodes only stalls beside the entry point
  // and answers from its cluster, not the query's.
  Clustered data;
  const Fixture f = data.build(8000, false);
  const auto pred = hashed_share(30);
  const FilterPathCounters before = filter_path_counters();
  double recall = 0;
  constexpr int kQueries = 50;
  for (int q = 0; q < kQueries; ++q) {
    const std::vector<float> query = data.draw();
    auto r = f.index.search_with_filter(query, 10, 40, pred);
    ASSERT_TRUE(r.has_value());
    const auto truth = brute_force(f, query, pred);
    size_t found = 0;
    for (const SearchResult& h : *r) {
      found += std::find(truth.begin(), truth.begin() + 10, h.id) != truth.begin() + 10;
    }
    recall += static_cast<double>(found) / 10.0;
  }
  const FilterPathCounters after = filter_path_counters();
  EXPECT_EQ(after.graph - before.graph, static_cast<uint64_t>(kQueries));
  // Mostly served by the walk itself, not by its exhaustive fallback.
  EXPECT_LT(after.exhaustive_fallback - before.exhaustive_fallback, 10u);
  EXPECT_GE(recall / kQueries, 0.9);
}

TEST(FilteredSearch, WiderEfBuysRecallWhereTheWalkIsConfined) {
  // Many small clusters and a 1 % filter: a cluster holds a matching node
  // or two, and the walk through matching nodes within two hops of one
  // another stays on the island it starts on, however wide its beam. A walk
  // that runs dry starts again from an unfiltered beam as wide as ef, so a
  // wider ef must reach further: recall never falls as ef grows.
  std::mt19937 rng(17);
  std::normal_distribution<float> g(0, 1);
  constexpr size_t kDims = 24, kCentres = 400, kNodes = 6000;
  std::vector<std::vector<float>> centres(kCentres, std::vector<float>(kDims));
  for (auto& c : centres) {
    for (float& x : c) x = g(rng);
  }
  const auto draw = [&] {
    std::vector<float> v = centres[rng() % kCentres];
    for (float& x : v) x += 0.3f * g(rng);
    return v;
  };
  auto made = HNSWIndex::create(kDims, HNSWParams::for_store(16, 100), Metric::L2, false);
  ASSERT_TRUE(made.has_value());
  Fixture f{std::move(*made), {}};
  for (size_t i = 0; i < kNodes; ++i) {
    f.vectors.push_back(draw());
    ASSERT_TRUE(f.index.insert(f.vectors.back()).has_value());
  }
  const auto pred = hashed_share(100);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 60; ++q) queries.push_back(draw());
  const FilterPathCounters before = filter_path_counters();
  double previous = 0.0;
  for (uint64_t ef : {10u, 20u, 40u, 100u, 200u, 400u}) {
    double recall = 0.0;
    for (const std::vector<float>& q : queries) {
      const auto r = f.index.search_with_filter(q, 10, ef, pred).value();
      const auto truth = brute_force(f, q, pred);
      for (const SearchResult& h : r) {
        recall += std::find(truth.begin(), truth.begin() + 10, h.id) != truth.begin() + 10;
      }
    }
    recall /= 10.0 * static_cast<double>(queries.size());
    SCOPED_TRACE(ef);
    EXPECT_GE(recall, previous - 0.01);
    previous = recall;
  }
  EXPECT_GE(previous, 0.995);
  EXPECT_GT(filter_path_counters().restarts, before.restarts);
}

// The hits of a plain search that reaches every node, filtered, first k:
// what the exhaustive fallback must return.
template <typename P>
std::vector<SearchResult> exhaustive(const HNSWIndex& index, const std::vector<float>& q, size_t k,
                                     const P& pred) {
  auto all = index.search(q, index.len(), index.len());
  EXPECT_TRUE(all.has_value());
  std::vector<SearchResult> hits;
  for (const SearchResult& h : *all) {
    if (pred(h.id) && hits.size() < k) hits.push_back(h);
  }
  return hits;
}

TEST(FilteredSearch, ExhaustiveFallbackEqualsAFilteredSearchOfEveryNode) {
  Clustered data;
  for (bool sq8 : {false, true}) {
    SCOPED_TRACE(sq8 ? "sq8" : "float");
    int compared = 0;
    const Fixture f = data.build(3000, sq8);
    // 0.2 % and 0.5 % of the nodes: too few for the walk to gather k.
    for (uint32_t every : {500u, 200u}) {
      const auto pred = hashed_share(every);
      for (int q = 0; q < 5; ++q) {
        const std::vector<float> query = data.draw();
        const FilterPathCounters before = filter_path_counters();
        auto r = f.index.search_with_filter(query, 5, 20, pred);
        ASSERT_TRUE(r.has_value());
        if (filter_path_counters().exhaustive_fallback == before.exhaustive_fallback) continue;
        EXPECT_EQ(*r, exhaustive(f.index, query, 5, pred)) << every << " " << q;
        ++compared;
      }
    }
    EXPECT_GE(compared, 5);
  }
}

TEST(FilteredSearch, RememberedVerdictsNeverLeakIntoLaterSearches) {
  // A verdict lives for one generation; the wrap of the one-byte stamps
  // wipes them, or a verdict from 127 searches back would read as current.
  NodeVerdicts v;
  v.begin(4);
  v.set(2, true);
  v.set(3, false);
  EXPECT_EQ(v.get(2), NodeVerdicts::Verdict::kPasses);
  EXPECT_EQ(v.get(3), NodeVerdicts::Verdict::kFails);
  EXPECT_EQ(v.get(1), NodeVerdicts::Verdict::kUnknown);
  const uint8_t first = v.generation();
  for (int i = 0; i < 127; ++i) v.begin(4);
  EXPECT_EQ(v.generation(), first);
  EXPECT_EQ(v.get(2), NodeVerdicts::Verdict::kUnknown);

  // The graph path remembers each node's verdict for one search; alternating
  // predicates over more searches than that must give what a walk testing
  // every node afresh gives.
  Clustered data;
  const Fixture f = data.build(2000, false);
  const HNSWIndex& index = f.index;
  const auto odd = [](uint32_t slot) { return slot % 40 == 1; };
  const auto even = [](uint32_t slot) { return slot % 40 == 2; };
  const auto fresh_walk = [&](const std::vector<float>& q, auto pred) {
    std::vector<uint32_t> entries = {*index.entry_point()};
    for (int l = index.storage().level(entries[0]); l >= 1; --l) {
      entries = {(*index.search_layer(q, entries, 1, static_cast<uint8_t>(l)))[0].node_id};
    }
    auto found = index.search_layer_with_filter(q, entries, 0, 30, pred);
    EXPECT_TRUE(found.has_value());
    if (found->size() >= 10 && found->size() < 30) {
      // Ran dry: again from what it found and from an unfiltered beam.
      std::vector<uint32_t> restart;
      for (const Candidate& c : *found) restart.push_back(c.node_id);
      const std::vector<Candidate> beam = index.search_layer(q, entries, 30, 0).value();
      for (const Candidate& c : beam) restart.push_back(c.node_id);
      found = index.search_layer_with_filter(q, restart, 0, 30, pred);
      EXPECT_TRUE(found.has_value());
    }
    if (found->size() < 10) return exhaustive(index, q, 10, pred);
    std::vector<SearchResult> hits;
    for (size_t i = 0; i < 10; ++i) {
      hits.push_back({(*found)[i].node_id,
                      index.distance_function().comparison_to_actual((*found)[i].distance)});
    }
    return hits;
  };
  for (int i = 0; i < 300; ++i) {
    const std::vector<float> q = data.draw();
    auto r = i % 2 == 0 ? index.search_with_filter(q, 10, 30, even)
                        : index.search_with_filter(q, 10, 30, odd);
    ASSERT_TRUE(r.has_value());
    const auto want = i % 2 == 0 ? fresh_walk(q, even) : fresh_walk(q, odd);
    ASSERT_EQ(*r, want) << "search " << i;
  }
}

// A share of the slots as a predicate the walk treats as cheap (tested
// afresh, never remembered) and as an ordinary one.
struct CheapShare {
  static constexpr bool kCheapTest = true;
  uint32_t every;
  bool operator()(uint32_t slot) const { return ((slot * 2654435761u) >> 16) % every == 0; }
};

TEST(FilteredSearch, SegmentShortcutsGiveTheHitsOfTheRecordReadingWalk) {
  // The segments find a node's slot without its record (a mutable segment's
  // records hold their ids, a frozen one copies its slots out) and test a
  // cheap predicate afresh instead of remembering verdicts. The walk reading
  // each record and remembering every verdict is the reference: ids, order
  // and distances must be identical, on the graph path, its exhaustive
  // fallback and the post-filter path. Slots unlike the node ids show a
  // mix-up of the two; slots equal to them take the unmapped road (a store
  // built in slot order).
  Clustered data;
  const FilterPathCounters before = filter_path_counters();
  for (const auto& [metric, slots_are_ids] :
       {std::pair{Metric::L2, false}, std::pair{Metric::Cosine, false},
        std::pair{Metric::InnerProduct, false}, std::pair{Metric::L2, true},
        std::pair{Metric::Cosine, true}}) {
    SCOPED_TRACE(static_cast<int>(metric));
    SCOPED_TRACE(slots_are_ids);
    auto made = MutableSegment::with_capacity(Clustered::kDims, HNSWParams::for_store(8, 64),
                                              metric, 100000);
    ASSERT_TRUE(made.has_value());
    MutableSegment segment = std::move(*made);
    for (uint32_t i = 0; i < 2000; ++i) {
      ASSERT_TRUE(segment.insert_with_slot(data.draw(), slots_are_ids ? i : 5 * i + 3).has_value());
    }
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < 6; ++q) queries.push_back(data.draw());
    const std::vector<uint32_t> slots = segment.slots();
    const auto reference = [&](const HNSWIndex& index, const auto& on_slot, bool mutable_ids,
                               const std::vector<float>& q, uint64_t ef) {
      const auto on_value = [&](uint32_t v) { return on_slot(mutable_ids ? slots[v] : v); };
      const std::vector<SearchResult> hits = index.search_with_filter(q, 10, ef, on_value).value();
      std::vector<SegmentSearchResult> out;
      for (const SearchResult& h : hits) {
        out.push_back({h.id, h.distance, mutable_ids ? slots[h.id] : h.id});
      }
      return out;
    };
    const auto compare = [&](const auto& search, const HNSWIndex& index, bool mutable_ids) {
      for (uint32_t every : {10u, 100u, 2u}) {
        const CheapShare cheap{every};
        const auto plain = [every](uint32_t slot) { return CheapShare{every}(slot); };
        for (const uint64_t ef : {10u, 40u}) {
          for (const std::vector<float>& q : queries) {
            const auto want = reference(index, plain, mutable_ids, q, ef);
            EXPECT_EQ(search(q, ef, cheap), want) << every << " " << ef;
            EXPECT_EQ(search(q, ef, plain), want) << every << " " << ef;
          }
        }
      }
    };
    compare([&](const auto& q, uint64_t ef, const auto& p) {
              return segment.search_with_filter(q, 10, ef, p).value();
            },
            segment.index(), true);
    const FrozenSegment frozen = FrozenSegment::from_mutable(std::move(segment), 1);
    compare([&](const auto& q, uint64_t ef, const auto& p) {
              return frozen.search_with_filter(q, 10, ef, p);
            },
            frozen.index(), false);
  }
  const FilterPathCounters& after = filter_path_counters();
  EXPECT_GT(after.graph, before.graph);
  EXPECT_GT(after.exhaustive_fallback, before.exhaustive_fallback);
  EXPECT_GT(after.post_filter, before.post_filter);
}

}  // namespace
}  // namespace vorbix::hnsw
