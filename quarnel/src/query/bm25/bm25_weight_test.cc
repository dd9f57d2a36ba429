// Tests of the BM25 weight: idf and score values in f32, the maximum score, weights from
// index statistics for one term and for a phrase, boosts, explanations and the refused inputs.
#include "quarnel/src/query/bm25/bm25_weight.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

TEST(Bm25Weight, IdfScoreAndMaximum) {
  // x = 9 + 0.5 and the denominator is 1.5, so the result is ln(1 + 6.3333) = ln(7.3333).
  EXPECT_FLOAT_EQ(bm25_idf(1, 10), 1.9924302f);
  // Here x is 0.5 and the denominator 10.5: ln(1.0476), about 0.047.
  EXPECT_GT(bm25_idf(10, 10), 0.0f) << "a term in every document keeps a positive idf";

  // Average 1: cache[1] = ((1 * 0.75) / 1 + 0.25) * 1.2 = 1.2, so tf 1 scores 2.2 / 2.2.
  const Bm25Weight unit = Bm25Weight::new_without_explain(1.0f, 1.0f);
  EXPECT_EQ(unit.cache()[1], 1.2f);
  EXPECT_EQ(unit.score(1, 1), 1.0f);
  EXPECT_FALSE(unit.idf_explain().has_value());

  const Bm25Weight weight = Bm25Weight::for_one_term_without_explain(3, 100, 7.5f);
  // Exact equality works because 1.0f + kBm25K1 rounds to the same f32 as the literal 2.2f.
  EXPECT_EQ(weight.weight(), bm25_idf(3, 100) * 2.2f);
  EXPECT_EQ(weight.tf_factor(20, 4), 4.0f / (4.0f + weight.cache()[20]));
  // Floats of this size are 128 apart, so the strict comparison can hold only if the normaliser of
  // id 255 exceeds 64 and really changes the sum in the denominator.
  EXPECT_LT(weight.max_score(), weight.weight());
  EXPECT_EQ(weight.max_score(),
            weight.weight() * (2013265920.0f / (2013265920.0f + weight.cache()[255])));
  // A document made of the term alone, of any normed length, stays below the maximum.
  for (int id : {1, 10, 40, 100, 200, 254}) {
    const auto id8 = static_cast<std::uint8_t>(id);
    // With an average of 7.5 the normaliser is 0.12 * dl + 0.3, so tf = dl gives dl / (1.12 * dl +
    // 0.3), which climbs towards 1 / 1.12, about 0.893. Long fields come so close to that limit
    // that rounding may make them equal, hence <= rather than <.
    EXPECT_LE(weight.score(id8, FIELD_NORMS_TABLE[id8]), weight.max_score()) << id;
  }
}

TEST(Bm25Weight, ADocumentFrequencyAboveTheDocumentCountIsAnInvariantFailure) {
  try {
    (void)Bm25Weight::for_one_term_without_explain(11, 10, 1.0f);
    // Reached only when nothing was thrown; without it a missing exception would let the test
    // pass.
    ADD_FAILURE() << "accepted";
  } catch (const vorbix::util::InvariantViolation& e) {
    // The document count comes first in the text, then the document frequency.
    EXPECT_STREQ(e.what(), "10 >= 11");
  }
}

// Fixed statistics; a term missing from the table fails as a damaged segment would.
class FixedStatistics final : public Bm25StatisticsProvider {
 public:
  FixedStatistics(std::uint64_t tokens, std::uint64_t docs, std::map<std::string, std::uint64_t> dfs)
      : tokens_(tokens), docs_(docs), dfs_(std::move(dfs)) {}
  // The field is ignored, so each field reports the same token total.
  Result<std::uint64_t> total_num_tokens(Field) const override { return tokens_; }
  Result<std::uint64_t> total_num_docs() const override { return docs_; }
  Result<std::uint64_t> doc_freq(const Term& term) const override {
    auto it = dfs_.find(std::string(term.value().as_str().value_or("")));
    // An internal error, not DataCorruption, so a test can tell a failure passed through from one
    // that for_terms raises itself.
    if (it == dfs_.end()) return std::unexpected(QuarnelError::internal_error("no such term"));
    return it->second;
  }

 private:
  std::uint64_t tokens_;
  std::uint64_t docs_;
  std::map<std::string, std::uint64_t> dfs_;
};

// Tests pass another field id only to build terms that must not be mixed.
Term text_term(std::string_view text, std::uint32_t field = 0) {
  return Term::from_field_text(Field::from_field_id(field), text);
}

void expect_node(const Explanation& node, std::string_view description, float value,
                 std::size_t children) {
  EXPECT_EQ(node.description(), description);
  EXPECT_EQ(node.value(), value) << description;
  // Absent details count as zero children, so leaves can be checked without first testing the
  // optional.
  EXPECT_EQ(node.details() ? node.details()->size() : 0u, children) << description;
}

TEST(Bm25Weight, WeightsFromStatistics) {
  // "c" is deliberately impossible: 11 documents out of 10. "a" and "b" are valid.
  const FixedStatistics stats(75, 10, {{"a", 1}, {"b", 3}, {"c", 11}});
  const float avgdl = 75.0f / 10.0f;

  const std::vector<Term> one{text_term("a")};
  auto single = Bm25Weight::for_terms(stats, one);
  ASSERT_TRUE(single) << single.error().display();
  // Stricter than the EXPECT_FLOAT_EQ on the same idf above: the product must match to the last
  // bit.
  EXPECT_EQ(single->weight(), 1.9924302f * 2.2f);
  EXPECT_EQ(single->average_fieldnorm(), avgdl);
  ASSERT_TRUE(single->idf_explain());
  expect_node(*single->idf_explain(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))",
              bm25_idf(1, 10), 2);
  expect_node((*single->idf_explain()->details())[0], "n, number of docs containing this term",
              1.0f, 0);
  expect_node((*single->idf_explain()->details())[1], "N, total number of docs", 10.0f, 0);

  // A phrase: the idfs summed in list order, under a childless "idf" node.
  const std::vector<Term> phrase{text_term("a"), text_term("b")};
  auto summed = Bm25Weight::for_terms(stats, phrase);
  ASSERT_TRUE(summed) << summed.error().display();
  // The leading 0.0f mirrors the accumulator in for_terms. The idfs are about 1.992 and 1.145, so
  // the node holds about 3.138.
  expect_node(*summed->idf_explain(), "idf", 0.0f + bm25_idf(1, 10) + bm25_idf(3, 10), 0);
  // The sum is scaled once; scaling each idf and then adding could round differently.
  EXPECT_EQ(summed->weight(), (bm25_idf(1, 10) + bm25_idf(3, 10)) * 2.2f);

  // A statistics error comes back unchanged.
  const std::vector<Term> missing{text_term("a"), text_term("zzz")};
  // "a" is found first, so the failure arises on the second lookup, after part of the sum exists.
  auto failed = Bm25Weight::for_terms(stats, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), QuarnelError::internal_error("no such term").display());

  // A damaged dictionary counting a term in more documents than there are: DataCorruption,
  // alone or in a phrase, rather than the idf's invariant failure.
  for (const std::vector<Term>& terms : {std::vector<Term>{text_term("c")},
                                         std::vector<Term>{text_term("a"), text_term("c")}}) {
    // In the phrase "a" passes with 1 <= 10 before "c" fails, so the check is shown to cover later
    // terms as well as the first.
    auto damaged = Bm25Weight::for_terms(stats, terms);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), QuarnelError::Kind::kDataCorruption);
    EXPECT_EQ(damaged.error().display(),
              QuarnelError(DataCorruption::comment_only("a term is counted in 11 documents of 10"))
                  .display());
  }

  // Scoring disabled: tf 1 at norm id 1 scores exactly 1.0.
  const Bm25Weight none = Bm25Weight::no_score();
  EXPECT_EQ(none.score(1, 1), 1.0f);
  EXPECT_EQ(none.average_fieldnorm(), 1.0f);
  expect_node(*none.idf_explain(), "<no score>", 1.0f, 0);
}

TEST(Bm25Weight, BoostAndExplanation) {
  const Bm25Weight weight = Bm25Weight::for_one_term(3, 100, 7.5f);
  const Bm25Weight doubled = weight.boost_by(2.0f);
  // Exact comparison is possible because multiplying by 2 changes only a float's exponent, so no
  // rounding differs between the two sides.
  EXPECT_EQ(doubled.score(20, 4), 2.0f * weight.score(20, 4));
  EXPECT_EQ(doubled.max_score(), 2.0f * weight.max_score());
  // The boost goes into the weight alone; the idf node still shows the unboosted value.
  EXPECT_EQ(doubled.idf_explain()->value(), weight.idf_explain()->value());
  EXPECT_EQ(doubled.idf_explain()->details()->size(), 2u);

  const Explanation explained = weight.explain(42, 3);
  const float tf = 3.0f;
  const float factor = tf / (weight.cache()[42] + tf);
  expect_node(explained, "TermQuery, product of...", weight.weight() * factor, 3);
  // explain() and score() compute the value separately, so this catches a change made to only one
  // of them.
  EXPECT_EQ(explained.value(), weight.score(42, 3));
  const auto& top = *explained.details();
  expect_node(top[0], "(K1+1)", 2.2f, 0);
  expect_node(top[1], "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", bm25_idf(3, 100), 2);
  // The five children are checked by position below, so reordering the add_const calls in
  // explain() breaks this test.
  expect_node(top[2], "freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor, 5);
  const auto& freq = *top[2].details();
  expect_node(freq[0], "freq, occurrences of term within document", 3.0f, 0);
  expect_node(freq[1], "k1, term saturation parameter", 1.2f, 0);
  expect_node(freq[2], "b, length normalization parameter", 0.75f, 0);
  expect_node(freq[3], "dl, length of field", static_cast<float>(FIELD_NORMS_TABLE[42]), 0);
  expect_node(freq[4], "avgdl, average length of field", 7.5f, 0);

  // Without an idf explanation the node has only the constant and the frequency.
  EXPECT_EQ(Bm25Weight::new_without_explain(1.0f, 1.0f).explain(1, 1).details()->size(), 2u);
}

TEST(Bm25Weight, InvariantTexts) {
  // (Statistics above the document count are DataCorruption: WeightsFromStatistics.)
  const FixedStatistics stats(10, 10, {{"a", 1}});
  const std::vector<Term> none;
  // Both terms have the same text, so only the field id can cause the refusal.
  const std::vector<Term> two_fields{text_term("a", 0), text_term("a", 1)};
  const struct {
    // A span owns nothing: the vectors above must be named locals that outlive the loop.
    std::span<const Term> terms;
    const char* text;
  } cases[] = {
      {none, "Bm25 requires at least one term"},
      {two_fields, "All terms must belong to the same field."},
  };
  // Misuse by the caller is thrown even though for_terms returns a Result; both checks run before
  // the statistics are asked for anything.
  for (const auto& c : cases) {
    try {
      (void)Bm25Weight::for_terms(stats, c.terms);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const vorbix::util::InvariantViolation& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(Explanation, DetailsAndContextAppearOnFirstUse) {
  Explanation idf("idf", 1.5f);
  EXPECT_FALSE(idf.details().has_value());
  idf.add_const("n, number of docs containing this term", 1.0f);
  idf.add_context("line");
  // The copy is taken when idf already has one detail and a context line, so the next addition
  // would show up in idf if the two shared storage.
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
