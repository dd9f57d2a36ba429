// LogicalAst: the query parser's tree of a query string once it has been read against a schema
// (terms, phrases, ranges and sets of real terms, clauses whose members all have an occur,
// boosts), with the two clean-ups applied before it becomes query objects: `simplify` flattens
// nested clauses that add nothing, `trim_ast` drops what matches nothing. Plain move-only
// values; safe to share read-only between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/common/bounds.h"
#include "quarnel/query_grammar/occur.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

// Two or more terms of one field, each at its token position.
struct LogicalPhrase {
  std::vector<std::pair<std::uint32_t, Term>> terms;
  std::uint32_t slop = 0;
  bool prefix = false;
};

struct LogicalRange {
  Bound<Term> lower = Bound<Term>::unbounded();
  Bound<Term> upper = Bound<Term>::unbounded();
};

struct LogicalSet {
  std::vector<Term> elements;
};

struct LogicalAll {};

using LogicalLiteral = std::variant<Term, LogicalPhrase, LogicalRange, LogicalSet, LogicalAll>;

struct LogicalClauseMember;
class LogicalAst;

struct LogicalClause {
  std::vector<LogicalClauseMember> members;
};

struct LogicalBoost {
  std::unique_ptr<LogicalAst> inner;  // never null
  float boost;
};

class LogicalAst {
 public:
  using Node = std::variant<LogicalClause, LogicalLiteral, LogicalBoost>;

  // Defined below, where every member type is complete.
  explicit LogicalAst(Node node);
  static LogicalAst clause(std::vector<LogicalClauseMember> members);
  static LogicalAst leaf(LogicalLiteral literal);
  static LogicalAst boost(LogicalAst inner, float boost);
  // A clause without members: what a leaf that produced no term becomes.
  static LogicalAst empty_clause();

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  const LogicalClause* as_clause() const { return std::get_if<LogicalClause>(&node_); }
  const LogicalLiteral* as_leaf() const { return std::get_if<LogicalLiteral>(&node_); }
  const LogicalBoost* as_boost() const { return std::get_if<LogicalBoost>(&node_); }
  bool is_empty_clause() const;

  // Compact form for tests and diagnostics:
  //   clause   (m1 m2 ...), each member prefixed by + (Must), - (MustNot) or nothing (Should)
  //   boost    (tree)^b, b in the engine's float text
  //   term     the term's debug text
  //   phrase   "[(0, term), (1, term)]"~slop, then * when a prefix
  //   range    Range(Included(term), Unbounded)
  //   set      IN [term, term]
  //   all      *
  std::string debug_text() const;

 private:
  Node node_;
};

struct LogicalClauseMember {
  Occur occur;
  LogicalAst ast;
};

inline LogicalAst::LogicalAst(Node node) : node_(std::move(node)) {}

// The debug text of one literal, as inside LogicalAst::debug_text.
std::string debug_text(const LogicalLiteral& literal);

// True when the tree can only exclude: boosts are looked through, a leaf is positive, an empty
// clause is negative, and a clause is negative when each member is MustNot or negative itself.
bool all_negative(const LogicalAst& ast);

// Lifts the members of a Should or Must child clause into the parent when they all carry that
// same occur (an empty child clause thus disappears); MustNot members and the insides of
// boosts are kept as they are.
[[nodiscard]] LogicalAst simplify(LogicalAst ast);

// Drops the clause members that trim to nothing; a clause left empty is nothing. Leaves and
// boosts are kept whole.
[[nodiscard]] std::optional<LogicalAst> trim_ast(LogicalAst ast);

}  // namespace quarnel
