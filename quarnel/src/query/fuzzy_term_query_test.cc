// Tests of fuzzy terms through the automaton weight: distances, transpositions and the prefix
// form over a small dictionary, JSON paths, refused terms and distances, explanations, counts
// with deletes, and the dead-state pruning of the dictionary walk.
#include "quarnel/src/query/fuzzy_term_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/levenshtein/levenshtein_automaton_builder.h"
#include "quarnel/src/query/dfa_wrapper.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::build_test_index;
using query_test::compile;
using query_test::id_term;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

// Documents 0..8.
std::vector<std::string> words() {
  // Measured from "cat": cart, at, cut, cats and scat are one edit away; act is two, or one if a
  // transposition counts as one; dog is three. category is five away and is found only by the
  // prefix form.
  return {"cat", "cart", "at", "cut", "act", "dog", "cats", "category", "scat"};
}

std::vector<DocId> weight_docs(const Weight& weight, const SegmentReader& reader,
                               float boost = 1.0f) {
  auto scorer = weight.scorer(reader, boost);
  EXPECT_TRUE(scorer) << scorer.error().display();
  std::vector<DocId> out;
  for (DocId doc = (*scorer)->doc(); doc != DOC_TERMINATED; doc = (*scorer)->advance()) {
    // Equality is exact on purpose: the constant score is the boost itself, with no arithmetic
    // that could round it.
    EXPECT_EQ((*scorer)->score(), boost);
    out.push_back(doc);
  }
  return out;
}

TEST(FuzzyTermQuery, DistancesTranspositionsAndPrefixesOverADictionary) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, words())});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  struct Case {
    const char* text;
    std::uint8_t distance;
    bool transposition;
    bool prefix;
    std::vector<DocId> docs;
  };
  // Prefix rows accept a term as soon as some beginning of it is close enough: "cat" at distance 0
  // takes cat, cats and category, documents 0, 6 and 7. "cta" at distance 0 finds nothing, since
  // even a transposition costs one.
  const Case cases[] = {
      {"cat", 1, false, false, {0, 1, 2, 3, 6, 8}},
      {"cat", 1, true, false, {0, 1, 2, 3, 4, 6, 8}},  // act is one transposition away
      {"cat", 2, false, false, {0, 1, 2, 3, 4, 6, 8}},
      {"cat", 0, false, false, {0}},
      {"cat", 0, false, true, {0, 6, 7}},
      {"cta", 0, true, true, {}},
      {"cta", 1, true, true, {0, 1, 6, 7}},  // "ca" of cart is one insertion away
      {"xyz", 1, false, false, {}},
  };
  for (const Case& c : cases) {
    const FuzzyTermQuery query(text_term(s, c.text), c.distance, c.transposition, c.prefix);
    // Scoring can stay disabled because the weight needs no term statistics.
    auto weight = compile(query, EnableScoring::disabled_from_schema(s.schema));
    EXPECT_EQ(weight_docs(*weight, reader, 1.5f), c.docs)
        << c.text << " d=" << int(c.distance) << " t=" << c.transposition << " p=" << c.prefix;
  }
}

TEST(FuzzyTermQuery, RefusedDistancesAndTerms) {
  const auto s = query_test::store_schema();
  SchemaBuilder builder = Schema::builder();
  JsonObjectOptions json_options;
  json_options.indexing = TextFieldIndexing();
  // Only the Field handle matters: the terms below are refused before an index is read, so the
  // schema it came from can be dropped.
  const Field json = builder.add_field(FieldEntry("attrs", FieldType::json_object(json_options)));
  (void)std::move(builder).build();
  Term json_i64 = Term::from_field_json_path(json, "size", false);
  json_i64.append_type_and_fast_value(std::int64_t{5});
  Term bad_utf8 = Term::from_field_text(s.text, "");
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent.
  bad_utf8.append_bytes(std::string_view("\xC3", 1));
  Term json_bad_utf8 = Term::from_field_json_path(json, "size", false);
  // Typed as a string, so it passes the type check and reaches the UTF-8 check, where 0xFF is
  // never valid.
  json_bad_utf8.append_type_and_str("\xFF");
  // The type is taken from the term and not from the schema, so a u64 term on the text field
  // counts as not being text. 200 makes sure that the limit is not tested for 3 alone.
  const std::pair<FuzzyTermQuery, std::string> cases[] = {
      {FuzzyTermQuery(text_term(s, "cat"), 3, false, false),
       "Levenshtein distance of 3 is not allowed. Choose a value less than 3"},
      {FuzzyTermQuery(text_term(s, "cat"), 200, true, true),
       "Levenshtein distance of 200 is not allowed. Choose a value less than 3"},
      {FuzzyTermQuery(Term::from_field_u64(s.text, 7), 1, false, false),
       "The fuzzy term query requires a string term."},
      {FuzzyTermQuery(bad_utf8, 1, false, false), "The fuzzy term query requires a string term."},
      {FuzzyTermQuery(json_i64, 1, false, false),
       "The fuzzy term query requires a string path type for a json term. Found I64"},
      {FuzzyTermQuery(json_bad_utf8, 1, false, false),
       "Failed to convert json term value bytes to utf8 string."},
  };
  for (const auto& [query, message] : cases) {
    auto weight = query.weight(EnableScoring::disabled_from_schema(s.schema));
    ASSERT_FALSE(weight) << message;
    EXPECT_EQ(weight.error().display(), QuarnelError::invalid_argument(message).display());
  }
}

TEST(FuzzyTermQuery, JsonTermsWalkOnlyTheirPath) {
  SchemaBuilder builder = Schema::builder();
  JsonObjectOptions json_options;
  json_options.indexing = TextFieldIndexing();
  const Field attrs = builder.add_field(FieldEntry("attrs", FieldType::json_object(json_options)));
  const Schema schema = std::move(builder).build();
  query_test::TestCommit commit;
  // Near misses for "color" with "rad" at distance 1: red and rod are one edit away and match,
  // blue is too far, and the other two hold red under a different path, one of them just a letter
  // shorter.
  const std::pair<const char*, const char*> values[] = {
      {"color", "red"}, {"color", "rod"}, {"shade", "red"}, {"color", "blue"}, {"colo", "red"}};
  for (const auto& [key, value] : values) {
    CompactDoc doc;
    EXPECT_TRUE(doc.add_field_value(attrs, OwnedValue::object({{key, OwnedValue::str(value)}})));
    commit.docs.push_back(std::move(doc));
  }
  TestIndex t = build_test_index(schema, {std::move(commit)});
  Term term = Term::from_field_json_path(attrs, "color", false);
  term.append_type_and_str("rad");
  const FuzzyTermQuery query(term, 1, false, false);
  auto weight = query.specialized_weight();
  ASSERT_TRUE(weight) << weight.error().display();
  ASSERT_TRUE(weight->json_path_bytes());
  // The path bytes end with their zero, which is what separates "color" from longer paths that
  // begin with it.
  EXPECT_EQ(weight->json_path_bytes()->back(), 0);
  EXPECT_EQ(weight_docs(*weight, t.searcher.segment_reader(0)), (std::vector<DocId>{0, 1}));
}

TEST(FuzzyTermQuery, ExplainsCountsAndDeletes) {
  const auto s = query_test::store_schema();
  query_test::TestCommit commit = store_commit(s, words());
  commit.deletes = {id_term(s, "1")};
  TestIndex t = build_test_index(s.schema, {std::move(commit)});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const FuzzyTermQuery query(text_term(s, "cat"), 1, false, false);
  auto weight = compile(query, EnableScoring::enabled_from_searcher(t.searcher));
  // The deleted "cart" stays in the doc set, not in the count.
  EXPECT_EQ(weight_docs(*weight, reader), (std::vector<DocId>{0, 1, 2, 3, 6, 8}));
  auto count = query.count(t.searcher);
  ASSERT_TRUE(count);
  // Six documents match and one of them is deleted: count() leaves deleted documents out, while
  // the scorer above still walks them.
  EXPECT_EQ(*count, 5u);
  auto explained = weight->explain(reader, 3);
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->description(), "AutomatonScorer");
  EXPECT_EQ(explained->value(), 1.0f);
  // Document 4 is act, two edits away without transpositions, and 1000 lies past the nine
  // documents; both get the same error.
  for (DocId doc : {DocId{4}, DocId{1000}}) {
    auto refused = weight->explain(reader, doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              QuarnelError::invalid_argument("Document does not exist").display());
  }
  EXPECT_EQ(query.debug(),
            "FuzzyTermQuery { term: " + text_term(s, "cat").debug() +
                ", distance: 1, transposition_cost_one: false, prefix: false }");
}

// Counts the automaton steps the walk takes.
class CountingAutomaton final : public fst::Automaton {
 public:
  CountingAutomaton(std::shared_ptr<const fst::Automaton> inner, bool prune)
      : inner_(std::move(inner)), prune_(prune) {}
  State start() const override { return inner_->start(); }
  // Matching is passed through untouched whatever `prune_` says, so the two modes can differ only
  // in the work they do.
  bool is_match(State state) const override { return inner_->is_match(state); }
  State accept(State state, std::uint8_t byte) const override {
    // Relaxed order is enough, as the counter is a plain total that no other data depends on.
    steps_.fetch_add(1, std::memory_order_relaxed);
    return inner_->accept(state, byte);
  }
  // Without pruning, each state claims that it may still match. That answer is valid but careless:
  // the walk cannot drop a branch, yet finds the same terms.
  bool can_match(State state) const override { return !prune_ || inner_->can_match(state); }
  std::uint64_t steps() const { return steps_.load(); }

 private:
  std::shared_ptr<const fst::Automaton> inner_;
  bool prune_;
  // Mutable because accept() is const in the Automaton interface but has to count.
  mutable std::atomic<std::uint64_t> steps_{0};
};

TEST(FuzzyTermQuery, DeadStatesPruneTheWalkWithoutChangingTheMatches) {
  const auto s = query_test::store_schema();
  std::vector<std::string> texts = words();
  // Long words far from "cat": the second z already uses up more than the one edit allowed, so a
  // pruned walk can leave the whole group there while an unpruned one reads each word to its end.
  for (int i = 0; i < 200; ++i) texts.push_back("zz" + std::to_string(i * 7919) + "qq");
  TestIndex t = build_test_index(s.schema, {store_commit(s, texts)});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  // One DFA serves both runs, so a difference in steps comes from pruning alone.
  auto dfa = std::make_shared<const DfaWrapper>(
      levenshtein::shared_builder(1, false).build_dfa("cat"));
  std::vector<std::vector<DocId>> found;
  std::vector<std::uint64_t> steps;
  // The order matters: index 0 below is the run without pruning, index 1 the run with it.
  for (bool prune : {false, true}) {
    auto counting = std::make_shared<CountingAutomaton>(dfa, prune);
    const AutomatonWeight weight(s.text, counting);
    found.push_back(weight_docs(weight, reader));
    steps.push_back(counting->steps());
  }
  EXPECT_EQ(found[0], found[1]);
  // Equal results alone could both be wrong, so one is also held against the known list.
  EXPECT_EQ(found[1], (std::vector<DocId>{0, 1, 2, 3, 6, 8}));
  // Asks for less than half the steps and not for an exact number, which would depend on how the
  // dictionary lays out its terms.
  EXPECT_LT(steps[1] * 2, steps[0]) << "pruned " << steps[1] << " unpruned " << steps[0];
}

}  // namespace
}  // namespace quarnel
