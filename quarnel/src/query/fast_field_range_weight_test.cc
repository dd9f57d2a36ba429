// Tests of ranges over columns: the conversion of bounds for numeric, bool, IP, text and JSON
// columns (exclusive steps at the extremes, starts raised to the column minimum, cross-type
// JSON bounds), segments without the column, and the batched scan of RangeDocSet (horizons,
// the seek reset, boundary documents).
#include "quarnel/src/query/fast_field_range_weight.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/const_scorer.h"
#include "quarnel/src/query/range_doc_set.h"
#include "quarnel/src/query/range_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::build_test_index;
using query_test::compile;
using query_test::TestIndex;
using B = Bound<Term>;

// Builds a small index whose column values follow from the document number, runs ranges over it
// and compares the documents found with lists worked out by hand. FastSchema carries the Field
// handles to both the index builder and the term helpers, so values and bounds name the same
// columns. Bounds travel as Terms through scorer_of, and scorer_docs walks the scorer that comes
// back. The last two tests go round the weight: they put a RangeDocSet straight on the column of
// `n` and read its batch state between moves. Segment readers are references into the TestIndex,
// which must outlive them.
struct FastSchema {
  Schema schema;
  Field n, flag, ip, tag, attrs, absent;
};

FastSchema fast_schema() {
  SchemaBuilder builder = Schema::builder();
  NumericOptions fast;
  fast.fast = true;
  const Field n = builder.add_field(FieldEntry("n", FieldType::u64(fast)));
  const Field flag = builder.add_field(FieldEntry("flag", FieldType::boolean(fast)));
  IpAddrOptions ip_options;
  ip_options.fast = true;
  const Field ip = builder.add_field(FieldEntry("ip", FieldType::ip_addr(ip_options)));
  TextOptions tag_options;
  tag_options.fast = FastFieldTextOptions::is_enabled(true);
  const Field tag = builder.add_text_field("tag", tag_options);
  JsonObjectOptions json_options;
  json_options.fast = FastFieldTextOptions::is_enabled(true);
  const Field attrs = builder.add_field(FieldEntry("attrs", FieldType::json_object(json_options)));
  // No document gets a value for this field, which gives the tests a valid fast field whose column
  // the segment lacks.
  const Field absent = builder.add_field(FieldEntry("absent", FieldType::i64(fast)));
  // The handles share one type, so the compiler cannot catch two of them swapped: this order has
  // to follow the member order of FastSchema.
  return {std::move(builder).build(), n, flag, ip, tag, attrs, absent};
}

// Documents 0..4: n = 5..9, flag = n is odd, ip = ::n, tag = fruits, and under attrs a u64 "u",
// an i64 "i" = n - 7, an f64 "f" = n / 2, the fruit "s" and an i64 "j" = n.
TestIndex fast_index(const FastSchema& s) {
  // In alphabetical order, so document order is also term order and a text range comes out as a
  // run of neighbouring documents.
  const char* fruits[] = {"apple", "banana", "cherry", "date", "elder"};
  query_test::TestCommit commit;
  for (std::uint64_t k = 0; k < 5; ++k) {
    // Starting at 5 leaves room under the column minimum for bounds such as 2 that no document
    // holds.
    const std::uint64_t n = 5 + k;
    CompactDoc doc;
    EXPECT_TRUE(doc.add_field_value(s.n, OwnedValue::u64(n)));
    EXPECT_TRUE(doc.add_field_value(s.flag, OwnedValue::boolean(n % 2 == 1)));
    EXPECT_TRUE(doc.add_field_value(s.ip, OwnedValue::ip_addr(Ipv6Addr::from_u128(n))));
    EXPECT_TRUE(doc.add_field_value(s.tag, OwnedValue::str(fruits[k])));
    // "i" runs -2, -1, 0, 1, 2, so bounds can fall on both sides of zero; "f" runs 2.5, 3, 3.5, 4,
    // 4.5, mixing whole and fractional values.
    EXPECT_TRUE(doc.add_field_value(
        s.attrs, OwnedValue::object({{"u", OwnedValue::u64(n)},
                                     {"i", OwnedValue::i64(static_cast<std::int64_t>(n) - 7)},
                                     {"f", OwnedValue::f64(static_cast<double>(n) / 2)},
                                     {"s", OwnedValue::str(fruits[k])},
                                     {"j", OwnedValue::i64(static_cast<std::int64_t>(n))}})));
    commit.docs.push_back(std::move(doc));
  }
  return build_test_index(s.schema, {std::move(commit)});
}

Term json_text(Field field, const char* path, const char* text) {
  // The path has to go in first, because the append puts the type and the text behind it.
  Term term = Term::from_field_json_path(field, path, false);
  term.append_type_and_str(text);
  return term;
}

// The C++ type of `value` decides the kind of the bound, which is why callers spell out
// std::uint64_t{6} or std::int64_t{-3}; a plain 7.0 makes an f64 bound.
template <typename T>
Term json_term(Field field, const char* path, T value) {
  Term term = Term::from_field_json_path(field, path, false);
  term.append_type_and_fast_value(value);
  return term;
}

std::vector<DocId> scorer_docs(Scorer& scorer) {
  std::vector<DocId> out;
  // A new scorer already stands on its first match, or on DOC_TERMINATED if it has none, so doc()
  // is read before the first advance(). The walk uses the scorer up: read a score before calling
  // this.
  for (DocId doc = scorer.doc(); doc != DOC_TERMINATED; doc = scorer.advance()) out.push_back(doc);
  return out;
}

Result<std::unique_ptr<Scorer>> scorer_of(const BoundsRange<Term>& bounds,
                                          const SegmentReader& reader, float boost = 1.0f) {
  // The weight is a temporary that is gone when this returns, so the callers also depend on the
  // scorer holding nothing that points back into it.
  return FastFieldRangeWeight(bounds).scorer(reader, boost);
}

TEST(FastFieldRange, BoundsOverColumnsOfEveryKind) {
  const FastSchema s = fast_schema();
  TestIndex t = fast_index(s);
  const SegmentReader& reader = t.searcher.segment_reader(0);
  // Has two uses below: the u64 bound with no successor, and a u64 that no i64 can hold.
  constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  const auto u = [&](std::uint64_t v) { return Term::from_field_u64(s.n, v); };
  const auto ip = [&](u128 v) { return Term::from_field_ip_addr(s.ip, Ipv6Addr::from_u128(v)); };
  // A text bound need not be a value of the column: "b" sorts before banana and "d" before date,
  // so [b, d) takes banana and cherry, documents 1 and 2.
  const auto tag = [&](const char* text) { return Term::from_field_text(s.tag, text); };
  struct Case {
    const char* name;
    B lower, upper;
    std::vector<DocId> docs;
  };
  // With n = 5 + document, [6, 8) keeps n = 6 and 7, documents 1 and 2. An excluded bound moves
  // one step inward; at the largest or smallest value no step exists, and the answer has to be
  // empty instead of wrapping round to the full range. Fractions on the i64 column "i" (document -
  // 2) round inward: from -0.5 the start is 0, documents 2 to 4, while an excluded 1.5 ends at 1
  // with 1 still inside, documents 0 to 3. Bounds outside the column's type take everything or
  // nothing, depending on their side.
  const Case cases[] = {
      {"u64 [6, 8)", B::included(u(6)), B::excluded(u(8)), {1, 2}},
      {"u64 (6, 8]", B::excluded(u(6)), B::included(u(8)), {2, 3}},
      {"u64 above every value", B::included(u(10)), B::unbounded(), {}},
      {"u64 from 2, raised to 5", B::included(u(2)), B::unbounded(), {0, 1, 2, 3, 4}},
      {"u64 end beyond the maximum", B::unbounded(), B::included(u(1000)), {0, 1, 2, 3, 4}},
      {"u64 excluded max", B::excluded(u(kMaxU64)), B::unbounded(), {}},
      {"u64 excluded 0", B::unbounded(), B::excluded(u(0)), {}},
      {"ip [::6, ::8]", B::included(ip(6)), B::included(ip(8)), {1, 2, 3}},
      {"ip (::6, open", B::excluded(ip(6)), B::unbounded(), {2, 3, 4}},
      {"ip excluded largest", B::excluded(ip(~u128{0})), B::unbounded(), {}},
      {"ip excluded zero", B::unbounded(), B::excluded(ip(0)), {}},
      {"text [b, d)", B::included(tag("b")), B::excluded(tag("d")), {1, 2}},
      {"text (banana, date]", B::excluded(tag("banana")), B::included(tag("date")), {2, 3}},
      {"json u64 [6, 7]", B::included(json_term(s.attrs, "u", std::uint64_t{6})),
       B::included(json_term(s.attrs, "u", std::uint64_t{7})), {1, 2}},
      {"json u64, i64 -3 as upper", B::unbounded(), B::included(json_term(s.attrs, "u", std::int64_t{-3})), {}},
      {"json u64, i64 -3 as lower", B::included(json_term(s.attrs, "u", std::int64_t{-3})), B::unbounded(),
       {0, 1, 2, 3, 4}},
      {"json i64, f64 0.0 lower", B::included(json_term(s.attrs, "i", 0.0)), B::unbounded(), {2, 3, 4}},
      {"json i64, f64 -0.5 lower (ceil)", B::included(json_term(s.attrs, "i", -0.5)), B::unbounded(), {2, 3, 4}},
      {"json i64, f64 1.5 upper (floor)", B::unbounded(), B::excluded(json_term(s.attrs, "i", 1.5)), {0, 1, 2, 3}},
      {"json i64, f64 above the type", B::included(json_term(s.attrs, "i", 1e19)), B::unbounded(), {}},
      {"json i64, f64 below the type", B::included(json_term(s.attrs, "i", -1e19)), B::unbounded(),
       {0, 1, 2, 3, 4}},
      {"json i64, u64 above i64 as upper", B::unbounded(),
       B::included(json_term(s.attrs, "i", kMaxU64)), {0, 1, 2, 3, 4}},
      {"json i64, u64 above i64 as lower", B::included(json_term(s.attrs, "i", kMaxU64)), B::unbounded(), {}},
      {"json f64, i64 3 lower", B::included(json_term(s.attrs, "f", std::int64_t{3})), B::unbounded(), {1, 2, 3, 4}},
      {"json i64 with a u64 upper", B::included(json_term(s.attrs, "i", std::int64_t{-1})),
       B::included(json_term(s.attrs, "i", std::uint64_t{1})), {1, 2, 3}},
      {"json text [b, d)", B::included(json_text(s.attrs, "s", "b")),
       B::excluded(json_text(s.attrs, "s", "d")), {1, 2}},
      {"json text, open upper", B::excluded(json_text(s.attrs, "s", "cherry")), B::unbounded(), {3, 4}},
      {"json path absent", B::included(json_term(s.attrs, "nope", std::uint64_t{1})), B::unbounded(), {}},
      {"column absent", B::included(Term::from_field_i64(s.absent, 1)), B::unbounded(), {}},
  };
  for (const Case& c : cases) {
    // The boost of 2 differs from the default of 1, so the score check below fails if the boost
    // gets lost on the way to the scorer.
    auto scorer = scorer_of(BoundsRange<Term>(c.lower, c.upper), reader, 2.0f);
    ASSERT_TRUE(scorer) << c.name << ": " << scorer.error().display();
    // The score belongs to the current document, so it is read before the walk below and skipped
    // where no document is expected.
    if (!c.docs.empty()) {
      EXPECT_EQ((*scorer)->score(), 2.0f) << c.name;
    }
    EXPECT_EQ(scorer_docs(**scorer), c.docs) << c.name;
  }
}

TEST(FastFieldRange, StartsAreRaisedToTheColumnMinimumAndEmptyRangesScanNothing) {
  const FastSchema s = fast_schema();
  TestIndex t = fast_index(s);
  const SegmentReader& reader = t.searcher.segment_reader(0);
  auto scorer = scorer_of(BoundsRange<Term>(B::included(Term::from_field_u64(s.n, 2)), B::unbounded()),
                          reader);
  ASSERT_TRUE(scorer);
  // Only the concrete scorer type exposes the doc set with its range; the cast gives null if the
  // weight picked another scorer, hence the assertion before it is used.
  auto* range = dynamic_cast<ConstScorer<RangeDocSet<std::uint64_t>>*>(scorer->get());
  ASSERT_NE(range, nullptr);
  // The bound was 2, but the smallest value of `n` is 5, so the scan starts there. The open end
  // likewise became the largest value, 9.
  EXPECT_EQ(range->docset().value_range().start, 5u);
  EXPECT_EQ(range->docset().value_range().end, 9u);
  // An integral f64 bound on an i64 column keeps its kind: inclusive 7.
  auto seven = scorer_of(BoundsRange<Term>(B::included(json_term(s.attrs, "j", 7.0)), B::unbounded()),
                         reader);
  ASSERT_TRUE(seven);
  // The i64 column is scanned through u64 images too, so the doc set has the same type as for `n`,
  // and the expected start has to be mapped with FastValueImage before comparing.
  auto* on_i64 = dynamic_cast<ConstScorer<RangeDocSet<std::uint64_t>>*>(seven->get());
  ASSERT_NE(on_i64, nullptr);
  // "j" starts at 5, so a start of 7 can only come from the bound and not from raising it to the
  // minimum.
  EXPECT_EQ(on_i64->docset().value_range().start, FastValueImage<std::int64_t>::to_u64(7));
  EXPECT_EQ(scorer_docs(**seven), (std::vector<DocId>{2, 3, 4}));
  auto empty = scorer_of(BoundsRange<Term>(B::unbounded(),
                                           B::excluded(Term::from_field_u64(s.n, 0))),
                         reader);
  ASSERT_TRUE(empty);
  // Checks the kind and not just the lack of documents: no u64 lies below 0, so the weight must
  // return an empty scorer without setting up a scan.
  EXPECT_EQ((*empty)->kind(), ScorerKind::kEmpty);
  // Both bounds open: every document of the segment.
  auto all = scorer_of(BoundsRange<Term>(B::unbounded(), B::unbounded()), reader);
  ASSERT_TRUE(all);
  EXPECT_EQ(scorer_docs(**all), (std::vector<DocId>{0, 1, 2, 3, 4}));
}

// Two ways of failing are kept apart here: a value the conversion cannot handle comes back as an
// InvalidArgument result, while a term whose type contradicts its field throws.
TEST(FastFieldRange, RefusedBounds) {
  const FastSchema s = fast_schema();
  TestIndex t = fast_index(s);
  const SegmentReader& reader = t.searcher.segment_reader(0);
  // Bool bounds are refused even though `flag` is a fast column with values in this segment.
  const Term flag = Term::from_field_bool(s.flag, true);
  // Carries the IP type but five bytes of value, where an IPv6 address takes sixteen, so the type
  // check passes and the conversion to an address is what fails.
  const Term bytes_on_ip = [&] {
    Term term = Term::from_field_text(s.ip, "");
    term.set_field_and_type(s.ip, Type::kIpAddr);
    term.append_bytes(std::string_view("short"));
    return term;
  }();
  Term json_bool = Term::from_field_json_path(s.attrs, "u", false);
  json_bool.append_type_and_fast_value(true);
  // The refusal must not depend on which side is wrong: some rows have an open or valid lower
  // bound and fail on the upper one. The last row pairs a text lower bound with a numeric upper
  // bound on one path.
  const std::pair<BoundsRange<Term>, std::string> cases[] = {
      {BoundsRange<Term>(B::included(flag), B::unbounded()),
       "Expected term with u64, i64, f64 or date, but got " + flag.debug()},
      {BoundsRange<Term>(B::unbounded(), B::excluded(flag)),
       "Expected term with u64, i64, f64 or date, but got " + flag.debug()},
      {BoundsRange<Term>(B::included(bytes_on_ip), B::unbounded()), "Expected ip address"},
      {BoundsRange<Term>(B::included(json_bool), B::unbounded()),
       "unsupported value bytes type in json term value_bytes Json"},
      {BoundsRange<Term>(B::included(json_term(s.attrs, "u", std::uint64_t{1})), B::included(json_bool)),
       "unsupported value bytes type in json term value_bytes Json"},
      {BoundsRange<Term>(B::included(json_text(s.attrs, "s", "b")),
                         B::included(json_term(s.attrs, "s", std::uint64_t{1}))),
       "unsupported value bytes type in json term value_bytes Json"},
  };
  for (const auto& [bounds, message] : cases) {
    auto scorer = scorer_of(bounds, reader);
    ASSERT_FALSE(scorer) << message;
    // Comparing the display of a whole error checks its kind together with the message.
    EXPECT_EQ(scorer.error().display(), QuarnelError::invalid_argument(message).display());
  }
  // A mistyped first bound is a programming error.
  try {
    (void)scorer_of(BoundsRange<Term>(B::included(Term::from_field_i64(s.n, 1)), B::unbounded()), reader);
    // Reached only if scorer_of returns instead of throwing.
    FAIL() << "no invariant violation";
  } catch (const vorbix::util::InvariantViolation& e) {
    // Plain fields are stricter than JSON paths: an i64 bound on the u64 column "u" is converted
    // in the first test, while the i64 term on the u64 field `n` is refused outright.
    EXPECT_STREQ(e.what(), "Field is of type U64, but got term of type I64");
  }
}

TEST(FastFieldRange, RangeQueryTakesTheColumnsOfFastFieldsAndExplainsConst) {
  const FastSchema s = fast_schema();
  TestIndex t = fast_index(s);
  const RangeQuery query(BoundsRange<Term>(B::included(json_term(s.attrs, "u", std::uint64_t{8})),
                                           B::unbounded()));
  auto weight = compile(query, EnableScoring::enabled_from_searcher(t.searcher));
  // Confirms that RangeQuery chose the column scan; the counts below would not show which weight
  // produced them.
  ASSERT_NE(dynamic_cast<FastFieldRangeWeight*>(weight.get()), nullptr);
  auto count = query.count(t.searcher);
  ASSERT_TRUE(count);
  // "u" is 5 + document, so a start of 8 leaves documents 3 and 4.
  EXPECT_EQ(*count, 2u);
  auto explained = weight->explain(t.searcher.segment_reader(0), 4);
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->description(), "Const");
  EXPECT_EQ(explained->value(), 1.0f);
  // Document 1 holds 6, below the start of 8, so explaining it has to give the does_not_match
  // error and not a zero score.
  auto refused = weight->explain(t.searcher.segment_reader(0), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), does_not_match(1).display());
}

// One u64 fast value per document: its own number, or 10^6 for documents outside `matches`.
TestIndex numbered_index(const FastSchema& s, std::uint32_t num_docs, const std::vector<DocId>& matches) {
  query_test::TestCommit commit;
  for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
    CompactDoc d;
    const bool hit = std::ranges::find(matches, doc) != matches.end();
    // One million lies just past the 999'999 at which range_doc_set ends its range, so these
    // documents never match; `num_docs` must stay at or below a million for the hits to lie
    // inside.
    EXPECT_TRUE(d.add_field_value(s.n, OwnedValue::u64(hit ? doc : 1'000'000)));
    commit.docs.push_back(std::move(d));
  }
  return build_test_index(s.schema, {std::move(commit)});
}

RangeDocSet<std::uint64_t> range_doc_set(const SegmentReader& reader, const FastSchema& s) {
  auto column = reader.fast_fields().u64_lenient_for_type(std::nullopt, "n");
  // Two layers to check: the lookup can fail, and it can succeed without finding a column. EXPECT
  // is used because ASSERT cannot return from a function that yields a value.
  EXPECT_TRUE(column && *column);
  return RangeDocSet<std::uint64_t>(columnar::RangeInclusive<std::uint64_t>{0, 999'999}, (*column)->first);
}

TEST(FastFieldRange, RangeDocSetScansInGrowingBatches) {
  const FastSchema s = fast_schema();
  {
    // A lone match at 999 of 1000: batches [0, 128), [128, 384), [384, 896), then [896, 1000).
    TestIndex t = numbered_index(s, 1000, {999});
    RangeDocSet<std::uint64_t> docs = range_doc_set(t.searcher.segment_reader(0), s);
    // No advance() has been made yet: the constructor itself goes on fetching until a batch holds
    // a match.
    EXPECT_EQ(docs.doc(), 999u);
    // The fourth batch would reach 896 + 1024 = 1920 but is cut at the 1000 documents of the
    // segment.
    EXPECT_EQ(docs.next_fetch_start(), 1000u);
    EXPECT_EQ(docs.fetch_horizon(), 1024u) << "doubled after each batch but the last";
    EXPECT_EQ(docs.advance(), DOC_TERMINATED);
  }
  {
    // Matches on both sides of every batch boundary come out once each.
    const std::vector<DocId> edges = {0, 127, 128, 383, 384, 895, 896, 1919, 1920, 3999};
    // Batch ends fall at 128, 384, 896 and 896 + 1024 = 1920, so these pairs sit directly on
    // either side of them; 0 and 3999 are the first and last documents.
    TestIndex t = numbered_index(s, 4000, edges);
    RangeDocSet<std::uint64_t> docs = range_doc_set(t.searcher.segment_reader(0), s);
    std::vector<DocId> walked;
    for (DocId doc = docs.doc(); doc != DOC_TERMINATED; doc = docs.advance()) walked.push_back(doc);
    EXPECT_EQ(walked, edges);
  }
}

TEST(FastFieldRange, ALongSeekRestartsWithSmallBatchesAtItsTarget) {
  const FastSchema s = fast_schema();
  // A batch of 128 from 3000 ends before 3128, so it holds 3000 and 3100 but leaves 3200 for a
  // later fetch.
  TestIndex t = numbered_index(s, 5000, {10, 3000, 3100, 3200});
  RangeDocSet<std::uint64_t> docs = range_doc_set(t.searcher.segment_reader(0), s);
  EXPECT_EQ(docs.doc(), 10u);
  // The first batch already holds document 10, so nothing past it has been fetched.
  EXPECT_EQ(docs.next_fetch_start(), 128u);
  // Without a restart the fetches would run on from 128 through almost 2,900 documents that the
  // caller has skipped.
  EXPECT_EQ(docs.seek(3000), 3000u);
  EXPECT_EQ(docs.next_fetch_start(), 3128u) << "a batch of 128 from the target";
  EXPECT_EQ(docs.fetch_horizon(), 256u);
  // Less than 128 past the previous target: the horizon keeps growing.
  EXPECT_EQ(docs.seek(3101), 3200u);
  // 3128 + 256: the fetch goes on where the last one stopped, with the doubled size, and does not
  // start again at 3101.
  EXPECT_EQ(docs.next_fetch_start(), 3384u);
  EXPECT_EQ(docs.fetch_horizon(), 512u);
  EXPECT_EQ(docs.seek(4000), DOC_TERMINATED);
}

}  // namespace
}  // namespace quarnel
