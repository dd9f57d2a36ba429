// Tests of the boost, all and empty queries: multiplied scores and nested explanations, debug
// texts, the all query's buffers and counts with and without deletes, and the empty query.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/all_query.h"
#include "quarnel/src/query/boost_query.h"
#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::all_scores;
using query_test::build_test_index;
using query_test::compile;
using query_test::id_term;
using query_test::slice_sizes;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

// Boosts reach the scorer as one product: the outer weight hands 1 x 3 down, the inner one makes
// it 3 x 2 = 6, and the term weight receives 6. An explanation is built the other way, each level
// multiplying the value of the level below. Doubling a float is exact, so plain * 2 * 3 and plain
// * 6 round to the same number and the comparisons can ask for equality.
TEST(BoostQuery, ScoresMultiplyAndExplanationsNest) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, {"a b", "b", "a a c"})});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const TermQuery term(text_term(s, "a"), IndexRecordOption::kWithFreqs);
  const BoostQuery nested(std::make_unique<BoostQuery>(term.box_clone(), 2.0f), 3.0f);
  const EnableScoring scoring = EnableScoring::enabled_from_searcher(t.searcher);
  const auto plain = all_scores(*compile(term, scoring), reader);
  const auto boosted = all_scores(*compile(nested, scoring), reader);
  ASSERT_EQ(boosted.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(boosted[i].second, plain[i].second * 6.0f);
  }
  auto count = nested.count(t.searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);

  // The word "a" is in documents 0 and 2, so document 2 is the second match and its plain score is
  // plain[1].
  auto explained = nested.explain(t.searcher, DocAddress{0, 2});
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->description(), "Boost x3 of ...");
  ASSERT_TRUE(explained->details());
  const Explanation& inner = explained->details()->front();
  EXPECT_EQ(inner.description(), "Boost x2 of ...");
  EXPECT_EQ(inner.value(), plain[1].second * 2.0f);
  EXPECT_EQ(explained->value(), plain[1].second * 2.0f * 3.0f);
  EXPECT_EQ(inner.details()->front().description(), "TermQuery, product of...");
  // Document 1 holds only "b". The error of the term weight passes through both boosts, which
  // return it before building an explanation of their own.
  auto refused = nested.explain(t.searcher, DocAddress{0, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarnelError::Kind::kInvalidArgument);

  // Without scores the inner weight is used unwrapped.
  auto unscored = compile(nested, EnableScoring::disabled_from_searcher(t.searcher));
  // Both nested queries hand back their inner weight, so the term weight itself comes out; a
  // wrapper left at either level would make the cast null.
  EXPECT_NE(dynamic_cast<TermWeight*>(unscored.get()), nullptr);

  // The text has neither a trailing fraction nor an exponent. The float nearest to 1e20 is
  // 100000002004087734272, yet the expected text is the short number that names it, padded with
  // zeros.
  const struct {
    float boost;
    const char* text;
  } texts[] = {{2.0f, "Boost(query=AllQuery, boost=2)"},
               {0.5f, "Boost(query=AllQuery, boost=0.5)"},
               {1e20f, "Boost(query=AllQuery, boost=100000000000000000000)"}};
  for (const auto& c : texts) {
    EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), c.boost).debug(), c.text);
    // The clone must carry both the inner query and the factor, which the debug text shows
    // together.
    EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), c.boost).box_clone()->debug(), c.text);
  }
}

// The two segments separate what is matched from what is counted: matching yields every document
// below max_doc, deleted ones included, while the count leaves the deleted ones out.
TEST(AllQuery, EveryDocumentInBuffersAndAliveCounts) {
  const auto s = query_test::store_schema();
  std::vector<std::string> texts(130, "x");
  query_test::TestCommit with_deletes = store_commit(s, std::vector<std::string>(10, "y"), 130);
  with_deletes.deletes = {id_term(s, "131"), id_term(s, "135")};
  TestIndex t = build_test_index(s.schema, {store_commit(s, texts), std::move(with_deletes)});
  ASSERT_EQ(t.searcher.segment_readers().size(), 2u);
  const AllQuery all;
  EXPECT_EQ(all.debug(), "AllQuery");
  auto weight = compile(all, EnableScoring::enabled_from_searcher(t.searcher));
  for (const SegmentReader& reader : t.searcher.segment_readers()) {
    // The segments are told apart by size, so the loop does not depend on their order. max_doc
    // still includes the two deleted documents, which makes it 10 for the second segment.
    const bool big = reader.max_doc() == 130;
    const std::vector<std::size_t> slices =
        big ? std::vector<std::size_t>{64, 64, 2} : std::vector<std::size_t>{10};
    // 130 documents come as 64 + 64 + 2, the last slice being a short one; the 10 of the other
    // segment fit in one.
    EXPECT_EQ(slice_sizes(*weight, reader), slices);
    EXPECT_EQ(*weight->count(reader), big ? 130u : 8u);
    const auto scores = all_scores(*weight, reader);
    EXPECT_EQ(scores.size(), reader.max_doc()) << "deleted documents included";
    for (const auto& [doc, score] : scores) EXPECT_EQ(score, 1.0f);
    auto halved = weight->scorer(reader, 0.5f);
    ASSERT_TRUE(halved);
    // The constant score is 1, so a boost of 0.5 is the score itself. The factor is applied by a
    // boost scorer around the all scorer, as the kind below shows.
    EXPECT_EQ((*halved)->score(), 0.5f);
    EXPECT_EQ((*halved)->kind(), ScorerKind::kBoost);
    auto explained = weight->explain(reader, reader.max_doc() - 1);
    ASSERT_TRUE(explained);
    EXPECT_EQ(explained->description(), "AllQuery");
    // The last valid document is max_doc - 1, so max_doc itself has to be refused.
    EXPECT_FALSE(weight->explain(reader, reader.max_doc()));
  }
  auto count = all.count(t.searcher);
  ASSERT_TRUE(count);
  // 130 from the first segment and 10 - 2 = 8 from the second.
  EXPECT_EQ(*count, 138u);

  // Counting from the middle without stepping; a scorer over no document.
  AllScorer scorer(130);
  EXPECT_EQ(scorer.seek(100), 100u);
  // The current document is part of the count: 100 to 129 makes 30. Counting uses the scorer up,
  // so it ends on the terminator.
  EXPECT_EQ(scorer.count_including_deleted(), 30u);
  EXPECT_EQ(scorer.doc(), DOC_TERMINATED);
  AllScorer nothing(0);
  EXPECT_EQ(nothing.doc(), DOC_TERMINATED);
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  EXPECT_EQ(nothing.fill_buffer(buffer), 0u);
  EXPECT_EQ(nothing.count_including_deleted(), 0u);
  // The fast path stops where a block would reach max_doc.
  AllScorer edge(65);
  // With 65 documents the first call fills the whole buffer with 0 to 63, and the second returns
  // only document 64, written over the first entry.
  ASSERT_EQ(edge.fill_buffer(buffer), 64u);
  EXPECT_EQ(buffer[63], 63u);
  EXPECT_EQ(edge.fill_buffer(buffer), 1u);
  EXPECT_EQ(buffer[0], 64u);
}

TEST(EmptyQuery, MatchesNothing) {
  const auto s = query_test::store_schema();
  TestIndex empty = build_test_index(s.schema, {});
  const EmptyQuery query;
  auto count = query.count(empty.searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(query.debug(), "EmptyQuery");

  TestIndex t = build_test_index(s.schema, {store_commit(s, {"a"})});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  auto weight = compile(query, EnableScoring::enabled_from_searcher(t.searcher));
  // The braces build a vector with one element of value 0, where parentheses would build an empty
  // one: a single slice of length zero is expected.
  EXPECT_EQ(slice_sizes(*weight, reader), std::vector<std::size_t>{0});
  EXPECT_TRUE(all_scores(*weight, reader).empty());
  std::size_t calls = 0;
  // With the lowest finite threshold no ordinary score could be held back by pruning, so zero
  // calls can only mean that no document was offered.
  ASSERT_TRUE(weight->for_each_pruning(std::numeric_limits<float>::lowest(), reader,
                                       [&](DocId, float score) {
                                         ++calls;
                                         return score;
                                       }));
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(*weight->count(reader), 0u);
  auto explained = query.explain(t.searcher, DocAddress{0, 0});
  ASSERT_FALSE(explained);
  EXPECT_EQ(explained.error().display(),
            QuarnelError::invalid_argument("Document #(0) does not match").display());
  auto scorer = weight->scorer(reader, 1.0f);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->doc(), DOC_TERMINATED);
  EXPECT_EQ((*scorer)->seek(5), DOC_TERMINATED);
  EXPECT_EQ((*scorer)->size_hint(), 0u);
}

}  // namespace
}  // namespace quarnel
