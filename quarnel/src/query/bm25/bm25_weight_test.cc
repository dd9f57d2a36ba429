// Tests of the BM25 core: idf and score values in f32, the maximum score, and the refused
// document frequency.
#include "quarnel/src/query/bm25/bm25_weight.h"

#include <gtest/gtest.h>

#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

TEST(Bm25Weight, IdfScoreAndMaximum) {
  EXPECT_FLOAT_EQ(bm25_idf(1, 10), 1.9924302f);
  EXPECT_GT(bm25_idf(10, 10), 0.0f) << "a term in every document keeps a positive idf";

  // Average 1: cache[1] = ((1 * 0.75) / 1 + 0.25) * 1.2 = 1.2, so tf 1 scores 2.2 / 2.2.
  const Bm25Weight unit = Bm25Weight::new_without_explain(1.0f, 1.0f);
  EXPECT_EQ(unit.cache()[1], 1.2f);
  EXPECT_EQ(unit.score(1, 1), 1.0f);
  EXPECT_FALSE(unit.idf_explain().has_value());

  const Bm25Weight weight = Bm25Weight::for_one_term_without_explain(3, 100, 7.5f);
  EXPECT_EQ(weight.weight(), bm25_idf(3, 100) * 2.2f);
  EXPECT_EQ(weight.tf_factor(20, 4), 4.0f / (4.0f + weight.cache()[20]));
  EXPECT_LT(weight.max_score(), weight.weight());
  EXPECT_EQ(weight.max_score(),
            weight.weight() * (2013265920.0f / (2013265920.0f + weight.cache()[255])));
  // A document made of the term alone, of any normed length, stays below the maximum.
  for (int id : {1, 10, 40, 100, 200, 254}) {
    const auto id8 = static_cast<std::uint8_t>(id);
    EXPECT_LE(weight.score(id8, FIELD_NORMS_TABLE[id8]), weight.max_score()) << id;
  }
}

TEST(Bm25Weight, ADocumentFrequencyAboveTheDocumentCountIsAnInvariantFailure) {
  try {
    (void)Bm25Weight::for_one_term_without_explain(11, 10, 1.0f);
    ADD_FAILURE() << "accepted";
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "10 >= 11");
  }
}

TEST(Explanation, DetailsAndContextAppearOnFirstUse) {
  Explanation idf("idf", 1.5f);
  EXPECT_FALSE(idf.details().has_value());
  idf.add_const("n, number of docs containing this term", 1.0f);
  idf.add_context("line");
  Explanation copy = idf;
  copy.add_const("N", 10.0f);
  ASSERT_TRUE(idf.details());
  EXPECT_EQ(idf.details()->size(), 1u) << "copies are deep";
  EXPECT_EQ(copy.details()->size(), 2u);
  EXPECT_EQ((*idf.context())[0], "line");
  EXPECT_EQ(Explanation::new_with_string("x" + std::to_string(2), 3.0f).description(), "x2");
}

}  // namespace
}  // namespace quarnel
