// Tests of term sets: grouping and duplicates, one field scoring the boost and several fields
// united at 1.0, refused fields and unorderable values, absent terms, and a segment without
// documents.
#include "quarnel/src/query/term_set_query.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/boost_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::all_scores;
using query_test::build_test_index;
using query_test::compile;
using query_test::dictionary_texts;
using query_test::id_term;
using query_test::scored_docs;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

TEST(TermSetQuery, KeepsEachTermOnceAndReportsItOnce) {
  const auto s = query_test::store_schema();
  const TermSetQuery query({text_term(s, "c"), text_term(s, "b"), text_term(s, "c"),
                            id_term(s, "3")});
  ASSERT_EQ(query.terms_map().size(), 2u);
  EXPECT_EQ(query.terms_map().at(s.text), (std::vector<Term>{text_term(s, "b"), text_term(s, "c")}));
  std::vector<std::string> visited;
  query.query_terms([&](const Term& term, bool positions) {
    EXPECT_FALSE(positions);
    visited.push_back(term.debug());
  });
  EXPECT_EQ(visited, (std::vector<std::string>{id_term(s, "3").debug(), text_term(s, "b").debug(),
                                               text_term(s, "c").debug()}));
  EXPECT_EQ(query.debug(), "TermSetQuery { terms_map: {Field(0): [" + id_term(s, "3").debug() +
                               "], Field(1): [" + text_term(s, "b").debug() + ", " +
                               text_term(s, "c").debug() + "]} }");
}

TEST(TermSetQuery, OneFieldScoresTheBoostSeveralFieldsOne) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, dictionary_texts())});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const auto scoring = EnableScoring::enabled_from_searcher(t.searcher);

  const TermSetQuery one_field({text_term(s, "b"), text_term(s, "c"), text_term(s, "zzz")});
  auto one = compile(one_field, scoring);
  auto one_scorer = one->scorer(reader, 2.5f);
  ASSERT_TRUE(one_scorer);
  EXPECT_EQ(scored_docs(**one_scorer),
            (std::vector<std::pair<DocId, float>>{{1, 2.5f}, {2, 2.5f}, {3, 2.5f}}));

  // Document 3 holds "b" in the text and is "3" by id: delivered once.
  const TermSetQuery two_fields({text_term(s, "b"), id_term(s, "3"), id_term(s, "5")});
  auto two = compile(two_fields, scoring);
  auto two_scorer = two->scorer(reader, 2.5f);
  ASSERT_TRUE(two_scorer);
  EXPECT_EQ(scored_docs(**two_scorer),
            (std::vector<std::pair<DocId, float>>{{1, 1.0f}, {3, 1.0f}, {5, 1.0f}}));
  const BoostQuery boosted(two_fields.box_clone(), 3.0f);
  EXPECT_EQ(all_scores(*compile(boosted, scoring), reader),
            (std::vector<std::pair<DocId, float>>{{1, 1.0f}, {3, 1.0f}, {5, 1.0f}}));
  auto count = two_fields.count(t.searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
}

TEST(TermSetQuery, AbsentTermsAndNoTermsMatchNothing) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, dictionary_texts())});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  for (const TermSetQuery& query :
       {TermSetQuery({text_term(s, "aa"), text_term(s, "zz")}), TermSetQuery({})}) {
    auto weight = compile(query, EnableScoring::disabled_from_schema(s.schema));
    auto scorer = weight->scorer(reader, 1.0f);
    ASSERT_TRUE(scorer);
    EXPECT_EQ((*scorer)->doc(), DOC_TERMINATED);
    auto count = query.count(t.searcher);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
  }
}

TEST(TermSetQuery, RefusesUnindexedFieldsAndUnorderableValues) {
  SchemaBuilder builder = Schema::builder();
  TextOptions stored_only;
  stored_only.stored = true;
  const Field x = builder.add_text_field("x", stored_only);
  NumericOptions indexed;
  indexed.indexed = true;
  const Field n = builder.add_field(FieldEntry("n", FieldType::u64(indexed)));
  const Schema schema = std::move(builder).build();

  auto unindexed = TermSetQuery({Term::from_field_text(x, "a")})
                       .weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_FALSE(unindexed);
  EXPECT_EQ(unindexed.error().display(),
            QuarnelError::schema_error("Field \"x\" is not indexed.").display());

  // i64 0 and u64 2^63 have the same 8 value bytes: the set cannot hold both.
  auto equal_values = TermSetQuery({Term::from_field_u64(n, std::uint64_t{1} << 63),
                                    Term::from_field_i64(n, 0)})
                          .weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_FALSE(equal_values);
  EXPECT_EQ(equal_values.error().kind(), QuarnelError::Kind::kIoError);
  EXPECT_NE(equal_values.error().display().find("Error inserting duplicate key"), std::string::npos)
      << equal_values.error().display();
}

TEST(TermSetQuery, ASegmentWithoutDocumentsGivesAnExhaustedSet) {
  const auto s = query_test::store_schema();
  auto index = IndexBuilder().schema(s.schema).settings(segment_test::inline_compression())
                   .create_in_ram();
  ASSERT_TRUE(index);
  auto reader = SegmentReader::open(segment_test::write_segment(*index, {}));
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_EQ(reader->max_doc(), 0u);
  const TermSetQuery query({text_term(s, "a")});
  auto weight = compile(query, EnableScoring::disabled_from_schema(s.schema));
  auto scorer = weight->scorer(*reader, 1.0f);
  ASSERT_TRUE(scorer) << scorer.error().display();
  EXPECT_EQ((*scorer)->doc(), DOC_TERMINATED);
  EXPECT_EQ((*scorer)->count_including_deleted(), 0u);
}

}  // namespace
}  // namespace quarnel
