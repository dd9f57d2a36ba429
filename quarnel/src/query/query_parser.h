// QueryParser: a user's query string to a query tree against one schema. The grammar gives the
// user's tree; the parser resolves field names and JSON paths, tokenizes text with each field's
// analyzer, reads typed values into terms and builds range and set bounds, collecting every
// problem on the way; the first problem is the result of a failed parse, otherwise the logical
// tree is simplified and converted into queries. A parser is read-only once configured and can
// serve several threads (each use of an analyzer gets its own clone); it is cheap to build.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/query_grammar/user_input_ast.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/query/convert_to_query.h"
#include "quarnel/src/query/logical_ast.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/query/query_parser_error.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/tokenizer/text_analyzer.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace quarnel {

template <typename T>
using ParseResult = std::expected<T, QueryParserError>;

// The literals of the text `phrase` in a text field: its tokens under `analyzer`, each a term of
// `field` at its token position. Fewer than two tokens with `prefix` is
// PhrasePrefixRequiresAtLeastTwoTerms (checked before "no token"); no token gives nothing; one
// gives a term; more give a phrase with `slop` and `prefix`, which needs positions in the field
// (FieldDoesNotHavePositionsIndexed otherwise).
[[nodiscard]] ParseResult<std::optional<LogicalLiteral>> generate_literals_for_str(
    std::string_view field_name, Field field, std::string_view phrase, std::uint32_t slop,
    bool prefix, const TextFieldIndexing& indexing, TextAnalyzer& analyzer);

class QueryParser {
 public:
  // Terms written without a field name are searched in every one of `default_fields`.
  QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizer_manager);
  // A parser over the index's schema and analyzers.
  static QueryParser for_index(const Index& index, std::vector<Field> default_fields);

  // Clause members without a sign or operator become Must instead of Should.
  void set_conjunction_by_default() { conjunction_by_default_ = true; }
  // Multiplies the scores of the field's literals; 1.0 unless set.
  void set_field_boost(Field field, float boost) { boost_[field] = boost; }
  // The field's terms become fuzzy term queries with these settings.
  void set_field_fuzzy(Field field, bool prefix, std::uint8_t distance, bool transpose_cost_one) {
    fuzzy_[field] = Fuzzy{prefix, distance, transpose_cost_one};
  }

  // The query of `query`, or the first problem found: SyntaxError with the whole text when
  // the grammar refuses it, AllButQueryForbidden when the query could only exclude.
  [[nodiscard]] ParseResult<std::unique_ptr<Query>> parse_query(std::string_view query) const;
  // The steps of parse_query before the conversion into queries: the simplified logical tree.
  [[nodiscard]] ParseResult<LogicalAst> parse_logical_ast(std::string_view query) const;

  // The logical tree of a user tree and every problem found on the way, in the order found;
  // a tree that could only exclude (and is not the empty clause) adds AllButQueryForbidden
  // last.
  std::pair<LogicalAst, std::vector<QueryParserError>> compute_logical_ast_lenient(
      const UserInputAst& user_input_ast) const;

  // The term of one range bound or set element: `text` read by the field's type, a text field's
  // value by its analyzer, which must give exactly one token. Dates keep their nanoseconds.
  [[nodiscard]] ParseResult<Term> compute_boundary_term(Field field, std::string_view json_path,
                                                        std::string_view text) const;

  // 1.0 for a field without a boost.
  float field_boost(Field field) const;

 private:
  struct PathTriplet {
    Field field;
    std::string json_path;
    std::string phrase;
  };

  LogicalAst compute_logical_ast_with_occur_lenient(const UserInputAst& ast,
                                                    std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> compute_logical_ast_from_leaf_lenient(
      const UserInputLeaf& leaf, std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> literal_ast(const UserInputLiteral& literal,
                                        std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> range_ast(const UserInputRange& range,
                                      std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> set_ast(const UserInputSet& set,
                                    std::vector<QueryParserError>& errors) const;
  ParseResult<std::vector<PathTriplet>> compute_path_triplets_for_literal(
      const UserInputLiteral& literal) const;
  ParseResult<std::vector<LogicalLiteral>> compute_logical_ast_for_leaf(Field field,
                                                                        std::string_view json_path,
                                                                        std::string_view phrase,
                                                                        std::uint32_t slop,
                                                                        bool prefix) const;
  ParseResult<std::vector<LogicalLiteral>> generate_literals_for_json_object(
      std::string_view field_name, Field field, std::string_view json_path, std::string_view phrase,
      const JsonObjectOptions& options) const;
  ParseResult<Bound<Term>> resolve_bound(Field field, std::string_view json_path,
                                         const UserInputBound& bound) const;
  // The analyzer a text or JSON field names; UnknownTokenizer when the manager has none.
  ParseResult<TextAnalyzer> analyzer_for(const TextFieldIndexing& indexing, Field field) const;
  std::vector<Field> default_indexed_json_fields() const;

  Schema schema_;
  std::vector<Field> default_fields_;
  bool conjunction_by_default_ = false;
  TokenizerManager tokenizer_manager_;
  std::map<Field, float> boost_;
  FuzzySettings fuzzy_;
};

}  // namespace quarnel
