// Tests of intersections, exclusions and required-optional scorers over list scorers, and of
// the term-scorer shape over a real index.
#include "quarnel/src/query/intersection.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <set>
#include <numeric>

#include "quarnel/src/query/bitset_doc_set.h"
#include "quarnel/src/query/combiner.h"
#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/exclude.h"
#include "quarnel/src/query/required_optional_scorer.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/test_index.h"
#include "quarnel/src/query/test_scorer.h"
#include "src/util/test_seed.h"

namespace quarnel {
namespace {

using query_test::drain_docs;
using query_test::drain_scored;
using query_test::vec_scorer;
using query_test::VecScorer;
using Boxed = std::unique_ptr<Scorer>;
using BoxedIntersection = Intersection<Boxed, Boxed>;

// Keeps the order of the lists, which matters because members with equal hints are led in list
// order.
std::vector<Boxed> boxes(std::vector<std::vector<DocId>> lists) {
  std::vector<Boxed> out;
  for (auto& docs : lists) out.push_back(vec_scorer(std::move(docs)));
  return out;
}

// Half-open: `to` itself is left out, so range(100, 164) holds 64 documents, 100 to 163. `to` must
// not be below `from`, since their difference sizes the vector.
std::vector<DocId> range(DocId from, DocId to) {
  std::vector<DocId> docs(to - from);
  std::iota(docs.begin(), docs.end(), from);
  return docs;
}

// Sets the hint apart from the list's real length, so that a test can decide which members lead
// while all of them hold the same documents.
Boxed hinted(std::vector<DocId> docs, float score, std::uint32_t hint) {
  auto scorer = std::make_unique<VecScorer>(std::move(docs), score);
  scorer->with_hint(hint);
  return scorer;
}

TEST(Intersection, IntersectScorersShapesAndDocuments) {
  struct Case {
    const char* name;
    std::vector<std::vector<DocId>> members;
    std::vector<DocId> expected;
  };
  // In "overshoots restart" the first two lists agree on 10, but the third goes from 0 straight to
  // 30, so the candidate has to jump and be checked again against the others. 40 fails as well,
  // because the second list passes from 30 to 41.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one is itself", {{1, 4}}, {1, 4}},
      {"no common document", {{1, 3, 5}, {2, 4, 6}}, {}},
      {"two", {{1, 2, 5, 9, 12}, {2, 5, 7, 12, 13}}, {2, 5, 12}},
      {"overshoots restart", {{1, 10, 20, 30, 40}, {5, 10, 25, 30, 41}, {0, 30, 40}}, {30}},
      {"a member ends first", {{1, 2, 3, 4}, {2, 3, 4, 5}, {2, 3}}, {2, 3}},
      {"equal lists", {{7, 8}, {7, 8}, {7, 8}, {7, 8}}, {7, 8}},
  };
  for (const Case& c : cases) {
    Boxed scorer = intersect_scorers(boxes(c.members));
    // Members are aligned when the intersection is built, so having no common document is known
    // before the first move and must show in the kind, not only in an empty drain.
    if (c.expected.empty()) {
      EXPECT_EQ(scorer->kind(), ScorerKind::kEmpty) << c.name;
    }
    EXPECT_EQ(drain_docs(*scorer), c.expected) << c.name;
    // One more move after the end must still answer DOC_TERMINATED, for the empty scorer and the
    // single scorer as well as for a real intersection.
    EXPECT_EQ(scorer->advance(), DOC_TERMINATED) << c.name;
  }
}

// The raw pointers stay valid when the boxes are sorted and moved, because only the owning
// pointers change place; they identify which member ended up where. Hints 50, 10, 10 sort to
// first_ten, second_ten, wide, and the score is (1.0 + 2.0) + 0.25 = 3.25.
TEST(Intersection, RarestMembersLeadInListOrderAndScoresSumInOrder) {
  std::vector<Boxed> members;
  const Scorer* wide = members.emplace_back(hinted({1, 2, 3}, 0.25f, 50)).get();
  const Scorer* first_ten = members.emplace_back(hinted({1, 2, 3}, 1.0f, 10)).get();
  const Scorer* second_ten = members.emplace_back(hinted({1, 2, 3}, 2.0f, 10)).get();
  Boxed scorer = intersect_scorers(std::move(members));
  // These members are not term scorers, so both leaders are expected to stay boxed like the
  // others.
  auto* intersection = dynamic_cast<BoxedIntersection*>(scorer.get());
  ASSERT_NE(intersection, nullptr);
  EXPECT_EQ(intersection->left().get(), first_ten);
  EXPECT_EQ(intersection->right().get(), second_ten);
  ASSERT_EQ(intersection->others().size(), 1u);
  EXPECT_EQ(intersection->others()[0].get(), wide);
  EXPECT_EQ(scorer->size_hint(), 10u);
  EXPECT_EQ(scorer->score(), 3.25f);

  // (left + right) + others: with these values a different order rounds differently.
  std::vector<Boxed> rounding;
  // (1e8 - 1e8) + 1 gives 1. Adding 1 to -1e8 first would lose it, since neighbouring floats are 8
  // apart at that size, and the total would be 0.
  rounding.push_back(vec_scorer({4}, 1e8f));
  rounding.push_back(vec_scorer({4}, -1e8f));
  rounding.push_back(vec_scorer({4}, 1.0f));
  EXPECT_EQ(intersect_scorers(std::move(rounding))->score(), 1.0f);
}

TEST(Intersection, SeeksAndBuffers) {
  {
    // The common documents are 50, 70 and 500: 3 lies below the third list and 999 above it. That
    // is why the seek to 501 finds nothing, although two members still hold 999.
    Boxed scorer = intersect_scorers(boxes({range(0, 1000), {3, 50, 70, 500, 999}, range(40, 600)}));
    EXPECT_EQ(scorer->doc(), 50u);
    // Alignment starts from the greatest document the members stand on, here 50, so a smaller
    // target cannot pull the intersection back.
    EXPECT_EQ(scorer->seek(10), 50u) << "a target behind does not move it";
    EXPECT_EQ(scorer->seek(51), 70u);
    EXPECT_EQ(scorer->seek(501), DOC_TERMINATED);
  }
  {
    // Exactly 64 documents remain: one full buffer, then nothing.
    Boxed scorer = intersect_scorers(boxes({range(0, 200), range(100, 164)}));
    std::array<DocId, DOC_BUFFER_LEN> buffer{};
    // The scorer already stands on 100 when the buffer is filled, so the current document has to
    // be the first one written, not skipped.
    EXPECT_EQ(scorer->fill_buffer(buffer), 64u);
    EXPECT_EQ(buffer[0], 100u);
    EXPECT_EQ(buffer[63], 163u);
    EXPECT_EQ(scorer->fill_buffer(buffer), 0u);
  }
  {
    auto scorers = boxes({{1, 5, 9}, {5, 9}});
    // Calls create directly, without the choice of shape in intersect_scorers. The count includes
    // the document the intersection stands on, so 5 and 9 make two.
    Intersection<Boxed, Boxed> direct = BoxedIntersection::create(std::move(scorers));
    EXPECT_EQ(direct.doc(), 5u);
    EXPECT_EQ(direct.count_including_deleted(), 2u);
  }
  {
    // Members that are plain doc sets (no scores) intersect the same way.
    std::vector<BitSetDocSet> sets;
    // 64 is only in the first set and its neighbour 65 is in both; 300 is shared while 301 is only
    // in the second. This leaves 65 and 300.
    for (std::vector<DocId> docs : {std::vector<DocId>{2, 64, 65, 300}, {1, 65, 300, 301}}) {
      BitSet bits = BitSet::with_max_value(400);
      for (DocId d : docs) bits.insert(d);
      sets.emplace_back(std::move(bits));
    }
    auto plain = Intersection<BitSetDocSet, BitSetDocSet>::create(std::move(sets));
    // Checked at compile time: with members that do not score, the base class must be the plain
    // DocSet.
    static_assert(!std::is_base_of_v<Scorer, decltype(plain)>);
    EXPECT_EQ(drain_docs(plain), (std::vector<DocId>{65, 300}));
  }
}

// Each of the three words occurs in four of the six documents: a in 0, 1, 2, 4; b in 0, 2, 3, 4; c
// in 0, 3, 4, 5. Only 0 and 4 hold them all.
TEST(Intersection, TermScorersLeadByValue) {
  const auto s = query_test::store_schema();
  query_test::TestIndex t = query_test::build_test_index(
      s.schema, {query_test::store_commit(s, {"a b c", "a", "a b", "b c", "a b c", "c"})});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  auto scoring = EnableScoring::enabled_from_searcher(t.searcher);
  // Compiles a new weight and scorer on each call, so the expected scores come from scorers that
  // share no position with the intersection under test.
  auto term_scorer = [&](const char* word) {
    auto weight = query_test::compile(TermQuery(query_test::text_term(s, word),
                                                IndexRecordOption::kWithFreqs),
                                      scoring);
    auto scorer = weight->scorer(reader, 1.0f);
    EXPECT_TRUE(scorer);
    return std::move(*scorer);
  };
  std::vector<Boxed> members;
  members.push_back(term_scorer("a"));
  members.push_back(term_scorer("b"));
  members.push_back(term_scorer("c"));
  Boxed scorer = intersect_scorers(std::move(members));
  // The two leaders are held as TermScorer values while the third member stays boxed; the cast
  // fails for any other shape.
  auto* shaped = dynamic_cast<Intersection<TermScorer, Boxed>*>(scorer.get());
  ASSERT_NE(shaped, nullptr);
  std::vector<std::pair<DocId, float>> expected;
  for (DocId doc : {0u, 4u}) {
    float sum = 0.0f;
    std::array<float, 3> parts{};
    int i = 0;
    for (const char* word : {"a", "b", "c"}) {
      Boxed single = term_scorer(word);
      single->seek(doc);
      parts[i++] = single->score();
    }
    // Must group the additions as combined_score does, because the scores are compared for exact
    // float equality.
    sum = (parts[0] + parts[1]) + (-0.0f + parts[2]);  // hints 4, 4, 4: list order kept
    expected.emplace_back(doc, sum);
  }
  EXPECT_EQ(drain_scored(*scorer), expected);

  std::vector<Boxed> disjoint;
  disjoint.push_back(term_scorer("a"));
  // No stored text contains this word, so nothing can be common with "a".
  disjoint.push_back(term_scorer("absent"));
  EXPECT_EQ(intersect_scorers(std::move(disjoint))->kind(), ScorerKind::kEmpty);
}

// Random members and random moves against sets: intersections hold the documents of every
// member, exclusions those of the first list without the second.
TEST(Intersection, AgreesWithModel) {
  // The trace shows the seed with each failure, so that the same lists and moves can be generated
  // again.
  const std::uint32_t seed = vorbix::util::test_seed();
  SCOPED_TRACE(testing::Message() << "VORBIX_SEED=" << seed);
  std::mt19937 rng(seed);
  auto random_list = [&](DocId span, double density) {
    std::vector<DocId> docs;
    for (DocId d = 0; d < span; ++d) {
      if (std::bernoulli_distribution(density)(rng)) docs.push_back(d);
    }
    return docs;
  };
  // Checks each move against the first model document at or after the target. An advance counts as
  // a seek to the next number: from 50 it must land on the first model document from 51 on. Seek
  // targets lie 1 to 300 ahead, so the walk always moves forward and ends.
  auto walk = [&](DocSet& docs, const std::set<DocId>& model, const char* what) {
    while (docs.doc() != DOC_TERMINATED) {
      const bool seek = rng() % 2 == 0;
      const DocId target = docs.doc() + 1 + (seek ? rng() % 300 : 0);
      const DocId got = seek ? docs.seek(target) : docs.advance();
      auto it = model.lower_bound(target);
      ASSERT_EQ(got, it == model.end() ? DOC_TERMINATED : *it) << what << " target " << target;
    }
  };
  // Each round draws 2 to 5 lists over a span of 50 to 3049 documents.
  for (int round = 0; round < 200; ++round) {
    const DocId span = 50 + rng() % 3000;
    const std::size_t n = 2 + rng() % 4;
    std::vector<std::vector<DocId>> lists;
    for (std::size_t i = 0; i < n; ++i) {
      lists.push_back(random_list(span, std::uniform_real_distribution<double>(0.2, 0.9)(rng)));
    }
    std::set<DocId> common(lists[0].begin(), lists[0].end());
    for (std::size_t i = 1; i < n; ++i) {
      std::set<DocId> kept;
      for (DocId d : lists[i]) {
        if (common.count(d)) kept.insert(d);
      }
      common = std::move(kept);
    }
    // The lists are copied here, not moved, because the exclusion below reads the first two again.
    Boxed intersection = intersect_scorers(boxes(lists));
    // The starting document needs its own check, since walk only compares the results of moves.
    ASSERT_EQ(intersection->doc(), common.empty() ? DOC_TERMINATED : *common.begin());
    walk(*intersection, common, "intersection");

    std::set<DocId> kept(lists[0].begin(), lists[0].end());
    for (DocId d : lists[1]) kept.erase(d);
    Exclude<> exclude(vec_scorer(lists[0]), vec_scorer(lists[1]));
    ASSERT_EQ(exclude.doc(), kept.empty() ? DOC_TERMINATED : *kept.begin());
    walk(exclude, kept, "exclusion");
  }
}

TEST(Exclude, SkipsExcludedDocuments) {
  struct Case {
    const char* name;
    std::vector<DocId> underlying;
    std::vector<DocId> excluding;
    std::vector<DocId> expected;
  };
  // Exclusion must already hold for the starting document: in the first case 1, 2 and 3 are
  // skipped before anything is returned. The excluder's 5 is not in the underlying list and has no
  // effect.
  const std::vector<Case> cases = {
      {"first documents excluded", {1, 2, 3, 4, 7}, {1, 2, 3, 5}, {4, 7}},
      {"excluder exhausted", {1, 2, 3}, {}, {1, 2, 3}},
      {"excluder ends early", {1, 5, 9, 12}, {5}, {1, 9, 12}},
      {"everything excluded", {2, 4}, {1, 2, 3, 4}, {}},
  };
  for (const Case& c : cases) {
    Exclude<> exclude(vec_scorer(c.underlying), vec_scorer(c.excluding));
    EXPECT_EQ(drain_docs(exclude), c.expected) << c.name;
  }
  // The seek to 4 meets 4 and 5, both excluded, and ends on 6. The seek to 7 finds only 10,
  // excluded too, so the end is reached.
  Exclude<> seeking(vec_scorer({1, 4, 5, 6, 10}), vec_scorer({4, 5, 10}));
  EXPECT_EQ(seeking.doc(), 1u);
  EXPECT_EQ(seeking.seek(4), 6u) << "a seek to an excluded document lands on the next";
  EXPECT_EQ(seeking.seek(7), DOC_TERMINATED);
}

TEST(RequiredOptionalScorer, ScoresOnceAndSeeksOptionalOnlyToScore) {
  // The raw pointer stays usable after ownership passes to the scorer, and gives access to the
  // optional scorer's counters of seeks and scores.
  auto owned_optional = std::make_unique<VecScorer>(std::vector<DocId>{2, 3, 8}, 0.5f);
  const VecScorer* optional = owned_optional.get();
  RequiredOptionalScorer<SumCombiner> scorer(vec_scorer({1, 3, 5, 8}, 2.0f),
                                             std::move(owned_optional));
  EXPECT_EQ(scorer.doc(), 1u);
  EXPECT_EQ(scorer.advance(), 3u);
  EXPECT_EQ(optional->moves().seeks, 0u) << "moves alone never touch the optional scorer";
  EXPECT_EQ(scorer.score(), 2.5f);
  const std::size_t seeks = optional->moves().seeks;
  const std::size_t scored = optional->moves().scored;
  EXPECT_EQ(scorer.score(), 2.5f);
  EXPECT_EQ(optional->moves().seeks, seeks) << "the second call is cached";
  EXPECT_EQ(optional->moves().scored, scored);
  EXPECT_EQ(scorer.advance(), 5u);
  // The optional list {2, 3, 8} lacks 5, so the required 2.0 stands alone; at 8 both match again
  // and give 2.5.
  EXPECT_EQ(scorer.score(), 2.0f) << "computed afresh after the move";
  EXPECT_EQ(scorer.seek(8), 8u);
  EXPECT_EQ(scorer.score(), 2.5f);
  EXPECT_EQ(scorer.size_hint(), 4u);

  // With DoNothingCombiner the score is a constant 1.0, neither 2.0 nor 2.5, though both lists
  // hold document 3, and the optional scorer is not asked for its score.
  auto owned_unscored = std::make_unique<VecScorer>(std::vector<DocId>{3}, 0.5f);
  const VecScorer* unscored = owned_unscored.get();
  RequiredOptionalScorer<DoNothingCombiner> constant(vec_scorer({3}, 2.0f),
                                                     std::move(owned_unscored));
  EXPECT_EQ(constant.score(), 1.0f);
  EXPECT_EQ(unscored->moves().scored, 0u);
}

}  // namespace
}  // namespace quarnel
