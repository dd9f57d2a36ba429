// Tests of the queries that parsed strings become: their shapes on the store's schema, fuzzy
// fields, and parsed queries run against a small index.
#include "quarnel/src/query/convert_to_query.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/common/float_text.h"
#include "quarnel/query_grammar/query_grammar.h"
#include "quarnel/src/query/all_query.h"
#include "quarnel/src/query/boolean_query.h"
#include "quarnel/src/query/boost_query.h"
#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/fuzzy_term_query.h"
#include "quarnel/src/query/phrase_prefix_query.h"
#include "quarnel/src/query/phrase_query.h"
#include "quarnel/src/query/query_parser.h"
#include "quarnel/src/query/range_query.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/term_set_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

// A term whose value is not text yields the placeholder "<not text>", so a wrong kind of term
// shows up as a mismatch in the compared string.
std::string term_text(const Term& term) {
  return std::string(term.value().as_str().value_or("<not text>"));
}

// Exactly one of `open` and `close` is 0 at each call, and that tells the side: `open == 0` means
// an upper bound, with its bracket after the term. Apart from that test the characters are not
// used, since the bracket printed follows the bound's kind. An included lower "a" gives "[a", an
// excluded upper "m" gives "m}", and an unbounded side is a bare "*" without a bracket.
std::string bound_text(const Bound<Term>& bound, char open, char close) {
  if (bound.is_unbounded()) return "*";
  const bool included = bound.kind() == BoundKind::kIncluded;
  return open == 0 ? term_text(*bound.value()) + (included ? "]" : "}")
                   : std::string(1, included ? '[' : '{') + term_text(*bound.value());
}

// A compact description of a query tree, from the concrete queries' own accessors:
//   term      hello (a TermQuery reading frequencies), ~hello for a fuzzy term
//   boolean   (min=1 ?a +b -c)
//   boost     (...)^0.5
//   phrase    "a b"~3 with its offsets as a/0 b/1; prefix phrase "a b"*50
//   range     [a TO m}     set   IN[a b]     all   *     empty   Empty
std::string shape(const Query& query) {
  // The record option is printed only when it is not the expected one, so a term query that reads
  // something else fails the comparison while ordinary cases stay short.
  if (const auto* term = dynamic_cast<const TermQuery*>(&query)) {
    return term_text(term->term()) +
           (term->index_record_option() == IndexRecordOption::kWithFreqs ? "" : "<not WithFreqs>");
  }
  if (const auto* fuzzy = dynamic_cast<const FuzzyTermQuery*>(&query)) {
    return "~" + fuzzy->debug();
  }
  if (const auto* boolean = dynamic_cast<const BooleanQuery*>(&query)) {
    // Members are printed in the order the query stores them, so the expected strings pin the
    // order as well as the occurs: "NOT b AND a" must give "-b +a", not "+a -b".
    std::string out = "(min=" + std::to_string(boolean->minimum_number_should_match());
    for (const auto& [occur, sub] : boolean->clauses()) {
      out += occur == Occur::Must ? " +" : occur == Occur::MustNot ? " -" : " ?";
      out += shape(*sub);
    }
    return out + ")";
  }
  if (const auto* boost = dynamic_cast<const BoostQuery*>(&query)) {
    return "(" + shape(boost->query()) + ")^" + float_text(boost->boost());
  }
  const auto phrase_words = [](const std::vector<PhraseTerm>& terms) {
    std::string out;
    for (const auto& [offset, term] : terms) {
      if (!out.empty()) out += ' ';
      out += term_text(term) + "/" + std::to_string(offset);
    }
    return out;
  };
  if (const auto* phrase = dynamic_cast<const PhraseQuery*>(&query)) {
    return "\"" + phrase_words(phrase->phrase_terms_with_offsets()) + "\"~" +
           std::to_string(phrase->slop());
  }
  if (const auto* prefix = dynamic_cast<const PhrasePrefixQuery*>(&query)) {
    // The prefix term is held apart from the full terms, so it is appended to a copy to print in
    // its place at the end: 'hello wor'* gives "hello/0 wor/1" and then the expansion limit.
    std::vector<PhraseTerm> all = prefix->phrase_terms();
    all.push_back(prefix->prefix());
    return "\"" + phrase_words(all) + "\"*" + std::to_string(prefix->max_expansions());
  }
  if (const auto* range = dynamic_cast<const RangeQuery*>(&query)) {
    return bound_text(range->bounds().lower_bound, '[', 0) + " TO " +
           bound_text(range->bounds().upper_bound, 0, ']');
  }
  if (const auto* set = dynamic_cast<const TermSetQuery*>(&query)) {
    std::string out = "IN[";
    bool first = true;
    // Terms are printed as the query hands them over, with no sorting or deduplication here. That
    // "IN [b a b]" gives "IN[a b]" is therefore a property of the query.
    set->query_terms([&](const Term& term, bool) {
      out += (first ? "" : " ") + term_text(term);
      first = false;
    });
    return out + "]";
  }
  if (dynamic_cast<const AllQuery*>(&query) != nullptr) return "*";
  if (dynamic_cast<const EmptyQuery*>(&query) != nullptr) return "Empty";
  // A query type not handled above becomes text that equals no expected tree, so a new type needs
  // a branch here before it can appear in a case.
  return "<unknown " + query.debug() + ">";
}

// `s` must stay declared before `parser`, whose initializer reads the schema and the text field
// from it. Each test gets a fresh fixture, so fuzzy settings made in one test do not reach
// another.
class ParsedQueries : public ::testing::Test {
 protected:
  segment_test::StoreSchema s = segment_test::store_schema();
  QueryParser parser{s.schema, {s.text}, TokenizerManager::make_default()};

  // A parse error is returned as text starting with "ERR ", which lets one table hold refused
  // queries beside those that build.
  std::string parsed(std::string_view query) const {
    ParseResult<std::unique_ptr<Query>> built = parser.parse_query(query);
    return built ? shape(**built) : "ERR " + built.error().display();
  }
};

TEST_F(ParsedQueries, StoreQueriesBecomeTheirQueryTrees) {
  // The min value is 1 when all members left after trimming are optional, and 0 otherwise: "a
  // -!!!" loses its exclusion and so gives min=1. In "+(NOT b) c" the exclusion moves up into the
  // outer clause, which then has an optional c and nothing required, so `*` is put in front: "+*
  // -b ?c". In "a (NOT b)^2" the inside of the boost is converted as nested, so it gets its own
  // `*` within the boost.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // A lone term is no boolean query.
      {"hello", "hello"},
      {"Hello World", "(min=1 ?hello ?world)"},
      {"+a b", "(min=0 +a ?b)"},
      {"a -b", "(min=0 ?a -b)"},
      {"a AND (b AND c)", "(min=0 +a +b +c)"},
      {"a AND (b OR c)", "(min=0 +a +(min=1 ?b ?c))"},
      {"'hello world'~3", "\"hello/0 world/1\"~3"},
      {"'a b'", "\"a/0 b/1\"~0"},
      {"'hello wor'*", "\"hello/0 wor/1\"*50"},
      {"'a b'~2", "\"a/0 b/1\"~2"},
      // Nothing left after trimming.
      {"!!!", "Empty"},
      {"text:[* TO *]", "Empty"},
      {"a !!!", "(min=1 ?a)"},
      {"a -!!!", "(min=1 ?a)"},
      {"!!!^2", "ERR Invalid query: Only excluding terms given"},
      {"a (!!!)^2", "(min=1 ?a ?(Empty)^2)"},
      {"text:[a TO m]", "[a TO m]"},
      {"text:{a TO *]", "{a TO *"},
      {"text: IN [b a b]", "IN[a b]"},
      {"id:Abc-1", "Abc-1"},
      {"a^3", "(a)^3"},
      {"(a b)^0.5", "((min=1 ?a ?b))^0.5"},
      {"*", "*"},
      {"* -a", "(min=0 ?* -a)"},
      // Exclusions under a positive member: a required one joins its clause, any other one
      // excludes from all documents.
      {"a AND NOT b", "(min=0 +a -b)"},
      {"NOT b AND a", "(min=0 -b +a)"},
      {"a AND (NOT b)", "(min=0 +a -b)"},
      {"a AND NOT (b OR c)", "(min=0 +a -(min=1 ?b ?c))"},
      {"a OR -b", "(min=1 ?a ?(min=0 +* -b))"},
      {"a OR NOT b", "(min=1 ?a ?(min=0 +* -b))"},
      {"a OR (NOT b AND NOT c)", "(min=1 ?a ?(min=0 +* -b -c))"},
      {"+(NOT b) c", "(min=0 +* -b ?c)"},
      {"a (NOT b)^2", "(min=1 ?a ?((min=0 +* -b))^2)"},
  };
  for (const auto& [query, tree] : cases) {
    EXPECT_EQ(parsed(query), tree) << query;
  }
}

TEST_F(ParsedQueries, FuzzyFieldsGiveFuzzyTermQueries) {
  // Only the text field gets a setting; "hello" goes to it as the default field, while "id:x"
  // names a field without one.
  parser.set_field_fuzzy(s.text, /*prefix=*/true, /*distance=*/1, /*transpose_cost_one=*/true);
  ParseResult<std::unique_ptr<Query>> built = parser.parse_query("hello id:x");
  ASSERT_TRUE(built) << built.error().display();
  const auto* boolean = dynamic_cast<const BooleanQuery*>(built->get());
  ASSERT_NE(boolean, nullptr);
  // The size is asserted before the clauses are indexed, since the checks below read positions 0
  // and 1.
  ASSERT_EQ(boolean->clauses().size(), 2u);
  const auto* fuzzy = dynamic_cast<const FuzzyTermQuery*>(boolean->clauses()[0].second.get());
  ASSERT_NE(fuzzy, nullptr);
  // The query constructor takes distance, transposition and prefix in that order, whereas
  // `set_field_fuzzy` takes the prefix flag first.
  EXPECT_EQ(fuzzy->debug(),
            FuzzyTermQuery(Term::from_field_text(s.text, "hello"), 1, true, true).debug());
  // Other fields keep plain terms.
  EXPECT_NE(dynamic_cast<const TermQuery*>(boolean->clauses()[1].second.get()), nullptr);
}

TEST_F(ParsedQueries, ParsedQueriesMatchTheirDocuments) {
  query_test::TestIndex index = query_test::build_test_index(
      s.schema, {query_test::store_commit(s, {"hello world", "hello there", "world peace",
                                              "say hello world again", "nothing here"})});
  // Counts follow from the five texts. "hello world" needs either word and misses only "nothing
  // here", giving 4; the phrase needs them adjacent and finds the first and fourth texts. The
  // range [a TO i] takes in "hello", "again" and "here", so only "world peace" falls outside it.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"hello", 3},
      {"hello world", 4},
      {"+hello +world", 2},
      {"hello -world", 1},
      {"'hello world'", 2},
      {"'hello wor'*", 2},
      {"text:[a TO i]", 4},
      {"text: IN [peace there]", 2},
      {"*", 5},
      {"!!!", 0},
      {"id:3", 1},
      {"(hello world)^0.5", 4},
  };
  for (const auto& [query, count] : cases) {
    ParseResult<std::unique_ptr<Query>> built = parser.parse_query(query);
    ASSERT_TRUE(built) << query << ": " << built.error().display();
    Result<std::uint64_t> counted = (*built)->count(index.searcher);
    ASSERT_TRUE(counted) << query << ": " << counted.error().display();
    EXPECT_EQ(*counted, count) << query;
  }
}

TEST_F(ParsedQueries, QueriesNestedAsDeepAsTheGrammarAllowsBuildAndRun) {
  // Alternating operators keep every level: b AND (a OR (b AND (a OR ... a))).
  std::string query = "a";
  // Each pass adds one pair of parentheses, so the loop ends exactly at the nesting limit. Even
  // levels wrap in OR and odd ones in AND, so the count of 1 below needs an even limit: with an
  // odd one "a OR" would be outermost and the document "a" would match too.
  for (int level = 0; level < kMaxQueryNesting; ++level) {
    query = (level % 2 == 0 ? "a OR (" : "b AND (") + query + ")";
  }
  ParseResult<std::unique_ptr<Query>> built = parser.parse_query(query);
  ASSERT_TRUE(built) << built.error().display();
  query_test::TestIndex index =
      query_test::build_test_index(s.schema, {query_test::store_commit(s, {"a", "b", "a b", "c"})});
  // Every way to match ends in the innermost a, and only "a b" holds a b next to it.
  Result<std::uint64_t> counted = (*built)->count(index.searcher);
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(*counted, 1u);
  // One more pair of parentheses goes past the limit and is refused as a syntax error that quotes
  // the whole query.
  EXPECT_EQ(parser.parse_query("(" + query + ")").error().display(),
            "Syntax Error: (" + query + ")");
}

TEST_F(ParsedQueries, ExclusionsUnderAPositiveMemberMatchWhatTheyDoNotExclude) {
  // Every combination of a, b and c, twice over at two lengths; z stands alone.
  std::vector<std::string> texts;
  // Documents are added in the order length * 8 + mask, so doc % 8 gives back the mask. Document
  // 13 has length 1 and mask 5, which is "z z z a c". The z keeps the text from being empty at
  // mask 0.
  for (int length = 0; length < 2; ++length) {
    for (int mask = 0; mask < 8; ++mask) {
      std::string text = length == 0 ? "z" : "z z z";
      for (int w = 0; w < 3; ++w) {
        if ((mask & (1 << w)) != 0) text += std::string(" ") + char('a' + w);
      }
      texts.push_back(text);
    }
  }
  query_test::TestIndex index =
      query_test::build_test_index(s.schema, {query_test::store_commit(s, texts)});
  // Only segment 0 is read, so all the texts must stay in a single commit for the doc ids to line
  // up with their indexes in `texts`.
  const SegmentReader& reader = index.searcher.segment_reader(0);
  const auto run = [&](std::string_view query) {
    ParseResult<std::unique_ptr<Query>> built = parser.parse_query(query);
    // An ASSERT would not compile in a lambda that returns a value, so the failure is recorded
    // here and an empty list is returned separately.
    EXPECT_TRUE(built) << query << ": " << built.error().display();
    if (!built) return std::vector<std::pair<DocId, float>>{};
    return query_test::all_scores(
        *query_test::compile(**built, EnableScoring::enabled_from_searcher(index.searcher)),
        reader);
  };
  struct Case {
    std::string_view query;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    bool (*matches)(bool a, bool b, bool c);
    // The form with signs or an explicit `*` that must give the same documents and scores.
    std::string_view same_as;
  };
  const Case cases[] = {
      {"a AND NOT b", [](bool a, bool b, bool) { return a && !b; }, "+a -b"},
      {"NOT b AND a", [](bool a, bool b, bool) { return a && !b; }, "-b +a"},
      {"a AND (NOT b)", [](bool a, bool b, bool) { return a && !b; }, "+a -b"},
      {"a OR -b", [](bool a, bool b, bool) { return a || !b; }, "a OR (* -b)"},
      {"(a OR b) AND NOT c", [](bool a, bool b, bool c) { return (a || b) && !c; }, "(a b) -c"},
      {"a AND NOT (b OR c)", [](bool a, bool b, bool c) { return a && !(b || c); }, "a -(b c)"},
      {"a OR (NOT b AND NOT c)", [](bool a, bool b, bool c) { return a || (!b && !c); },
       "a OR (* -b -c)"},
      {"+(NOT b) c", [](bool, bool b, bool) { return !b; }, "+* -b c"},
  };
  for (const Case& c : cases) {
    std::vector<DocId> want;
    for (DocId doc = 0; doc < texts.size(); ++doc) {
      const int mask = static_cast<int>(doc % 8);
      // Bits 1, 2 and 4 stand for a, b and c, as in the loop that wrote the texts. For "a OR -b"
      // masks 2 and 6 fail, so documents 2, 6, 10 and 14 are left out and 12 are wanted.
      if (c.matches(mask & 1, mask & 2, mask & 4)) want.push_back(doc);
    }
    const std::vector<std::pair<DocId, float>> got = run(c.query);
    // The truth table catches an error that both spellings share, which comparing them with each
    // other would miss. The second check compares scores exactly, with no tolerance.
    EXPECT_EQ(query_test::docs_of(got), want) << c.query;
    EXPECT_EQ(got, run(c.same_as)) << c.query << " against " << c.same_as;
  }
  // A query that can only exclude is still refused, with the text said once.
  for (std::string_view query : {"-a", "NOT a", "-a -b", "NOT a AND NOT b", "(NOT a)"}) {
    ParseResult<std::unique_ptr<Query>> built = parser.parse_query(query);
    ASSERT_FALSE(built) << query;
    // The whole message is compared, so a query with two exclusions such as "-a -b" must not
    // repeat it.
    EXPECT_EQ(built.error().display(), "Invalid query: Only excluding terms given") << query;
  }
}

}  // namespace
}  // namespace quarnel
