// Tests of the query parser up to the logical tree: the store's schema with its words,
// phrases, ranges, sets, signs and boosts; a typed schema with every kind of value and every
// error the parser raises; the display texts of the errors.
#include "quarnel/src/query/query_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quarnel/query_grammar/query_grammar.h"
#include "quarnel/src/indexer/segment_test_support.h"

namespace quarnel {
namespace {

// The simplified logical tree's debug text, or the error's display text after "ERR ".
std::string logical(const QueryParser& parser, std::string_view query) {
  ParseResult<LogicalAst> ast = parser.parse_logical_ast(query);
  // Trees and errors come back as the same string type; the "ERR " prefix stops an error text from
  // passing for a tree in a comparison.
  return ast ? ast->debug_text() : "ERR " + ast.error().display();
}

// Builds the expected text without an analyzer, so `text` must already be the token the analyzer
// would give: "hello" for the query word Hello in a lower-casing field.
std::string str_term(Field field, std::string_view text) {
  return Term::from_field_text(field, text).debug();
}

class StoreSchemaParser : public ::testing::Test {
 protected:
  // Must stay above `parser`: members are initialized in declaration order, and the parser's
  // initializer reads the schema and the field from here.
  segment_test::StoreSchema s = segment_test::store_schema();
  // Not const, so that a test can change its settings. GoogleTest builds a new fixture for each
  // test, so a setting made in one doesn't reach the next.
  QueryParser parser{s.schema, {s.text}, TokenizerManager::make_default()};

  std::string t(std::string_view word) const { return str_term(s.text, word); }
  std::string id(std::string_view word) const { return str_term(s.id, word); }
  // The debug text of a phrase over the `text` field, with positions counted from 0: hello and
  // world give "[(0, hello term), (1, world term)]" including the outer quotes. The marks for slop
  // and prefix, such as ~3 and *, are not added here; the cases append them.
  std::string phrase(std::initializer_list<std::string_view> words) const {
    std::string out = "\"[";
    std::size_t position = 0;
    for (std::string_view w : words) {
      // `position` also tells whether an element came before, so the separator has to be written
      // before the increment in the next statement.
      if (position != 0) out += ", ";
      out += "(" + std::to_string(position++) + ", " + t(w) + ")";
    }
    return out + "]\"";
  }
};

TEST_F(StoreSchemaParser, QueriesGiveTheirLogicalTrees) {
  struct Case {
    std::string query;
    std::string tree;
  };
  // In the trees + marks a required member, - an excluded one, and no sign an optional one. An
  // empty member without a sign is trimmed, while an excluded empty one stays as -(). An excluded
  // member under OR gets a clause of its own. Sets keep the written order and duplicates, so b a b
  // stays three terms. A range open on both sides leaves an empty clause and no error. As floats,
  // 1.00000001 rounds to 1 and 1.0000001 to the next value above it, so the last two rows lie on
  // either side of the boost limit.
  const Case cases[] = {
      // Words: a lone term is no clause; the analyzer lower-cases.
      {"hello", t("hello")},
      {"Hello World", "(" + t("hello") + " " + t("world") + ")"},
      {"+a b", "(+" + t("a") + " " + t("b") + ")"},
      {"a -b", "(" + t("a") + " -" + t("b") + ")"},
      // Quoted or not, several tokens make a phrase at the token positions.
      {"'hello world'", phrase({"hello", "world"})},
      {"hello-world", phrase({"hello", "world"})},
      {"'hello world'~3", phrase({"hello", "world"}) + "~3"},
      {"\"hello wor\"*", phrase({"hello", "wor"}) + "*"},
      // Words without tokens vanish, and so do the clauses they leave empty.
      {"!!!", "()"},
      {"a !!!", "(" + t("a") + ")"},
      {"a -!!!", "(" + t("a") + " -())"},
      // Nested clauses of one occur are flattened; others stay.
      {"a AND (b AND c)", "(+" + t("a") + " +" + t("b") + " +" + t("c") + ")"},
      {"a AND (b OR c)", "(+" + t("a") + " +(" + t("b") + " " + t("c") + "))"},
      {"a OR -b", "(" + t("a") + " (-" + t("b") + "))"},
      // Fields: raw ids stay whole.
      {"id:Abc-1", id("Abc-1")},
      {"id:'a b'", id("a b")},
      {"text:Foo", t("foo")},
      // Ranges and sets.
      {"text:[a TO m]", "Range(Included(" + t("a") + "), Included(" + t("m") + "))"},
      {"text:{a TO *]", "Range(Excluded(" + t("a") + "), Unbounded)"},
      {"text:>=B", "Range(Included(" + t("b") + "), Unbounded)"},
      {"text:[* TO *]", "()"},
      {"text: IN [x y 'Z']", "IN [" + t("x") + ", " + t("y") + ", " + t("z") + "]"},
      {"text: IN [b a b]", "IN [" + t("b") + ", " + t("a") + ", " + t("b") + "]"},
      {"text: IN []", "IN []"},
      {"id: IN [a 'b c']", "IN [" + id("a") + ", " + id("b c") + "]"},
      // Everything, and boosts: within the f32 epsilon of 1 a boost is dropped.
      {"*", "*"},
      {"foo^2", "(" + t("foo") + ")^2"},
      {"(a b)^0.5", "((" + t("a") + " " + t("b") + "))^0.5"},
      {"a^1.00000001", t("a")},
      {"a^1.0000001", "(" + t("a") + ")^1.0000001"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed query names the row that
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(logical(parser, c.query), c.tree) << c.query;
  }
}

TEST_F(StoreSchemaParser, ConjunctionByDefaultMakesPlainMembersRequired) {
  parser.set_conjunction_by_default();
  // The setting reaches a and b, which have no sign, while c keeps its minus.
  EXPECT_EQ(logical(parser, "a b -c"), "(+" + t("a") + " +" + t("b") + " -" + t("c") + ")");
  // Operators still decide where they are written.
  EXPECT_EQ(logical(parser, "a OR b"), "(" + t("a") + " " + t("b") + ")");
}

TEST_F(StoreSchemaParser, FailuresGiveTheFirstErrorsText) {
  // A lone !!! gives the empty clause and passes, but two such words give a clause with nothing to
  // match, which counts as only excluding. The raw analyzer keeps 'a b' as one token, so its
  // prefix phrase has too few terms. A path on a text field is an unknown field name in a literal
  // but an unsupported JSON path in a range. The title field isn't in this schema, yet title:(*)
  // reports the exists query, so that check comes before the field lookup.
  const std::pair<std::string_view, std::string> cases[] = {
      {"(", "Syntax Error: ("},
      {"a AND", "Syntax Error: a AND"},
      {"-a", "Invalid query: Only excluding terms given"},
      {"-a -b", "Invalid query: Only excluding terms given"},
      {"-(a b)", "Invalid query: Only excluding terms given"},
      {"!!! ???", "Invalid query: Only excluding terms given"},
      {"-text:foo", "Invalid query: Only excluding terms given"},
      // Boosts are looked through, and a boosted leaf without terms excludes only.
      {"(-a)^2", "Invalid query: Only excluding terms given"},
      {"!!!^2", "Invalid query: Only excluding terms given"},
      {"title:x", "Field does not exist: 'title'"},
      {"text.sub:foo", "Field does not exist: 'text.sub'"},
      {"'hello'*",
       R"(The phrase '"hello"' does not produce at least two terms using the tokenizer '"default"')"},
      {"id:'a b'*",
       R"(The phrase '"a b"' does not produce at least two terms using the tokenizer '"raw"')"},
      {"text:[a TO b-c]",
       "Unsupported query: Range query boundary cannot have multiple tokens: \"b-c\" [" + t("b") +
           ", " + t("c") + "]."},
      // A set element that vanishes in the analyzer is an error, not a dropped element.
      {"text: IN [a !!!]",
       "Unsupported query: Range query boundary cannot have multiple tokens: \"!!!\" []."},
      {"[a TO b]", "Unsupported query: Range query need to target a specific field."},
      {"nosuch:[a TO b]", "Field does not exist: 'nosuch'"},
      {"text.sub:[a TO b]", "Unsupported query: Json path is not supported for field \"text\""},
      {"IN [a]", "Unsupported query: Set query need to target a specific field."},
      {"text:*", "Unsupported query: Exists queries are not supported."},
      {"title:(*)", "Unsupported query: Exists queries are not supported."},
      // The first problem in the order of the query wins.
      {"a nosuch:b text.sub:c", "Field does not exist: 'nosuch'"},
  };
  for (const auto& [query, error] : cases) {
    EXPECT_EQ(logical(parser, query), "ERR " + error) << query;
  }
}

TEST_F(StoreSchemaParser, ErrorsAreKeptInTheOrderFoundWithOnlyExcludingLast) {
  // Goes through the grammar and the lenient step by hand, because parse_logical_ast returns just
  // the first of the errors.
  const std::optional<UserInputAst> tree = parse_to_ast("-nosuch:x -text.sub:y");
  ASSERT_TRUE(tree);
  auto [ast, errors] = parser.compute_logical_ast_lenient(*tree);
  // ASSERT rather than EXPECT, since the next lines index three elements.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].display(), "Field does not exist: 'nosuch'");
  EXPECT_EQ(errors[1].display(), "Field does not exist: 'text.sub'");
  // Both members are excluded, so the whole tree can only exclude, and this error is added after
  // the two that the leaves raised.
  EXPECT_EQ(errors[2].kind(), QueryParserError::Kind::kAllButQueryForbidden);
  // Failed leaves stay as empty clauses until they are trimmed.
  EXPECT_EQ(ast.debug_text(), "(-() -())");
}

TEST_F(StoreSchemaParser, WithoutDefaultFieldsAnUnfieldedWordFails) {
  // The empty default list is no error in itself; it matters once a word without a field name
  // needs it, so the query that names its field still parses.
  QueryParser bare(s.schema, {}, TokenizerManager::make_default());
  EXPECT_EQ(logical(bare, "a"), "ERR No default field declared and no field specified in query");
  EXPECT_EQ(logical(bare, "text:a"), t("a"));
}

TEST_F(StoreSchemaParser, BuiltForAnIndexUsesItsSchemaAndAnalyzers) {
  Index index = Index::create_in_ram(s.schema);
  TokenizerManager tokenizers = TokenizerManager::make_default();
  // The index's registry, not a default one: "default" here keeps text whole.
  tokenizers.register_tokenizer("default", *tokenizers.get("raw"));
  // Must come before for_index: the parser holds a TokenizerManager of its own, which it takes
  // when it is built.
  index.set_tokenizers(tokenizers);
  const QueryParser for_index = QueryParser::for_index(index, {s.text});
  // The stock "default" analyzer would split and lower-case this into a phrase of hello and world;
  // one unchanged term shows that the replaced analyzer ran.
  EXPECT_EQ(logical(for_index, "'Hello World'"), t("Hello World"));
}

// A schema with a field of every kind, and text fields that fail in their own ways.
struct TypedSchema {
  Schema schema;
  // Handles returned by the builder, kept so that tests can build expected terms without looking
  // fields up by name.
  Field n, i, f, b, d, facet, bytes, ip, json, title, body, stored, odd, fast_n;
};

TypedSchema typed_schema() {
  SchemaBuilder builder = Schema::builder();
  // Shared by the u64, i64, f64 and bool fields. The flag has to be set: fast_n below leaves it
  // alone and is reported as not indexed.
  NumericOptions indexed;
  indexed.indexed = true;
  TypedSchema s;
  s.n = builder.add_field(FieldEntry("n", FieldType::u64(indexed)));
  s.i = builder.add_field(FieldEntry("i", FieldType::i64(indexed)));
  s.f = builder.add_field(FieldEntry("f", FieldType::f64(indexed)));
  s.b = builder.add_field(FieldEntry("b", FieldType::boolean(indexed)));
  DateOptions date;
  date.indexed = true;
  s.d = builder.add_field(FieldEntry("d", FieldType::date(date)));
  s.facet = builder.add_field(FieldEntry("facet", FieldType::facet(FacetOptions{})));
  BytesOptions bytes;
  bytes.indexed = true;
  s.bytes = builder.add_field(FieldEntry("bytes", FieldType::bytes(bytes)));
  IpAddrOptions ip;
  ip.indexed = true;
  s.ip = builder.add_field(FieldEntry("ip", FieldType::ip_addr(ip)));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions);
  s.json = builder.add_field(FieldEntry("json", FieldType::json_object(json)));
  TextOptions positions;
  // With positions, so title can serve phrases.
  positions.indexing =
      TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions);
  s.title = builder.add_text_field("title", positions);
  TextOptions freqs;
  // Frequencies without positions: single words work in body, while a phrase of two tokens fails
  // with FieldDoesNotHavePositionsIndexed.
  freqs.indexing = TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs);
  s.body = builder.add_text_field("body", freqs);
  TextOptions stored_only;
  // Stored but without indexing options, so both a word and a range on this field fail as not
  // indexed.
  stored_only.stored = true;
  s.stored = builder.add_text_field("stored", stored_only);
  TextOptions odd;
  // This name isn't registered in the default manager. The schema still builds; the error comes
  // when a query first needs the analyzer.
  odd.indexing = TextFieldIndexing().set_tokenizer("nosuch");
  s.odd = builder.add_text_field("odd", odd);
  NumericOptions fast;
  // A fast column without an index: ranges on it are accepted, a single value is refused.
  fast.fast = true;
  s.fast_n = builder.add_field(FieldEntry("fast_n", FieldType::u64(fast)));
  // build() is called on the moved builder, so every field has to be added before this line.
  s.schema = std::move(builder).build();
  return s;
}

class TypedSchemaParser : public ::testing::Test {
 protected:
  TypedSchema s = typed_schema();
  // Two default fields, so a word without a field name is looked up in both title and body; the
  // boost test relies on that.
  QueryParser parser{s.schema, {s.title, s.body}, TokenizerManager::make_default()};
};

TEST_F(TypedSchemaParser, ValuesBecomeTermsOfTheirFieldsType) {
  // 1,704,164,645.5 seconds after the epoch is 2024-01-02T03:04:05.5Z, the instant that all three
  // date rows write, one of them as 04:04:05.5 at offset +01:00.
  const DateTime half_second = DateTime::from_timestamp_nanos(1'704'164'645'500'000'000);
  struct Case {
    std::string query;
    std::string tree;
  };
  const Case cases[] = {
      {"n:42", Term::from_field_u64(s.n, 42).debug()},
      {"n:+42", Term::from_field_u64(s.n, 42).debug()},
      {"n:>=10", "Range(Included(" + Term::from_field_u64(s.n, 10).debug() + "), Unbounded)"},
      {"i:-5", Term::from_field_i64(s.i, -5).debug()},
      {"f:1.5e3", Term::from_field_f64(s.f, 1500.0).debug()},
      {"f:'-inf'", Term::from_field_f64(s.f, -std::numeric_limits<double>::infinity()).debug()},
      {"b:true", Term::from_field_bool(s.b, true).debug()},
      // A date literal is truncated to the indexed seconds; a range bound keeps its fraction.
      {"d:'2024-01-02T03:04:05.5Z'",
       Term::from_field_date(s.d, half_second.truncate(DateTimePrecision::kSeconds)).debug()},
      {"d:'2024-01-02T04:04:05.5+01:00'",
       Term::from_field_date(s.d, half_second.truncate(DateTimePrecision::kSeconds)).debug()},
      {"d:>=2024-01-02T03:04:05.5Z",
       "Range(Included(" + Term::from_field_date(s.d, half_second).debug() + "), Unbounded)"},
      {"facet:/electronics/phones",
       Term::from_facet(s.facet, *Facet::from_text("/electronics/phones")).debug()},
      {"bytes:Zm9v",
       Term::from_field_bytes(s.bytes, std::vector<std::uint8_t>{'f', 'o', 'o'}).debug()},
      {"ip:10.0.0.1",
       Term::from_field_ip_addr(s.ip, Ipv6Addr::from_ipv4_mapped(10, 0, 0, 1)).debug()},
      {"ip:'::ffff:10.0.0.1'",
       Term::from_field_ip_addr(s.ip, Ipv6Addr::from_ipv4_mapped(10, 0, 0, 1)).debug()},
      // A fast field without an index serves ranges.
      {"fast_n:[1 TO 2}", "Range(Included(" + Term::from_field_u64(s.fast_n, 1).debug() +
                              "), Excluded(" + Term::from_field_u64(s.fast_n, 2).debug() + "))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logical(parser, c.query), c.tree) << c.query;
  }
  // IPv6 in full.
  ParseResult<Term> v6 = parser.compute_boundary_term(s.ip, "", "2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->value().as_ip_addr()->to_string(), "2001:db8::1");
  // The address reader stops at a NUL byte; what follows it must not pass unread.
  ParseResult<Term> with_nul =
      parser.compute_boundary_term(s.ip, "", std::string_view("1.2.3.4\0junk", 12));
  // The explicit length 12 is 7 characters of address, the NUL and 4 more. Without it the view
  // would end at the NUL and hold a valid address, and nothing would be tested.
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().kind(), QueryParserError::Kind::kIpFormatError);
}

TEST_F(TypedSchemaParser, JsonPathsGiveTypedAndTextTerms) {
  // Starts a term that holds the field and the path but no value yet; the caller must append a
  // type with its value before comparing it with a parsed one.
  const auto path = [&](std::string_view p) {
    return Term::from_field_json_path(s.json, p, false);
  };
  Term typed = path("a");
  typed.append_type_and_fast_value(std::int64_t{5});
  Term text5 = path("a");
  text5.append_type_and_str("5");
  Term hello = path("a.b");
  hello.append_type_and_str("hello");
  Term world = path("a.b");
  world.append_type_and_str("world");
  // The text 5 reads both as an integer and as a token, and the document's type isn't known at
  // parse time, so both terms are searched as optional members. Hello reads as text alone and
  // stays a single term without a clause.
  EXPECT_EQ(logical(parser, "json.a:5"), "(" + typed.debug() + " " + text5.debug() + ")");
  EXPECT_EQ(logical(parser, "json.a.b:Hello"), hello.debug());
  // Phrases in JSON fields take neither the user's slop nor a prefix.
  EXPECT_EQ(logical(parser, "json.a.b:'hello world'~4"),
            "\"[(0, " + hello.debug() + "), (1, " + world.debug() + ")]\"");
  // A bound is not tokenized.
  Term bound = path("a");
  // Keeps the capitals and the space: a tokenized value would give two lower-case tokens, which
  // couldn't form one bound.
  bound.append_type_and_str("Hello World");
  EXPECT_EQ(parser.compute_boundary_term(s.json, "a", "Hello World")->debug(), bound.debug());

  // With a JSON default field, an unknown field name is a path inside it.
  QueryParser json_default(s.schema, {s.json}, TokenizerManager::make_default());
  // The whole name x.y becomes the path, because no field of the schema matches it and the default
  // field is a JSON one. The same query fails on the fixture's parser, whose default fields are
  // text fields.
  Term nested = path("x.y");
  nested.append_type_and_str("foo");
  EXPECT_EQ(logical(json_default, "x.y:foo"), nested.debug());
  EXPECT_EQ(logical(parser, "x.y:foo"), "ERR Field does not exist: 'x.y'");
}

TEST_F(TypedSchemaParser, DefaultFieldsAndFieldBoosts) {
  parser.set_field_boost(s.title, 2.0f);
  // A boost set to exactly 1 leaves no mark in the tree, so body's term appears bare next to the
  // boosted title term.
  parser.set_field_boost(s.body, 1.0f);
  EXPECT_EQ(logical(parser, "x"),
            "((" + str_term(s.title, "x") + ")^2 " + str_term(s.body, "x") + ")");
  EXPECT_EQ(parser.field_boost(s.title), 2.0f);
  // No boost was set for n, so this reads the fallback value.
  EXPECT_EQ(parser.field_boost(s.n), 1.0f);
}

TEST_F(TypedSchemaParser, EachValueErrorOnce) {
  // An unsigned field refuses the minus as a digit; 20 nines exceed the u64 maximum of
  // 18446744073709551615, and their negative lies below the i64 minimum. InvalidByte(3, 33) is the
  // "!" at offset 3. In AAAAAB== the last symbol, B (byte 66) at offset 5, stands for 000001, but
  // its low 4 bits fall outside the decoded byte and must be zero. A date needs a time and an
  // offset, so the bare day fails.
  const std::pair<std::string_view, std::string> cases[] = {
      {"n:-1", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"n:99999999999999999999", "Expected a valid integer: 'ParseIntError { kind: PosOverflow }'"},
      {"i:-99999999999999999999",
       "Expected a valid integer: 'ParseIntError { kind: NegOverflow }'"},
      {"f:abc", "Expected a float value: 'ParseFloatError { kind: Invalid }'"},
      {"b:yes", "Expected a bool value: 'ParseBoolError'"},
      {"d:'2024-01-02'", "The date field has an invalid format"},
      {"d:'9999-01-01T00:00:00Z'", "The date field has an invalid format"},
      {"facet:a", "The facet field is malformed: Failed to parse the facet string: 'a'"},
      {"bytes:abc!", "Expected base64: 'InvalidByte(3, 33)'"},
      {"bytes:AAAAAB==", "Expected base64: 'InvalidLastSymbol(5, 66)'"},
      {"ip:1.2.3", "The ip field is malformed: invalid IP address syntax"},
      {"body:'a b'", "The field 'body' does not have positions indexed"},
      {"stored:a", "The field 'stored' is not declared as indexed"},
      {"stored:[a TO b]", "The field 'stored' is not declared as indexed"},
      {"fast_n:1", "The field 'fast_n' is not declared as indexed"},
      {"odd:a", R"(The tokenizer '"nosuch"' for the field '"odd"' is unknown)"},
      {"n.x:1", "Field does not exist: 'n.x'"},
      {"n.x:[1 TO 2]", "Unsupported query: Json path is not supported for field \"n\""},
      // A failing bound is dropped with its error; both dropped leave no range.
      {"n:[x TO 5]", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
  };
  for (const auto& [query, error] : cases) {
    EXPECT_EQ(logical(parser, query), "ERR " + error) << query;
  }
  // No indexed path holds a NUL byte (it ends a path inside a term), in a literal, a bound,
  // or a path taken from an unknown field name under a JSON default field.
  const QueryParser json_default(s.schema, {s.json}, TokenizerManager::make_default());
  const std::string nul_error = R"(ERR Unsupported query: Json path contains a NUL byte: "a\u{0}b")";
  using std::string_view_literals::operator""sv;
  // The sv suffix takes the length from the literal; a view made from a plain pointer would stop
  // at the NUL and test the path "a" without a value.
  for (const std::string_view query : {"json.a\0b:5"sv, "json.a\0b:x"sv, "json.a\0b:[1 TO 2]"sv}) {
    EXPECT_EQ(logical(parser, query), nul_error) << query;
  }
  // Here the text before the colon names no field, so it becomes a path under the JSON default
  // field and meets the same check.
  EXPECT_EQ(logical(json_default, "a\0b:5"sv), nul_error);
}

TEST(QueryParserError, DisplayTexts) {
  using E = QueryParserError;
  // One row per alternative, in variant order, because the loop compares each kind with a running
  // count. The doubled braces fill the nested parse error inside the payload. The tokenizer name
  // with a quote in it shows that debug_str escapes it.
  const std::pair<QueryParserError, std::string_view> cases[] = {
      {E::SyntaxError{"a AND"}, "Syntax Error: a AND"},
      {E::UnsupportedQuery{"why"}, "Unsupported query: why"},
      {E::FieldDoesNotExist{"title"}, "Field does not exist: 'title'"},
      {E::ExpectedInt{{ParseIntError::Kind::kEmpty}},
       "Expected a valid integer: 'ParseIntError { kind: Empty }'"},
      {E::ExpectedBase64{{Base64DecodeError::Kind::kInvalidLength}},
       "Expected base64: 'InvalidLength'"},
      {E::ExpectedFloat{{ParseFloatError::Kind::kInvalid}},
       "Expected a float value: 'ParseFloatError { kind: Invalid }'"},
      {E::ExpectedBool{{}}, "Expected a bool value: 'ParseBoolError'"},
      {E::AllButQueryForbidden{}, "Invalid query: Only excluding terms given"},
      {E::NoDefaultFieldDeclared{}, "No default field declared and no field specified in query"},
      {E::FieldNotIndexed{"body"}, "The field 'body' is not declared as indexed"},
      {E::FieldDoesNotHavePositionsIndexed{"body"},
       "The field 'body' does not have positions indexed"},
      {E::PhrasePrefixRequiresAtLeastTwoTerms{"hello", "default"},
       R"(The phrase '"hello"' does not produce at least two terms using the tokenizer '"default"')"},
      {E::UnknownTokenizer{"my\"tok", "body"},
       R"(The tokenizer '"my\"tok"' for the field '"body"' is unknown)"},
      {E::RangeMustNotHavePhrase{}, "A range query cannot have a phrase as one of the bounds"},
      {E::DateFormatError{{"x"}}, "The date field has an invalid format"},
      {E::FacetFormatError{FacetParseError("a/b")},
       "The facet field is malformed: Failed to parse the facet string: 'a/b'"},
      {E::IpFormatError{{"1.2.3"}}, "The ip field is malformed: invalid IP address syntax"},
  };
  std::size_t expected_kind = 0;
  for (const auto& [error, text] : cases) {
    // The count advances inside the comparison, so a row out of place fails here even when its
    // text is right.
    EXPECT_EQ(static_cast<std::size_t>(error.kind()), expected_kind++) << text;
    EXPECT_EQ(error.display(), text);
  }
  // The count ends at the number of rows; an alternative added to the variant without a row here
  // makes this fail.
  EXPECT_EQ(expected_kind, std::variant_size_v<QueryParserError::Value>);
}

}  // namespace
}  // namespace quarnel
