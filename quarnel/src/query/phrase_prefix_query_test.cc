// Tests of the phrase prefix query: the expansion must follow an exact occurrence, scores of
// one and of several complete terms, the 50-term expansion limit in byte order, a damaged
// dictionary, the prefix alone as a dictionary range (also without positions), explanations
// and construction errors.
#include "quarnel/src/query/phrase_prefix_query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/common/vint.h"
#include "quarnel/src/indexer/merge_test_support.h"
#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::all_scores;
using query_test::build_test_index;
using query_test::compile;
using query_test::docs_of;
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

std::uint64_t read_le(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

TEST(PhrasePrefixQuery, ADamagedDictionaryFailsTheExpansion) {
  const auto s = query_test::store_schema();
  // "a" is the text field's term 0; 300 fillers put the expansions z1 and z2 in the term info
  // store's second block of 256 terms, past its first term.
  std::string fillers;
  for (int i = 0; i < 300; ++i) fillers += fmt::format("f{:03} ", i);
  TestIndex t = build_test_index(s.schema, {store_commit(s, {"a z1", "a z2", fillers})});
  const PhrasePrefixQuery query = text_phrase_prefix(s, {"a", "z"});
  auto sound = query.count(t.searcher);
  ASSERT_TRUE(sound);
  ASSERT_EQ(*sound, 2u);

  auto segments = t.index.searchable_segments();
  ASSERT_TRUE(segments && segments->size() == 1u);
  const Segment& segment = segments->front();
  std::vector<std::uint8_t> terms = merge_test::read_component(segment, SegmentComponent::kTerms);
  // The composite's table: where the text field's terms sub-file ends.
  const std::size_t table_len = read_le(terms, terms.size() - 4, 4);
  const std::size_t table_start = terms.size() - 4 - table_len;
  std::span<const std::uint8_t> table(terms.data() + table_start, table_len);
  const std::uint64_t entries = *VInt::deserialize(table);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> starts;  // (start, field)
  std::uint64_t start = 0;
  for (std::uint64_t e = 0; e < entries; ++e) {
    start += *VInt::deserialize(table);
    const auto field = static_cast<std::uint32_t>(read_le(terms, table.data() - terms.data(), 4));
    table = table.subspan(4);
    (void)*VInt::deserialize(table);
    starts.emplace_back(start, field);
  }
  std::size_t end = table_start;
  for (std::size_t e = 0; e < starts.size(); ++e) {
    if (starts[e].second == s.text.field_id() && e + 1 < starts.size()) end = starts[e + 1].first;
  }
  // Terms sub-file: FST | store (S bytes) | u64 S | u32 version | u32 type.
  const std::size_t store_start = end - 16 - read_le(terms, end - 16, 8);
  ASSERT_EQ(read_le(terms, store_start + 8, 8), 303u) << "a, 300 fillers, z1, z2";
  // The second block's postings width, past what a lookup accepts.
  terms[store_start + 16 + 39 + 37] = 57;
  merge_test::rewrite_component(segment, SegmentComponent::kTerms, terms);

  auto reader = t.index.reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader);
  auto damaged = query.count(reader->searcher());
  ASSERT_FALSE(damaged) << "the walk ended at damaged bytes: no expansion is not no match";
  EXPECT_EQ(damaged.error().kind(), QuarnelError::Kind::kDataCorruption)
      << damaged.error().display();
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
