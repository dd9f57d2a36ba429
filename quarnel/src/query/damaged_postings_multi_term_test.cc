// Multi-term queries over a segment whose postings and columns name documents past its end: a
// segment of 300 documents opened as if it held 200. Ranges (over the dictionary and over
// columns), term sets and fuzzy terms fail with DataCorruption instead of writing past their
// bit sets or reading past the alive bit set (run under make test-asan).
#include <gtest/gtest.h>

#include <string>

#include "quarnel/src/query/fuzzy_term_query.h"
#include "quarnel/src/query/range_query.h"
#include "quarnel/src/query/term_set_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::text_term;

// 300 documents written, opened as a segment of 200.
template <typename MakeDoc>
SegmentReader short_segment(const Schema& schema, MakeDoc&& make_doc) {
  auto index = IndexBuilder().schema(schema).settings(segment_test::inline_compression())
                   .create_in_ram();
  EXPECT_TRUE(index);
  const Segment written = index->new_segment();
  auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, written);
  EXPECT_TRUE(writer);
  for (std::uint64_t i = 0; i < 300; ++i) EXPECT_TRUE(writer->add_document(i, make_doc(i)));
  EXPECT_TRUE(std::move(*writer).finalize());
  auto reader = SegmentReader::open(written.with_max_doc(200));
  EXPECT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->max_doc(), 200u);
  return std::move(*reader);
}

TEST(DamagedPostings, MultiTermQueriesFailWithDataCorruption) {
  const auto s = query_test::store_schema();
  const SegmentReader segment = short_segment(
      s.schema, [&](std::uint64_t i) { return segment_test::store_doc(s, std::to_string(i), "cat"); });
  const SegmentReader* reader = &segment;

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

TEST(DamagedPostings, ColumnsCoveringMoreDocumentsThanTheSegmentAreDataCorruption) {
  SchemaBuilder builder = Schema::builder();
  NumericOptions fast;
  fast.fast = true;
  const Field n = builder.add_field(FieldEntry("n", FieldType::u64(fast)));
  const Schema schema = std::move(builder).build();
  const SegmentReader reader = short_segment(schema, [&](std::uint64_t i) {
    CompactDoc doc;
    EXPECT_TRUE(doc.add_field_value(n, OwnedValue::u64(i)));
    return doc;
  });
  const RangeQuery range(BoundsRange<Term>(Bound<Term>::included(Term::from_field_u64(n, 150)),
                                           Bound<Term>::unbounded()));
  auto weight = range.weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_TRUE(weight);
  auto scorer = (*weight)->scorer(reader, 1.0f);
  ASSERT_FALSE(scorer);
  EXPECT_EQ(scorer.error().kind(), QuarnelError::Kind::kDataCorruption) << scorer.error().display();
  EXPECT_NE(scorer.error().display().find("covers 300 documents"), std::string::npos)
      << scorer.error().display();
}

}  // namespace
}  // namespace quarnel
