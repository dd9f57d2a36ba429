// Tests of sparse vectors and the sparse index: construction rules,
// maintenance, search against a brute-force oracle, top-k ties, and the byte
// form with damaged and inconsistent inputs. Mostly single-threaded; one test
// searches from several threads.
#include "src/vector/sparse/index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "src/util/coding.h"
#include "src/util/test_seed.h"

namespace vorbix {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a vector exactly as given, without the sorting, duplicate removal or finiteness check
// that from_pairs applies. The damaged-bytes cases rely on this to make unsorted, mismatched and
// non-finite vectors; callers that pass the result to insert must give strictly increasing indices
// themselves.
SparseVector SV(std::vector<uint32_t> indices, std::vector<float> values) {
  return SparseVector{std::move(indices), std::move(values)};
}

using Pairs = std::vector<std::pair<uint32_t, float>>;

// Fixes three rules: output is ascending by dimension, the first pair given for a dimension wins,
// and only the surviving weights are checked. With {5, 1.0}, {2, 0.5}, {5, 3.0} the result is
// dimensions 2 and 5 with weights 0.5 and 1.0.
TEST(SparseVectorTest, FromPairs) {
  struct Case {
    Pairs pairs;
    std::vector<uint32_t> indices;
    std::vector<float> values;
    std::string error;
  };
  // An empty error text means success is expected. The case {9, NaN}, {4, inf} expects inf in the
  // message, so the weights are checked in dimension order (4 before 9), not in the order given.
  // Zero weights are kept, not dropped.
  const Case cases[] = {
      {{{5, 1.0f}, {2, 0.5f}, {5, 3.0f}}, {2, 5}, {0.5f, 1.0f}, ""},
      {{{3, 1.0f}, {3, kNaN}}, {3}, {1.0f}, ""},  // the dropped duplicate is not checked
      {{}, {}, {}, ""},
      {{{7, 0.0f}, {1, -2.0f}}, {1, 7}, {-2.0f, 0.0f}, ""},
      {{{2, kInf}}, {}, {}, "sparse vector weights must be finite, found inf"},
      {{{1, 1.0f}, {2, -kInf}}, {}, {}, "sparse vector weights must be finite, found -inf"},
      {{{9, kNaN}, {4, kInf}}, {}, {}, "sparse vector weights must be finite, found inf"},
      {{{9, kNaN}}, {}, {}, "sparse vector weights must be finite, found NaN"},
  };
  for (const Case& c : cases) {
    auto v = SparseVector::from_pairs(c.pairs);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.has_value()) << c.error;
      EXPECT_EQ(v.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->indices, c.indices);
    EXPECT_EQ(v->values, c.values);
  }
}

TEST(SparseFloatTextTest, ShortestRoundTripDigitsWithoutExponent) {
  const std::pair<float, std::string> cases[] = {
      {1.5f, "1.5"},
      {2.0f, "2"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-0.25f, "-0.25"},
      {0.1f, "0.1"},
      {1e-5f, "0.00001"},
      {1.25e-7f, "0.000000125"},
      {123.456f, "123.456"},
      {3e10f, "30000000000"},  // the exact binary value is 30000001024
      {-3e10f, "-30000000000"},
      {16777217.0f, "16777216"},  // not a float: rounds to its neighbour
      {1.2345678e20f, "123456780000000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0." + std::string(44, '0') + "1"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "NaN"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(sparse_float_text(value), text) << text;
    // Parsing the text must give back the same float. NaN has to be left out because it compares
    // unequal to itself. Since -0 equals 0 here, the sign of zero is covered only by the text
    // comparison above.
    if (std::isfinite(value)) { EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text; }
  }
}

// The posting lists as (dimension -> slots in order).
std::map<uint32_t, std::vector<uint32_t>> posting_slots(const SparseIndex& index) {
  // A dimension gets a key only when its list yields a posting, so an empty list does not show up
  // in the result. The ordered map hides the hash order of the dimensions, while the slots keep
  // their list order.
  std::map<uint32_t, std::vector<uint32_t>> m;
  for (const auto& [dim, list] : index.postings()) {
    for (const auto& e : list) m[dim].push_back(e.id);
  }
  return m;
}

TEST(SparseIndexTest, MaintenanceKeepsOnePostingPerPair) {
  using M = std::map<uint32_t, std::vector<uint32_t>>;
  SparseIndex index;
  index.insert(7, SV({1, 2}, {1.0f, 1.0f}));
  index.insert(3, SV({2, 9}, {1.0f, 1.0f}));
  // Replacing slot 7 takes its postings out of dimensions 1 and 2 and then appends the new ones.
  // Dimension 1 becomes empty and disappears, and dimension 2 reads 3, 7 although slot 7 was
  // inserted first.
  index.insert(7, SV({2, 5}, {2.0f, 2.0f}));
  EXPECT_EQ(posting_slots(index), (M{{2, {3, 7}}, {5, {7}}, {9, {3}}}));
  EXPECT_EQ(index.len(), 2u);
  index.insert(8, SV({}, {}));  // stored, posts nothing
  EXPECT_EQ(index.len(), 3u);
  EXPECT_EQ(posting_slots(index).size(), 3u);

  index.remove(3);  // last slot of dimension 9
  EXPECT_EQ(posting_slots(index), (M{{2, {7}}, {5, {7}}}));
  index.remove(3);  // nothing left to remove
  EXPECT_EQ(index.len(), 2u);

  // A move renames the slot in its postings and carries the vector over, so the dimensions and len
  // stay as they were.
  index.remap_slot(7, 20);
  EXPECT_EQ(posting_slots(index), (M{{2, {20}}, {5, {20}}}));
  EXPECT_EQ(index.get(7), nullptr);
  ASSERT_NE(index.get(20), nullptr);
  EXPECT_EQ(*index.get(20), SV({2, 5}, {2.0f, 2.0f}));
  EXPECT_EQ(index.len(), 2u);
  index.remap_slot(99, 100);  // no vector: nothing happens
  EXPECT_EQ(index.vector_count(), 2u);

  // Slot 0 is occupied before compaction and is also the new number of slot 20. Old and new
  // numbers must not be mixed up: the old slot 0 vanishes with its posting in dimension 5, and
  // slot 20 takes its number with dimensions 2 and 5 intact.
  index.insert(0, SV({5}, {1.0f}));
  index.compact({{20, 0}, {8, 1}});  // slot 0 is not kept
  EXPECT_EQ(posting_slots(index), (M{{2, {0}}, {5, {0}}}));
  EXPECT_EQ(*index.get(0), SV({2, 5}, {2.0f, 2.0f}));
  EXPECT_EQ(*index.get(1), SV({}, {}));
  EXPECT_EQ(index.len(), 2u);
}

// Exact scores in the index's order of operations: per slot, terms in query
// order, starting from 0.
std::map<uint32_t, float> brute_force(const std::map<uint32_t, SparseVector>& data,
                                      const SparseVector& q) {
  // A slot gets an entry as soon as it shares one dimension with the query, even if its score
  // stays 0. Slots sharing none are absent, just as the index must not return them.
  std::map<uint32_t, float> scores;
  // The query terms form the outer loop so that each slot sums its products in query order. Float
  // addition is not associative, and expect_top_k compares score bits, so another order could give
  // a different last bit.
  for (std::size_t i = 0; i < q.indices.size(); ++i) {
    for (const auto& [slot, v] : data) {
      // The binary search needs the vector's indices in ascending order, which from_pairs
      // guarantees for the vectors of these tests.
      auto it = std::lower_bound(v.indices.begin(), v.indices.end(), q.indices[i]);
      if (it == v.indices.end() || *it != q.indices[i]) continue;
      float w = v.values[it - v.indices.begin()];
      auto [pos, fresh] = scores.try_emplace(slot, 0.0f);
      pos->second += w * q.values[i];
    }
  }
  return scores;
}

// Expected top k: best scores first, larger slots winning equal scores at the
// cut; compared as a set of (slot, score bits) plus descending order.
void expect_top_k(const std::vector<SparseHit>& got, const std::map<uint32_t, float>& scores,
                  uint64_t k) {
  std::vector<SparseHit> all(scores.begin(), scores.end());
  // Larger slots sort first among equal scores, so the resize below keeps them: with slots 4 and 9
  // both at 2.0 and k = 1, slot 9 stays. The comparison is a valid ordering only without NaN,
  // which holds because the callers use finite weights.
  std::sort(all.begin(), all.end(), [](const SparseHit& a, const SparseHit& b) {
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  if (all.size() > k) all.resize(k);
  // Scores are compared by bit pattern, so +0 and -0 count as different. The set leaves the order
  // among equal scores open; the loop at the end checks only that scores do not rise.
  auto key = [](const std::vector<SparseHit>& v) {
    std::set<std::pair<uint32_t, uint32_t>> s;
    for (const auto& [slot, score] : v) s.emplace(slot, std::bit_cast<uint32_t>(score));
    return s;
  };
  EXPECT_EQ(key(got), key(all));
  // The set would merge a hit returned twice, so the number of hits is compared as well.
  EXPECT_EQ(got.size(), all.size());
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].second, got[i].second);
}

// Random inserts and removals, then searches checked against the model.
void check_search_against_model(uint32_t slot_scale) {
  SCOPED_TRACE(testing::Message() << "slot scale " << slot_scale);
  const unsigned seed = 977;
  std::mt19937 rng(seed);
  SparseIndex index;
  std::map<uint32_t, SparseVector> model;
  for (int op = 0; op < 600; ++op) {
    // With 600 operations on 150 possible slots, many inserts replace a vector and some removals
    // hit a slot that holds none. At a scale of 40,000 the largest slot is 149 * 40,000 =
    // 5,960,000.
    uint32_t slot = (rng() % 150) * slot_scale;
    if (rng() % 5 == 0) {
      index.remove(slot);
      model.erase(slot);
      continue;
    }
    Pairs pairs;
    // Gives 0 to 7 pairs, so empty vectors occur too. The weights run from -1.0 to 2.0 in steps of
    // 0.5; the random number becomes a signed int before 2 is subtracted, since an unsigned 0 - 2
    // would wrap to a huge value.
    for (int j = rng() % 8; j > 0; --j) {
      // Coarse weights so that many scores tie exactly.
      pairs.emplace_back(rng() % 40, static_cast<float>(static_cast<int>(rng() % 7) - 2) * 0.5f);
    }
    auto v = SparseVector::from_pairs(pairs);
    ASSERT_TRUE(v.has_value());
    index.insert(slot, *v);
    model[slot] = *v;
  }
  for (int qi = 0; qi < 50; ++qi) {
    Pairs pairs;
    for (int j = 1 + rng() % 6; j > 0; --j) pairs.emplace_back(rng() % 40, (rng() % 5) * 0.25f);
    auto q = SparseVector::from_pairs(pairs);
    ASSERT_TRUE(q.has_value());
    // The index holds at most 150 slots, so k = 1000 never cuts and checks the complete result,
    // while 1 and 5 exercise the choice among ties.
    for (uint64_t k : {uint64_t{1}, uint64_t{5}, uint64_t{1000}}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " query " << qi << " k " << k);
      expect_top_k(index.search(*q, k), brute_force(model, *q), k);
    }
    // Only bitmap slots are scored.
    util::Bitmap allowed;
    std::map<uint32_t, SparseVector> even;
    // Dividing by the scale gives back the number that was drawn. Testing the slot itself would
    // not do: at 40,000 each slot is even, and the bitmap would exclude nothing.
    for (const auto& [slot, v] : model) {
      if ((slot / slot_scale) % 2 == 0) {
        allowed.add(slot);
        even[slot] = v;
      }
    }
    expect_top_k(index.search_in(*q, 7, allowed), brute_force(even, *q), 7);
  }
}

TEST(SparseIndexTest, SearchMatchesBruteForce) {
  // Small slots score in a flat table, slots in the millions in a hash table.
  for (uint32_t slot_scale : {1u, 40'000u}) check_search_against_model(slot_scale);
}

TEST(SparseIndexTest, SharedDimensionKeepsOrderAndScoresThroughRemovals) {
  // Every slot posts in dimension 0, so one list holds them all while slots
  // are removed, replaced, moved and renumbered; its order (which decides the
  // order of equal scores) and every score must stay as plain lists give.
  const unsigned seed = 4802;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  SparseIndex index;
  std::map<uint32_t, SparseVector> model;
  // The expected list order, kept by plain erasing, appending and replacing. It is the reference
  // for posting_slots, so each change to the index below needs its counterpart here.
  std::map<uint32_t, std::vector<uint32_t>> order;  // dimension -> slots, insertion order
  // Takes the slot out of every list and drops lists that become empty, as the index does. Erasing
  // a map entry invalidates its iterator, so the loop goes on from the one that erase returns.
  auto unpost = [&](uint32_t slot) {
    for (auto it = order.begin(); it != order.end();) {
      std::erase(it->second, slot);
      it = it->second.empty() ? order.erase(it) : std::next(it);
    }
  };
  auto random_vector = [&] {
    // The pair for dimension 0 is always present, which puts every slot into that one list. The
    // other pairs use dimensions 1 to 12, so they can repeat each other but never override it.
    Pairs pairs{{0, static_cast<float>(rng() % 5) * 0.5f}};
    for (int j = rng() % 4; j > 0; --j) pairs.emplace_back(1 + rng() % 12, (rng() % 7) * 0.25f);
    return *SparseVector::from_pairs(pairs);
  };
  uint32_t next_slot = 0;
  for (int round = 0; round < 8; ++round) {
    for (int op = 0; op < 400; ++op) {
      const unsigned r = rng() % 10;
      const bool any = !model.empty();
      // The modulo by the model's size is evaluated only when the model is not empty; with no slot
      // to pick, the branch below always inserts.
      const uint32_t some = any ? std::next(model.begin(), rng() % model.size())->first : 0;
      if (r < 4 || !any) {
        // Of ten draws, 0 replaces an existing slot, 1 to 3 add a new one, 4 to 7 remove and 8 or
        // 9 move. New slots come from a rising counter, so a move always goes to a slot that holds
        // no vector.
        const uint32_t slot = r == 0 && any ? some : next_slot++;  // a replacement or a new slot
        const SparseVector v = random_vector();
        index.insert(slot, v);
        // The old entries must go before the new ones are appended: a replaced slot moves to the
        // end of the lists it stays in instead of keeping its place.
        unpost(slot);
        for (uint32_t d : v.indices) order[d].push_back(slot);
        model[slot] = v;
      } else if (r < 8) {
        index.remove(some);
        unpost(some);
        model.erase(some);
      } else {
        const uint32_t fresh = next_slot++;  // a record replaced by set: its vector moves
        index.remap_slot(some, fresh);
        // Unlike a replacement, a move keeps the slot's place in every list; only the number
        // changes.
        for (auto& [d, slots] : order) std::replace(slots.begin(), slots.end(), some, fresh);
        // Creating the new entry does not disturb the old one, because inserting into a std::map
        // leaves references to other elements valid.
        model[fresh] = model[some];
        model.erase(some);
      }
    }
    if (round == 4) {
      // Compaction renumbers densely and drops every third slot.
      std::unordered_map<uint32_t, uint32_t> remap;
      std::map<uint32_t, SparseVector> kept;
      uint32_t n = 0;
      // The model is walked in ascending order, so survivors keep their relative order: slots 1,
      // 3, 4, 5 become 0, dropped, 1, 2.
      for (const auto& [slot, v] : model) {
        if (slot % 3 == 0) continue;
        remap[slot] = n;
        kept[n++] = v;
      }
      index.compact(remap);
      // A dimension whose slots were all dropped gets no key here, matching an index that removes
      // empty lists.
      std::map<uint32_t, std::vector<uint32_t>> renumbered;
      for (const auto& [d, slots] : order) {
        for (uint32_t slot : slots) {
          if (remap.contains(slot)) renumbered[d].push_back(remap[slot]);
        }
      }
      order = std::move(renumbered);
      model = std::move(kept);
      // Numbering goes on directly above the survivors, so later inserts and moves cannot collide
      // with a renumbered slot.
      next_slot = n;
    }
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(posting_slots(index), order);
    ASSERT_EQ(index.len(), model.size());
    auto bytes = index.to_bytes();
    ASSERT_TRUE(bytes.has_value());
    auto back = SparseIndex::from_bytes(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(*back == index);
    for (int qi = 0; qi < 10; ++qi) {
      // Each query contains dimension 0, which every slot posts in. All slots are therefore
      // scored, and the largest k returns the whole model.
      Pairs pairs{{0, 1.0f}};
      for (int j = rng() % 3; j > 0; --j) pairs.emplace_back(1 + rng() % 12, (rng() % 4) * 0.5f);
      const SparseVector q = *SparseVector::from_pairs(pairs);
      for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{100000}}) {
        const auto hits = index.search(q, k);
        expect_top_k(hits, brute_force(model, q), k);
        // This comparison is exact, including the order of equal scores, which expect_top_k leaves
        // open. It holds only if the byte form preserves the order of each posting list.
        EXPECT_EQ(back->search(q, k), hits) << "the reloaded index ranks ties alike";
      }
    }
    // The reloaded index goes on from where the live one is.
    index = std::move(*back);
  }
}

TEST(SparseIndexTest, SearchEdgeCases) {
  SparseIndex index;
  EXPECT_TRUE(index.search(SV({1}, {1.0f}), 5).empty()) << "empty index";
  index.insert(4, SV({1}, {2.0f}));
  index.insert(9, SV({1}, {2.0f}));
  index.insert(2, SV({1}, {1.0f}));
  EXPECT_TRUE(index.search(SV({1}, {1.0f}), 0).empty());
  EXPECT_TRUE(index.search(SV({}, {}), 3).empty());
  auto top = index.search(SV({1}, {1.0f}), 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0], SparseHit(9, 2.0f)) << "the larger slot wins the tie at the cut";
  // k beyond every count saturates instead of overflowing.
  EXPECT_EQ(index.search(SV({1}, {1.0f}), std::numeric_limits<uint64_t>::max()).size(), 3u);
  // A slot's score starts at +0: a single -0 product gives +0.
  index.insert(5, SV({3}, {-1.0f}));
  auto zero = index.search(SV({3}, {0.0f}), 1);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_FALSE(std::signbit(zero[0].second));
}

TEST(SparseIndexTest, TopKFromScoresOrdering) {
  // The hash map yields its entries in no particular order, so the ranking must come from the
  // scores and slots alone. Negative infinity ranks last but is still returned when k leaves room
  // for it.
  std::unordered_map<uint32_t, float> scores = {{1, 1.0f}, {2, kNaN}, {3, 2.0f}, {4, -kInf}};
  auto top = top_k_from_scores(scores, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].first, 2u) << "NaN ranks above every number";
  EXPECT_EQ(top[1], SparseHit(3, 2.0f));
  auto all = top_k_from_scores(scores, 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3], SparseHit(4, -kInf));
}

TEST(SparseIndexTest, ConcurrentSearchesAgree) {
  SparseIndex index;
  std::mt19937 rng(5);
  for (uint32_t slot = 0; slot < 2000; ++slot) {
    Pairs pairs;
    for (int j = 0; j < 10; ++j) pairs.emplace_back(rng() % 300, (rng() % 1000) / 999.0f);
    index.insert(slot, *SparseVector::from_pairs(pairs));
  }
  std::vector<SparseVector> queries;
  for (int q = 0; q < 40; ++q) {
    Pairs pairs;
    for (int j = 0; j < 6; ++j) pairs.emplace_back(rng() % 300, 1.0f);
    queries.push_back(*SparseVector::from_pairs(pairs));
  }
  std::vector<std::vector<SparseHit>> want;
  // The expected hits are computed on one thread before the others start. Nothing changes the
  // index from here on, which is the condition for searching it concurrently.
  for (const auto& q : queries) want.push_back(index.search(q, 10));
  std::vector<std::thread> threads;
  // Each thread increments only its own element, so the counters need no lock. They are read after
  // the joins, when no thread can still be writing.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t q = 0; q < queries.size(); ++q) {
          if (index.search(queries[q], 10) != want[q]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A small index covering several shapes: a dimension shared by two slots, numbers that need more
// than one varint byte (300 and 70000), a negative weight and a slot with an empty vector. It has
// three vectors, so len is 3, but only three postings in two dimensions.
SparseIndex sample_index() {
  SparseIndex index;
  index.insert(0, SV({1, 300}, {0.5f, -1.25f}));
  index.insert(70000, SV({300}, {2.0f}));
  index.insert(5, SV({}, {}));
  return index;
}

// The byte form written one entry after another, in the maps' order.
std::vector<uint8_t> sequential_bytes(const SparseIndex& index) {
  // Hash maps have no fixed order, so this is comparable with to_bytes only because both walk the
  // maps of the same index object. An equal index with another insertion history may give other
  // bytes.
  std::vector<uint8_t> out;
  util::write_varint_u64(out, index.postings().size());
  for (const auto& [dim, list] : index.postings()) {
    util::write_varint_u32(out, dim);
    util::write_varint_u64(out, list.size());
    for (const PostingElement& e : list) {
      util::write_varint_u32(out, e.id);
      util::write_f32(out, e.weight);
    }
  }
  util::write_varint_u64(out, index.vectors().size());
  for (const auto& [slot, v] : index.vectors()) {
    util::write_varint_u32(out, slot);
    util::write_varint_u64(out, v.indices.size());
    for (uint32_t i : v.indices) util::write_varint_u32(out, i);
    util::write_varint_u64(out, v.values.size());
    for (float f : v.values) util::write_f32(out, f);
  }
  util::write_varint_u64(out, index.len());
  return out;
}

// Thousands of entries (many tasks of the pool's writer), inserts, removals and moves; the
// kept byte form follows every change.
TEST(SparseIndexBytesTest, WholeAndKeptBytesEqualTheSequentialForm) {
  std::mt19937_64 rng(util::test_seed());
  SparseIndex index;
  // Calls encode after to_bytes and holds both against a fresh sequential form. A kept buffer that
  // a change failed to drop would show up here as a difference.
  const auto check = [&] {
    const std::vector<uint8_t> want = sequential_bytes(index);
    EXPECT_EQ(index.to_bytes().value(), want);
    auto kept = index.encode();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->to_vector(), want);
  };
  check();
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3000; ++i) {
      const uint32_t slot = static_cast<uint32_t>(rng() % 20000);
      switch (rng() % 4) {
        case 0:
          index.remove(slot);
          break;
        case 1:
          // The target range 20000 to 20999 lies above the slots being inserted, so a slot never
          // moves onto itself. A target may already hold a vector from an earlier move, which is
          // then replaced.
          index.remap_slot(slot, 20000 + static_cast<uint32_t>(rng() % 1000));
          break;
        default: {
          // The set removes duplicates and sorts, giving the strictly increasing indices that
          // insert demands; SV would not do it.
          std::set<uint32_t> dims;
          const int n = static_cast<int>(rng() % 12);
          for (int d = 0; d < n; ++d) dims.insert(static_cast<uint32_t>(rng() % 5000));
          if (rng() % 3 == 0) dims.insert(0);  // one dimension shared widely
          std::vector<float> values;
          for (std::size_t d = 0; d < dims.size(); ++d) values.push_back(float(rng() % 100) / 8);
          index.insert(slot, SV({dims.begin(), dims.end()}, values));
        }
      }
    }
    check();
    check();  // unchanged: the kept form again
  }
}

TEST(SparseIndexBytesTest, RoundTripAndLayout) {
  SparseIndex one;
  one.insert(2, SV({300}, {1.0f}));
  auto bytes = one.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // The layout by hand: one dimension, 300 as a varint (300 = 2 * 128 + 44, so 0x80 + 44 = 0xac,
  // then 0x02), one posting, slot 2, and 1.0f (0x3f800000) lowest byte first. Then one vector:
  // slot 2, one index, 300, one value, 1.0f. The last byte is len.
  const std::vector<uint8_t> want = {1, 0xac, 0x02, 1, 2, 0, 0, 0x80, 0x3f,          // postings
                                     1, 2, 1, 0xac, 0x02, 1, 0, 0, 0x80, 0x3f,      // vectors
                                     1};                                            // len
  EXPECT_EQ(*bytes, want);

  for (const SparseIndex& index : {SparseIndex(), sample_index()}) {
    auto b = index.to_bytes();
    ASSERT_TRUE(b.has_value());
    auto back = SparseIndex::from_bytes(*b);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The reloaded index reports that its bytes held no sparse-only list, while the original says
    // it has one. Equality must therefore look at the marked slots and not at that flag.
    EXPECT_TRUE(*back == index);
  }
}

using RawPostings = std::vector<std::pair<uint32_t, std::vector<PostingElement>>>;

// Writes the byte layout up to len without checking that postings, vectors and len agree. The
// index and value counts are written separately, so a vector with unequal lengths still decodes
// and reaches the later consistency check.
std::vector<uint8_t> encode_raw(const RawPostings& postings,
                                const std::vector<std::pair<uint32_t, SparseVector>>& vectors,
                                uint64_t len) {
  std::vector<uint8_t> out;
  util::write_varint_u64(out, postings.size());
  for (const auto& [dim, elements] : postings) {
    util::write_varint_u32(out, dim);
    util::write_varint_u64(out, elements.size());
    for (const auto& e : elements) {
      util::write_varint_u32(out, e.id);
      util::write_f32(out, e.weight);
    }
  }
  util::write_varint_u64(out, vectors.size());
  for (const auto& [slot, v] : vectors) {
    util::write_varint_u32(out, slot);
    util::write_varint_u64(out, v.indices.size());
    for (uint32_t i : v.indices) util::write_varint_u32(out, i);
    util::write_varint_u64(out, v.values.size());
    for (float x : v.values) util::write_f32(out, x);
  }
  util::write_varint_u64(out, len);
  return out;
}

TEST(SparseIndexBytesTest, DamagedBytesFail) {
  auto good = sample_index().to_bytes();
  ASSERT_TRUE(good.has_value());
  // The good bytes end with len, so the tail lands exactly where the optional sparse-only list is
  // read.
  const auto with_tail = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> bytes = *good;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  // Covers every cut from no bytes at all to a form lacking just its last byte. That last one
  // drops len, which is a single byte here because its value is 3.
  for (std::size_t n = 0; n < good->size(); ++n) {
    std::vector<uint8_t> prefix(good->begin(), good->begin() + n);
    auto r = SparseIndex::from_bytes(prefix);
    ASSERT_FALSE(r.has_value()) << "prefix " << n;
    EXPECT_TRUE(r.error().message.starts_with("SparseIndex deserialize: ")) << r.error().message;
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Five varint bytes carry 4 * 7 = 28 bits plus the fifth byte's share, so a u32 leaves only 4
  // bits there: 0x0f is the limit and 0x1f overflows. The large posting count is 2^28 - 1 with no
  // bytes following. An empty error text means a decoding fault, for which only the message's
  // prefix is checked.
  const Case cases[] = {
      {"u32 varint with a sixth byte", {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0, 0}, ""},
      {"u32 varint fifth byte above 15", {1, 0xff, 0xff, 0xff, 0xff, 0x1f, 0, 0, 0}, ""},
      {"posting count beyond the bytes", {0xff, 0xff, 0xff, 0x7f}, ""},
      {"unsorted indices", encode_raw({}, {{4, SV({4, 4}, {1.0f, 1.0f})}}, 1),
       "Corrupted SparseIndex: vector at slot 4 has unsorted indices"},
      {"decreasing indices", encode_raw({}, {{6, SV({5, 4}, {1.0f, 1.0f})}}, 1),
       "Corrupted SparseIndex: vector at slot 6 has unsorted indices"},
      {"mismatched lengths", encode_raw({}, {{3, SV({1, 2}, {1.0f})}}, 1),
       "Corrupted SparseIndex: vector at slot 3 has mismatched lengths"},
      {"non-finite weight", encode_raw({}, {{8, SV({1}, {kInf})}}, 1),
       "Corrupted SparseIndex: vector at slot 8 has non-finite weight"},
      // The sparse-only list after len (the sample's vectors are at slots 0, 5 and 70000).
      {"sparse-only tag alone", with_tail({1}), ""},
      {"sparse-only slot missing", with_tail({1, 2, 0}), ""},
      {"sparse-only slots out of order", with_tail({1, 2, 5, 0}), ""},
      {"sparse-only slot twice", with_tail({1, 2, 5, 5}), ""},
      {"sparse-only count beyond the bytes", with_tail({1, 0x7f, 0}), ""},
      {"sparse-only slot without a vector", with_tail({1, 1, 7}),
       "Corrupted SparseIndex: sparse-only slot 7 has no vector"},
  };
  for (const Case& c : cases) {
    auto r = SparseIndex::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().message.starts_with("SparseIndex deserialize: "))
          << c.name << ": " << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(SparseIndexTest, SparseOnlyMarksFollowTheirSlots) {
  SparseIndex index;
  index.insert(2, SV({1}, {1.0f}));
  index.insert(5, SV({1}, {2.0f}));
  index.insert(9, SV({3}, {3.0f}));
  index.mark_sparse_only(2);
  index.mark_sparse_only(9);
  EXPECT_TRUE(index.lists_sparse_only());
  EXPECT_EQ(index.sparse_only_slots(), util::Bitmap({2, 9}));
  // A new sparse vector for the record keeps the mark; a replacing write's move drops it at
  // both slots; a delete drops it; compaction renumbers it.
  index.insert(2, SV({4}, {1.0f}));
  EXPECT_TRUE(index.is_sparse_only(2));
  index.remap_slot(9, 11);
  EXPECT_FALSE(index.is_sparse_only(9));
  EXPECT_FALSE(index.is_sparse_only(11));
  index.mark_sparse_only(11);
  // Slot 5 is not marked, so removing it must leave the marks of slots 2 and 11 alone.
  index.remove(5);
  index.compact({{2, 0}, {11, 1}});
  EXPECT_EQ(index.sparse_only_slots(), util::Bitmap({0, 1}));
  index.remove(0);
  EXPECT_EQ(index.sparse_only_slots(), util::Bitmap({1}));
  EXPECT_THROW(index.mark_sparse_only(7), util::InvariantViolation) << "a slot without a vector";
}

TEST(SparseIndexBytesTest, SparseOnlyListIsWrittenWhenAskedAndReadBack) {
  SparseIndex index;
  index.insert(2, SV({300}, {1.0f}));
  index.insert(9, SV({1}, {0.5f}));
  index.mark_sparse_only(2);
  index.mark_sparse_only(9);
  const std::vector<uint8_t> plain = index.to_bytes().value();
  std::vector<uint8_t> listed = plain;
  listed.insert(listed.end(), {1, 2, 2, 9});  // tag, count, slots
  EXPECT_EQ(index.to_bytes(true).value(), listed);
  // The kept form follows the question.
  EXPECT_EQ(index.encode(true).value().to_vector(), listed);
  // The index did not change between the two calls, so the buffer kept for the listed form is
  // still current; it must nevertheless not be returned for the plain one.
  EXPECT_EQ(index.encode(false).value().to_vector(), plain);

  const SparseIndex back = SparseIndex::from_bytes(listed).value();
  EXPECT_TRUE(back.lists_sparse_only());
  EXPECT_TRUE(back == index);
  // Without the list (a writer that needed none, or one before it), nothing is marked and the
  // reader is told so; bytes after len under another tag are ignored as before.
  std::vector<uint8_t> other_tag = plain;
  // 0xff has its continuation bit set and nothing follows it, so reading it as a varint would
  // fail. The bytes are accepted only if reading stops at the unknown tag.
  other_tag.insert(other_tag.end(), {7, 0xff});
  for (const auto& bytes : {plain, other_tag}) {
    const SparseIndex read = SparseIndex::from_bytes(bytes).value();
    EXPECT_FALSE(read.lists_sparse_only());
    EXPECT_TRUE(read.sparse_only_slots().empty());
  }
}

TEST(SparseIndexBytesTest, InconsistentPostingsAreRebuiltFromVectors) {
  const SparseIndex truth = sample_index();
  const std::vector<std::pair<uint32_t, SparseVector>> vectors = {
      {0, SV({1, 300}, {0.5f, -1.25f})}, {70000, SV({300}, {2.0f})}, {5, SV({}, {})}};
  using Elements = std::vector<PostingElement>;
  // Dimension 300 lists slot 70000 before slot 0, the reverse of the order in which sample_index
  // inserts them. The check at the end uses this to show that matching postings are kept as read.
  const std::vector<std::pair<uint32_t, Elements>> consistent = {
      {1, {{0, 0.5f}}}, {300, {{70000, 2.0f}, {0, -1.25f}}}};
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Elements>> postings;
    uint64_t len;
  };
  // The duplicate case has three postings, as many as the vectors have pairs, and each one matches
  // a real pair. Comparing counts or looking up single postings would miss it; only the absence of
  // slot 70000 gives it away.
  const Case cases[] = {
      {"missing posting", {{300, {{70000, 2.0f}, {0, -1.25f}}}}, 3},
      {"extra posting for an unknown slot",
       {{1, {{0, 0.5f}, {9, 4.0f}}}, {300, {{70000, 2.0f}, {0, -1.25f}}}},
       3},
      {"duplicate replacing a missing one",
       {{1, {{0, 0.5f}}}, {300, {{0, -1.25f}, {0, -1.25f}}}},
       3},
      {"wrong weight", {{1, {{0, 9.0f}}}, {300, {{70000, 2.0f}, {0, -1.25f}}}}, 3},
      {"empty list", {{1, {{0, 0.5f}}}, {300, {{70000, 2.0f}, {0, -1.25f}}}, {42, {}}}, 3},
      {"wrong len", consistent, 17},
  };
  const std::vector<SparseVector> queries = {SV({1, 300}, {1.0f, 1.0f}), SV({300}, {-3.0f}),
                                             SV({1}, {2.0f})};
  for (const Case& c : cases) {
    auto r = SparseIndex::from_bytes(encode_raw(c.postings, vectors, c.len));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->len(), 3u) << c.name;
    EXPECT_EQ(r->vectors(), truth.vectors()) << c.name;
    EXPECT_EQ(posting_slots(*r).size(), 2u) << c.name;
    for (const auto& q : queries) {
      // No query produces a tie, so the list order after a rebuild cannot affect the result. The
      // first gives slot 0 a score of 0.5 - 1.25 = -0.75 and slot 70000 a score of 2.0; the second
      // gives 3.75 and -6.0; the third scores slot 0 alone.
      EXPECT_EQ(r->search(q, 10), truth.search(q, 10)) << c.name;
    }
  }
  // Consistent postings are kept as decoded, in their order.
  auto kept = SparseIndex::from_bytes(encode_raw(consistent, vectors, 3));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(posting_slots(*kept)[300], (std::vector<uint32_t>{70000, 0}));
}

}  // namespace
}  // namespace vorbix
