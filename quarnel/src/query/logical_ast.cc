// The logical tree's builders, debug text and clean-ups.
#include "quarnel/src/query/logical_ast.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarnel/common/float_text.h"

namespace quarnel {

namespace {

// Gives Bound::debug a function that prints the term inside a bound.
std::string term_text(const Term& term) { return term.debug(); }

// Visitor with one overload for each alternative of LogicalLiteral; std::visit does not compile if
// one of them cannot be handled.
struct LiteralText {
  std::string operator()(const Term& term) const { return term.debug(); }
  std::string operator()(const LogicalPhrase& phrase) const {
    std::string out = "\"[";
    for (std::size_t i = 0; i < phrase.terms.size(); ++i) {
      if (i != 0) out += ", ";
      out += fmt::format("({}, {})", phrase.terms[i].first, phrase.terms[i].second.debug());
    }
    out += "]\"";
    // A slop of 0 is not printed. Slop 2 on a prefix phrase ends the text with ~2*.
    if (phrase.slop != 0) out += fmt::format("~{}", phrase.slop);
    if (phrase.prefix) out += '*';
    return out;
  }
  std::string operator()(const LogicalRange& range) const {
    return "Range(" + range.lower.debug(term_text) + ", " + range.upper.debug(term_text) + ")";
  }
  std::string operator()(const LogicalSet& set) const {
    std::string out = "IN [";
    for (std::size_t i = 0; i < set.elements.size(); ++i) {
      if (i != 0) out += ", ";
      out += set.elements[i].debug();
    }
    return out + "]";
  }
  std::string operator()(const LogicalAll&) const { return "*"; }
};

}  // namespace

LogicalAst LogicalAst::clause(std::vector<LogicalClauseMember> members) {
  return LogicalAst(LogicalClause{std::move(members)});
}

LogicalAst LogicalAst::leaf(LogicalLiteral literal) { return LogicalAst(std::move(literal)); }

// Moving the inner tree to the heap here is what keeps LogicalBoost::inner non-null.
LogicalAst LogicalAst::boost(LogicalAst inner, float boost) {
  return LogicalAst(LogicalBoost{std::make_unique<LogicalAst>(std::move(inner)), boost});
}

LogicalAst LogicalAst::empty_clause() { return LogicalAst(LogicalClause{}); }

bool LogicalAst::is_empty_clause() const {
  const LogicalClause* c = as_clause();
  return c != nullptr && c->members.empty();
}

std::string debug_text(const LogicalLiteral& literal) { return std::visit(LiteralText{}, literal); }

std::string LogicalAst::debug_text() const {
  if (const LogicalClause* c = as_clause()) {
    std::string out = "(";
    for (std::size_t i = 0; i < c->members.size(); ++i) {
      if (i != 0) out += ' ';
      const LogicalClauseMember& member = c->members[i];
      if (member.occur == Occur::Must) out += '+';
      if (member.occur == Occur::MustNot) out += '-';
      out += member.ast.debug_text();
    }
    return out + ")";
  }
  if (const LogicalBoost* b = as_boost()) {
    return "(" + b->inner->debug_text() + ")^" + float_text(b->boost);
  }
  // Neither clause nor boost, so the node is a leaf and as_leaf is not null. The call is qualified
  // because the member function of the same name hides the free one.
  return quarnel::debug_text(*as_leaf());
}

// (-a (-b)) is negative because its second member is negative in itself; (-a b) is not, because b
// can match. An empty clause never enters the loop and so counts as negative.
bool all_negative(const LogicalAst& ast) {
  if (const LogicalBoost* b = ast.as_boost()) return all_negative(*b->inner);
  const LogicalClause* c = ast.as_clause();
  if (c == nullptr) return false;
  for (const LogicalClauseMember& member : c->members) {
    if (member.occur != Occur::MustNot && !all_negative(member.ast)) return false;
  }
  return true;
}

// Children are simplified before they are compared with their parent, so deep nesting collapses in
// one pass: in (+a +(+b +(+c))) the inner clause first becomes (+b +c), then the whole (+a +b +c).
// (+a +(+b c)) stays as it is, because c is not a Must member.
LogicalAst simplify(LogicalAst ast) {
  LogicalClause* clause = std::get_if<LogicalClause>(&ast.node());
  if (clause == nullptr) return ast;
  std::vector<LogicalClauseMember> members;
  members.reserve(clause->members.size());
  for (LogicalClauseMember& member : clause->members) {
    LogicalAst child = simplify(std::move(member.ast));
    LogicalClause* inner = std::get_if<LogicalClause>(&child.node());
    // all_of is true for an empty clause, which is how an empty Should or Must child vanishes.
    // MustNot is ruled out because lifting would turn -(-a) into -a, which means something else.
    const bool same_occur =
        inner != nullptr && member.occur != Occur::MustNot &&
        std::all_of(inner->members.begin(), inner->members.end(),
                    [&](const LogicalClauseMember& m) { return m.occur == member.occur; });
    if (same_occur) {
      for (LogicalClauseMember& lifted : inner->members) members.push_back(std::move(lifted));
    } else {
      members.push_back({member.occur, std::move(child)});
    }
  }
  return LogicalAst::clause(std::move(members));
}

// Works from the inside out, so a clause that held only empty clauses goes too: (() +a) becomes
// (+a), and (()) becomes nothing. A boost is returned untouched even around an empty clause.
std::optional<LogicalAst> trim_ast(LogicalAst ast) {
  LogicalClause* clause = std::get_if<LogicalClause>(&ast.node());
  if (clause == nullptr) return ast;
  std::vector<LogicalClauseMember> members;
  for (LogicalClauseMember& member : clause->members) {
    if (std::optional<LogicalAst> trimmed = trim_ast(std::move(member.ast))) {
      members.push_back({member.occur, std::move(*trimmed)});
    }
  }
  if (members.empty()) return std::nullopt;
  return LogicalAst::clause(std::move(members));
}

}  // namespace quarnel
