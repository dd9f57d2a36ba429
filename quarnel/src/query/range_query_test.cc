// Tests of ranges over the term dictionary: bounds of every kind over a small dictionary,
// documents holding several terms of the range, deleted documents, the term limit, the JSON
// refusal, explanations, and postings holding documents past the segment's end.
#include "quarnel/src/query/range_query.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/boost_query.h"
#include "quarnel/src/query/inverted_index_range_weight.h"
#include "quarnel/src/query/postings_bit_set.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::build_test_index;
using query_test::compile;
using query_test::dictionary_texts;
using query_test::id_term;
using query_test::scored_docs;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

// Walks the weight's scorer with a boost of 1 and keeps only the ids, in the order they come.
// Deleted documents are included, because the scorer does not filter them out.
std::vector<DocId> matching_docs(const Weight& weight, const SegmentReader& reader) {
  auto scorer = weight.scorer(reader, 1.0f);
  EXPECT_TRUE(scorer) << scorer.error().display();
  std::vector<DocId> out;
  for (const auto& [doc, score] : scored_docs(**scorer)) out.push_back(doc);
  return out;
}

// The expected ids follow from which documents hold each term: b is in 1 and 3, c in 2 and 3, d in
// 4. Document 3 holds both b and c, so [b, d) reaches it through two terms and must still list it
// once.
TEST(RangeQuery, BoundsOfEveryKindOverTheDictionary) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, dictionary_texts())});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  using B = Bound<Term>;
  const auto w = [&](const char* word) { return text_term(s, word); };
  struct Case {
    const char* name;
    B lower, upper;
    std::vector<DocId> docs;
  };
  // An empty or inverted range gives no documents rather than an error. A bound need not be a key
  // of the dictionary: from bb to cc the range takes in c, hence documents 2 and 3.
  const Case cases[] = {
      {"[b, d)", B::included(w("b")), B::excluded(w("d")), {1, 2, 3}},
      {"(b, d]", B::excluded(w("b")), B::included(w("d")), {2, 3, 4}},
      {"[b, b]", B::included(w("b")), B::included(w("b")), {1, 3}},
      {"(b, b)", B::excluded(w("b")), B::excluded(w("b")), {}},
      {"lower above upper", B::included(w("d")), B::included(w("b")), {}},
      {"only an upper bound", B::unbounded(), B::excluded(w("c")), {0, 1, 3}},
      {"only a lower bound", B::excluded(w("c")), B::unbounded(), {4, 5}},
      {"between keys", B::included(w("bb")), B::included(w("cc")), {2, 3}},
      {"beyond every key", B::included(w("f")), B::unbounded(), {}},
  };
  for (const Case& c : cases) {
    const RangeQuery query(BoundsRange<Term>(c.lower, c.upper));
    // The schema is enough to compile here, because a range needs no term statistics. One weight
    // is built per case, and the case name identifies a failure.
    auto weight = compile(query, EnableScoring::disabled_from_schema(s.schema));
    EXPECT_EQ(matching_docs(*weight, reader), c.docs) << c.name;
  }
}

// Document 3 matches through both b and c, yet scores 2.5 and not 5: the score is a constant per
// document, not a sum over terms.
TEST(RangeQuery, EveryMatchScoresTheBoostOnce) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, dictionary_texts())});
  const RangeQuery query(BoundsRange<Term>(Bound<Term>::included(text_term(s, "b")),
                                           Bound<Term>::excluded(text_term(s, "d"))));
  auto weight = compile(query, EnableScoring::enabled_from_searcher(t.searcher));
  auto scorer = weight->scorer(t.searcher.segment_reader(0), 2.5f);
  ASSERT_TRUE(scorer);
  EXPECT_EQ(scored_docs(**scorer),
            (std::vector<std::pair<DocId, float>>{{1, 2.5f}, {2, 2.5f}, {3, 2.5f}}));

  // Through a boost query and the searcher's count.
  const BoostQuery boosted(query.box_clone(), 4.0f);
  // The range contributes its constant 1 and the boost query multiplies it, so each match scores
  // 4.
  auto boosted_weight = compile(boosted, EnableScoring::enabled_from_searcher(t.searcher));
  EXPECT_EQ(query_test::all_scores(*boosted_weight, t.searcher.segment_reader(0)),
            (std::vector<std::pair<DocId, float>>{{1, 4.0f}, {2, 4.0f}, {3, 4.0f}}));
  auto count = query.count(t.searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
}

// A scorer walks what the postings hold, and leaving out deleted documents is up to its consumer.
// Here three documents match and one of them is deleted, so the walk gives 3 and the count 2.
TEST(RangeQuery, DeletedDocumentsStayInTheSetButNotInTheCount) {
  const auto s = query_test::store_schema();
  query_test::TestCommit commit = store_commit(s, dictionary_texts());
  commit.deletes = {id_term(s, "3")};
  TestIndex t = build_test_index(s.schema, {std::move(commit)});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  // Guards the premise: if the delete had not been applied, the two counts below could not differ.
  ASSERT_TRUE(reader.has_deletes());
  const RangeQuery query(BoundsRange<Term>(Bound<Term>::included(text_term(s, "b")),
                                           Bound<Term>::included(text_term(s, "c"))));
  auto weight = compile(query, EnableScoring::disabled_from_schema(s.schema));
  EXPECT_EQ(matching_docs(*weight, reader), (std::vector<DocId>{1, 2, 3}));
  auto scorer = weight->scorer(reader, 1.0f);
  ASSERT_TRUE(scorer);
  // This count agrees with the walk above, while the weight's own count below takes the segment's
  // deletes into account.
  EXPECT_EQ((*scorer)->count_including_deleted(), 3u);
  auto count = weight->count(reader);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
}

// With b as the lower bound, a limit of 1 visits b alone and gives {1, 3}; a limit of 2 adds c and
// with it document 2. Zero visits no term, and a limit above the number of terms behaves like
// none.
TEST(RangeQuery, TheLimitCapsTheTermsVisitedInKeyOrder) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, dictionary_texts())});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  // The weight is built directly because RangeQuery passes no limit. The bounds therefore have to
  // be value bytes without the field, in the form RangeQuery::weight produces.
  const auto bytes = [&](const char* word) {
    const Term term = text_term(s, word);
    const auto v = term.serialized_value_bytes();
    return std::vector<std::uint8_t>(v.begin(), v.end());
  };
  using VB = InvertedIndexRangeWeight::ValueBound;
  const std::pair<std::optional<std::uint64_t>, std::vector<DocId>> cases[] = {
      {std::nullopt, {1, 2, 3, 4, 5}}, {1, {1, 3}}, {2, {1, 2, 3}}, {0, {}}, {50, {1, 2, 3, 4, 5}}};
  for (const auto& [limit, docs] : cases) {
    const InvertedIndexRangeWeight weight(s.text, VB::included(bytes("b")), VB::unbounded(), limit);
    EXPECT_EQ(matching_docs(weight, reader), docs) << (limit ? std::to_string(*limit) : "none");
  }
}

// The explanation carries the constant 1 and no details, as there is no per-term computation to
// break down.
TEST(RangeQuery, ExplainsAMatchWithOneWhateverTheBoost) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, dictionary_texts())});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const RangeQuery query(BoundsRange<Term>(Bound<Term>::included(text_term(s, "b")),
                                           Bound<Term>::excluded(text_term(s, "d"))));
  auto weight = compile(query, EnableScoring::enabled_from_searcher(t.searcher));
  auto explained = weight->explain(reader, 2);
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->description(), "RangeQuery");
  EXPECT_EQ(explained->value(), 1.0f);
  EXPECT_FALSE(explained->details().has_value());
  // Document 0 lies below the range, and 4 is reached through d, which the upper bound excludes.
  // 99 gets the same error, so asking about a document that does not match is a refusal and not a
  // zero score.
  for (DocId doc : {DocId{0}, DocId{4}, DocId{99}}) {
    auto refused = weight->explain(reader, doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), does_not_match(doc).display());
  }
}

TEST(RangeQuery, JsonFieldsWithoutColumnsAreRefusedBeforeAnySegment) {
  SchemaBuilder builder = Schema::builder();
  JsonObjectOptions options;
  // Indexing is set and fast is not, so the refusal comes from the missing column rather than from
  // an unindexed field.
  options.indexing = TextFieldIndexing();
  const Field json = builder.add_field(FieldEntry("attrs", FieldType::json_object(options)));
  const Schema schema = std::move(builder).build();
  // A JSON term needs its path and then a typed value before it can serve as a bound; here the
  // path is size and the value an unsigned 3.
  Term lower = Term::from_field_json_path(json, "size", false);
  lower.append_type_and_fast_value(std::uint64_t{3});
  const RangeQuery query(BoundsRange<Term>(Bound<Term>::included(lower), Bound<Term>::unbounded()));
  // Calls weight directly since an error is expected. No index exists in this test, which shows
  // that the schema alone decides.
  auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().display(),
            QuarnelError::invalid_argument(
                "RangeQuery on JSON is only supported for fast fields currently")
                .display());
}

TEST(RangeQuery, BothBoundsOpenIsAnInvariantViolation) {
  const auto s = query_test::store_schema();
  const RangeQuery query(BoundsRange<Term>(Bound<Term>::unbounded(), Bound<Term>::unbounded()));
  // The violation arrives as an exception and not as an error in the Result, so the call has to be
  // wrapped. FAIL ends the test if nothing was thrown.
  try {
    (void)query.weight(EnableScoring::disabled_from_schema(s.schema));
    FAIL() << "no invariant violation";
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "At least one bound must be set");
  }
  // Printing still works for a query that cannot compile.
  EXPECT_EQ(query.debug(),
            "RangeQuery { bounds: BoundsRange { lower_bound: Unbounded, upper_bound: Unbounded } }");
}

// The end is an exclusive bound: trailing 0xFF bytes are dropped and the last remaining byte is
// raised by one, so a, 0xFF, 0xFF becomes b. When no byte can be raised, as with an empty prefix
// or one of only 0xFF, there is no end and the range stays open above.
TEST(RangeQuery, PrefixEndBoundsEveryKeyOfThePrefix) {
  using Bytes = std::vector<std::uint8_t>;
  const std::pair<Bytes, std::optional<Bytes>> cases[] = {
      {{'a', 'b'}, Bytes{'a', 'c'}},
      {{'a', 0xFF, 0xFF}, Bytes{'b'}},
      {{'a', 0}, Bytes{'a', 1}},
      {{0xFF, 0xFF}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [prefix, end] : cases) EXPECT_EQ(prefix_end(prefix), end);
}

TEST(RangeQuery, PostingsPastTheSegmentEndAreDataCorruption) {
  // A term's postings of 300 documents gathered into the bit set of a 200-document segment:
  // the gathering stops with DataCorruption instead of writing past the set.
  const auto s = query_test::store_schema();
  // Every text is the same single term, so its postings run over documents 0 to 299.
  TestIndex t = build_test_index(s.schema, {store_commit(s, std::vector<std::string>(300, "a"))});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  auto inverted = reader.inverted_index(s.text);
  ASSERT_TRUE(inverted);
  auto info = (*inverted)->get_term_info(text_term(s, "a"));
  // Two checks in one: the lookup succeeded, and the term was found in the dictionary.
  ASSERT_TRUE(info && *info);
  // The set takes values below 200, so 0 to 199 fit and document 200 is the first to be refused,
  // which is the number the message must name.
  BitSet docs = BitSet::with_max_value(200);
  auto gathered = insert_term_docs(**inverted, **info, "text", docs);
  ASSERT_FALSE(gathered);
  EXPECT_EQ(gathered.error().kind(), QuarnelError::Kind::kDataCorruption);
  EXPECT_NE(gathered.error().display().find("document 200"), std::string::npos)
      << gathered.error().display();
  // The field name passed to insert_term_docs has to appear in the message too, so the damaged
  // field can be identified.
  EXPECT_NE(gathered.error().display().find("text"), std::string::npos);
  EXPECT_EQ(docs.len(), 200u);
}

}  // namespace
}  // namespace quarnel
