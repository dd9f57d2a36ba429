// Multi-term queries over a segment whose postings name documents past its end: a segment of
// 300 documents opened as if it held 200. Ranges, term sets and fuzzy terms fail with
// DataCorruption instead of writing past their bit sets (run under make test-asan).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarnel/src/query/fuzzy_term_query.h"
#include "quarnel/src/query/range_query.h"
#include "quarnel/src/query/term_set_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::text_term;

TEST(DamagedPostings, MultiTermQueriesFailWithDataCorruption) {
  const auto s = query_test::store_schema();
  auto index = IndexBuilder().schema(s.schema).settings(segment_test::inline_compression())
                   .create_in_ram();
  ASSERT_TRUE(index);
  const Segment written = index->new_segment();
  auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, written);
  ASSERT_TRUE(writer);
  for (std::uint64_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(writer->add_document(i, segment_test::store_doc(s, std::to_string(i), "cat")));
  }
  ASSERT_TRUE(std::move(*writer).finalize());
  const Segment segment = written.with_max_doc(200);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_EQ(reader->max_doc(), 200u);

  const RangeQuery range(BoundsRange<Term>(Bound<Term>::included(text_term(s, "a")),
                                           Bound<Term>::unbounded()));
  const TermSetQuery term_set({text_term(s, "cat"), text_term(s, "dog")});
  const FuzzyTermQuery fuzzy(text_term(s, "cut"), 1, false, false);
  const Query* queries[] = {&range, &term_set, &fuzzy};
  for (const Query* query : queries) {
    auto weight = query->weight(EnableScoring::disabled_from_schema(s.schema));
    ASSERT_TRUE(weight) << query->debug();
    auto scorer = (*weight)->scorer(*reader, 1.0f);
    ASSERT_FALSE(scorer) << query->debug();
    EXPECT_EQ(scorer.error().kind(), QuarnelError::Kind::kDataCorruption) << scorer.error().display();
    auto count = (*weight)->count(*reader);
    ASSERT_FALSE(count) << query->debug();
    EXPECT_EQ(count.error().kind(), QuarnelError::Kind::kDataCorruption);
  }
}

}  // namespace
}  // namespace quarnel
