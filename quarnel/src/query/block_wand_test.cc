// Tests of block-max WAND, in both its forms, against the plain threshold loop over
// exhaustively summed term scores, on a corpus of several postings blocks per term: every
// callback policy must see the same (document, score) sequence, and the edge cases (absent
// terms, maxima at the threshold, exact ties, scorers ending during alignment, damaged
// postings) behave as the loop defines. The tree form reports what the vector form reports,
// to the bit, on long queries, and its work grows as n log n.
#include "quarnel/src/query/block_wand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::build_test_index;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

constexpr float kLowest = std::numeric_limits<float>::lowest();
using Hits = std::vector<std::pair<DocId, float>>;
using Wand = std::function<Result<void>(std::vector<TermScorer>, float, std::uint32_t,
                                        const PruningCallback&)>;

// Both ways of keeping the working list; the tests run each of them.
const std::vector<std::pair<const char*, Wand>>& wand_forms() {
  static const auto* forms = new std::vector<std::pair<const char*, Wand>>{
      {"vector", block_wand_vector},
      {"tree", [](std::vector<TermScorer> scorers, float threshold, std::uint32_t max_doc,
                  const PruningCallback& callback) {
         return block_wand_tree(std::move(scorers), threshold, max_doc, callback);
       }}};
  return *forms;
}

// 900 documents of varied lengths: "a" common, "b" and "c" of middling frequency, "d" rare, so
// that block bounds differ from block to block; "early" in the first two thirds and "late",
// rare, only in the last documents.
std::vector<std::string> corpus() {
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 900; ++i) {
    std::string text;
    const auto add = [&](const char* word, std::uint32_t percent, std::uint32_t max_tf) {
      if (rng() % 100 >= percent) return;
      const std::uint32_t tf = 1 + rng() % max_tf;
      for (std::uint32_t k = 0; k < tf; ++k) text += std::string(word) + " ";
    };
    add("a", 70, 4);
    add("b", 30, 3);
    add("c", 20, (i / 128) % 2 == 0 ? 5 : 1);
    add("d", 4, 2);
    if (i < 600) text += "early ";
    if (i >= 860) text += "late ";
    for (std::uint32_t k = rng() % 12; k > 0; --k) text += "filler ";
    texts.push_back(text.empty() ? "filler" : text);
  }
  return texts;
}

class BlockWand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    schema_ = new query_test::StoreSchema(query_test::store_schema());
    index_ = new TestIndex(build_test_index(schema_->schema, {store_commit(*schema_, corpus())}));
  }
  static void TearDownTestSuite() {
    delete index_;
    delete schema_;
  }

  const SegmentReader& reader() const { return index_->searcher.segment_reader(0); }

  // One scorer per word; the i-th scaled by boosts[i % boosts.size()] when boosts are given.
  std::vector<TermScorer> scorers(const std::vector<std::string>& words,
                                  const std::vector<float>& boosts = {}) const {
    std::vector<TermScorer> out;
    for (const std::string& word : words) {
      const TermQuery query(text_term(*schema_, word), IndexRecordOption::kWithFreqs);
      auto weight =
          query.specialized_weight(EnableScoring::enabled_from_searcher(index_->searcher));
      EXPECT_TRUE(weight);
      const float boost = boosts.empty() ? 1.0f : boosts[out.size() % boosts.size()];
      auto scorer = weight->specialized_scorer(reader(), boost);
      EXPECT_TRUE(scorer);
      out.push_back(std::move(*scorer));
    }
    return out;
  }

  // Every document of any of the words with its score summed in word order.
  std::map<DocId, float> exhaustive(const std::vector<std::string>& words) const {
    std::map<DocId, float> sums;
    for (TermScorer& scorer : scorers(words)) {
      for (DocId doc = scorer.doc(); doc != DOC_TERMINATED; doc = scorer.advance()) {
        auto [it, fresh] = sums.try_emplace(doc, 0.0f);
        it->second += scorer.score();
      }
    }
    return sums;
  }

  Hits run(const std::vector<std::string>& words, float threshold,
           const std::function<float(DocId, float)>& policy, const Wand& wand) const {
    Hits hits;
    auto done = wand(scorers(words), threshold, reader().max_doc(), [&](DocId doc, float s) {
      hits.emplace_back(doc, s);
      return policy(doc, s);
    });
    EXPECT_TRUE(done) << done.error().display();
    return hits;
  }

  static query_test::StoreSchema* schema_;
  static TestIndex* index_;
};

query_test::StoreSchema* BlockWand::schema_ = nullptr;
TestIndex* BlockWand::index_ = nullptr;

// The plain loop's reports over the exhaustive sums.
Hits plain_loop(const std::map<DocId, float>& sums, float threshold,
                const std::function<float(DocId, float)>& policy) {
  Hits hits;
  for (const auto& [doc, score] : sums) {
    if (score > threshold) {
      hits.emplace_back(doc, score);
      threshold = policy(doc, score);
    }
  }
  return hits;
}

// A top-k collector's threshold: the k-th best score once k documents were seen.
std::function<float(DocId, float)> top_k(std::size_t k, float start) {
  auto best = std::make_shared<std::vector<float>>();
  return [=](DocId, float score) {
    best->push_back(score);
    std::ranges::sort(*best, std::greater<>());
    if (best->size() > k) best->resize(k);
    return best->size() == k ? best->back() : start;
  };
}

void expect_same_reports(const Hits& got, const Hits& want, bool bit_exact) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    if (bit_exact) {
      EXPECT_EQ(got[i].second, want[i].second) << got[i].first;
    } else {
      EXPECT_NEAR(got[i].second, want[i].second, 1e-6 * std::abs(want[i].second)) << got[i].first;
    }
  }
}

TEST_F(BlockWand, ReportsWhatThePlainLoopReports) {
  // Two words sum in either order to the same float; more words may round differently, and
  // the top-k policies then stay away from the near ties this corpus does not have.
  const std::vector<std::vector<std::string>> queries = {
      {"a", "b"},  {"b", "d"}, {"a", "b", "c"}, {"a", "b", "c", "d"}, {"d", "c", "early", "late"},
      {"a", "zzz"}};
  for (const auto& [form, wand] : wand_forms()) {
    for (const auto& words : queries) {
      const std::map<DocId, float> sums = exhaustive(words);
      const bool exact = words.size() <= 2;
      SCOPED_TRACE(::testing::Message() << form << " " << words.size());
      const auto keep = [](DocId, float) { return kLowest; };
      const Hits all = run(words, kLowest, keep, wand);
      expect_same_reports(all, plain_loop(sums, kLowest, keep), exact);
      ASSERT_EQ(all.size(), sums.size()) << "every matching document once, in order";

      const auto raise = [](DocId, float score) { return score; };
      expect_same_reports(run(words, kLowest, raise, wand), plain_loop(sums, kLowest, raise),
                          exact);
      for (std::size_t k : {1, 3, 10}) {
        expect_same_reports(run(words, kLowest, top_k(k, kLowest), wand),
                            plain_loop(sums, kLowest, top_k(k, kLowest)), exact);
      }
      // Fixed thresholds at real scores: a document scoring exactly the threshold is left out.
      std::vector<float> scores;
      for (const auto& [doc, score] : sums) scores.push_back(score);
      std::ranges::sort(scores);
      for (float threshold :
           {scores[scores.size() / 2], scores[scores.size() * 9 / 10], scores.back()}) {
        const auto fixed = [&](DocId, float) { return threshold; };
        const Hits above = run(words, threshold, fixed, wand);
        expect_same_reports(above, plain_loop(sums, threshold, fixed), exact);
        for (const auto& [doc, score] : above) EXPECT_GT(score, threshold);
      }
      EXPECT_TRUE(run(words, scores.back(), keep, wand).empty());
    }
  }
}

TEST_F(BlockWand, MaximaNotAboveTheThresholdReportNothing) {
  std::vector<TermScorer> probe = scorers({"a", "b", "zzz"});
  const float max_a = probe[0].max_score();
  const float max_b = probe[1].max_score();
  ASSERT_EQ(probe[2].doc(), DOC_TERMINATED);
  // No prefix of the two live maxima beats the threshold; the absent term, sorted last, then
  // becomes the pivot and ends the loop.
  struct Case {
    std::vector<std::string> words;
    float threshold;
  };
  for (const auto& [form, wand] : wand_forms()) {
    for (const Case& c : {Case{{"a", "b"}, max_a + max_b}, Case{{"zzz", "a", "b"}, max_a + max_b},
                          Case{{"a", "zzz"}, max_a}}) {
      std::size_t calls = 0;
      ASSERT_TRUE(wand(scorers(c.words), c.threshold, reader().max_doc(), [&](DocId, float s) {
        ++calls;
        return s;
      }));
      EXPECT_EQ(calls, 0u) << form << " " << c.words.size();
    }
  }
}

TEST_F(BlockWand, ScorersEndingDuringAlignmentAreDropped) {
  // "early", common and ending long before "late" starts, scores little beside the rare
  // "late": with its maximum as threshold, "late" becomes the pivot with "early" in front of
  // it, and aligning "early" to it exhausts it.
  std::vector<TermScorer> probe = scorers({"early", "late"});
  const float max_early = probe[0].max_score();
  const std::map<DocId, float> sums = exhaustive({"early", "late"});
  const auto keep = [&](DocId, float) { return max_early; };
  for (const auto& [form, wand] : wand_forms()) {
    SCOPED_TRACE(form);
    const Hits got = run({"early", "late"}, max_early, keep, wand);
    expect_same_reports(got, plain_loop(sums, max_early, keep), true);
    ASSERT_FALSE(got.empty());
    EXPECT_GE(got.front().first, 860u);
  }
}

TEST_F(BlockWand, TheTreeReportsWhatTheVectorReports) {
  // Many words, most of them repeated (each occurrence is a scorer of its own), so that many
  // entries meet on one document and the order of the list decides how its score is summed.
  const std::vector<std::string> vocabulary = {"a",     "b",    "c",      "d",
                                               "early", "late", "filler", "zzz"};
  constexpr unsigned kSeed = 44;
  std::mt19937 rng(kSeed);
  for (int q = 0; q < 60; ++q) {
    std::vector<std::string> words(2 + rng() % 300);
    // Lopsided draws: a few words dominate some queries, others stay rare.
    const std::size_t favourite = rng() % vocabulary.size();
    for (std::string& word : words) {
      word = vocabulary[rng() % 3 == 0 ? favourite : rng() % vocabulary.size()];
    }
    SCOPED_TRACE(::testing::Message()
                 << "seed " << kSeed << " query " << q << " of " << words.size() << " words");
    // Some queries weigh their words differently; a zero weight adds nothing to a sum, and
    // a NaN one (never from the parser) makes every sum through it fail the threshold.
    static const std::vector<std::vector<float>> kBoosts = {
        {}, {}, {}, {1.0f, 0.0f, 2.5f}, {1.0f, 1.0f, std::numeric_limits<float>::quiet_NaN()}};
    const std::vector<float>& boosts = kBoosts[q % kBoosts.size()];
    const float fixed_threshold = exhaustive({words[0]}).begin()->second * (1 + rng() % 40);
    // Each run gets its own policy: a top-k policy keeps the scores it has seen.
    using Policy = std::function<float(DocId, float)>;
    const std::vector<std::pair<float, std::function<Policy()>>> policies = {
        {kLowest, [] { return [](DocId, float) { return kLowest; }; }},
        {kLowest, [] { return [](DocId, float score) { return score; }; }},
        {kLowest, [] { return top_k(1, kLowest); }},
        {kLowest, [] { return top_k(10, kLowest); }},
        {fixed_threshold, [&] { return [&](DocId, float) { return fixed_threshold; }; }},
    };
    for (const auto& [threshold, make_policy] : policies) {
      Hits want;
      const Policy reference = make_policy();
      ASSERT_TRUE(block_wand_vector(scorers(words, boosts), threshold, reader().max_doc(),
                                    [&](DocId doc, float score) {
                                      want.emplace_back(doc, score);
                                      return reference(doc, score);
                                    }));
      Hits got;
      ASSERT_TRUE(block_wand_tree(scorers(words, boosts), threshold, reader().max_doc(),
                                  [&, policy = make_policy()](DocId doc, float score) {
                                    got.emplace_back(doc, score);
                                    return policy(doc, score);
                                  }));
      expect_same_reports(got, want, /*bit_exact=*/true);
    }
  }
}

TEST_F(BlockWand, WorkOnTheListGrowsAsNLogN) {
  // The same mix of seven words at n and at 8n scorers: the loop makes about 8 times as many
  // steps, each of which may cost log n more; a walk over the list per step would cost 64 times.
  const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "early", "late", "filler"};
  const auto work = [&](std::size_t n) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < n; ++i) words.push_back(vocabulary[(i * 5 + i / 7) % 7]);
    BlockWandWork spent;
    const auto policy = top_k(10, kLowest);
    EXPECT_TRUE(block_wand_tree(scorers(words), kLowest, reader().max_doc(), policy, &spent));
    return static_cast<double>(spent.list_steps);
  };
  constexpr std::size_t kN = 250;
  // Twice n log n's growth leaves room for the pruning's own variations (about 12 here); a walk
  // per step comes to about 40 already at this size.
  const double bound = 2 * 8 * std::log2(8.0 * kN) / std::log2(kN);
  EXPECT_LT(work(8 * kN) / work(kN), bound);
}

TEST_F(BlockWand, EmptyListAndDamagedPostings) {
  for (const auto& [form, wand] : wand_forms()) {
    SCOPED_TRACE(form);
    std::size_t calls = 0;
    const auto count = [&](DocId, float s) {
      ++calls;
      return s;
    };
    ASSERT_TRUE(wand({}, kLowest, reader().max_doc(), count));
    EXPECT_EQ(calls, 0u);

    // The same postings read as if the segment ended at document 300: the loop stops with
    // DataCorruption before scoring or handing on a document past it.
    constexpr std::uint32_t kShortMaxDoc = 300;
    DocId last = 0;
    for (float threshold : {kLowest, 0.5f}) {
      std::vector<TermScorer> shortened;
      for (TermScorer& t : scorers({"a", "b"})) {
        shortened.emplace_back(t.postings(), FieldNormReader::constant(kShortMaxDoc, 1),
                               Bm25Weight::no_score());
      }
      auto refused = wand(std::move(shortened), threshold, kShortMaxDoc, [&](DocId doc, float) {
        last = doc;
        return threshold;
      });
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), QuarnelError::Kind::kDataCorruption);
      EXPECT_LT(last, kShortMaxDoc);
    }
  }
}

}  // namespace
}  // namespace quarnel
