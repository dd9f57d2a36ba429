// Tests of the phrase prefix query: the expansion must follow an exact occurrence, scores of
// one and of several complete terms, the 50-term expansion limit in byte order, the prefix
// alone as a dictionary range (also without positions), explanations and construction errors.
#include "quarnel/src/query/phrase_prefix_query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::all_scores;
using query_test::build_test_index;
using query_test::compile;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

PhrasePrefixQuery text_phrase_prefix(const query_test::StoreSchema& s,
                                     const std::vector<std::string>& words) {
  std::vector<PhraseTerm> terms;
  for (std::size_t i = 0; i < words.size(); ++i) {
    terms.emplace_back(static_cast<std::uint32_t>(i), text_term(s, words[i]));
  }
  return PhrasePrefixQuery::new_with_offset(std::move(terms));
}

std::vector<DocId> docs_of(const std::vector<std::pair<DocId, float>>& scored) {
  std::vector<DocId> docs;
  for (const auto& [doc, score] : scored) docs.push_back(doc);
  return docs;
}

TEST(PhrasePrefixQuery, TheExpansionFollowsTheExactPhrase) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(
      s.schema, {store_commit(s, {"a b cat", "a b x cat", "a b car dog", "a b dog", "b a cat"})});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const EnableScoring scoring = EnableScoring::enabled_from_searcher(t.searcher);

  // Several complete terms: the exact phrase's BM25 (its own occurrences as the frequency).
  const PhrasePrefixQuery several = text_phrase_prefix(s, {"a", "b", "c"});
  auto weight = compile(several, scoring);
  const auto scored = all_scores(*weight, reader);
  EXPECT_EQ(docs_of(scored), (std::vector<DocId>{0, 2}));
  const std::vector<Term> complete = {text_term(s, "a"), text_term(s, "b")};
  auto bm25 = Bm25Weight::for_terms(*scoring.statistics_provider(), complete);
  ASSERT_TRUE(bm25);
  auto norms = reader.fieldnorm_readers().get_field(s.text);
  ASSERT_TRUE(norms && *norms);
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].second, bm25->score((*norms)->fieldnorm_id(0), 1));
  auto explained = weight->explain(reader, 2);
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->description(), "Phrase Prefix Scorer");
  EXPECT_EQ(explained->value(), scored[1].second);
  ASSERT_TRUE(explained->details() && explained->details()->size() == 1u);
  EXPECT_EQ(explained->details()->front().description(), "TermQuery, product of...");
  auto refused = weight->explain(reader, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarnelError::Kind::kInvalidArgument);
  auto count = several.count(t.searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);

  // One complete term: every match scores 1.0, scoring on or off.
  const PhrasePrefixQuery single = text_phrase_prefix(s, {"b", "c"});
  for (const EnableScoring& mode : {scoring, EnableScoring::disabled_from_searcher(t.searcher)}) {
    const auto singles = all_scores(*compile(single, mode), reader);
    EXPECT_EQ(docs_of(singles), (std::vector<DocId>{0, 2}));
    for (const auto& [doc, score] : singles) EXPECT_EQ(score, 1.0f);
  }
  EXPECT_EQ(docs_of(all_scores(*compile(text_phrase_prefix(s, {"a", "c"}), scoring), reader)),
            std::vector<DocId>{4}) << "only \"b a cat\" has an expansion right after a";

  // A complete term missing from the segment: nothing there.
  auto missing = compile(text_phrase_prefix(s, {"zzz", "c"}), scoring)->scorer(reader, 1.0f);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->kind(), ScorerKind::kEmpty);
}

TEST(PhrasePrefixQuery, ExpandsToTheFiftySmallestTerms) {
  const auto s = query_test::store_schema();
  std::vector<std::string> texts;
  // Words c00 .. c59 in reverse document order, so that byte order is not document order.
  for (int i = 59; i >= 0; --i) texts.push_back(fmt::format("a c{:02}", i));
  TestIndex t = build_test_index(s.schema, {store_commit(s, texts)});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  std::vector<DocId> fifty;  // the documents of c00 .. c49
  for (DocId doc = 10; doc < 60; ++doc) fifty.push_back(doc);

  const PhrasePrefixQuery phrase = text_phrase_prefix(s, {"a", "c"});
  auto weight = compile(phrase, EnableScoring::enabled_from_searcher(t.searcher));
  EXPECT_EQ(docs_of(all_scores(*weight, reader)), fifty);
  // The expansions are only sought to the phrase part's documents: seeking lands where
  // advancing does.
  auto scorer = weight->scorer(reader, 1.0f);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->seek(5), 10u);
  EXPECT_EQ((*scorer)->seek(42), 42u);
  EXPECT_EQ((*scorer)->advance(), 43u);

  // The prefix alone: the same fifty terms through the dictionary, with the boost as score.
  const PhrasePrefixQuery alone =
      PhrasePrefixQuery::new_with_offset({{0, text_term(s, "c")}});
  auto range = compile(alone, EnableScoring::enabled_from_searcher(t.searcher));
  auto boosted = range->scorer(reader, 3.0f);
  ASSERT_TRUE(boosted);
  EXPECT_EQ((*boosted)->score(), 3.0f);
  EXPECT_EQ(docs_of(all_scores(*range, reader)), fifty);
  auto count = alone.count(t.searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 50u);
}

TEST(PhrasePrefixQuery, ThePrefixAloneNeedsNoPositions) {
  const auto s = query_test::store_schema();
  std::vector<std::string> texts(30, "t");
  TestIndex t = build_test_index(s.schema, {store_commit(s, texts)});
  // Ids "1" and "10" .. "19" on the raw id field, indexed without positions.
  const PhrasePrefixQuery alone =
      PhrasePrefixQuery::new_with_offset({{0, Term::from_field_text(s.id, "1")}});
  auto count = alone.count(t.searcher);
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 11u);
  const PhrasePrefixQuery phrase = PhrasePrefixQuery::new_with_offset(
      {{0, Term::from_field_text(s.id, "1")}, {1, Term::from_field_text(s.id, "2")}});
  auto refused = phrase.weight(EnableScoring::disabled_from_schema(s.schema));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Schema error: 'Applied phrase query on field \"id\", which does not have positions "
            "indexed'");
}

TEST(PhrasePrefixQuery, ConstructionAndDebugText) {
  const auto s = query_test::store_schema();
  const auto invariant_text = [](auto&& build) -> std::string {
    try {
      build();
    } catch (const vorbix::util::InvariantViolation& violation) {
      return violation.what();
    }
    return "";
  };
  EXPECT_EQ(invariant_text([] { (void)PhrasePrefixQuery::new_with_offset({}); }),
            "A phrase prefix query is required to have at least one term.");
  EXPECT_EQ(invariant_text([&] {
              (void)PhrasePrefixQuery::new_with_offset(
                  {{0, text_term(s, "a")}, {1, Term::from_field_text(s.id, "b")}});
            }),
            "All terms from a phrase query must belong to the same field");

  // Sorted by offset: the prefix is the term of the largest offset.
  const PhrasePrefixQuery query =
      PhrasePrefixQuery::new_with_offset({{1, text_term(s, "c")}, {0, text_term(s, "a")}});
  EXPECT_EQ(query.max_expansions(), 50u);
  EXPECT_EQ(query.debug(), "PhrasePrefixQuery { field: " + s.text.debug() + ", phrase_terms: [(0, " +
                               text_term(s, "a").debug() + ")], prefix: (1, " +
                               text_term(s, "c").debug() + "), max_expansions: 50 }");
  std::vector<std::pair<std::string, bool>> visited;
  query.query_terms([&](const Term& term, bool positions) {
    visited.emplace_back(std::string(*term.value().as_str()), positions);
  });
  EXPECT_EQ(visited, (std::vector<std::pair<std::string, bool>>{{"a", true}}));
}

}  // namespace
}  // namespace quarnel
