// Builders, default-field propagation and debug text of the user input tree.
// Pure functions of their arguments; thread-safe.
#include "quarnel/query_grammar/user_input_ast.h"

#include <charconv>
#include <type_traits>

#include "src/util/debug_text.h"

namespace quarnel {

using vorbix::util::debug_quoted;

// Copying, comparing, field filling and printing all descend the tree in the same way: a clause
// goes through its items, a boost through the one child it owns, and a leaf ends the walk. The
// builders only wrap a value in the node variant, whose current alternative decides the branch
// taken. Field filling changes the tree in place, while printing only reads it. Recursion goes as
// deep as the tree is nested.
bool operator==(const UserInputClause& a, const UserInputClause& b) { return a.items == b.items; }

bool operator==(const UserInputAst& a, const UserInputAst& b) { return a.node_ == b.node_; }

// The child goes on the heap because a tree's node can itself hold a boost, and a type cannot
// contain itself by value.
UserInputBoost::UserInputBoost(UserInputAst inner_tree, double boost_value)
    : inner(std::make_unique<UserInputAst>(std::move(inner_tree))), boost(boost_value) {}

// Dereferences the other boost's child, so the source must not have been moved from: a move leaves
// its inner null.
UserInputBoost::UserInputBoost(const UserInputBoost& other)
    : inner(std::make_unique<UserInputAst>(*other.inner)), boost(other.boost) {}

UserInputBoost& UserInputBoost::operator=(const UserInputBoost& other) {
  if (this != &other) {
    // The copy is complete before the old child is released, so a failed allocation leaves this
    // boost unchanged.
    inner = std::make_unique<UserInputAst>(*other.inner);
    boost = other.boost;
  }
  return *this;
}

// Defaulted here because the header defines the struct while UserInputAst is only
// forward-declared, and unique_ptr needs the complete type to delete it.
UserInputBoost::~UserInputBoost() = default;

bool operator==(const UserInputBoost& a, const UserInputBoost& b) {
  // Differing boosts spare the walk through the children. The comparison is exact, so a NaN boost
  // makes a tree unequal even to its own copy.
  return a.boost == b.boost && *a.inner == *b.inner;
}

UserInputAst UserInputAst::clause(std::vector<UserInputClauseItem> items) {
  return UserInputAst(UserInputClause{std::move(items)});
}

UserInputAst UserInputAst::boost(UserInputAst inner, double boost) {
  return UserInputAst(UserInputBoost(std::move(inner), boost));
}

UserInputAst UserInputAst::leaf(UserInputLeaf leaf) { return UserInputAst(std::move(leaf)); }

UserInputAst UserInputAst::empty_query() { return clause({}); }

UserInputAst UserInputAst::unary(Occur occur, UserInputAst tree) {
  std::vector<UserInputClauseItem> items;
  // Moved in rather than passed as a braced list, whose const elements would force a deep copy of
  // the tree.
  items.push_back(UserInputClauseItem{occur, std::move(tree)});
  return clause(std::move(items));
}

namespace {

void set_default_field_on_leaf(UserInputLeaf& leaf, const std::string& name) {
  if (auto* literal = std::get_if<UserInputLiteral>(&leaf)) {
    if (!literal->field_name) literal->field_name = name;
  } else if (auto* range = std::get_if<UserInputRange>(&leaf)) {
    if (!range->field) range->field = name;
  } else if (auto* set = std::get_if<UserInputSet>(&leaf)) {
    if (!set->field) set->field = name;
  } else if (std::holds_alternative<UserInputAll>(leaf)) {
    // Switches the variant to another alternative, so a second call with a different name finds an
    // exists leaf and leaves it alone.
    leaf = UserInputExists{name};
  }
}

std::string shortest_digits(double value) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double: 2.0
  // gives 2. That form stays well under 64 characters, hence no check of ec.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string field_prefix(const std::optional<std::string>& field) {
  return field ? debug_quoted(*field) + ":" : std::string();
}

std::string occur_sign(const std::optional<Occur>& occur) {
  if (!occur) return "";
  switch (*occur) {
    case Occur::Should: return "?";
    case Occur::Must: return "+";
    case Occur::MustNot: return "-";
  }
  return "";
}

// A double-quoted phrase a b with slop 2 on field f gives "f":d"a b"~2.
std::string literal_text(const UserInputLiteral& literal) {
  std::string out = field_prefix(literal.field_name);
  if (literal.delimiter == Delimiter::SingleQuotes) out += 's';
  if (literal.delimiter == Delimiter::DoubleQuotes) out += 'd';
  out += debug_quoted(literal.phrase);
  if (literal.slop != 0) out += "~" + std::to_string(literal.slop);
  if (literal.prefix) out += '*';
  return out;
}

// Each end follows its own kind, so mixed ranges work: inclusive a to exclusive b gives ["a" TO
// "b"}.
std::string range_text(const UserInputRange& range) {
  std::string out = field_prefix(range.field);
  switch (range.lower.kind) {
    case UserInputBound::Kind::Inclusive: out += "[" + debug_quoted(range.lower.text); break;
    case UserInputBound::Kind::Exclusive: out += "{" + debug_quoted(range.lower.text); break;
    case UserInputBound::Kind::Unbounded: out += "(*"; break;
  }
  out += " TO ";
  switch (range.upper.kind) {
    case UserInputBound::Kind::Inclusive: out += debug_quoted(range.upper.text) + "]"; break;
    case UserInputBound::Kind::Exclusive: out += debug_quoted(range.upper.text) + "}"; break;
    case UserInputBound::Kind::Unbounded: out += "*)"; break;
  }
  return out;
}

std::string set_text(const UserInputSet& set) {
  std::string out = field_prefix(set.field) + "IN[";
  for (std::size_t i = 0; i < set.elements.size(); ++i) {
    if (i > 0) out += ' ';
    out += debug_quoted(set.elements[i]);
  }
  return out + "]";
}

}  // namespace

void UserInputAst::set_default_field(const std::string& name) {
  if (auto* clause = as_clause()) {
    for (auto& item : clause->items) item.tree.set_default_field(name);
  } else if (auto* boost = std::get_if<UserInputBoost>(&node_)) {
    boost->inner->set_default_field(name);
  } else {
    set_default_field_on_leaf(std::get<UserInputLeaf>(node_), name);
  }
}

std::string debug_text(const UserInputLeaf& leaf) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, UserInputLiteral>) {
          return literal_text(value);
        } else if constexpr (std::is_same_v<T, UserInputAll>) {
          return "*";
        } else if constexpr (std::is_same_v<T, UserInputRange>) {
          return range_text(value);
        } else if constexpr (std::is_same_v<T, UserInputSet>) {
          return set_text(value);
        } else {
          // Catches whatever alternative is left, today the exists leaf. A new leaf type with a
          // string member called field would land here unnoticed, so give it its own branch.
          return debug_quoted(value.field) + ":*";
        }
      },
      leaf);
}

std::string UserInputAst::debug_text() const {
  if (const auto* clause = as_clause()) {
    std::string out = "(";
    for (std::size_t i = 0; i < clause->items.size(); ++i) {
      if (i > 0) out += ' ';
      out += occur_sign(clause->items[i].occur) + clause->items[i].tree.debug_text();
    }
    return out + ")";
  }
  if (const auto* boost = as_boost()) {
    return boost->inner->debug_text() + "^" + shortest_digits(boost->boost);
  }
  // The qualification is needed: inside the class the plain name finds the member, which takes no
  // argument.
  return quarnel::debug_text(*as_leaf());
}

}  // namespace quarnel
