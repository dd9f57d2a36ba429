// Fuzz target of a user's query text on its way to a search: the grammar (parse_to_ast), the
// parser against the store's schema or a rich schema (field names, JSON paths, typed values,
// ranges, sets, analyzers), the compiled weights and a search on a small fixed index, whose top
// hits are read back. The grammar refuses exactly what the parser calls a syntax error; any
// text inside more groups than the nesting bound is refused; an exists leaf always names a
// field (a sign, spaces and a bare star, ‹+ *›, must not make one without). Input: a mode byte
// (bit 1 the rich schema, bit 2 the text decoded as lossy UTF-8 instead of the raw bytes, bit 3
// conjunction by default, bit 4 fuzzy terms in "text", bit 6 their prefix flag, bit 7 distance
// 2 instead of 1; bit 5 compares the tree with a rule-by-rule backtracking reading of the
// grammar, for texts of at most 64 bytes; bit 0, the footer-fixed bit of the file
// targets, means nothing here), then the query text. Single-threaded.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "fuzz/query_grammar_reference.h"
#include "fuzz/text_index_fixture.h"
#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/query_grammar/query_grammar.h"
#include "quarnel/src/query/query_parser.h"
#include "quarnel/src/reader/index_reader.h"

namespace {

using quarnel::UserInputAst;

struct FixedIndex {
  quarnel::Index index;
  quarnel::Searcher searcher;
  std::vector<quarnel::Field> default_fields;
};

FixedIndex open_fixed(quarnel::Index index, std::vector<std::string> default_names) {
  auto reader = index.reader_builder().reload_policy(quarnel::ReloadPolicy::kManual).try_into();
  VORBIX_FUZZ_CHECK(reader.has_value());
  std::vector<quarnel::Field> fields;
  for (const std::string& name : default_names) fields.push_back(*index.schema().get_field(name));
  quarnel::Searcher searcher = reader->searcher();
  return FixedIndex{std::move(index), std::move(searcher), std::move(fields)};
}

// Two segments, the second with a document deleted by id.
const FixedIndex& store_index() {
  static const FixedIndex fixed = [] {
    const quarnel::Schema schema = vorbix::fuzz::store_text_schema();
    std::vector<quarnel::CompactDoc> docs = vorbix::fuzz::store_text_docs(schema);
    vorbix::fuzz::FixtureCommit first;
    vorbix::fuzz::FixtureCommit second;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      (i < docs.size() / 2 ? first : second).docs.push_back(std::move(docs[i]));
    }
    second.deletes.push_back(quarnel::Term::from_field_text(*schema.get_field("id"), "4"));
    std::vector<vorbix::fuzz::FixtureCommit> commits;
    commits.push_back(std::move(first));
    commits.push_back(std::move(second));
    return open_fixed(vorbix::fuzz::build_text_index(schema, std::move(commits)), {"text"});
  }();
  return fixed;
}

const FixedIndex& rich_index() {
  static const FixedIndex fixed = [] {
    const quarnel::Schema schema = vorbix::fuzz::rich_text_schema();
    vorbix::fuzz::FixtureCommit commit{vorbix::fuzz::rich_text_docs(schema), {}};
    commit.deletes.push_back(quarnel::Term::from_field_text(*schema.get_field("id"), "1"));
    std::vector<vorbix::fuzz::FixtureCommit> commits;
    commits.push_back(std::move(commit));
    return open_fixed(vorbix::fuzz::build_text_index(schema, std::move(commits)),
                      {"text", "title", "attrs"});
  }();
  return fixed;
}

void check_tree(const UserInputAst& ast) {
  if (const quarnel::UserInputClause* clause = ast.as_clause()) {
    for (const quarnel::UserInputClauseItem& item : clause->items) check_tree(item.tree);
  } else if (const quarnel::UserInputBoost* boost = ast.as_boost()) {
    check_tree(*boost->inner);
  } else if (const auto* exists = std::get_if<quarnel::UserInputExists>(ast.as_leaf())) {
    VORBIX_FUZZ_CHECK(!exists->field.empty());
  }
}

// Whatever the text, one level more than the bound around it is refused.
void check_depth_bound(std::string_view query) {
  const std::size_t levels = quarnel::kMaxQueryNesting + 1;
  std::string wrapped(levels, '(');
  wrapped.append(query);
  wrapped.append(levels, ')');
  VORBIX_FUZZ_CHECK(!quarnel::parse_to_ast(wrapped).has_value());
}

bool has_unnamed_exists(const UserInputAst& ast) {
  if (const quarnel::UserInputClause* clause = ast.as_clause()) {
    for (const quarnel::UserInputClauseItem& item : clause->items) {
      if (has_unnamed_exists(item.tree)) return true;
    }
    return false;
  }
  if (const quarnel::UserInputBoost* boost = ast.as_boost()) return has_unnamed_exists(*boost->inner);
  const auto* exists = std::get_if<quarnel::UserInputExists>(ast.as_leaf());
  return exists != nullptr && exists->field.empty();
}

// The rule-by-rule reading gives the same tree, or refuses the same texts. Where it reads an
// exists leaf without a field (‹+ *›), the grammar's own choice stands.
void check_against_reference(std::string_view query, const std::optional<UserInputAst>& ast) {
  const std::optional<UserInputAst> reference = vorbix::fuzz::reference_parse_to_ast(query);
  if (reference && has_unnamed_exists(*reference)) return;
  if (reference.has_value() != ast.has_value() || (reference && !(*reference == *ast))) {
    std::fprintf(stderr, "query %s: grammar %s, reference %s\n", query.data(),
                 ast ? ast->debug_text().c_str() : "refused",
                 reference ? reference->debug_text().c_str() : "refused");
  }
  VORBIX_FUZZ_CHECK(reference.has_value() == ast.has_value());
  if (reference) VORBIX_FUZZ_CHECK(*reference == *ast);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vorbix::fuzz::ModeInput input = vorbix::fuzz::split_mode(data, size);
  const std::string query = (input.mode & 4) != 0
                                ? quarnel::columnar::utf8_lossy(input.payload)
                                : std::string(input.payload.begin(), input.payload.end());

  const std::optional<UserInputAst> ast = quarnel::parse_to_ast(query);
  if (ast) check_tree(*ast);
  if (query.size() <= 4096) check_depth_bound(query);
  if ((input.mode & 32) != 0 && query.size() <= 64) check_against_reference(query, ast);

  const FixedIndex& fixed = (input.mode & 2) != 0 ? rich_index() : store_index();
  quarnel::QueryParser parser = quarnel::QueryParser::for_index(fixed.index, fixed.default_fields);
  if ((input.mode & 8) != 0) parser.set_conjunction_by_default();
  if ((input.mode & 16) != 0) {
    parser.set_field_fuzzy(*fixed.index.schema().get_field("text"), (input.mode & 64) != 0,
                           1 + (input.mode >> 7), true);
  }
  auto parsed = parser.parse_query(query);
  const bool syntax_error =
      !parsed && parsed.error().kind() == quarnel::QueryParserError::Kind::kSyntaxError;
  VORBIX_FUZZ_CHECK(syntax_error == !ast.has_value());
  if (!parsed) {
    (void)parsed.error().display();
    return 0;
  }
  (void)(*parsed)->debug();
  const std::unique_ptr<quarnel::Query> copy = (*parsed)->box_clone();
  vorbix::fuzz::search_and_read(fixed.searcher, *copy, 10);
  return 0;
}
