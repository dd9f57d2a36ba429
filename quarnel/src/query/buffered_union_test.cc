// Tests of the buffered union and the minimum-match disjunction: windows, seeks, counts and
// combined scores over list scorers, a randomized comparison with a model, and the term-scorer
// children over a real index.
#include "quarnel/src/query/buffered_union.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <random>

#include "quarnel/src/query/disjunction.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/test_index.h"
#include "quarnel/src/query/test_scorer.h"
#include "src/util/test_seed.h"

namespace quarnel {
namespace {

using query_test::drain_docs;
using query_test::drain_scored;
using query_test::vec_scorer;
using Boxed = std::unique_ptr<Scorer>;
using SumUnion = BufferedUnionScorer<Boxed, SumCombiner>;
using PlainUnion = BufferedUnionScorer<Boxed, DoNothingCombiner>;
// The boolean weight boxes the unions it builds.
static_assert(std::is_nothrow_move_constructible_v<SumUnion>);
// The same has to hold for term scorers stored by value: they sit in the union's vector, so moving
// the union hands over the vector's storage and moves no scorer.
static_assert(std::is_nothrow_move_constructible_v<BufferedUnionScorer<TermScorer, DoNothingCombiner>>);

// Child i scores i + 1.
std::vector<Boxed> children(const std::vector<std::vector<DocId>>& lists) {
  std::vector<Boxed> out;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // Different scores per child show who contributed: a document shared by the first two children
    // scores 1 + 2 = 3.
    out.push_back(vec_scorer(lists[i], static_cast<float>(i + 1)));
  }
  return out;
}

SumUnion sum_union(const std::vector<std::vector<DocId>>& lists) {
  return SumUnion::build(children(lists), [] { return SumCombiner(); });
}

TEST(BufferedUnion, DocumentsScoresAndWindows) {
  struct Case {
    const char* name;
    std::vector<std::vector<DocId>> lists;
    std::vector<std::pair<DocId, float>> expected;
  };
  // In the far-apart case the first window covers 5 to 4100, so 100000 needs a second one. In the
  // edge case 4095 is the last bit of the last word and 4096 opens the next window. In the swap
  // case the first child ends, the last one takes its place and ends as well, and the middle one
  // then moves to the front; each must still be visited once and keep its own score.
  const std::vector<Case> cases = {
      {"no child", {}, {}},
      {"all exhausted", {{}, {}}, {}},
      {"shared document once, summed", {{3, 7}, {7, 9}}, {{3, 1.0f}, {7, 3.0f}, {9, 2.0f}}},
      {"windows far apart", {{5}, {100000}}, {{5, 1.0f}, {100000, 2.0f}}},
      {"window edge", {{0, 4095, 4096, 8191}}, {{0, 1}, {4095, 1}, {4096, 1}, {8191, 1}}},
      {"exhausted child swapped out", {{1}, {2, 5000}, {3, 4}}, {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5000, 2}}},
  };
  for (const Case& c : cases) {
    SumUnion scored = sum_union(c.lists);
    EXPECT_EQ(drain_scored(scored), c.expected) << c.name;
    // Advancing an exhausted union must stay at the end: no bit and no child is left, so the
    // refill fails again.
    EXPECT_EQ(scored.advance(), DOC_TERMINATED) << c.name;
    // Draining used the first union up, so the count runs on a fresh one. A document shared by two
    // children is one bit and counts once.
    SumUnion counted = sum_union(c.lists);
    EXPECT_EQ(counted.count_including_deleted(), c.expected.size()) << c.name;
    EXPECT_EQ(counted.advance(), DOC_TERMINATED) << c.name;
    PlainUnion plain = PlainUnion::build(children(c.lists), [] { return DoNothingCombiner(); });
    for (const auto& [doc, score] : drain_scored(plain)) EXPECT_EQ(score, 1.0f) << c.name << doc;
  }

  // Each window starts at the smallest pending document, not at a multiple of 4096.
  SumUnion windows = sum_union({{10, 5000, 9000}, {20}});
  EXPECT_EQ(windows.window_offset(), 10u);
  EXPECT_EQ(windows.advance(), 20u);
  EXPECT_EQ(windows.window_offset(), 10u);
  EXPECT_EQ(windows.advance(), 5000u);
  EXPECT_EQ(windows.window_offset(), 5000u);
  // 9000 lies below 5000 + 4096 = 9096, so it comes from the window already loaded.
  EXPECT_EQ(windows.advance(), 9000u);
  SumUnion far = sum_union({{5}, {100000}});
  EXPECT_EQ(far.window_offset(), 5u);
  EXPECT_EQ(far.size_hint(), 1u) << "only the child beyond the window is still held";
  EXPECT_EQ(far.advance(), 100000u);
  EXPECT_EQ(far.window_offset(), 100000u);
  // The hint covers only the children still held, not what is buffered: loading the second window
  // exhausted the last child, so it is 0 while the union still stands on 100000.
  EXPECT_EQ(far.size_hint(), 0u);

  // The no-score union never asks a child for its score.
  query_test::Moves child;
  std::vector<Boxed> watched;
  watched.push_back(query_test::logged_scorer({1, 2, 100000}, 1.0f, child));
  PlainUnion unscored = PlainUnion::build(std::move(watched), [] { return DoNothingCombiner(); });
  EXPECT_EQ(drain_docs(unscored), (std::vector<DocId>{1, 2, 100000}));
  EXPECT_EQ(child.scored, 0u);
}

// The first window covers 1 to 4096. A seek inside it clears whole words and then steps, one
// beyond it moves the children, and a target at or behind the current document does nothing.
TEST(BufferedUnion, Seeks) {
  SumUnion u = sum_union({{1, 60, 70, 130, 131, 3000}, {2, 129, 9000, 20000}, {15000}});
  EXPECT_EQ(u.doc(), 1u);
  EXPECT_EQ(u.seek(1), 1u) << "a target at the current document does not move";
  // Inside the window: word 2 still holds 129 and 130 below 131.
  EXPECT_EQ(u.seek(131), 131u);
  // Only the first child has 131, so the score must be 1, with nothing left over from the skipped
  // 129 and 130.
  EXPECT_EQ(u.score(), 1.0f);
  EXPECT_EQ(u.seek(100), 131u);
  // The target is at position 2998, in word 46 (2998 / 64), which covers documents 2945 to 3008.
  // The words before it are cleared and the walk stops at 3000.
  EXPECT_EQ(u.seek(2999), 3000u);
  // Beyond the window: children are sought, the one that ends is dropped.
  EXPECT_EQ(u.seek(15000), 15000u);
  EXPECT_EQ(u.window_offset(), 15000u);
  // The window loaded at 15000 ends before 19096, so 20000 needs another refill.
  EXPECT_EQ(u.advance(), 20000u);
  // The target is still inside the window that starts at 20000, so this takes the stepping path:
  // no bits remain, no child remains, and the refill reports the end.
  EXPECT_EQ(u.seek(20001), DOC_TERMINATED);
  EXPECT_EQ(u.advance(), DOC_TERMINATED);

  SumUnion ending = sum_union({{1, 2}, {3}});
  // Both children ran out while the first window was loaded, so the far seek finds no child to
  // move.
  EXPECT_EQ(ending.seek(5000), DOC_TERMINATED);
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  EXPECT_EQ(ending.fill_buffer(buffer), 0u);

  // Counting after a seek counts the rest of the window and the later windows.
  SumUnion partly = sum_union({{1, 2, 3, 9000}, {3, 4, 9001}});
  EXPECT_EQ(partly.seek(3), 3u);
  // The current document 3 has already lost its bit and is counted separately; then come 4, 9000
  // and 9001, which makes 4.
  EXPECT_EQ(partly.count_including_deleted(), 4u);
}

TEST(Disjunction, MinimumMatches) {
  {
    Disjunction<SumCombiner> d(children({{1, 2, 3}, {2, 3}, {3}}), SumCombiner(), 2);
    // Document 1 has one match and is left out; 2 scores 1 + 2 = 3 and 3 scores 1 + 2 + 3 = 6.
    EXPECT_EQ(drain_scored(d), (std::vector<std::pair<DocId, float>>{{2, 3.0f}, {3, 6.0f}}));
  }
  {
    Disjunction<DoNothingCombiner> d(children({{1, 2, 3}, {2, 3}, {3}}), DoNothingCombiner(), 3);
    EXPECT_EQ(drain_scored(d), (std::vector<std::pair<DocId, float>>{{3, 1.0f}}));
  }
  {
    // More required than there are children: nothing, and no child is moved.
    std::array<query_test::Moves, 2> moves;
    std::vector<Boxed> watched;
    watched.push_back(query_test::logged_scorer({1, 2}, 1.0f, moves[0]));
    watched.push_back(query_test::logged_scorer({2}, 2.0f, moves[1]));
    Disjunction<SumCombiner> d(std::move(watched), SumCombiner(), 3);
    EXPECT_EQ(d.doc(), DOC_TERMINATED);
    for (const query_test::Moves& m : moves) EXPECT_EQ(m.advances + m.seeks, 0u);
  }
  {
    // A seek walks the candidates; the children are never sought.
    std::array<query_test::Moves, 3> moves;
    std::vector<Boxed> watched;
    watched.push_back(query_test::logged_scorer({1, 4, 6, 8}, 1.0f, moves[0]));
    watched.push_back(query_test::logged_scorer({4, 5, 8}, 2.0f, moves[1]));
    watched.push_back(query_test::logged_scorer({1, 8}, 3.0f, moves[2]));
    Disjunction<SumCombiner> d(std::move(watched), SumCombiner(), 2);
    EXPECT_EQ(d.doc(), 1u);
    EXPECT_EQ(d.size_hint(), 4u);
    // Documents 5 and 6 have one match each, below the minimum of 2, so the walk goes on to 8,
    // where all three children match and the score is 1 + 2 + 3 = 6.
    EXPECT_EQ(d.seek(5), 8u);
    EXPECT_EQ(d.score(), 6.0f);
    for (const query_test::Moves& m : moves) EXPECT_EQ(m.seeks, 0u);
    EXPECT_EQ(d.advance(), DOC_TERMINATED);
  }
}

// Random children and random moves against a model: the union's documents are those of any
// child, the disjunction's those of at least m; scores are exact (small integer sums).
TEST(BufferedUnion, AgreesWithModel) {
  const std::uint32_t seed = vorbix::util::test_seed();
  // The seed appears in every failure message, so that a failing round can be repeated.
  SCOPED_TRACE(testing::Message() << "VORBIX_SEED=" << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1 + rng() % 5;
    // Spans run from a small part of one window to more than seven windows of 4096. A density near
    // 0 can also leave a child empty.
    const DocId span = std::uniform_int_distribution<DocId>(10, 30000)(rng);
    std::vector<std::vector<DocId>> lists(n);
    std::map<DocId, std::pair<std::size_t, float>> model;  // matches, score
    for (std::size_t i = 0; i < n; ++i) {
      const double density = std::uniform_real_distribution<double>(0.0, 0.3)(rng);
      for (DocId d = 0; d < span; ++d) {
        if (std::bernoulli_distribution(density)(rng)) {
          lists[i].push_back(d);
          model[d].first += 1;
          model[d].second += static_cast<float>(i + 1);
        }
      }
    }
    const std::size_t m = 1 + rng() % n;
    SumUnion u = sum_union(lists);
    // The disjunction is tested with a minimum of at least 2; a minimum of 1 is the union's case.
    Disjunction<SumCombiner> dis(children(lists), SumCombiner(), std::max<std::size_t>(m, 2));
    // Both parameters receive the same object, once for its position and once for its score. The
    // expected document is the first one at or after the target with enough matches. A failed
    // ASSERT leaves only this lambda, not the test.
    auto expect_at = [&](DocSet& got, Scorer& scorer, DocId target, std::size_t min_matches) {
      auto it = model.lower_bound(target);
      while (it != model.end() && it->second.first < min_matches) ++it;
      const DocId want = it == model.end() ? DOC_TERMINATED : it->first;
      ASSERT_EQ(got.doc(), want) << "round " << round << " target " << target;
      if (want != DOC_TERMINATED) {
        ASSERT_EQ(scorer.score(), it->second.second);
      }
    };
    for (int step = 0; step < 50 && u.doc() != DOC_TERMINATED; ++step) {
      // Half of the moves are single steps. The others jump by 0 to 5999, so they land inside the
      // window, beyond it or, with 0, on the current document, which must then keep its score.
      const DocId target = rng() % 2 ? u.doc() + 1 : u.doc() + rng() % 6000;
      if (target == u.doc() + 1) {
        u.advance();
      } else {
        u.seek(target);
      }
      expect_at(u, u, target, 1);
    }
    const std::size_t dm = std::max<std::size_t>(m, 2);
    // m is at most n, so the minimum exceeds the number of children only when n is 1, and the
    // disjunction then has to be empty from the start.
    if (dm <= n) {
      for (int step = 0; step < 50 && dis.doc() != DOC_TERMINATED; ++step) {
        const DocId target = dis.doc() + 1 + rng() % 3000;
        dis.seek(target);
        expect_at(dis, dis, target, dm);
      }
    } else {
      EXPECT_EQ(dis.doc(), DOC_TERMINATED);
    }
    // A fresh union is needed because the moves above consumed the first; the model has one entry
    // per distinct document.
    SumUnion counted = sum_union(lists);
    ASSERT_EQ(counted.count_including_deleted(), model.size()) << "round " << round;
  }
}

TEST(BufferedUnion, TermScorersByValue) {
  const auto s = query_test::store_schema();
  query_test::TestIndex t = query_test::build_test_index(
      s.schema, {query_test::store_commit(s, {"a", "b", "a b", "c", "b b"})});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  auto scoring = EnableScoring::enabled_from_searcher(t.searcher);
  auto term_scorer = [&](const char* word) {
    auto weight = TermQuery(query_test::text_term(s, word), IndexRecordOption::kWithFreqs)
                      .specialized_weight(scoring);
    EXPECT_TRUE(weight);
    auto scorer = weight->specialized_scorer(reader, 1.0f);
    EXPECT_TRUE(scorer);
    return std::move(*scorer);
  };
  std::vector<TermScorer> terms;
  terms.push_back(term_scorer("a"));
  terms.push_back(term_scorer("b"));
  auto u = BufferedUnionScorer<TermScorer, SumCombiner>::build(std::move(terms),
                                                               [] { return SumCombiner(); });
  // The union took over the first pair of scorers, so the expected sums need new ones.
  TermScorer a = term_scorer("a");
  TermScorer b = term_scorer("b");
  std::vector<std::pair<DocId, float>> expected;
  // Document 3 holds only "c" and is left out. The order must be ascending, since the two scorers
  // are moved forward only.
  for (DocId doc : {0u, 1u, 2u, 4u}) {
    float sum = 0.0f;
    // Without the word, the seek lands on a later document and adds nothing: for document 1 the
    // scorer of "a" goes to 2, where the next round finds it.
    if (a.seek(doc) == doc) sum += a.score();
    if (b.seek(doc) == doc) sum += b.score();
    expected.emplace_back(doc, sum);
  }
  EXPECT_EQ(drain_scored(u), expected);
}

}  // namespace
}  // namespace quarnel
