// Tests of the boolean query and its weight on a small index: the shapes the clause scorers
// are combined into (and which of them stay a term union for WAND), the documents and scores
// each shape gives, the explanations, the single-clause and empty cases, and documents past a
// segment's end refused by every loop.
#include "quarnel/src/query/boolean_query.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/boolean_weight.h"
#include "quarnel/src/query/exclude.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/test_index.h"
#include "quarnel/src/query/test_scorer.h"

namespace quarnel {
namespace {

using query_test::all_scores;
using query_test::build_test_index;
using query_test::compile;
using query_test::docs_of;
using query_test::id_term;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

// Runs boolean queries over one shared segment of ten short texts and compares the different ways
// of reading their results. The suite builds schema and index once; term() makes the leaf queries
// and term_scores() the reference scores from which the table test sums its expected values. That
// test covers the combinations and reads each through every loop, while the later ones take single
// cases: a lone clause, scoring switched off, explanations, the query as a value. The last test
// bypasses BooleanQuery and puts fixed document lists straight into a BooleanWeight.
constexpr float kLowestFloat = std::numeric_limits<float>::lowest();

// a: 0 1 4 6 8; b: 0 2 4 7 8; c: 2 3 4 6 9; d: 5 8 9.
const std::vector<std::string> kTexts = {"a b", "a",   "b c", "c",     "a b c",
                                         "d",   "a c", "b",   "a b d", "c d"};

class BooleanQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    schema_ = new query_test::StoreSchema(query_test::store_schema());
    // All texts go into a single commit and reader() takes segment 0, so the document ids in the
    // expected lists are positions in kTexts. Reordering the texts changes nearly every
    // expectation below.
    index_ = new TestIndex(build_test_index(schema_->schema, {store_commit(*schema_, kTexts)}));
  }
  static void TearDownTestSuite() {
    delete index_;
    delete schema_;
  }

  static const query_test::StoreSchema& s() { return *schema_; }
  static const Searcher& searcher() { return index_->searcher; }
  static const SegmentReader& reader() { return index_->searcher.segment_reader(0); }
  static EnableScoring scoring() { return EnableScoring::enabled_from_searcher(searcher()); }

  static std::unique_ptr<Query> term(const std::string& word) {
    // Frequencies are requested because scorer_union keeps a term union only for postings that
    // read them or are empty; the kTermUnion rows depend on this.
    return std::make_unique<TermQuery>(text_term(s(), word), IndexRecordOption::kWithFreqs);
  }
  // Each word's documents with their BM25 scores.
  static std::map<DocId, float> term_scores(const std::string& word) {
    std::map<DocId, float> out;
    // Each word is scored by its own TermQuery, so the reference values do not pass through the
    // code that combines clauses.
    for (const auto& [doc, score] : all_scores(*compile(*term(word), scoring()), reader())) {
      out[doc] = score;
    }
    return out;
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. The static
  // accessors above dereference these pointers, so they may be called only between the two, not
  // from a static initializer.
  static query_test::StoreSchema* schema_;
  static TestIndex* index_;
};

query_test::StoreSchema* BooleanQueryTest::schema_ = nullptr;
TestIndex* BooleanQueryTest::index_ = nullptr;

using Spec = std::vector<std::pair<Occur, std::string>>;

std::vector<BooleanQuery::Clause> clauses_of(
    const Spec& spec, const std::function<std::unique_ptr<Query>(const std::string&)>& leaf) {
  std::vector<BooleanQuery::Clause> clauses;
  for (const auto& [occur, word] : spec) clauses.emplace_back(occur, leaf(word));
  return clauses;
}

// What specialized_scorer should return: an empty scorer, a list of term scorers still fit for
// WAND, an Exclude around a union that had to be boxed, or anything else that is neither a term
// union nor empty. An intersection minus a MUST_NOT clause also counts as kOther.
enum class Shape { kEmpty, kTermUnion, kExcludeOverBoxedUnion, kOther };

TEST_F(BooleanQueryTest, CombinationShapesDocumentsAndScores) {
  const auto S = Occur::Should;
  const auto M = Occur::Must;
  const auto N = Occur::MustNot;
  struct Row {
    const char* name;
    Spec spec;
    // Without a value the constructor that derives the minimum is used. An explicit 0 is a
    // different case: two SHOULD clauses would otherwise get 1.
    std::optional<std::size_t> minimum;
    Shape shape;
    std::vector<DocId> docs;
  };
  // The lists follow from the postings above. SHOULD a, b minus c is 0 1 2 4 6 7 8 without 2 4 6,
  // leaving 0 1 7 8. For two of a, b, c with MUST d, the candidates are 5 8 9: 5 holds none of the
  // three, 9 only c, and 8 both a and b.
  const std::vector<Row> rows = {
      {"no clause", {}, {}, Shape::kEmpty, {}},
      {"one MUST_NOT", {{N, "a"}}, {}, Shape::kEmpty, {}},
      {"only MUST_NOT", {{N, "a"}, {N, "b"}}, {}, Shape::kEmpty, {}},
      {"minimum above the SHOULD clauses", {{S, "a"}, {S, "b"}, {M, "c"}}, 3, Shape::kEmpty, {}},
      {"MUST with a minimum and no SHOULD", {{M, "a"}, {M, "b"}}, 1, Shape::kEmpty, {}},
      {"all SHOULD terms", {{S, "a"}, {S, "b"}}, {}, Shape::kTermUnion, {0, 1, 2, 4, 6, 7, 8}},
      {"all SHOULD terms, one absent",
       {{S, "a"}, {S, "zzz"}},
       {},
       Shape::kTermUnion,
       {0, 1, 4, 6, 8}},
      {"all SHOULD terms, minimum 0",
       {{S, "a"}, {S, "b"}},
       0,
       Shape::kTermUnion,
       {0, 1, 2, 4, 6, 7, 8}},
      {"SHOULD terms minus MUST_NOT",
       {{S, "a"}, {S, "b"}, {N, "c"}},
       {},
       Shape::kExcludeOverBoxedUnion,
       {0, 1, 7, 8}},
      {"MUST and optional SHOULD", {{M, "a"}, {S, "b"}}, {}, Shape::kOther, {0, 1, 4, 6, 8}},
      {"MUST and required SHOULD", {{M, "a"}, {S, "c"}, {S, "d"}}, 1, Shape::kOther, {4, 6, 8}},
      {"minimum equal to the SHOULD clauses", {{S, "a"}, {S, "b"}}, 2, Shape::kOther, {0, 4, 8}},
      {"minimum 2 of 3", {{S, "a"}, {S, "b"}, {S, "c"}}, 2, Shape::kOther, {0, 2, 4, 6, 8}},
      {"minimum 2 of 3 with MUST", {{S, "a"}, {S, "b"}, {S, "c"}, {M, "d"}}, 2, Shape::kOther, {8}},
      {"MUST, MUST_NOT", {{M, "a"}, {N, "b"}}, {}, Shape::kOther, {1, 6}},
  };
  std::map<std::string, std::map<DocId, float>> scores;
  for (const char* word : {"a", "b", "c", "d"}) scores[word] = term_scores(word);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<BooleanQuery::Clause> clauses = clauses_of(row.spec, term);
    const BooleanQuery query = row.minimum ? BooleanQuery(std::move(clauses), *row.minimum)
                                           : BooleanQuery(std::move(clauses));
    auto weight = compile(query, scoring());
    // The cast gives access to specialized_scorer and also confirms that the query compiles to the
    // summing combiner.
    auto* boolean = dynamic_cast<BooleanWeight<SumCombiner>*>(weight.get());
    ASSERT_NE(boolean, nullptr);
    auto specialized = boolean->specialized_scorer(reader(), 1.0f);
    ASSERT_TRUE(specialized) << specialized.error().display();
    switch (row.shape) {
      case Shape::kEmpty:
        // This has to stop the test on failure, because the next line reads the boxed scorer,
        // which is meant for results that are not a term union.
        ASSERT_FALSE(specialized->is_term_union());
        EXPECT_EQ(specialized->scorer()->kind(), ScorerKind::kEmpty);
        break;
      case Shape::kTermUnion:
        EXPECT_TRUE(specialized->is_term_union());
        break;
      case Shape::kExcludeOverBoxedUnion:
        ASSERT_FALSE(specialized->is_term_union());
        EXPECT_NE(dynamic_cast<Exclude<>*>(specialized->scorer().get()), nullptr);
        break;
      case Shape::kOther:
        ASSERT_FALSE(specialized->is_term_union());
        EXPECT_NE(specialized->scorer()->kind(), ScorerKind::kEmpty);
        break;
    }

    // Every path gives the same documents, each scoring the sum of its matching SHOULD and
    // MUST terms: exact in any order for two terms, within rounding for three.
    const auto hits = all_scores(*weight, reader());
    EXPECT_EQ(docs_of(hits), row.docs);
    for (const auto& [doc, score] : hits) {
      float expected = 0.0f;
      std::size_t terms = 0;
      for (const auto& [occur, word] : row.spec) {
        // A MUST_NOT clause removes documents and never adds to a score.
        if (occur == N) continue;
        // The absent word zzz has no entry in the map; operator[] creates an empty one, so it
        // contributes nothing to the sum.
        if (auto it = scores[word].find(doc); it != scores[word].end()) {
          expected += it->second;
          ++terms;
        }
      }
      if (terms <= 2) {
        EXPECT_EQ(score, expected) << doc;
      } else {
        EXPECT_NEAR(score, expected, 1e-6f * expected) << doc;
      }
    }
    auto boxed = weight->scorer(reader(), 1.0f);
    ASSERT_TRUE(boxed);
    // Compared exactly, even for three terms, so the boxed scorer has to arrive at the same float
    // as the loop behind hits, not merely a close one.
    EXPECT_EQ(query_test::drain_scored(**boxed), hits);
    std::vector<DocId> sliced;
    ASSERT_TRUE(weight->for_each_no_score(reader(), [&](std::span<const DocId> docs) {
      // Documents arrive in blocks whose span is only borrowed for the call, so they are copied
      // out and the joined blocks compared.
      sliced.insert(sliced.end(), docs.begin(), docs.end());
    }));
    EXPECT_EQ(sliced, row.docs);
    std::vector<std::pair<DocId, float>> pruned;
    ASSERT_TRUE(weight->for_each_pruning(kLowestFloat, reader(), [&](DocId doc, float score) {
      pruned.emplace_back(doc, score);
      // Returning the lowest float keeps the threshold where it began, so nothing may be pruned
      // and the result must equal the full list. For the term unions this runs block_wand, for the
      // other shapes the generic loop.
      return kLowestFloat;
    }));
    EXPECT_EQ(pruned, hits);
    // A callback raising the threshold to each reported score: a later equal score is not
    // reported.
    pruned.clear();
    ASSERT_TRUE(weight->for_each_pruning(kLowestFloat, reader(), [&](DocId doc, float score) {
      pruned.emplace_back(doc, score);
      return score;
    }));
    std::vector<std::pair<DocId, float>> rising;
    for (const auto& hit : hits) {
      // Models the rising threshold: scores 1, 3, 3, 2, 4 would leave 1, 3, 4. The comparison is
      // strict, so the second 3 is dropped as well as the 2.
      if (rising.empty() || hit.second > rising.back().second) rising.push_back(hit);
    }
    EXPECT_EQ(pruned, rising);
    // Counting starts from the query rather than the compiled weight, and has to agree with the
    // listed documents.
    auto count = query.count(searcher());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, row.docs.size());
  }
}

TEST_F(BooleanQueryTest, SingleClauseIsTheClauseItself) {
  // Its own scorer, boost passed through, and no minimum applied by `scorer`.
  const std::map<DocId, float> a = term_scores("a");
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(Occur::Should, term("a"));
  // The minimum of 2 cannot be met by one clause, which makes it visible whether a path consults
  // the minimum at all.
  const BooleanQuery query(std::move(clauses), 2);
  auto weight = compile(query, scoring());
  auto scorer = weight->scorer(reader(), 2.0f);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->kind(), ScorerKind::kTerm);
  const auto hits = query_test::drain_scored(**scorer);
  ASSERT_EQ(hits.size(), a.size());
  // Doubling a float is exact, so a boost of 2 can be checked without a tolerance.
  for (const auto& [doc, score] : hits) EXPECT_EQ(score, 2.0f * a.at(doc));
  // The for_each paths combine whatever the number of clauses: one SHOULD clause cannot meet a
  // minimum of 2.
  EXPECT_TRUE(all_scores(*weight, reader()).empty());
}

TEST_F(BooleanQueryTest, TermsWithoutFrequenciesNeverFormATermUnion) {
  std::vector<BooleanQuery::Clause> clauses;
  for (const char* id : {"1", "2"}) {
    // Frequencies are requested here too, yet reads_term_freqs must turn these postings down, so
    // scorer_union falls back to a buffered union. Both ids have to exist in the index: a term
    // with no documents passes that check and would not exercise the fallback.
    clauses.emplace_back(Occur::Should, std::make_unique<TermQuery>(id_term(s(), id),
                                                                    IndexRecordOption::kWithFreqs));
  }
  const BooleanQuery query(std::move(clauses));
  auto weight = compile(query, scoring());
  auto specialized =
      dynamic_cast<BooleanWeight<SumCombiner>&>(*weight).specialized_scorer(reader(), 1.0f);
  ASSERT_TRUE(specialized);
  EXPECT_FALSE(specialized->is_term_union());
  EXPECT_EQ(docs_of(all_scores(*weight, reader())), (std::vector<DocId>{1, 2}));
}

TEST_F(BooleanQueryTest, ScoringDisabledCountsWithoutScores) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(Occur::Must, term("a"));
  clauses.emplace_back(Occur::Should, term("b"));
  const BooleanQuery query(std::move(clauses));
  auto weight = compile(query, EnableScoring::disabled_from_searcher(searcher()));
  const auto hits = all_scores(*weight, reader());
  // These are the documents of a alone. The optional b could change only scores, so with scoring
  // disabled complex_scorer leaves it out of the combination.
  EXPECT_EQ(docs_of(hits), (std::vector<DocId>{0, 1, 4, 6, 8}));
  auto explained = weight->explain(reader(), 4);
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->description(), "BooleanQuery with no scoring");
  EXPECT_EQ(explained->value(), 1.0f);
  // Without scoring, explain returns before it visits the clauses, so there are no details even
  // though document 4 holds both words.
  EXPECT_FALSE(explained->details());
}

TEST_F(BooleanQueryTest, ExplanationsAndTheirRefusals) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(Occur::Should, term("a"));
  clauses.emplace_back(Occur::Should, term("b"));
  clauses.emplace_back(Occur::MustNot, term("d"));
  const BooleanQuery query(std::move(clauses));
  auto weight = compile(query, scoring());
  const auto hits = all_scores(*weight, reader());
  struct Case {
    DocId doc;
    std::size_t details;
  };
  // Document 4 holds a and b; document 2 only b, so a's explanation fails and is left out.
  for (const Case& c : {Case{4, 2}, Case{2, 1}}) {
    // This goes through the query with a document address, where 0 is the segment; the refusals
    // below call explain on the weight itself.
    auto explained = query.explain(searcher(), DocAddress{0, c.doc});
    ASSERT_TRUE(explained) << explained.error().display();
    EXPECT_EQ(explained->description(), "BooleanClause. sum of ...");
    const auto hit = std::ranges::find(hits, c.doc, &std::pair<DocId, float>::first);
    ASSERT_NE(hit, hits.end());
    // The value comes from the combined scorer and not from adding the details up, so it must
    // equal the score found by the loop exactly.
    EXPECT_EQ(explained->value(), hit->second);
    ASSERT_TRUE(explained->details());
    ASSERT_EQ(explained->details()->size(), c.details);
    for (const Explanation& detail : *explained->details()) {
      EXPECT_EQ(detail.description(), "TermQuery, product of...");
    }
  }
  // Excluded (8 holds d), matched by no SHOULD clause (3), past the segment, and 7 (only b)
  // for a AND b.
  std::vector<BooleanQuery::Clause> both;
  both.emplace_back(Occur::Must, term("a"));
  both.emplace_back(Occur::Must, term("b"));
  // The query is a temporary and is gone after this statement; the weight stays usable because it
  // owns the compiled clauses.
  auto conjunction = compile(BooleanQuery(std::move(both)), scoring());
  // Two different checks refuse these: 7'000 fails the comparison with max_doc before any seek,
  // while for 8, 3 and 7 the seek does not land on the document asked for.
  for (const auto& [explaining, doc] :
       {std::pair{weight.get(), DocId{8}}, std::pair{weight.get(), DocId{3}},
        std::pair{weight.get(), DocId{7'000}}, std::pair{conjunction.get(), DocId{7}}}) {
    auto refused = explaining->explain(reader(), doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().display(),
        QuarnelError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match")
            .display());
  }
}

TEST_F(BooleanQueryTest, QueryValueDebugCloneAndTerms) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(Occur::Must, term("a"));
  clauses.emplace_back(Occur::MustNot, term("b"));
  const BooleanQuery query(std::move(clauses));
  // A MUST clause is present, so not all clauses are SHOULD and the derived minimum is 0.
  EXPECT_EQ(query.minimum_number_should_match(), 0u);
  const std::string expected = "BooleanQuery { subqueries: [(Must, " + term("a")->debug() +
                               "), (MustNot, " + term("b")->debug() +
                               ")], minimum_number_should_match: 0 }";
  EXPECT_EQ(query.debug(), expected);
  // The clone is compared through its debug text, which covers the clauses, their order and the
  // minimum.
  EXPECT_EQ(query.box_clone()->debug(), expected);
  std::vector<std::string> seen;
  // The term of the MUST_NOT clause is expected too, after that of the MUST clause, since terms
  // are visited in clause order whatever the occur.
  query.query_terms([&](const Term& t, bool) { seen.push_back(t.debug()); });
  EXPECT_EQ(seen,
            (std::vector<std::string>{text_term(s(), "a").debug(), text_term(s(), "b").debug()}));

  struct Case {
    Spec spec;
    std::size_t minimum;
  };
  // Covers both ways to a minimum of 0, no clause at all and a clause that is not SHOULD, as well
  // as the minimum staying 1 when a second SHOULD clause is added.
  for (const Case& c : {Case{{}, 0}, Case{{{Occur::Should, "a"}}, 1},
                        Case{{{Occur::Should, "a"}, {Occur::Should, "b"}}, 1},
                        Case{{{Occur::Should, "a"}, {Occur::MustNot, "b"}}, 0}}) {
    EXPECT_EQ(BooleanQuery(clauses_of(c.spec, term)).minimum_number_should_match(), c.minimum);
  }
}

// A clause whose scorer hands out fixed documents, some past the segment's end.
class FixedWeight final : public Weight {
 public:
  explicit FixedWeight(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, float) const override {
    // Reader and boost play no part. Every call makes a new scorer from the stored list, which
    // lets one weight serve the three loops of the test below.
    return query_test::vec_scorer(docs_);
  }

 private:
  std::vector<DocId> docs_;
};

TEST_F(BooleanQueryTest, DocumentsPastTheSegmentEndAreRefused) {
  const std::uint32_t past = reader().max_doc() + 5;
  std::vector<BooleanWeightClause> weights;
  weights.emplace_back(Occur::Should, std::make_unique<FixedWeight>(std::vector<DocId>{1, 3}));
  // The document past the end comes last, after valid ones from both clauses. At minimum 1 the two
  // lists form a union running 1, 2, 3 and then the bad id, so the check has to act in the middle
  // of a loop.
  weights.emplace_back(Occur::Should, std::make_unique<FixedWeight>(std::vector<DocId>{2, past}));
  const auto weight = BooleanWeight<SumCombiner>::with_minimum_number_should_match(
      std::move(weights), 1, true, [] { return SumCombiner(); });
  std::vector<DocId> seen;
  const auto expect_refused = [&](const Result<void>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), QuarnelError::Kind::kDataCorruption);
    // Valid documents may have been delivered before the refusal, so seen need not be empty; what
    // counts is that the callback never received an id at or beyond max_doc.
    for (DocId doc : seen) EXPECT_LT(doc, reader().max_doc());
    // Cleared so that each loop is judged by its own documents.
    seen.clear();
  };
  expect_refused(weight.for_each(reader(), [&](DocId doc, float) { seen.push_back(doc); }));
  expect_refused(weight.for_each_no_score(reader(), [&](std::span<const DocId> docs) {
    seen.insert(seen.end(), docs.begin(), docs.end());
  }));
  expect_refused(weight.for_each_pruning(kLowestFloat, reader(), [&](DocId doc, float) {
    seen.push_back(doc);
    // The threshold stays at the lowest value, so the bad document cannot escape the check by
    // being pruned for its score.
    return kLowestFloat;
  }));
}

}  // namespace
}  // namespace quarnel
