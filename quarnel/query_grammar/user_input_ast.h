// The tree of a user's query string as the grammar yields it, before any
// schema is consulted: clauses whose members may lack an occur, boosts and
// leaves (literal, all, range, set, exists), with its builders, default-field
// propagation and a compact debug text. Plain values that own their children
// and copy deeply; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/query_grammar/occur.h"

namespace quarnel {

// How a term was written.
enum class Delimiter : uint8_t {
  SingleQuotes = 0,
  DoubleQuotes = 1,
  None = 2,
};

// One end of a range as the user wrote it.
struct UserInputBound {
  enum class Kind : uint8_t { Inclusive, Exclusive, Unbounded };

  Kind kind = Kind::Unbounded;
  std::string text;  // empty when unbounded

  static UserInputBound inclusive(std::string text) { return {Kind::Inclusive, std::move(text)}; }
  static UserInputBound exclusive(std::string text) { return {Kind::Exclusive, std::move(text)}; }
  static UserInputBound unbounded() { return {}; }

  friend bool operator==(const UserInputBound&, const UserInputBound&) = default;
};

// A word, phrase or negative number, with its optional field name.
struct UserInputLiteral {
  std::optional<std::string> field_name;
  std::string phrase;  // already unescaped
  Delimiter delimiter = Delimiter::None;
  uint32_t slop = 0;
  bool prefix = false;

  friend bool operator==(const UserInputLiteral&, const UserInputLiteral&) = default;
};

// The bare `*`: every document.
struct UserInputAll {
  friend bool operator==(const UserInputAll&, const UserInputAll&) = default;
};

struct UserInputRange {
  std::optional<std::string> field;
  UserInputBound lower;
  UserInputBound upper;

  friend bool operator==(const UserInputRange&, const UserInputRange&) = default;
};

struct UserInputSet {
  std::optional<std::string> field;
  std::vector<std::string> elements;

  friend bool operator==(const UserInputSet&, const UserInputSet&) = default;
};

// Documents that have a value in `field`. Always has a field.
struct UserInputExists {
  std::string field;

  friend bool operator==(const UserInputExists&, const UserInputExists&) = default;
};

using UserInputLeaf =
    std::variant<UserInputLiteral, UserInputAll, UserInputRange, UserInputSet, UserInputExists>;

struct UserInputClauseItem;
class UserInputAst;

struct UserInputClause {
  std::vector<UserInputClauseItem> items;

  friend bool operator==(const UserInputClause&, const UserInputClause&);
};

struct UserInputBoost {
  UserInputBoost(UserInputAst inner, double boost);
  UserInputBoost(const UserInputBoost& other);
  UserInputBoost& operator=(const UserInputBoost& other);
  UserInputBoost(UserInputBoost&&) noexcept = default;
  UserInputBoost& operator=(UserInputBoost&&) noexcept = default;
  ~UserInputBoost();

  std::unique_ptr<UserInputAst> inner;  // never null
  double boost;

  friend bool operator==(const UserInputBoost&, const UserInputBoost&);
};

class UserInputAst {
 public:
  using Node = std::variant<UserInputClause, UserInputBoost, UserInputLeaf>;

  // Defined below, where every member type is complete.
  explicit UserInputAst(Node node);

  static UserInputAst clause(std::vector<UserInputClauseItem> items);
  static UserInputAst boost(UserInputAst inner, double boost);
  static UserInputAst leaf(UserInputLeaf leaf);
  // A clause without members: matches nothing, and what an input of spaces gives.
  static UserInputAst empty_query();
  // Clause([(occur, tree)]).
  static UserInputAst unary(Occur occur, UserInputAst tree);

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  // Null unless the tree is of that kind.
  const UserInputClause* as_clause() const { return std::get_if<UserInputClause>(&node_); }
  UserInputClause* as_clause() { return std::get_if<UserInputClause>(&node_); }
  const UserInputBoost* as_boost() const { return std::get_if<UserInputBoost>(&node_); }
  const UserInputLeaf* as_leaf() const { return std::get_if<UserInputLeaf>(&node_); }

  // Gives `name` to every leaf below that has no field: literals, ranges and
  // sets take it, `All` becomes `Exists` on it; leaves with a field, and
  // exists leaves, keep theirs. Passes through boosts and clauses.
  void set_default_field(const std::string& name);

  // Compact, unambiguous form for tests and diagnostics; texts are
  // debug-quoted:
  //   clause   (m1 m2 ...), each member prefixed by its occur: + Must,
  //            - MustNot, ? Should, nothing when absent
  //   boost    tree^b with b in shortest round-trip digits
  //   literal  [field:]phrase[~slop][*], the phrase marked s"..." when
  //            single-quoted and d"..." when double-quoted
  //   all      *            exists  field:*
  //   range    [field:]L TO U with L as ["x" {"x" (* and U as "x"] "x"} *)
  //   set      [field:]IN["a" "b"]
  std::string debug_text() const;

  friend bool operator==(const UserInputAst&, const UserInputAst&);

 private:
  Node node_;
};

struct UserInputClauseItem {
  std::optional<Occur> occur;
  UserInputAst tree;

  friend bool operator==(const UserInputClauseItem&, const UserInputClauseItem&) = default;
};

inline UserInputAst::UserInputAst(Node node) : node_(std::move(node)) {}

// The debug text of one leaf, as inside UserInputAst::debug_text.
std::string debug_text(const UserInputLeaf& leaf);

}  // namespace quarnel
