// The rules of the query grammar, one method per rule, as a recursive-descent
// parser with ordered alternatives: a rule either succeeds, consuming a prefix
// of the input, or fails and leaves the position where it found it, and the
// enclosing rule tries its next alternative. A Grammar serves one parse.
#include "quarnel/query_grammar/query_grammar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "src/util/coding.h"

namespace quarnel {
namespace {

// The Unicode White_Space property, all of it: words and relaxed range values
// end at any of these, while only the four ASCII spaces separate items.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_whitespace(char32_t c) { return std::ranges::find(kWhiteSpace, c) != kWhiteSpace.end(); }

bool is_one_of(char32_t c, std::u32string_view set) { return set.find(c) != set.npos; }

bool is_field_name_special(char32_t c) { return is_one_of(c, U"+^`:{}\"'[]()!\\* "); }

bool is_word_stopper(char32_t c) { return is_one_of(c, U"\"'():[\\]^`{}"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// The code point at byte `pos` of text already known to be valid UTF-8.
std::optional<CodePoint> code_point_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  if (lead < 0xE0) return CodePoint{char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) {
    return CodePoint{char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F),
                     3};
  }
  return CodePoint{char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 |
                       char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F),
                   4};
}

bool is_reserved_word(std::string_view word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "IN";
}

// Unescapes a word: a backslash before whitespace or one of the characters
// that would otherwise end or split the word is dropped; any other backslash
// stays together with the character after it.
std::string interpret_escape(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto next = raw[i] == '\\' ? code_point_at(raw, i + 1) : std::nullopt;
    if (!next) {
      out += raw[i++];
      continue;
    }
    if (!is_whitespace(next->value) && !is_one_of(next->value, U"\"'()-:[\\]^`{}")) out += '\\';
    out.append(raw.substr(i + 1, next->length));
    i += 1 + next->length;
  }
  return out;
}

enum class BinaryOperand : uint8_t { Or = 0, And = 1 };

struct OccurLeaf {
  std::optional<Occur> occur;
  UserInputAst tree;
};

// One item after the first of a boolean expression.
struct OperandItem {
  std::optional<BinaryOperand> op;
  std::optional<Occur> occur;
  UserInputAst tree;
};

struct SimpleTerm {
  Delimiter delimiter;
  std::string text;
};

UserInputClauseItem negated_as_should(UserInputAst tree) {
  return {Occur::Should, UserInputAst::unary(Occur::MustNot, std::move(tree))};
}

// Folds the items of a boolean expression into clauses: AND binds tighter
// than OR, an explicit sign wins over the occur an operator implies, and a
// negated item joined by OR becomes an optional clause of its negation.
UserInputAst aggregate_binary_expressions(OccurLeaf first, std::vector<OperandItem> rest) {
  std::vector<OperandItem> items;
  items.reserve(rest.size() + 1);
  items.push_back({std::nullopt, first.occur, std::move(first.tree)});
  std::move(rest.begin(), rest.end(), std::back_inserter(items));

  std::vector<std::vector<UserInputClauseItem>> groups;
  for (std::size_t k = 0; k < items.size(); ++k) {
    OperandItem& item = items[k];
    // The last item sees no next operator, which gives exactly its own rules.
    const bool has_next = k + 1 < items.size();
    const bool next_and = has_next && items[k + 1].op == BinaryOperand::And;
    const bool next_or = has_next && items[k + 1].op == BinaryOperand::Or;
    const bool negated = item.occur == Occur::MustNot;
    if (item.op == BinaryOperand::And) {
      if (groups.empty()) groups.emplace_back();
      groups.back().push_back({item.occur.value_or(Occur::Must), std::move(item.tree)});
      continue;
    }
    std::optional<Occur> fallback;
    bool negated_should;
    if (item.op == BinaryOperand::Or) {
      fallback = next_and ? Occur::Must : Occur::Should;
      negated_should = negated && !next_and;
    } else {
      if (next_and) fallback = Occur::Must;
      if (next_or) fallback = Occur::Should;
      negated_should = negated && next_or;
    }
    groups.emplace_back();
    if (negated_should) {
      groups.back().push_back(negated_as_should(std::move(item.tree)));
    } else {
      groups.back().push_back({item.occur ? item.occur : fallback, std::move(item.tree)});
    }
  }

  if (groups.size() == 1) return UserInputAst::clause(std::move(groups.front()));
  std::vector<UserInputClauseItem> members;
  members.reserve(groups.size());
  for (auto& group : groups) {
    if (group.size() == 1) {
      members.push_back(std::move(group.front()));
    } else {
      members.push_back({Occur::Should, UserInputAst::clause(std::move(group))});
    }
  }
  return UserInputAst::clause(std::move(members));
}

class Grammar {
 public:
  explicit Grammar(std::string_view text) : text_(text) {}

  std::optional<UserInputAst> parse_to_ast();

 private:
  // One level of nesting for as long as it lives; refused beyond the bound,
  // which fails the whole parse.
  class NestingLevel {
   public:
    explicit NestingLevel(Grammar& grammar) : grammar_(grammar) {
      entered_ = grammar_.depth_ < kMaxQueryNesting;
      if (entered_) {
        ++grammar_.depth_;
      } else {
        grammar_.too_deep_ = true;
      }
    }
    ~NestingLevel() {
      if (entered_) --grammar_.depth_;
    }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    Grammar& grammar_;
    bool entered_;
  };

  // Runs `rule`; when it fails, puts the position back where it was.
  template <typename Rule>
  auto attempt(Rule rule) -> decltype(rule()) {
    const std::size_t start = pos_;
    auto result = rule();
    if (!result) pos_ = start;
    return result;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  std::optional<CodePoint> peek() const { return code_point_at(text_, pos_); }
  bool eat(char c);
  bool eat_tag(std::string_view tag);
  // Runs of the four spaces: `spaces` takes zero or more, `spaces1` one or more.
  std::size_t spaces();
  bool spaces1() { return spaces() > 0; }
  std::size_t digits();
  bool decimal_digits();

  std::optional<UserInputAst> ast();
  std::optional<std::vector<OperandItem>> boolean_expr_operands();
  static UserInputAst single_leaf(OccurLeaf leaf);
  std::optional<OperandItem> operand_leaf();
  std::optional<BinaryOperand> binary_operand();
  std::optional<OccurLeaf> occur_leaf();
  std::optional<Occur> occur_symbol();
  std::optional<UserInputAst> boosted_leaf();
  std::optional<double> positive_float_number();
  std::optional<UserInputAst> leaf();
  std::optional<UserInputAst> group();
  std::optional<UserInputAst> negated_leaf();
  std::optional<UserInputAst> literal();
  std::optional<std::string> field_name();
  std::optional<UserInputRange> range();
  std::optional<UserInputRange> elastic_unbounded_range();
  std::optional<UserInputRange> lower_to_upper();
  std::optional<std::string> range_term_val();
  std::optional<std::string> relaxed_word();
  std::optional<UserInputSet> set();
  bool exists();
  std::optional<UserInputLiteral> term_or_phrase();
  void slop_or_prefix_val(UserInputLiteral& literal);
  std::optional<SimpleTerm> simple_term();
  std::optional<std::string> negative_number();
  std::optional<std::string> escaped_string(char quote);
  std::optional<std::string> word();
  std::optional<UserInputAst> term_group();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool too_deep_ = false;
};

bool Grammar::eat(char c) {
  if (at_end() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

bool Grammar::eat_tag(std::string_view tag) {
  if (!text_.substr(pos_).starts_with(tag)) return false;
  pos_ += tag.size();
  return true;
}

std::size_t Grammar::spaces() {
  const std::size_t start = pos_;
  while (!at_end() && is_space(text_[pos_])) ++pos_;
  return pos_ - start;
}

std::size_t Grammar::digits() {
  const std::size_t start = pos_;
  while (!at_end() && is_digit(text_[pos_])) ++pos_;
  return pos_ - start;
}

// One or more digits, then optionally `.` and one or more digits.
bool Grammar::decimal_digits() {
  if (digits() == 0) return false;
  const std::size_t integer_end = pos_;
  if (eat('.') && digits() == 0) pos_ = integer_end;
  return true;
}

std::optional<UserInputAst> Grammar::parse_to_ast() {
  spaces();
  std::optional<UserInputAst> tree = ast();
  if (too_deep_) return std::nullopt;
  if (tree) {
    if (!at_end()) return std::nullopt;
    return rewrite_ast(std::move(*tree));
  }
  if (at_end()) return UserInputAst::empty_query();
  return std::nullopt;
}

// A boolean expression and a single leaf both begin with an occur leaf. Trying
// the expression and then the leaf would parse that first item twice, which at
// every level of nesting doubles the work (2^100 steps at depth 100); parsing
// it once and then looking for the operands gives the same trees and failures.
std::optional<UserInputAst> Grammar::ast() {
  return attempt([&]() -> std::optional<UserInputAst> {
    if (too_deep_) return std::nullopt;
    spaces();
    std::optional<OccurLeaf> first = occur_leaf();
    if (!first) return std::nullopt;
    std::optional<std::vector<OperandItem>> operands = boolean_expr_operands();
    UserInputAst tree = operands ? aggregate_binary_expressions(std::move(*first), std::move(*operands))
                                 : single_leaf(std::move(*first));
    spaces();
    return tree;
  });
}

// What follows the first item of a boolean expression: at least one space,
// then one or more operand leaves.
std::optional<std::vector<OperandItem>> Grammar::boolean_expr_operands() {
  return attempt([&]() -> std::optional<std::vector<OperandItem>> {
    if (!spaces1()) return std::nullopt;
    std::vector<OperandItem> items;
    while (std::optional<OperandItem> item = operand_leaf()) items.push_back(std::move(*item));
    if (items.empty()) return std::nullopt;
    return items;
  });
}

// A `+` on a lone item changes nothing; a `-` keeps its negation as a clause.
UserInputAst Grammar::single_leaf(OccurLeaf leaf) {
  if (leaf.occur == Occur::MustNot) return UserInputAst::unary(Occur::MustNot, std::move(leaf.tree));
  return std::move(leaf.tree);
}

std::optional<OperandItem> Grammar::operand_leaf() {
  return attempt([&]() -> std::optional<OperandItem> {
    const std::optional<BinaryOperand> op = binary_operand();
    spaces();
    std::optional<OccurLeaf> leaf = occur_leaf();
    if (!leaf) return std::nullopt;
    spaces();
    return OperandItem{op, leaf->occur, std::move(leaf->tree)};
  });
}

// Exactly one U+0020 after the word: "AND" before a tab is no operator.
std::optional<BinaryOperand> Grammar::binary_operand() {
  if (eat_tag("AND ")) return BinaryOperand::And;
  if (eat_tag("OR ")) return BinaryOperand::Or;
  return std::nullopt;
}

std::optional<OccurLeaf> Grammar::occur_leaf() {
  return attempt([&]() -> std::optional<OccurLeaf> {
    const std::optional<Occur> occur = occur_symbol();
    std::optional<UserInputAst> tree = boosted_leaf();
    if (!tree) return std::nullopt;
    return OccurLeaf{occur, std::move(*tree)};
  });
}

std::optional<Occur> Grammar::occur_symbol() {
  if (eat('-')) return Occur::MustNot;
  if (eat('+')) return Occur::Must;
  return std::nullopt;
}

std::optional<UserInputAst> Grammar::boosted_leaf() {
  std::optional<UserInputAst> tree = leaf();
  if (!tree) return std::nullopt;
  const std::size_t before_caret = pos_;
  if (!eat('^')) return tree;
  // A `^` without a number stays unconsumed, and the parse then fails on it.
  const std::optional<double> boost = positive_float_number();
  if (!boost) {
    pos_ = before_caret;
    return tree;
  }
  if (std::abs(*boost - 1.0) > std::numeric_limits<double>::epsilon()) {
    return UserInputAst::boost(std::move(*tree), *boost);
  }
  return tree;
}

// Digits with an optional fraction, no sign, no exponent. Too large for f64
// reads as infinity, too small as zero, as a decimal reader rounds them.
std::optional<double> Grammar::positive_float_number() {
  const std::size_t start = pos_;
  if (!decimal_digits()) return std::nullopt;
  const std::string_view number = text_.substr(start, pos_ - start);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view integer = number.substr(0, number.find('.'));
    const bool at_least_one = integer.find_first_not_of('0') != integer.npos;
    value = at_least_one ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

std::optional<UserInputAst> Grammar::leaf() {
  if (too_deep_) return std::nullopt;
  if (std::optional<UserInputAst> tree = group()) return tree;
  if (eat('*')) return UserInputAst::leaf(UserInputAll{});
  if (std::optional<UserInputAst> tree = negated_leaf()) return tree;
  if (std::optional<UserInputAst> tree = literal()) return tree;
  return term_group();
}

// `(` ast `)`: the inner tree itself, no extra clause.
std::optional<UserInputAst> Grammar::group() {
  return attempt([&]() -> std::optional<UserInputAst> {
    if (!eat('(')) return std::nullopt;
    NestingLevel level(*this);
    if (!level) return std::nullopt;
    std::optional<UserInputAst> tree = ast();
    if (!tree || !eat(')')) return std::nullopt;
    return tree;
  });
}

// "NOT", spaces, a leaf.
std::optional<UserInputAst> Grammar::negated_leaf() {
  return attempt([&]() -> std::optional<UserInputAst> {
    if (!eat_tag("NOT") || !spaces1()) return std::nullopt;
    NestingLevel level(*this);
    if (!level) return std::nullopt;
    std::optional<UserInputAst> inner = leaf();
    if (!inner) return std::nullopt;
    return UserInputAst::unary(Occur::MustNot, std::move(*inner));
  });
}

// An optional field name, then a range, a set, an exists star (only after a
// field name: without one there is no field to test) or a term.
std::optional<UserInputAst> Grammar::literal() {
  return attempt([&]() -> std::optional<UserInputAst> {
    std::optional<std::string> name = field_name();
    if (std::optional<UserInputRange> value = range()) {
      value->field = std::move(name);
      return UserInputAst::leaf(std::move(*value));
    }
    if (std::optional<UserInputSet> value = set()) {
      value->field = std::move(name);
      return UserInputAst::leaf(std::move(*value));
    }
    if (name && exists()) return UserInputAst::leaf(UserInputExists{std::move(*name)});
    if (std::optional<UserInputLiteral> value = term_or_phrase()) {
      value->field_name = std::move(name);
      return UserInputAst::leaf(std::move(*value));
    }
    return std::nullopt;
  });
}

// The unescaped name, then optional spaces, `:`, optional spaces.
std::optional<std::string> Grammar::field_name() {
  return attempt([&]() -> std::optional<std::string> {
    std::string name;
    const std::optional<CodePoint> first = peek();
    if (!first) return std::nullopt;
    if (first->value == '\\') {
      const std::optional<CodePoint> escaped = code_point_at(text_, pos_ + 1);
      if (!escaped || !is_field_name_special(escaped->value)) return std::nullopt;
      name += text_[pos_ + 1];
      pos_ += 2;
    } else if (is_field_name_special(first->value) || first->value == '-') {
      return std::nullopt;
    } else {
      name.append(text_.substr(pos_, first->length));
      pos_ += first->length;
    }
    while (const std::optional<CodePoint> c = peek()) {
      if (c->value == '\\') {
        const std::optional<CodePoint> escaped = code_point_at(text_, pos_ + 1);
        if (escaped && is_field_name_special(escaped->value)) {
          name += text_[pos_ + 1];
          pos_ += 2;
        } else {
          name += '\\';
          pos_ += 1;
        }
      } else if (is_field_name_special(c->value)) {
        break;
      } else {
        name.append(text_.substr(pos_, c->length));
        pos_ += c->length;
      }
    }
    spaces();
    if (!eat(':')) return std::nullopt;
    spaces();
    return name;
  });
}

std::optional<UserInputRange> Grammar::range() {
  if (std::optional<UserInputRange> value = elastic_unbounded_range()) return value;
  return lower_to_upper();
}

// >=v, <=v, >v, <v; a value `*` stays text here.
std::optional<UserInputRange> Grammar::elastic_unbounded_range() {
  return attempt([&]() -> std::optional<UserInputRange> {
    spaces();
    enum class Comparison { Ge, Le, Gt, Lt };
    Comparison comparison;
    if (eat_tag(">=")) {
      comparison = Comparison::Ge;
    } else if (eat_tag("<=")) {
      comparison = Comparison::Le;
    } else if (eat('>')) {
      comparison = Comparison::Gt;
    } else if (eat('<')) {
      comparison = Comparison::Lt;
    } else {
      return std::nullopt;
    }
    spaces();
    std::optional<std::string> value = range_term_val();
    if (!value) return std::nullopt;
    switch (comparison) {
      case Comparison::Ge:
        return UserInputRange{std::nullopt, UserInputBound::inclusive(std::move(*value)), {}};
      case Comparison::Le:
        return UserInputRange{std::nullopt, {}, UserInputBound::inclusive(std::move(*value))};
      case Comparison::Gt:
        return UserInputRange{std::nullopt, UserInputBound::exclusive(std::move(*value)), {}};
      case Comparison::Lt:
        return UserInputRange{std::nullopt, {}, UserInputBound::exclusive(std::move(*value))};
    }
    return std::nullopt;
  });
}

// [a TO b], {a TO b}, brackets chosen independently; a value `*` is unbounded.
std::optional<UserInputRange> Grammar::lower_to_upper() {
  return attempt([&]() -> std::optional<UserInputRange> {
    const auto bound = [](bool inclusive, std::string text) {
      if (text == "*") return UserInputBound::unbounded();
      return inclusive ? UserInputBound::inclusive(std::move(text))
                       : UserInputBound::exclusive(std::move(text));
    };
    const bool lower_inclusive = eat('[');
    if (!lower_inclusive && !eat('{')) return std::nullopt;
    spaces();
    std::optional<std::string> lower = range_term_val();
    if (!lower || !spaces1() || !eat_tag("TO") || !spaces1()) return std::nullopt;
    std::optional<std::string> upper = range_term_val();
    if (!upper) return std::nullopt;
    spaces();
    const bool upper_inclusive = eat(']');
    if (!upper_inclusive && !eat('}')) return std::nullopt;
    return UserInputRange{std::nullopt, bound(lower_inclusive, std::move(*lower)),
                          bound(upper_inclusive, std::move(*upper))};
  });
}

std::optional<std::string> Grammar::range_term_val() {
  if (std::optional<std::string> value = negative_number()) return value;
  if (std::optional<std::string> value = relaxed_word()) return value;
  if (eat('*')) return "*";
  return std::nullopt;
}

// Anything up to whitespace or a bracket, brace, parenthesis or double quote,
// so that dates and times with colons work as range values.
std::optional<std::string> Grammar::relaxed_word() {
  const std::size_t start = pos_;
  const std::optional<CodePoint> first = peek();
  if (!first || is_whitespace(first->value) || is_one_of(first->value, U"`{}\"[]()")) {
    return std::nullopt;
  }
  pos_ += first->length;
  while (const std::optional<CodePoint> c = peek()) {
    if (is_whitespace(c->value) || is_one_of(c->value, U"{}\"[]()")) break;
    pos_ += c->length;
  }
  return std::string(text_.substr(start, pos_ - start));
}

// IN [t1 t2 ...]: no space before the closing bracket unless the set is empty.
std::optional<UserInputSet> Grammar::set() {
  return attempt([&]() -> std::optional<UserInputSet> {
    spaces();
    if (!eat_tag("IN") || !spaces1() || !eat('[')) return std::nullopt;
    spaces();
    UserInputSet value;
    if (std::optional<SimpleTerm> term = simple_term()) {
      value.elements.push_back(std::move(term->text));
      while (true) {
        const std::size_t before = pos_;
        if (spaces1()) {
          if (std::optional<SimpleTerm> next = simple_term()) {
            value.elements.push_back(std::move(next->text));
            continue;
          }
        }
        pos_ = before;
        break;
      }
    }
    if (!eat(']')) return std::nullopt;
    return value;
  });
}

// A `*` followed by the end, whitespace or a word stopper (not consumed).
bool Grammar::exists() {
  return attempt([&] {
    spaces();
    if (!eat('*')) return false;
    const std::optional<CodePoint> next = peek();
    return !next || is_whitespace(next->value) || is_word_stopper(next->value);
  });
}

std::optional<UserInputLiteral> Grammar::term_or_phrase() {
  return attempt([&]() -> std::optional<UserInputLiteral> {
    std::optional<SimpleTerm> term = simple_term();
    if (!term) return std::nullopt;
    UserInputLiteral literal{std::nullopt, std::move(term->text), term->delimiter};
    slop_or_prefix_val(literal);
    return literal;
  });
}

// `*` marks a prefix; `~` and digits that fit a u32 give the slop. A `~`
// without such digits stays unconsumed, and the parse then fails on it.
void Grammar::slop_or_prefix_val(UserInputLiteral& literal) {
  if (eat('*')) {
    literal.prefix = true;
    return;
  }
  const std::size_t before = pos_;
  if (!eat('~')) return;
  const std::size_t start = pos_;
  const std::size_t count = digits();
  uint32_t slop = 0;
  const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + start + count, slop);
  if (count == 0 || ec != std::errc()) {
    pos_ = before;
    return;
  }
  literal.slop = slop;
}

std::optional<SimpleTerm> Grammar::simple_term() {
  if (std::optional<std::string> text = negative_number()) {
    return SimpleTerm{Delimiter::None, std::move(*text)};
  }
  if (std::optional<std::string> text = escaped_string('\'')) {
    return SimpleTerm{Delimiter::SingleQuotes, std::move(*text)};
  }
  if (std::optional<std::string> text = escaped_string('"')) {
    return SimpleTerm{Delimiter::DoubleQuotes, std::move(*text)};
  }
  if (std::optional<std::string> text = word()) return SimpleTerm{Delimiter::None, std::move(*text)};
  return std::nullopt;
}

// `-`, digits, optionally `.` and digits: the text as written.
std::optional<std::string> Grammar::negative_number() {
  return attempt([&]() -> std::optional<std::string> {
    const std::size_t start = pos_;
    if (!eat('-') || !decimal_digits()) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  });
}

// Up to the next unescaped `quote`, which is required; a backslash stands for
// the character after it.
std::optional<std::string> Grammar::escaped_string(char quote) {
  return attempt([&]() -> std::optional<std::string> {
    if (!eat(quote)) return std::nullopt;
    std::string out;
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        const std::optional<CodePoint> escaped = code_point_at(text_, pos_ + 1);
        if (!escaped) return std::nullopt;
        out.append(text_.substr(pos_ + 1, escaped->length));
        pos_ += 1 + escaped->length;
      } else {
        out += c;  // quote and backslash are ASCII: bytes of other code points pass whole
        ++pos_;
      }
    }
    return std::nullopt;
  });
}

// A run of characters up to whitespace or a word stopper, not starting with
// `-`; a backslash takes the next character into the word. A backslash at the
// very end ends the word before it. The reserved words are no words.
std::optional<std::string> Grammar::word() {
  return attempt([&]() -> std::optional<std::string> {
    const std::size_t start = pos_;
    const auto take = [&](bool first) {
      const std::optional<CodePoint> c = peek();
      if (!c) return false;
      if (c->value == '\\') {
        const std::optional<CodePoint> escaped = code_point_at(text_, pos_ + 1);
        if (!escaped) return false;
        pos_ += 1 + escaped->length;
        return true;
      }
      if (is_whitespace(c->value) || is_word_stopper(c->value)) return false;
      if (first && c->value == '-') return false;
      pos_ += c->length;
      return true;
    };
    if (!take(true)) return std::nullopt;
    while (take(false)) {
    }
    const std::string_view raw = text_.substr(start, pos_ - start);
    if (is_reserved_word(raw)) return std::nullopt;
    return interpret_escape(raw);
  });
}

// field:( ast ): the group's leaves without a field take this one.
std::optional<UserInputAst> Grammar::term_group() {
  return attempt([&]() -> std::optional<UserInputAst> {
    std::optional<std::string> name = field_name();
    if (!name) return std::nullopt;
    spaces();
    if (!eat('(')) return std::nullopt;
    NestingLevel level(*this);
    if (!level) return std::nullopt;
    spaces();
    std::optional<UserInputAst> tree = ast();
    if (!tree || !eat(')')) return std::nullopt;
    tree->set_default_field(*name);
    return tree;
  });
}

}  // namespace

std::optional<UserInputAst> parse_to_ast(std::string_view query) {
  if (!vorbix::util::is_valid_utf8(query)) return std::nullopt;
  return Grammar(query).parse_to_ast();
}

UserInputAst rewrite_ast(UserInputAst ast) {
  if (UserInputClause* clause = ast.as_clause()) {
    for (UserInputClauseItem& item : clause->items) {
      if (item.occur) continue;
      UserInputClause* inner = item.tree.as_clause();
      if (inner && inner->items.size() == 1) {
        UserInputClauseItem lifted = std::move(inner->items.front());
        item = std::move(lifted);
      }
    }
  }
  return ast;
}

}  // namespace quarnel
