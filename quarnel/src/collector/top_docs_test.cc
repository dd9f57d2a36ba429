// Tests of top-k collection: the selection buffer and its order (NaN included), the
// per-segment collection with and without deletes through a weight that delivers chosen
// scores, the merge's tie rules, huge limits, and documents past a segment's end.
#include "quarnel/src/collector/top_docs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "quarnel/src/collector/top_n_computer.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/test_index.h"
#include "quarnel/src/query/test_scorer.h"
#include "src/util/error.h"
#include "src/util/test_seed.h"

namespace quarnel {
namespace {

using query_test::build_test_index;
using query_test::store_commit;
using query_test::TestIndex;
using Hits = std::vector<std::pair<float, DocAddress>>;

// Drives the collector with hand-picked scores, so that each test can predict both the hits and
// the thresholds handed back. ListWeight plays the weight and records what it delivered; the
// helpers build an index with segments of given sizes and spell out the expected hits. The later
// tests go below the collector, to the ranking order and the selection buffer, and compare the
// buffer with a full sort. One test runs a real term query instead, to check huge limits from end
// to end.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLowest = std::numeric_limits<float>::lowest();

// Delivers its (doc, score) list under the pruning rule (strictly above the threshold), with
// no check of its own against the segment's end, and records what it delivered.
class ListWeight final : public Weight {
 public:
  explicit ListWeight(std::vector<std::pair<DocId, float>> hits) : hits_(std::move(hits)) {}

  // Splits the pairs into the parallel lists the scorer takes. The pruning loop below reads hits_
  // directly and does not pass through here.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, float) const override {
    std::vector<DocId> docs;
    std::vector<float> scores;
    for (const auto& [doc, score] : hits_) {
      docs.push_back(doc);
      scores.push_back(score);
    }
    return std::make_unique<query_test::VecScorer>(std::move(docs), 1.0f, std::move(scores));
  }
  Result<void> for_each_pruning(float threshold, const SegmentReader&,
                                const PruningCallback& callback) const override {
    // Starts the record afresh with the initial threshold, so after one call it holds one entry
    // more than delivered. That list is not cleared, so use a new weight for each collection whose
    // deliveries are checked.
    thresholds.assign(1, threshold);
    for (const auto& [doc, score] : hits_) {
      // Strictly above: a score equal to the threshold is skipped, and so is NaN, for which the
      // comparison is false.
      if (score > threshold) {
        delivered.push_back(doc);
        threshold = callback(doc, score);
        thresholds.push_back(threshold);
      }
    }
    return {};
  }

  // Mutable because the pruning loop that fills them is const.
  mutable std::vector<DocId> delivered;
  mutable std::vector<float> thresholds;

 private:
  std::vector<std::pair<DocId, float>> hits_;
};

// One segment per entry, each of that many documents, with the listed ids deleted.
TestIndex segments(const std::vector<std::size_t>& sizes, std::vector<std::string> deleted = {}) {
  const auto s = query_test::store_schema();
  std::vector<query_test::TestCommit> commits;
  // Running count of documents, passed on so that each commit starts where the last one ended:
  // sizes 3, 3, 3 start at 0, 3 and 6.
  std::size_t first = 0;
  for (std::size_t n : sizes) {
    commits.push_back(store_commit(s, std::vector<std::string>(n, "a"), first));
    first += n;
  }
  // The deletes go with the last commit, so a non-empty list needs at least one segment size.
  for (const std::string& id : deleted) commits.back().deletes.push_back(query_test::id_term(s, id));
  return build_test_index(s.schema, std::move(commits));
}

// Takes score, segment ordinal, document, whereas ListWeight takes the document first.
Hits hits(std::vector<std::tuple<float, std::uint32_t, DocId>> list) {
  Hits out;
  for (const auto& [score, ord, doc] : list) out.emplace_back(score, DocAddress{ord, doc});
  return out;
}

Hits collect_one(const TopDocs& top, const ListWeight& weight, const SegmentReader& reader,
                 std::uint32_t ord = 0) {
  auto fruit = top.collect_segment(weight, ord, reader);
  // Records a failure but carries on with an empty list, so the caller's comparison never reads a
  // missing value.
  EXPECT_TRUE(fruit) << fruit.error().display();
  return fruit ? *fruit : Hits{};
}

TEST(TopDocs, LimitZeroIsRefused) {
  try {
    (void)TopDocs::with_limit(0);
    // Reached only if nothing was thrown. The catch is written out because the message is checked
    // as well as the type.
    FAIL() << "accepted";
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Limit must be strictly greater than 0.");
  }
}

TEST(TopDocs, CollectsOneSegment) {
  TestIndex t = segments({10});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  {
    ListWeight w({{2, 3.0f}, {5, 1.0f}, {7, 2.0f}, {9, 3.0f}});
    // Documents 2 and 9 tie at 3.0 and come out in document order; 7 with 2.0 falls outside the
    // limit.
    EXPECT_EQ(collect_one(TopDocs::with_limit(2), w, reader), hits({{3.0f, 0, 2}, {3.0f, 0, 9}}));
  }
  {
    // Ten equal scores, limit 2: the fifth document truncates to 0 and 1 and sets the
    // threshold to 1.0, which no later document beats.
    std::vector<std::pair<DocId, float>> equal;
    for (DocId d = 0; d < 10; ++d) equal.emplace_back(d, 1.0f);
    ListWeight w(equal);
    EXPECT_EQ(collect_one(TopDocs::with_limit(2), w, reader), hits({{1.0f, 0, 0}, {1.0f, 0, 1}}));
    // Documents 5 to 9 are never delivered, as 1.0 is not above the threshold of 1.0.
    EXPECT_EQ(w.delivered, (std::vector<DocId>{0, 1, 2, 3, 4}));
  }
  {
    // Limit 1: a buffer of two; each truncation keeps the better and raises the threshold.
    ListWeight w({{0, 1.0f}, {1, 2.0f}, {2, 1.5f}, {3, 5.0f}, {4, 2.5f}, {5, 6.0f}});
    EXPECT_EQ(collect_one(TopDocs::with_limit(1), w, reader), hits({{6.0f, 0, 5}}));
    // The threshold is the score dropped, not the one kept. The first entry is the starting value,
    // and documents 0 and 1 fill the buffer without raising it. Document 2 then forces out 1.0,
    // document 3 forces out 1.5, document 4 forces out 2.0 and document 5 forces out 2.5.
    EXPECT_EQ(w.thresholds, (std::vector<float>{kLowest, kLowest, kLowest, 1.0f, 1.5f, 2.0f, 2.5f}));
  }
  {
    ListWeight w({{1, 0.5f}, {4, 0.25f}});
    EXPECT_EQ(collect_one(TopDocs::with_limit(10), w, reader), hits({{0.5f, 0, 1}, {0.25f, 0, 4}}));
    ListWeight none({});
    // No hits at all is an empty result, not an error.
    EXPECT_EQ(collect_one(TopDocs::with_limit(10), none, reader), Hits{});
  }
}

TEST(TopDocs, DeletedDocumentsNeitherEnterNorRaiseTheThreshold) {
  TestIndex t = segments({10}, {"3"});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  // Without a bitset the collector would skip its delete check, and the test would prove nothing.
  ASSERT_NE(reader.alive_bitset(), nullptr);
  ListWeight w({{0, 1.0f}, {1, 2.0f}, {3, 9.0f}, {5, 0.5f}, {6, 3.0f}, {8, 1.5f}});
  // Had document 3 entered, its 9.0 would lead the result, and the buffer of four would have been
  // full one document sooner, raising the threshold at document 6.
  EXPECT_EQ(collect_one(TopDocs::with_limit(2), w, reader), hits({{3.0f, 0, 6}, {2.0f, 0, 1}}));
  // The deleted document 3 returns the running threshold unchanged.
  EXPECT_EQ(w.thresholds, (std::vector<float>{kLowest, kLowest, kLowest, kLowest, kLowest,
                                              kLowest, 1.0f}));
}

TEST(TopDocs, MergesSegmentsWithTieRules) {
  TestIndex t = segments({3, 3, 3, 3});
  ASSERT_EQ(t.searcher.segment_readers().size(), 4u);
  const TopDocs top = TopDocs::with_limit(3);
  std::vector<Hits> fruits;
  const std::vector<std::vector<std::pair<DocId, float>>> per_segment = {
      {{0, 1.0f}, {1, 2.0f}, {2, 0.5f}},
      {{0, 2.0f}, {1, 0.1f}, {2, 0.2f}},
      {{0, 2.0f}, {1, 3.0f}, {2, 0.3f}},
      {{0, 0.4f}, {1, 0.6f}, {2, 2.0f}},
  };
  for (std::uint32_t ord = 0; ord < 4; ++ord) {
    ListWeight w(per_segment[ord]);
    fruits.push_back(collect_one(top, w, t.searcher.segment_reader(ord), ord));
    // Three documents under a limit of 3: nothing is dropped before the merge, so the ties are
    // settled there.
    EXPECT_EQ(fruits.back().size(), 3u);
  }
  auto merged = top.merge_fruits(fruits);
  ASSERT_TRUE(merged);
  // 2.0 appears in four segments: the lower ordinals win.
  EXPECT_EQ(*merged, hits({{3.0f, 2, 1}, {2.0f, 0, 1}, {2.0f, 1, 0}}));
  auto empty = top.merge_fruits({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Huge limits (also limit + offset past 2^64) size no buffer beyond what a segment can hold.
TEST(TopDocs, HugeLimitsReturnEveryHitWithSmallBuffers) {
  const auto s = query_test::store_schema();
  std::vector<std::string> texts;
  // Odd documents hold the term twice among three words, even ones once among five, so the odd
  // ones score higher. Ties go to the lower document, which puts 1 first and 98 last.
  for (int i = 0; i < 100; ++i) texts.push_back(i % 2 ? "a a b" : "a b b b c");
  TestIndex t = build_test_index(s.schema, {store_commit(s, texts)});
  const TermQuery query(query_test::text_term(s, "a"), IndexRecordOption::kWithFreqs);
  for (std::uint64_t limit : {std::uint64_t{1'000'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    const TopDocs top = TopDocs::with_limit(limit);
    EXPECT_EQ(top.top_n(), limit);
    auto found = t.searcher.search(query, top);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), 100u);
    EXPECT_GT(found->front().first, found->back().first);
    EXPECT_EQ(found->front().second.doc_id, 1u);
    EXPECT_EQ(found->back().second.doc_id, 98u);
    // Twice the 100 documents of the segment, whatever the limit.
    EXPECT_LE(TopNComputer<DocId>(limit, t.searcher.segment_reader(0).max_doc()).capacity(), 200u);
  }
  EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max(), 1),
            std::numeric_limits<std::uint64_t>::max());
  // The capacity is twice the smaller of limit and document count: 2 * 3 = 6 here. An empty
  // segment still gets room for two.
  EXPECT_EQ(TopNComputer<DocId>(10, 3).capacity(), 6u);
  EXPECT_EQ(TopNComputer<DocId>(10, 0).capacity(), 2u);
  EXPECT_EQ(TopNComputer<DocId>(1, 1000).capacity(), 2u);
}

TEST(TopDocs, DocumentsPastTheSegmentEndAreRefused) {
  TestIndex t = segments({10});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  // Ten documents have ids 0 to 9, so 10 is the first one past the end.
  ListWeight w({{1, 1.0f}, {10, 2.0f}, {11, 3.0f}});
  auto fruit = TopDocs::with_limit(5).collect_segment(w, 0, reader);
  ASSERT_FALSE(fruit);
  EXPECT_EQ(fruit.error().kind(), QuarnelError::Kind::kDataCorruption);
  // Document 11 scores 3.0 but stays out, because the callback answered 10 with infinity. The
  // valid hit on document 1 is lost too, as the whole segment fails.
  EXPECT_EQ(w.delivered, (std::vector<DocId>{1, 10})) << "nothing is accepted after the bad one";
}

// Features of every kind: NaN, the infinities, signed zeros, ties broken by doc.
const std::vector<ComparableDoc<DocId>> kTable = {
    {kNaN, 0},  {kNaN, 3},  {kInf, 1},   {-kInf, 2}, {-0.0f, 4}, {0.0f, 5},
    {0.0f, 1},  {-0.0f, 0}, {1.0f, 7},   {1.0f, 2},  {kLowest, 9}, {2.5f, 8},
};

// Standard sorting has undefined behaviour if the order breaks these rules, so they are checked on
// all triples of the table.
TEST(TopNComputer, OrderIsAStrictWeakOrder) {
  const auto before = ranks_before<DocId>;
  const auto equivalent = [&](const auto& a, const auto& b) { return !before(a, b) && !before(b, a); };
  for (const auto& a : kTable) {
    EXPECT_FALSE(before(a, a));
    for (const auto& b : kTable) {
      EXPECT_FALSE(before(a, b) && before(b, a));
      for (const auto& c : kTable) {
        if (before(a, b) && before(b, c)) {
          EXPECT_TRUE(before(a, c));
        }
        // The rule that NaN breaks under a plain less-than: 1.0 and 2.5 would each be equivalent
        // to NaN, yet not to each other.
        if (equivalent(a, b) && equivalent(b, c)) {
          EXPECT_TRUE(equivalent(a, c));
        }
      }
    }
  }
  // NaN below every number; -0.0 and 0.0 equal, so the doc decides.
  EXPECT_TRUE(before({-kInf, 9}, {kNaN, 0}));
  EXPECT_TRUE(before({kNaN, 0}, {kNaN, 3}));
  EXPECT_TRUE(before({0.0f, 1}, {-0.0f, 4}));
  EXPECT_TRUE(before({-0.0f, 0}, {0.0f, 1}));
  EXPECT_TRUE(before({1.0f, 2}, {1.0f, 7}));
  EXPECT_TRUE(ranks_before<DocAddress>({1.0f, {0, 9}}, {1.0f, {1, 0}}));
  EXPECT_TRUE(ranks_before<DocAddress>({1.0f, {1, 0}}, {1.0f, {1, 1}}));
}

TEST(TopNComputer, ManyTruncationsGiveTheSortedBest) {
  const std::uint32_t seed = vorbix::util::test_seed();
  // Prints the seed with a failure, so the same sequence can be run again.
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (std::uint64_t top_n : {1u, 2u, 3u, 7u, 40u}) {
    std::vector<ComparableDoc<DocId>> pushed;
    TopNComputer<DocId> computer(top_n, 5000);
    for (DocId doc = 0; doc < 500; ++doc) {
      const ComparableDoc<DocId>& kind = kTable[rng() % kTable.size()];
      // About a third of the features come from the table, NaN and infinities included. The rest
      // are whole numbers from 0 to 7, so ties are frequent.
      const float feature = rng() % 3 == 0 ? kind.feature : static_cast<float>(rng() % 8);
      computer.push(feature, doc);
      pushed.push_back({feature, doc});
    }
    // The reference answer: sort everything pushed, then cut to top_n.
    std::sort(pushed.begin(), pushed.end(), ranks_before<DocId>);
    pushed.resize(std::min<std::size_t>(pushed.size(), top_n));
    std::vector<ComparableDoc<DocId>> got = std::move(computer).into_sorted_vec();
    ASSERT_EQ(got.size(), pushed.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Compares documents rather than features, since NaN is unequal to itself. Each document is
      // pushed once, so its id identifies the entry.
      EXPECT_EQ(got[i].doc, pushed[i].doc) << "top_n " << top_n << " rank " << i;
    }
  }
  // Only NaNs: kept by doc, and none refused (a NaN threshold refuses nothing).
  TopNComputer<DocId> nans(2, 100);
  // Pushed from 8 down to 0, so the two best arrive last, after the buffer has been truncated.
  // They would be missing if a NaN threshold turned them away.
  for (DocId doc = 0; doc < 9; ++doc) nans.push(kNaN, 8 - doc);
  std::vector<ComparableDoc<DocId>> kept = std::move(nans).into_sorted_vec();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].doc, 0u);
  EXPECT_EQ(kept[1].doc, 1u);
}

}  // namespace
}  // namespace quarnel
