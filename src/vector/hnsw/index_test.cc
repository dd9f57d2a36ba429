// Tests of index creation, the level draw, single inserts and plain search.
#include "src/vector/hnsw/index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "src/vector/hnsw/search_buffers.h"

namespace vorbix::hnsw {
namespace {

// Builds small HNSW indexes with known contents and checks error texts, graph links, entry points
// and reported distances, looking into the node storage where search results alone would not show
// a fault. Parameters go through make_index or a create function, inserts draw a level and link
// the node, and search then walks the resulting graph. Fixed generator seeds make the random
// vectors and levels repeatable, so some tests name exact node ids. The search buffers belong to
// the thread, so they carry over from one test to the next, and the damaged-data test allows for
// this.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The defaults are M 16, ef_construction 100 and plain float storage. A creation error is printed
// as the failure text, so a bad parameter set can be told from a fault in the calling test.
HNSWIndex make_index(uint64_t d, Metric metric, HNSWParams params = HNSWParams::for_store(16, 100),
                     bool sq8 = false) {
  auto index = HNSWIndex::create(d, params, metric, sq8);
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().to_string());
  return std::move(*index);
}

// Pins both the message and the precedence of the parameter checks: M, then ef_construction, then
// ml, then max_level. Callers see only the first failure, so reordering the checks changes the
// text they get.
TEST(HNSWParamsTest, ValidationOrderAndTexts) {
  struct Case {
    HNSWParams params;
    std::string message;
  };
  // Hands every case a fresh valid parameter set to edit, so a case fails only for the fields it
  // changes.
  auto with = [](auto&& f) {
    HNSWParams p = HNSWParams::for_store(16, 100);
    f(p);
    return p;
  };
  const Case cases[] = {
      {with([](HNSWParams& p) { p.m = 0; }), "M must be greater than 0"},
      {with([](HNSWParams& p) { p.ef_construction = 15; }), "ef_construction must be >= M"},
      {with([](HNSWParams& p) { p.ml = 0.0f; }), "ml must be greater than 0"},
      {with([](HNSWParams& p) { p.max_level = 0; }), "max_level must be greater than 0"},
      // several wrong: the first in order wins
      {with([](HNSWParams& p) { p.ef_construction = 1; p.ml = -1.0f; p.max_level = 0; }),
       "ef_construction must be >= M"},
      {with([](HNSWParams& p) { p.ml = 0.0f; p.max_level = 0; }), "ml must be greater than 0"},
      // the record's u16 count holds 2 * m at most
      {with([](HNSWParams& p) { p.m = 32768; p.ef_construction = 40000; }),
       "M must be at most 32767"},
  };
  for (const Case& c : cases) {
    auto r = HNSWIndex::create(4, c.params, Metric::L2, false);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().to_string(), "Invalid parameters: " + c.message);
  }
  HNSWParams nan_ml = HNSWParams::for_store(16, 100);
  nan_ml.ml = kNaN;  // compares false, passes
  EXPECT_TRUE(nan_ml.validate().has_value());
  // The largest M that passes: 2 * 32767 = 65534 still fits a u16 count, while 2 * 32768 = 65536
  // does not. It also shows that ef_construction equal to M is accepted.
  HNSWParams largest = HNSWParams::for_store(32767, 32767);
  EXPECT_TRUE(largest.validate().has_value());
}

TEST(HNSWIndexCreate, Sq8ServesL2Only) {
  for (Metric metric : {Metric::Cosine, Metric::InnerProduct}) {
    auto r = HNSWIndex::new_with_sq8(4, HNSWParams::for_store(16, 100), metric);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "Invalid parameters: SQ8 quantization only supports L2 distance function");
  }
  // Params are validated before the metric.
  auto bad = HNSWIndex::new_with_sq8(4, HNSWParams::for_store(0, 100), Metric::Cosine);
  EXPECT_EQ(bad.error().to_string(), "Invalid parameters: M must be greater than 0");
  auto ok = HNSWIndex::new_with_sq8(4, HNSWParams::for_store(16, 100), Metric::L2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->storage().sq8());
}

// Pins the levels drawn from the default seed, since any change to the seed, the generator or the
// float arithmetic would give new indexes a different graph.
TEST(HNSWIndexLevels, StoreSeedGivesKnownLevels) {
  const HNSWParams p = HNSWParams::for_store(16, 100);
  uint32_t ml_bits;
  // Copies the bits out so that the comparison is exact; a change in the last bit of ml could move
  // a draw across a level boundary.
  std::memcpy(&ml_bits, &p.ml, 4);
  EXPECT_EQ(ml_bits, 0x3EB8AA3Bu);
  HNSWIndex index = make_index(4, Metric::L2, p);
  std::vector<int> levels;
  // Each call advances the index's generator, so the six results are consecutive draws and their
  // order matters.
  for (int i = 0; i < 6; ++i) levels.push_back(index.random_level());
  EXPECT_EQ(levels, (std::vector<int>{0, 0, 0, 1, 0, 0}));
}

// max_level counts the levels, so the highest one drawn is max_level - 1: 7 for a max_level of 8,
// and 0 for a max_level of 1 however large ml is.
TEST(HNSWIndexLevels, DrawEdges) {
  // u = 0 (high half 0) gives +inf before the clamp: the top level.
  EXPECT_EQ(level_from_state(0x00000000FFFFFFFFull, 0.36067376f, 8), 7);
  // The high half 2^32 - 1 rounds to 2^32: u = 1, level 0.
  EXPECT_EQ(level_from_state(0xFFFFFFFF00000000ull, 1000.0f, 8), 0);
  // max_level 1: always level 0.
  for (uint64_t s : {0ull, 1ull << 40, 12345ull << 32}) EXPECT_EQ(level_from_state(s, 1e6f, 1), 0);
  // The product exceeds 64 bits and wraps modulo 2^64, which unsigned arithmetic defines; the
  // expected value relies on the same wrap.
  EXPECT_EQ(next_rng_state(42), 42 * 6364136223846793005ull + 1);
}

// A refused insert must not consume a level draw, or the levels of all later nodes would depend on
// how many bad vectors came before them.
TEST(HNSWIndexInsert, RejectsBadVectorsBeforeAnyChange) {
  HNSWIndex index = make_index(3, Metric::L2);
  const uint64_t state = index.rng_state();
  // wrong length is reported first, even with a NaN in it
  auto wrong = index.insert(std::vector<float>{kNaN, 1});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "Dimension mismatch: expected 3, got 2");
  // The bad value sits in the middle, between finite numbers, so a check of only the first or last
  // component would not pass.
  for (float bad : {kNaN, kInf, -kInf}) {
    auto r = index.insert(std::vector<float>{1, bad, 2});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<HNSWError::InvalidVector>());
  }
  EXPECT_EQ(index.rng_state(), state);
  EXPECT_EQ(index.len(), 0u);
  ASSERT_TRUE(index.insert(std::vector<float>{1, 2, 3}).has_value());
  // An accepted insert does move the generator, which shows that the unchanged state above was a
  // real result and not a state that never moves.
  EXPECT_NE(index.rng_state(), state);
}

TEST(HNSWIndexInsert, FirstTwoInsertsLinkAtEveryLayer) {
  HNSWParams p = HNSWParams::for_store(4, 8);
  p.ml = 1000.0f;  // practically every node on the top level
  // Three levels, numbered 0 to 2, so the top level expected below is 2.
  p.max_level = 3;
  HNSWIndex index = make_index(2, Metric::L2, p);
  EXPECT_EQ(*index.insert(std::vector<float>{0, 0}), 0u);
  EXPECT_EQ(index.entry_point(), 0u);
  ASSERT_EQ(index.storage().level(0), 2);
  EXPECT_TRUE(index.storage().neighbors(0).empty());
  EXPECT_EQ(index.storage().slot(0), 0u);

  EXPECT_EQ(*index.insert(std::vector<float>{1, 0}), 1u);
  ASSERT_EQ(index.storage().level(1), 2);
  // With two nodes on all three layers, each can link only to the other, so every list is known
  // exactly, in the base layer and above it.
  for (uint8_t level = 0; level <= 2; ++level) {
    EXPECT_EQ(index.storage().neighbors_at_level_cow(0, level).to_vector(),
              std::vector<uint32_t>{1});
    EXPECT_EQ(index.storage().neighbors_at_level_cow(1, level).to_vector(),
              std::vector<uint32_t>{0});
  }
  EXPECT_EQ(index.entry_point(), 0u);  // equal level: unchanged
  EXPECT_EQ(index.storage().slot(1), 1u);
}

// The large ml asks for high levels and max_level 1 clamps them all to 0, so no node may leave a
// list in the upper map.
TEST(HNSWIndexInsert, SingleLayerWithMaxLevelOne) {
  HNSWParams p = HNSWParams::for_store(4, 8);
  p.max_level = 1;
  p.ml = 1000.0f;
  HNSWIndex index = make_index(2, Metric::L2, p);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(index.insert(std::vector<float>{u(rng), u(rng)}));
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(index.storage().level(i), 0);
  EXPECT_FALSE(index.storage().has_upper_neighbors());
}

TEST(HNSWIndexInsert, EntryPointMovesOnlyOnAStrictlyHigherLevel) {
  const HNSWParams p = HNSWParams::for_store(4, 16);
  // Replay the generator to know each node's level in advance.
  std::vector<uint8_t> levels;
  uint64_t state = p.seed;
  for (int i = 0; i < 400; ++i) {
    // The state advances before the level is read, as in an insert: node 0 takes its level from
    // the seed's successor, not from the seed itself.
    state = next_rng_state(state);
    levels.push_back(level_from_state(state, p.ml, p.max_level));
  }
  // The link checks below are written for node 3 as the first node on level 1; with another seed
  // or ml they would need another node.
  ASSERT_EQ(levels[3], 1);
  HNSWIndex index = make_index(2, Metric::L2, p);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  uint32_t expected_ep = 0;
  for (uint32_t i = 0; i < 400; ++i) {
    ASSERT_EQ(*index.insert(std::vector<float>{u(rng), u(rng)}), i);
    // Strictly greater: a node that only ties with the entry point's level leaves it in place.
    if (levels[i] > levels[expected_ep]) expected_ep = i;
    ASSERT_EQ(index.entry_point(), expected_ep) << i;
    // Checked straight after this insert, because later nodes may add links to the same lists.
    if (i == 3) {
      // Node 3 reached above the old entry point 0 and linked to it there; 0
      // gained a list above its own level 0.
      EXPECT_EQ(index.storage().neighbors_at_level_cow(3, 1).to_vector(), std::vector<uint32_t>{0});
      EXPECT_EQ(index.storage().neighbors_at_level_cow(0, 1).to_vector(), std::vector<uint32_t>{3});
      EXPECT_EQ(index.storage().level(0), 0);
    }
  }
  EXPECT_GT(std::count(levels.begin(), levels.end(), 1), 2);  // equal levels did occur
}

// With m = 3 the hub's layer 0 list holds 6 ids, and the ring has 7 points, one more than fits.
TEST(HNSWIndexInsert, HubListIsPrunedToTwiceM) {
  const uint64_t m = 3;
  HNSWParams p = HNSWParams::for_store(m, 16);
  p.max_level = 1;
  HNSWIndex index = make_index(2, Metric::L2, p);
  ASSERT_TRUE(index.insert(std::vector<float>{0, 0}).has_value());  // the hub
  for (uint64_t i = 0; i < 2 * m + 1; ++i) {
    const float angle = 6.2831853f * static_cast<float>(i) / static_cast<float>(2 * m + 1);
    ASSERT_TRUE(index.insert(std::vector<float>{std::cos(angle), std::sin(angle)}).has_value());
    // Checked after every insert, so a list that overflowed and was trimmed later would still be
    // caught.
    EXPECT_LE(index.storage().neighbors(0).size(), 2 * m);
  }
  // The list must end exactly full: pruning drops the surplus but does not cut below the limit.
  EXPECT_EQ(index.storage().neighbors(0).size(), 2 * m);
}

// ---- search ----

TEST(HNSWIndexSearch, ValidationOrderAndTexts) {
  // The cases fix the order of the search checks: k and ef, then the query's length, then finite
  // values, then the zero norm under Cosine. They run even on an empty index, where a valid query
  // succeeds with no hits.
  HNSWIndex empty = make_index(3, Metric::L2);
  HNSWIndex cosine = make_index(3, Metric::Cosine);
  ASSERT_TRUE(cosine.insert(std::vector<float>{1, 0, 0}).has_value());
  const std::vector<float> q = {1, 2, 3};
  struct Case {
    const HNSWIndex* index;
    std::vector<float> query;
    uint64_t k, ef;
    std::string text;
  };
  const Case cases[] = {
      {&empty, q, 0, 0, "Invalid search parameters: k=0, ef=0. Requirements: k > 0, ef >= k"},
      {&empty, q, 0, 100, "Invalid search parameters: k=0, ef=100. Requirements: k > 0, ef >= k"},
      {&empty, q, 10, 5, "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k"},
      {&empty, {1, 2}, 1, 1, "Dimension mismatch: expected 3, got 2"},
      {&empty, {1, kInf, 2}, 1, 1, "Vector contains invalid values (NaN or Infinity)"},
      {&cosine, {0, 0, 0}, 1, 1, "Invalid parameters: Cosine query vector must have non-zero norm"},
      {&cosine, {1, 2}, 0, 1, "Invalid search parameters: k=0, ef=1. Requirements: k > 0, ef >= k"},
  };
  for (const Case& c : cases) {
    auto r = c.index->search(c.query, c.k, c.ef);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  auto none = empty.search(q, 10, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(HNSWIndexSearch, ReportedDistancesPerMetric) {
  HNSWIndex l2 = make_index(2, Metric::L2);
  ASSERT_TRUE(l2.insert(std::vector<float>{0, 0}).has_value());
  // k = 5 over a single node returns one hit, with no padding. The distance is sqrt(9 + 16) = 5,
  // exact in float, so it can be compared for equality.
  auto r = l2.search(std::vector<float>{3, 4}, 5, 5);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (SearchResult{0, 5.0f}));  // Euclidean, not its square

  HNSWIndex ip = make_index(2, Metric::InnerProduct);
  ASSERT_TRUE(ip.insert(std::vector<float>{0.6f, 0.8f}).has_value());
  // The dot product 0.36 + 0.64 = 1 is reported negated, so that smaller still means nearer; the
  // inputs are rounded, hence the tolerant comparison.
  EXPECT_FLOAT_EQ((*ip.search(std::vector<float>{0.6f, 0.8f}, 1, 1))[0].distance, -1.0f);

  // A zero query under L2 and InnerProduct is searched normally.
  EXPECT_EQ(l2.search(std::vector<float>{0, 0}, 1, 1)->size(), 1u);
  EXPECT_EQ(ip.search(std::vector<float>{0, 0}, 1, 1)->size(), 1u);
}

TEST(HNSWIndexSearch, KBeyondNodeCountReturnsEveryNodeOnce) {
  HNSWIndex index = make_index(2, Metric::L2, HNSWParams::for_store(4, 8));
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(index.insert(std::vector<float>{u(rng), u(rng)}));
  // ef = 80 exceeds the 50 nodes, so the beam never fills and evicts nothing; a missing id would
  // mean that the walk could not reach that node.
  auto r = index.search(std::vector<float>{0.1f, 0.2f}, 80, 80);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 50u);
  std::set<uint32_t> ids;
  for (size_t i = 0; i < r->size(); ++i) {
    ids.insert((*r)[i].id);
    if (i > 0) { EXPECT_LE((*r)[i - 1].distance, (*r)[i].distance); }
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(HNSWIndexSearch, StoredZeroVectorUnderCosineComesLastAsNaN) {
  HNSWIndex index = make_index(2, Metric::Cosine, HNSWParams::for_store(4, 8));
  ASSERT_TRUE(index.insert(std::vector<float>{1, 0}).has_value());
  // Insert accepts a zero vector under Cosine, although a zero query is refused. It becomes id 1,
  // the one expected last.
  ASSERT_TRUE(index.insert(std::vector<float>{0, 0}).has_value());
  ASSERT_TRUE(index.insert(std::vector<float>{0, 1}).has_value());
  ASSERT_TRUE(index.insert(std::vector<float>{1, 1}).has_value());
  // ef = 10 leaves room for all four nodes; in a full beam the NaN node, ordered after every
  // number, would be the first to be dropped.
  auto r = index.search(std::vector<float>{1, 0.1f}, 4, 10);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(r->back().id, 1u);
  EXPECT_TRUE(std::isnan(r->back().distance));
  for (size_t i = 0; i + 1 < r->size(); ++i) EXPECT_FALSE(std::isnan((*r)[i].distance));
}

TEST(HNSWIndexSearch, Sq8NearDuplicateReportsZeroNotNaN) {
  HNSWIndex index = make_index(16, Metric::L2, HNSWParams::for_store(8, 32), true);
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0, 1);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 300; ++i) {
    std::vector<float> v(16);
    for (float& x : v) x = n(rng);
    vectors.push_back(v);
    ASSERT_TRUE(index.insert(v).has_value());
  }
  // Without trained codes the search would take another distance path, and the negative raw value
  // sought below could not arise.
  ASSERT_TRUE(index.storage().sq8_trained());
  // Find a stored vector whose raw SQ8 distance to itself is negative.
  int found = -1;
  for (int i = 0; i < 300 && found < 0; ++i) {
    auto prep = index.storage().prepare_query(vectors[i]);
    // Rounding in the quantized arithmetic can put a squared distance slightly below zero, and its
    // square root would be NaN.
    if (*index.storage().distance_sq8(*prep, i) < 0.0f) found = i;
  }
  ASSERT_GE(found, 0) << "no negative SQ8 self-distance in the fixture";
  auto r = index.search(vectors[found], 1, 50);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, static_cast<uint32_t>(found));
  // NaN equals nothing, so this fails both for an unclamped root and for any small positive
  // remainder.
  EXPECT_EQ((*r)[0].distance, 0.0f);
}

TEST(HNSWIndexSearch, DamagedMappedIdsAreSkipped) {
  HNSWIndex built = make_index(2, Metric::L2, HNSWParams::for_store(2, 8));
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(built.insert(std::vector<float>{u(rng), u(rng)}));
  const NodeStorage& s = built.storage();
  std::vector<std::byte> bytes(s.as_bytes().begin(), s.as_bytes().end());
  // Every record: count 0xFFFF (above 2M) and its first two ids far out of range.
  for (size_t i = 0; i < 100; ++i) {
    std::byte* rec = bytes.data() + i * s.node_size();
    const uint16_t count = 0xFFFF;
    // Valid ids are 0 to 99, so 100 tests the exact boundary and the other value lies near the top
    // of the u32 range.
    const uint32_t bad[] = {4294967294u, 100};
    std::memcpy(rec, &count, 2);
    std::memcpy(rec + 4, bad, sizeof bad);
  }
  auto owner = std::make_shared<std::vector<std::byte>>(bytes);
  // The geometry comes from the intact storage: only the contents of the records are damaged, not
  // their layout.
  RecordGeometry g{s.len(), s.node_size(), s.neighbors_offset(), s.vector_offset(),
                   s.metadata_offset(), s.dimensions(), s.max_neighbors()};
  auto mapped = NodeStorage::from_mapping(owner, *owner, g);
  ASSERT_TRUE(mapped.has_value());
  NodeStorage::UpperMap upper = s.upper_neighbors();
  for (auto& [id, lists] : upper) {
    // Puts a bad id in the upper lists as well, so the descent above layer 0 meets one too, not
    // just the base layer.
    for (auto& list : lists) list.push_back(4000000000u);
  }
  ASSERT_TRUE(mapped->restore_auxiliary(false, false, std::nullopt, s.norms(), {}, upper));
  HNSWIndex damaged(std::move(*mapped), built.params(), Metric::L2, built.entry_point(), 0);
  // Earlier tests on this thread may have left the visited list larger than 100 entries, so the
  // bound is the larger of its old size and this index's node count.
  const size_t stamps_before = std::max<size_t>(thread_query_buffers().visited.size(), 100);
  auto r = damaged.search(std::vector<float>{0, 0}, 10, 50);
  ASSERT_TRUE(r.has_value());
  // The entry point is itself a valid node, so there is at least one hit even if the links lead
  // nowhere.
  EXPECT_FALSE(r->empty());
  for (const SearchResult& hit : *r) EXPECT_LT(hit.id, 100u);
  // never grown by a bad id
  EXPECT_LE(thread_query_buffers().visited.size(), stamps_before);

  // An entry point beyond the nodes is an invariant failure, not a read.
  auto owner2 = std::make_shared<std::vector<std::byte>>(bytes);
  HNSWIndex bad_ep(std::move(*NodeStorage::from_mapping(owner2, *owner2, g)), built.params(),
                   Metric::L2, 100u, 0);
  EXPECT_THROW((void)bad_ep.search(std::vector<float>{0, 0}, 1, 1), util::InvariantViolation);
}

// A node counts as visited when its stamp equals the current generation, so clear() normally needs
// only to advance the generation. Once the counter wraps, old stamps could match again, which is
// why that clear must wipe them.
TEST(QueryBuffersTest, VisitedGenerationWrapsAndReentrantBorrowThrows) {
  VisitedList v;
  v.insert(3);
  EXPECT_TRUE(v.contains(3));
  EXPECT_FALSE(v.contains(2));
  // An id beyond the stamps held so far reads as not visited.
  EXPECT_FALSE(v.contains(1000));
  v.clear();
  EXPECT_FALSE(v.contains(3));
  v.insert(3);
  v.set_generation_for_testing(0xFFFFFFFFu);
  v.insert(5);
  v.clear();  // wraps to 0: every stamp is wiped and the generation is 1
  EXPECT_EQ(v.generation(), 1u);
  EXPECT_FALSE(v.contains(3));
  EXPECT_FALSE(v.contains(5));

  // A layer search holds the lease for its whole walk; a second one on the same thread would
  // overwrite its heaps, so borrowing again throws while the first is alive.
  QueryBuffersLease lease;
  EXPECT_THROW(QueryBuffersLease second, util::InvariantViolation);
}

}  // namespace
}  // namespace vorbix::hnsw
