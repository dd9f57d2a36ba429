// The query parser: user tree to logical tree, field by field, then to queries.
#include "quarnel/src/query/query_parser.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "quarnel/common/base64.h"
#include "quarnel/common/debug_text.h"
#include "quarnel/common/rfc3339.h"
#include "quarnel/common/text_values.h"
#include "quarnel/query_grammar/query_grammar.h"
#include "quarnel/src/core/json_utils/json_utils.h"

namespace quarnel {

namespace {

// Turns a query string into a Query in three steps: the grammar gives a user tree, the tree is
// resolved against the schema into a logical tree, and the simplified logical tree is converted.
// Resolution recurses through boosts and clauses down to leaves, where literals, ranges and sets
// look up their field and build terms of that field's type. Errors are collected in a list passed
// down the recursion, so one bad leaf does not stop the others from being resolved;
// parse_logical_ast then fails with the first error collected. The parser's settings are only read
// while parsing.
constexpr float kF32Epsilon = std::numeric_limits<float>::epsilon();

// The comparison is strict. The next float above 1 is exactly one epsilon away and still counts as
// a boost, while the next one below is half an epsilon away and does not.
bool is_unit_boost(float boost) { return std::abs(boost - 1.0f) < kF32Epsilon; }

// Dotted IPv4 (mapped to ::ffff:a.b.c.d) or any IPv6 text form.
std::optional<Ipv6Addr> read_ip_addr(std::string_view text) {
  // inet_pton reads up to a NUL: "1.2.3.4\0junk" must not pass as an address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  const std::string owned(text);
  in_addr v4{};
  if (inet_pton(AF_INET, owned.c_str(), &v4) == 1) {
    std::uint8_t b[4];
    std::memcpy(b, &v4, 4);
    return Ipv6Addr::from_ipv4_mapped(b[0], b[1], b[2], b[3]);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, owned.c_str(), &v6) == 1) {
    Ipv6Addr addr;
    std::memcpy(addr.octets.data(), &v6, 16);
    return addr;
  }
  return std::nullopt;
}

// The term of a value of a non-text, non-JSON field. Literals truncate dates to whole seconds,
// the precision at which dates are indexed; bounds keep every nanosecond.
ParseResult<Term> typed_term(Field field, FieldKind kind, std::string_view text,
                             bool truncate_date) {
  switch (kind) {
    case FieldKind::kU64: {
      auto value = read_u64(text);
      if (!value) return std::unexpected(QueryParserError::ExpectedInt{value.error()});
      return Term::from_field_u64(field, *value);
    }
    case FieldKind::kI64: {
      auto value = read_i64(text);
      if (!value) return std::unexpected(QueryParserError::ExpectedInt{value.error()});
      return Term::from_field_i64(field, *value);
    }
    case FieldKind::kF64: {
      auto value = read_f64(text);
      if (!value) return std::unexpected(QueryParserError::ExpectedFloat{value.error()});
      return Term::from_field_f64(field, *value);
    }
    case FieldKind::kBool: {
      auto value = read_bool(text);
      if (!value) return std::unexpected(QueryParserError::ExpectedBool{value.error()});
      return Term::from_field_bool(field, *value);
    }
    case FieldKind::kDate: {
      const std::optional<DateTime> value = parse_rfc3339(text);
      if (!value) {
        return std::unexpected(
            QueryParserError::DateFormatError{DateParseError{std::string(text)}});
      }
      return truncate_date ? Term::from_field_date_for_search(field, *value)
                           : Term::from_field_date(field, *value);
    }
    case FieldKind::kFacet: {
      auto facet = Facet::from_text(text);
      if (!facet) return std::unexpected(QueryParserError::FacetFormatError{facet.error()});
      return Term::from_facet(field, *facet);
    }
    case FieldKind::kBytes: {
      auto bytes = decode_base64(text);
      if (!bytes) return std::unexpected(QueryParserError::ExpectedBase64{bytes.error()});
      return Term::from_field_bytes(field, *bytes);
    }
    case FieldKind::kIpAddr: {
      const std::optional<Ipv6Addr> addr = read_ip_addr(text);
      if (!addr) {
        return std::unexpected(QueryParserError::IpFormatError{AddrParseError{std::string(text)}});
      }
      return Term::from_field_ip_addr(field, *addr);
    }
    case FieldKind::kStr:
    case FieldKind::kJsonObject:
      break;
  }
  // Both callers handle text and JSON fields in their own switch cases, so those kinds do not
  // reach this function through them.
  VX_INVARIANT(false, "text and JSON values are not typed values");
  return std::unexpected(QueryParserError::UnsupportedQuery{});
}

// The tokens of `text`, each (position, text). A position counts tokens of a query string, so
// it fits 32 bits.
std::vector<std::pair<std::uint32_t, std::string>> tokenize(TextAnalyzer& analyzer,
                                                            std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  BoxTokenStream stream = analyzer.token_stream(text);
  stream.process([&](const Token& token) {
    // The position is taken from the token, not from a running count, so a gap the analyzer leaves
    // in its numbering carries over into the phrase offsets.
    tokens.emplace_back(static_cast<std::uint32_t>(token.position), token.text);
  });
  return tokens;
}

LogicalAst boosted_leaf(LogicalLiteral literal, float boost) {
  LogicalAst leaf = LogicalAst::leaf(std::move(literal));
  return is_unit_boost(boost) ? std::move(leaf) : LogicalAst::boost(std::move(leaf), boost);
}

// The indexer skips object keys that hold a NUL byte, the byte that ends a path in a JSON term,
// so no indexed path holds one; a user's path with one is refused before a term is built on it.
std::optional<QueryParserError> nul_in_json_path(std::string_view json_path) {
  if (json_path.find('\0') == std::string_view::npos) return std::nullopt;
  return QueryParserError::UnsupportedQuery{
      fmt::format("Json path contains a NUL byte: {}", debug_str(json_path))};
}

}  // namespace

// Picks the literal by the number of tokens: none gives an empty optional without an error, one
// gives a plain term whose slop is dropped, and two or more give a phrase. With an analyzer that
// splits on spaces, "big bad wolf" becomes a phrase with offsets 0, 1, 2.
ParseResult<std::optional<LogicalLiteral>> generate_literals_for_str(
    std::string_view field_name, Field field, std::string_view phrase, std::uint32_t slop,
    bool prefix, const TextFieldIndexing& indexing, TextAnalyzer& analyzer) {
  std::vector<std::pair<std::uint32_t, Term>> terms;
  for (auto& [position, text] : tokenize(analyzer, phrase)) {
    terms.emplace_back(position, Term::from_field_text(field, text));
  }
  // This test comes before the empty and single-token cases, so a prefix phrase that shrinks to
  // one token or none is reported instead of turning into a plain term or an empty result.
  if (terms.size() < 2 && prefix) {
    return std::unexpected(QueryParserError::PhrasePrefixRequiresAtLeastTwoTerms{
        std::string(phrase), indexing.tokenizer_name()});
  }
  if (terms.empty()) return std::optional<LogicalLiteral>();
  if (terms.size() == 1) return std::optional<LogicalLiteral>(std::move(terms[0].second));
  // Positions are demanded only once a phrase is certain, so single words can still be searched in
  // a field indexed without them.
  if (!has_positions(indexing.index_option())) {
    return std::unexpected(
        QueryParserError::FieldDoesNotHavePositionsIndexed{std::string(field_name)});
  }
  return std::optional<LogicalLiteral>(LogicalPhrase{std::move(terms), slop, prefix});
}

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields,
                         TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

QueryParser QueryParser::for_index(const Index& index, std::vector<Field> default_fields) {
  return QueryParser(index.schema(), std::move(default_fields), index.tokenizers());
}

float QueryParser::field_boost(Field field) const {
  const auto it = boost_.find(field);
  return it == boost_.end() ? 1.0f : it->second;
}

// The fuzzy settings play no part in building the logical tree; they enter here, when it is
// converted to queries.
ParseResult<std::unique_ptr<Query>> QueryParser::parse_query(std::string_view query) const {
  ParseResult<LogicalAst> ast = parse_logical_ast(query);
  if (!ast) return std::unexpected(std::move(ast).error());
  return convert_to_query(fuzzy_, std::move(*ast));
}

ParseResult<LogicalAst> QueryParser::parse_logical_ast(std::string_view query) const {
  std::optional<UserInputAst> user_input_ast = parse_to_ast(query);
  if (!user_input_ast) return std::unexpected(QueryParserError::SyntaxError{std::string(query)});
  auto [ast, errors] = compute_logical_ast_lenient(*user_input_ast);
  // Only the first error reaches the caller. Leaves are resolved in tree order, so it belongs to
  // the earliest failing part of the query, and the all-negative error, appended last, shows only
  // when nothing else failed. Simplifying happens after this check, on a tree without errors.
  if (!errors.empty()) return std::unexpected(std::move(errors.front()));
  return simplify(std::move(ast));
}

std::pair<LogicalAst, std::vector<QueryParserError>> QueryParser::compute_logical_ast_lenient(
    const UserInputAst& user_input_ast) const {
  std::vector<QueryParserError> errors;
  LogicalAst ast = compute_logical_ast_with_occur_lenient(user_input_ast, errors);
  // The empty clause is exempted explicitly: a query whose text yields no tokens ends up as one,
  // and that is not treated as a query made of exclusions.
  if (!ast.is_empty_clause() && all_negative(ast)) {
    errors.emplace_back(QueryParserError::AllButQueryForbidden{});
  }
  return {std::move(ast), std::move(errors)};
}

LogicalAst QueryParser::compute_logical_ast_with_occur_lenient(
    const UserInputAst& ast, std::vector<QueryParserError>& errors) const {
  if (const UserInputBoost* boost = ast.as_boost()) {
    LogicalAst inner = compute_logical_ast_with_occur_lenient(*boost->inner, errors);
    const auto narrowed = static_cast<float>(boost->boost);
    // The unit test runs on the narrowed value: 1.00000001 rounds to 1.0f and adds no boost node.
    if (is_unit_boost(narrowed)) return inner;
    return LogicalAst::boost(std::move(inner), narrowed);
  }
  if (const UserInputLeaf* leaf = ast.as_leaf()) {
    std::optional<LogicalAst> converted = compute_logical_ast_from_leaf_lenient(*leaf, errors);
    // A leaf that yields nothing becomes an empty clause instead of vanishing, so the enclosing
    // clause still gets one member per item, with that item's occur.
    return converted ? std::move(*converted) : LogicalAst::empty_clause();
  }
  const Occur default_occur = conjunction_by_default_ ? Occur::Must : Occur::Should;
  std::vector<LogicalClauseMember> members;
  // Boosts and leaves have returned above, so what is left is a clause and as_clause can be
  // dereferenced. An item's own occur wins over the default: under the conjunctive default, an
  // item marked Should stays Should and an unmarked neighbour becomes Must.
  for (const UserInputClauseItem& item : ast.as_clause()->items) {
    LogicalAst child = compute_logical_ast_with_occur_lenient(item.tree, errors);
    members.push_back({item.occur.value_or(default_occur), std::move(child)});
  }
  return LogicalAst::clause(std::move(members));
}

std::optional<LogicalAst> QueryParser::compute_logical_ast_from_leaf_lenient(
    const UserInputLeaf& leaf, std::vector<QueryParserError>& errors) const {
  if (const auto* literal = std::get_if<UserInputLiteral>(&leaf))
    return literal_ast(*literal, errors);
  if (std::holds_alternative<UserInputAll>(leaf)) return LogicalAst::leaf(LogicalAll{});
  if (const auto* range = std::get_if<UserInputRange>(&leaf)) return range_ast(*range, errors);
  if (const auto* set = std::get_if<UserInputSet>(&leaf)) return set_ast(*set, errors);
  errors.emplace_back(QueryParserError::UnsupportedQuery{"Exists queries are not supported."});
  return std::nullopt;
}

// Expands the literal into one triplet per field it may refer to, resolves each triplet on its
// own, and joins the results. The boost is the one set for the triplet's field, applied to each of
// its literals before they are joined, so fields can weigh differently within one clause.
std::optional<LogicalAst> QueryParser::literal_ast(const UserInputLiteral& literal,
                                                   std::vector<QueryParserError>& errors) const {
  ParseResult<std::vector<PathTriplet>> triplets = compute_path_triplets_for_literal(literal);
  if (!triplets) {
    errors.push_back(std::move(triplets).error());
    return std::nullopt;
  }
  std::vector<LogicalAst> asts;
  for (const PathTriplet& triplet : *triplets) {
    ParseResult<std::vector<LogicalLiteral>> literals = compute_logical_ast_for_leaf(
        triplet.field, triplet.json_path, triplet.phrase, literal.slop, literal.prefix);
    if (!literals) {
      // One failing field does not discard the others. With default fields title (text) and year
      // (integer), the word cat gives a term for title and an ExpectedInt error for year; the tree
      // keeps the title term, but parse_logical_ast still refuses the query because the error list
      // is not empty.
      errors.push_back(std::move(literals).error());
      continue;
    }
    const float boost = field_boost(triplet.field);
    for (LogicalLiteral& one : *literals) asts.push_back(boosted_leaf(std::move(one), boost));
  }
  // Reached without an error when the analyzer found no tokens in the phrase.
  if (asts.empty()) return LogicalAst::empty_clause();
  if (asts.size() == 1) return std::move(asts.front());
  // A term searched in several default fields matches any of them.
  std::vector<LogicalClauseMember> members;
  for (LogicalAst& ast : asts) members.push_back({Occur::Should, std::move(ast)});
  return LogicalAst::clause(std::move(members));
}

std::optional<LogicalAst> QueryParser::range_ast(const UserInputRange& range,
                                                 std::vector<QueryParserError>& errors) const {
  if (!range.field) {
    errors.emplace_back(
        QueryParserError::UnsupportedQuery{"Range query need to target a specific field."});
    return std::nullopt;
  }
  const std::optional<FieldAndPath> field = schema_.find_field(*range.field);
  if (!field) {
    errors.emplace_back(QueryParserError::FieldDoesNotExist{*range.field});
    return std::nullopt;
  }
  // A bound that cannot be read is dropped after its error is kept.
  const auto resolve = [&](const UserInputBound& bound) {
    ParseResult<Bound<Term>> resolved = resolve_bound(field->first, field->second, bound);
    if (resolved) return std::move(*resolved);
    errors.push_back(std::move(resolved).error());
    return Bound<Term>::unbounded();
  };
  // The lower bound is resolved first, so its error precedes the upper one's in the list. If just
  // one bound fails, the leaf is still built, open at that end, next to the recorded error.
  Bound<Term> lower = resolve(range.lower);
  Bound<Term> upper = resolve(range.upper);
  // A range open at both ends produces no leaf, and the caller puts an empty clause in its place.
  // This covers "*" on both sides as well as two bounds that could not be read.
  if (lower.is_unbounded() && upper.is_unbounded()) return std::nullopt;
  return LogicalAst::leaf(LogicalRange{std::move(lower), std::move(upper)});
}

std::optional<LogicalAst> QueryParser::set_ast(const UserInputSet& set,
                                               std::vector<QueryParserError>& errors) const {
  if (!set.field) {
    errors.emplace_back(
        QueryParserError::UnsupportedQuery{"Set query need to target a specific field."});
    return std::nullopt;
  }
  const std::optional<FieldAndPath> field = schema_.find_field(*set.field);
  if (!field) {
    errors.emplace_back(QueryParserError::FieldDoesNotExist{*set.field});
    return std::nullopt;
  }
  LogicalSet logical;
  for (const std::string& element : set.elements) {
    // Elements go through the same conversion as range bounds, so in a text field each must
    // analyze to exactly one token: "new york" split on spaces is an error. A failed element is
    // left out and the rest are kept; a set without elements still gives a leaf, with an empty
    // list.
    ParseResult<Term> term = compute_boundary_term(field->first, field->second, element);
    if (term) {
      logical.elements.push_back(std::move(*term));
    } else {
      errors.push_back(std::move(term).error());
    }
  }
  return LogicalAst::leaf(std::move(logical));
}

// Decides which fields a literal is looked up in. A name the schema resolves gives one triplet,
// with whatever JSON path the lookup split off; a literal without a name gives one triplet per
// default field, with an empty path.
ParseResult<std::vector<QueryParser::PathTriplet>> QueryParser::compute_path_triplets_for_literal(
    const UserInputLiteral& literal) const {
  std::vector<PathTriplet> triplets;
  if (literal.field_name) {
    const std::string& name = *literal.field_name;
    if (const std::optional<FieldAndPath> field = schema_.find_field(name)) {
      triplets.push_back({field->first, std::string(field->second), literal.phrase});
      return triplets;
    }
    // An unknown name may be a path inside a default JSON field.
    for (const Field json_field : default_indexed_json_fields()) {
      // The whole name becomes the path: with a default JSON field attrs, the unknown name color
      // is looked up as path color inside attrs. Several such fields give a triplet each, and
      // literal_ast lets a match in one of them suffice.
      triplets.push_back({json_field, name, literal.phrase});
    }
    if (triplets.empty()) return std::unexpected(QueryParserError::FieldDoesNotExist{name});
    return triplets;
  }
  if (default_fields_.empty()) return std::unexpected(QueryParserError::NoDefaultFieldDeclared{});
  for (const Field field : default_fields_) triplets.push_back({field, "", literal.phrase});
  return triplets;
}

// Resolves one phrase in one field to the literals that may match it. Text gives at most one, JSON
// may give several, and the other kinds give exactly one typed term or an error. An empty result
// is not an error; it means the analyzer produced no tokens.
ParseResult<std::vector<LogicalLiteral>> QueryParser::compute_logical_ast_for_leaf(
    Field field, std::string_view json_path, std::string_view phrase, std::uint32_t slop,
    bool prefix) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  // This check guards the text case below, which dereferences the field's indexing options without
  // testing them.
  if (!entry.is_indexed()) return std::unexpected(QueryParserError::FieldNotIndexed{entry.name()});
  if (!json_path.empty() && !type.is_json()) {
    // A path below a field that is not JSON is reported under its full name, so path x under a
    // text field title reads "title.x" in the error.
    return std::unexpected(
        QueryParserError::FieldDoesNotExist{fmt::format("{}.{}", entry.name(), json_path)});
  }
  std::vector<LogicalLiteral> literals;
  switch (type.kind()) {
    case FieldKind::kStr: {
      const TextFieldIndexing& indexing = *type.as_text()->get_indexing_options();
      ParseResult<TextAnalyzer> analyzer = analyzer_for(indexing, field);
      if (!analyzer) return std::unexpected(std::move(analyzer).error());
      ParseResult<std::optional<LogicalLiteral>> literal =
          generate_literals_for_str(entry.name(), field, phrase, slop, prefix, indexing, *analyzer);
      if (!literal) return std::unexpected(std::move(literal).error());
      if (*literal) literals.push_back(std::move(**literal));
      return literals;
    }
    case FieldKind::kJsonObject:
      return generate_literals_for_json_object(entry.name(), field, json_path, phrase,
                                               *type.as_json_object());
    default: {
      ParseResult<Term> term = typed_term(field, type.kind(), phrase, /*truncate_date=*/true);
      if (!term) return std::unexpected(std::move(term).error());
      literals.push_back(std::move(*term));
      return literals;
    }
  }
}

// A JSON value carries no type in the schema, so the phrase is tried both ways: as a typed value,
// and as text through the analyzer. For 42 that can give a number term and a string term, and
// literal_ast joins them so that a document matching either one is found.
ParseResult<std::vector<LogicalLiteral>> QueryParser::generate_literals_for_json_object(
    std::string_view field_name, Field field, std::string_view json_path, std::string_view phrase,
    const JsonObjectOptions& options) const {
  const TextFieldIndexing* indexing = options.get_text_indexing_options();
  if (indexing == nullptr) {
    return std::unexpected(QueryParserError::FieldNotIndexed{std::string(field_name)});
  }
  ParseResult<TextAnalyzer> analyzer = analyzer_for(*indexing, field);
  if (!analyzer) return std::unexpected(std::move(analyzer).error());
  if (auto error = nul_in_json_path(json_path)) return std::unexpected(std::move(*error));

  std::vector<LogicalLiteral> literals;
  const Term path_term =
      Term::from_field_json_path(field, json_path, options.is_expand_dots_enabled());
  if (std::optional<Term> typed = convert_to_fast_value_and_append_to_json_term(
          path_term, phrase, /*truncate_date_for_search=*/true)) {
    literals.push_back(std::move(*typed));
  }
  std::vector<std::pair<std::uint32_t, Term>> terms;
  for (auto& [position, text] : tokenize(*analyzer, phrase)) {
    // Appending changes the term, so every token starts from a fresh copy of the bare path.
    Term term = path_term;
    term.append_type_and_str(text);
    terms.emplace_back(position, std::move(term));
  }
  if (terms.size() == 1) {
    literals.push_back(std::move(terms[0].second));
  } else if (terms.size() > 1) {
    // This fails the whole literal, even when a typed term was already collected above.
    if (!has_positions(indexing->index_option())) {
      return std::unexpected(
          QueryParserError::FieldDoesNotHavePositionsIndexed{std::string(field_name)});
    }
    // The user's slop and prefix apply to text fields only.
    literals.push_back(LogicalPhrase{std::move(terms), 0, false});
  }
  return literals;
}

ParseResult<Bound<Term>> QueryParser::resolve_bound(Field field, std::string_view json_path,
                                                    const UserInputBound& bound) const {
  // A "*" counts as open whatever the bound's kind, so 10 to * gives a lower bound at 10 and no
  // upper one. Open bounds return before the field is checked, so its indexing and path errors
  // come from bounds that carry a value.
  if (bound.kind == UserInputBound::Kind::Unbounded || bound.text == "*") {
    return Bound<Term>::unbounded();
  }
  ParseResult<Term> term = compute_boundary_term(field, json_path, bound.text);
  if (!term) return std::unexpected(std::move(term).error());
  return bound.kind == UserInputBound::Kind::Inclusive ? Bound<Term>::included(std::move(*term))
                                                       : Bound<Term>::excluded(std::move(*term));
}

// Builds the single term that a range bound or a set element stands for. Unlike a literal, which
// may expand to several alternatives, a bound has to be one term, so every branch either settles
// on one or fails.
ParseResult<Term> QueryParser::compute_boundary_term(Field field, std::string_view json_path,
                                                     std::string_view text) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  // A fast field has a column to compare values in, so a numeric field that is fast but not
  // indexed still accepts bounds, although a literal on the same field is refused with
  // FieldNotIndexed.
  bool searchable = entry.is_indexed() || entry.is_fast();
  // Text fields name their analyzer in their indexing options, and bytes have no column
  // that a bound could be looked up in.
  if (type.kind() == FieldKind::kStr || type.kind() == FieldKind::kBytes) {
    // For text this also protects the dereference of the indexing options in the switch below.
    searchable = entry.is_indexed();
  }
  if (!searchable) return std::unexpected(QueryParserError::FieldNotIndexed{entry.name()});
  if (!json_path.empty() && !type.is_json()) {
    return std::unexpected(QueryParserError::UnsupportedQuery{
        "Json path is not supported for field " + debug_str(entry.name())});
  }
  switch (type.kind()) {
    case FieldKind::kStr: {
      ParseResult<TextAnalyzer> analyzer =
          analyzer_for(*type.as_text()->get_indexing_options(), field);
      if (!analyzer) return std::unexpected(std::move(analyzer).error());
      std::vector<Term> terms;
      for (auto& [position, token] : tokenize(*analyzer, text)) {
        terms.push_back(Term::from_field_text(field, token));
      }
      // Exactly one token is required. A text that yields none takes the error below too, with an
      // empty list between the brackets.
      if (terms.size() == 1) return std::move(terms.front());
      std::string listed;
      for (const Term& term : terms) {
        if (!listed.empty()) listed += ", ";
        listed += term.debug();
      }
      return std::unexpected(QueryParserError::UnsupportedQuery{fmt::format(
          "Range query boundary cannot have multiple tokens: {} [{}].", debug_str(text), listed)});
    }
    case FieldKind::kJsonObject: {
      const JsonObjectOptions& options = *type.as_json_object();
      if (auto error = nul_in_json_path(json_path)) return std::unexpected(std::move(*error));
      Term term = Term::from_field_json_path(field, json_path, options.is_expand_dots_enabled());
      // The typed reading wins and text is the fallback, so a bound is compared within one type
      // only. A literal, in contrast, keeps both readings.
      if (std::optional<Term> typed = convert_to_fast_value_and_append_to_json_term(
              term, text, /*truncate_date_for_search=*/false)) {
        return std::move(*typed);
      }
      // The text is appended whole, without the analyzer: capitals and spaces stay in the term,
      // unlike in a bound on a text field, which is tokenized.
      term.append_type_and_str(text);
      return term;
    }
    default:
      return typed_term(field, type.kind(), text, /*truncate_date=*/false);
  }
}

// Returns an analyzer by value, which gives each caller one it may change, as tokenize takes it by
// non-const reference. A tokenizer name missing from the manager surfaces here, while the query is
// parsed, and the error names both the tokenizer and the field.
ParseResult<TextAnalyzer> QueryParser::analyzer_for(const TextFieldIndexing& indexing,
                                                    Field field) const {
  std::optional<TextAnalyzer> analyzer = tokenizer_manager_.get(indexing.tokenizer_name());
  if (!analyzer) {
    return std::unexpected(QueryParserError::UnknownTokenizer{indexing.tokenizer_name(),
                                                              schema_.get_field_name(field)});
  }
  return std::move(*analyzer);
}

// Default JSON fields that are not indexed are left out. If no others remain, an unknown name is
// reported as FieldDoesNotExist rather than as a field that is not indexed. The order follows
// default_fields_, which also sets the order of the triplets.
std::vector<Field> QueryParser::default_indexed_json_fields() const {
  std::vector<Field> fields;
  for (const Field field : default_fields_) {
    const FieldEntry& entry = schema_.get_field_entry(field);
    if (entry.field_type().is_json() && entry.is_indexed()) fields.push_back(field);
  }
  return fields;
}

}  // namespace quarnel
