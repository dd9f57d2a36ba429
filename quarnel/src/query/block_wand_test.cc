// Tests of block-max WAND against the plain threshold loop over exhaustively summed term
// scores, on a corpus of several postings blocks per term: every callback policy must see the
// same (document, score) sequence, and the edge cases (absent terms, maxima at the threshold,
// exact ties, scorers ending during alignment, damaged postings) behave as the loop defines.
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

  std::vector<TermScorer> scorers(const std::vector<std::string>& words) const {
    std::vector<TermScorer> out;
    for (const std::string& word : words) {
      const TermQuery query(text_term(*schema_, word), IndexRecordOption::kWithFreqs);
      auto weight =
          query.specialized_weight(EnableScoring::enabled_from_searcher(index_->searcher));
      EXPECT_TRUE(weight);
      auto scorer = weight->specialized_scorer(reader(), 1.0f);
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
           const std::function<float(DocId, float)>& policy) const {
    Hits hits;
    auto done = block_wand(scorers(words), threshold, reader().max_doc(), [&](DocId doc, float s) {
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
  for (const auto& words : queries) {
    const std::map<DocId, float> sums = exhaustive(words);
    const bool exact = words.size() <= 2;
    SCOPED_TRACE(words.size());
    const auto keep = [](DocId, float) { return kLowest; };
    const Hits all = run(words, kLowest, keep);
    expect_same_reports(all, plain_loop(sums, kLowest, keep), exact);
    ASSERT_EQ(all.size(), sums.size()) << "every matching document once, in order";

    const auto raise = [](DocId, float score) { return score; };
    expect_same_reports(run(words, kLowest, raise), plain_loop(sums, kLowest, raise), exact);
    for (std::size_t k : {1, 3, 10}) {
      expect_same_reports(run(words, kLowest, top_k(k, kLowest)),
                          plain_loop(sums, kLowest, top_k(k, kLowest)), exact);
    }
    // Fixed thresholds at real scores: a document scoring exactly the threshold is left out.
    std::vector<float> scores;
    for (const auto& [doc, score] : sums) scores.push_back(score);
    std::ranges::sort(scores);
    for (float threshold :
         {scores[scores.size() / 2], scores[scores.size() * 9 / 10], scores.back()}) {
      const auto fixed = [&](DocId, float) { return threshold; };
      const Hits above = run(words, threshold, fixed);
      expect_same_reports(above, plain_loop(sums, threshold, fixed), exact);
      for (const auto& [doc, score] : above) EXPECT_GT(score, threshold);
    }
    EXPECT_TRUE(run(words, scores.back(), keep).empty());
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
  for (const Case& c : {Case{{"a", "b"}, max_a + max_b}, Case{{"zzz", "a", "b"}, max_a + max_b},
                        Case{{"a", "zzz"}, max_a}}) {
    std::size_t calls = 0;
    ASSERT_TRUE(block_wand(scorers(c.words), c.threshold, reader().max_doc(), [&](DocId, float s) {
      ++calls;
      return s;
    }));
    EXPECT_EQ(calls, 0u) << c.words.size();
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
  const Hits got = run({"early", "late"}, max_early, keep);
  expect_same_reports(got, plain_loop(sums, max_early, keep), true);
  ASSERT_FALSE(got.empty());
  EXPECT_GE(got.front().first, 860u);
}

TEST_F(BlockWand, EmptyListAndDamagedPostings) {
  std::size_t calls = 0;
  const auto count = [&](DocId, float s) {
    ++calls;
    return s;
  };
  ASSERT_TRUE(block_wand({}, kLowest, reader().max_doc(), count));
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
    auto refused = block_wand(std::move(shortened), threshold, kShortMaxDoc, [&](DocId doc, float) {
      last = doc;
      return threshold;
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), QuarnelError::Kind::kDataCorruption);
    EXPECT_LT(last, kShortMaxDoc);
  }
}

}  // namespace
}  // namespace quarnel
