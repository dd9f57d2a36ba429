// A second reading of the query grammar, rule by rule, for differential fuzzing.
#include "fuzz/query_grammar_reference.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarnel/query_grammar/query_grammar.h"

namespace vorbix::fuzz {

namespace {

using quarnel::Occur;
using quarnel::UserInputAst;

// Reads a query by recursive descent and returns its tree, or nullopt where the grammar refuses
// the text. reference_parse_to_ast checks the encoding first, because Parser decodes characters
// without checking them. Each rule takes a byte offset and returns its value with the offset after
// it; no cursor is stored, so backtracking is just trying another rule from the same offset.
// Control runs from ast through occur_leaf, boosted_leaf and leaf down to literal or term_group,
// and returns to ast through parentheses. fold then arranges operands into clauses, and parse
// passes the finished tree to quarnel::rewrite_ast.
enum class BinaryOperand { Or, And };

// A code point and the bytes it takes.
struct Char {
  // Length 0 is what at() returns past the end. Adding it to an offset makes no progress, so loops
  // test end() before they advance.
  char32_t cp = 0;
  std::size_t len = 0;
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
    // continuation byte such as 0x80 in this position gives 0 and is refused.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 becomes 3 << 6 | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. It rejects
    // overlong forms: C0 80 decodes to 0, below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The separators between tokens, a narrower set than is_whitespace, which ends words. A no-break
// space therefore ends a word without separating it from the next, and a query of two words joined
// by one is refused.
bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// '-' is absent, so a field may be called a-b; field_name refuses it separately as the first
// character.
bool is_special(char32_t c) { return in(c, U"+^`:{}\"'[]()!\\* "); }
// Characters that end an unquoted word. '*' and '~' are absent and so become part of the word,
// while '^' ends it and leaves room for a boost.
bool is_stopper(char32_t c) { return in(c, U"\"'():[\\]^`{}"); }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Blank text is a valid empty query. Otherwise the tree must reach the last byte, since the
  // rules stop quietly at whatever they can't read and this is where leftovers turn into a
  // refusal.
  std::optional<UserInputAst> parse() {
    std::size_t p = spaces0(0);
    auto tree = ast(p);
    if (!tree) {
      if (p == s_.size()) return UserInputAst::empty_query();
      return std::nullopt;
    }
    if (tree->second != s_.size()) return std::nullopt;
    return quarnel::rewrite_ast(std::move(tree->first));
  }

 private:
  template <typename T>
  using At = std::optional<std::pair<T, std::size_t>>;

  // One operand before folding: op is the keyword in front of it, occur its + or - sign, not yet
  // applied to tree. The first item of a list has no op.
  struct Item {
    std::optional<BinaryOperand> op;
    std::optional<Occur> occur;
    UserInputAst tree;
  };

  // Requires text that passed valid_utf8 and an offset on a character boundary. The continuation
  // bytes are read without a bounds check.
  Char at(std::size_t p) const {
    if (p >= s_.size()) return {};
    const auto b = static_cast<unsigned char>(s_[p]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s_[p + k]) & 0x3F);
    return {cp, n};
  }
  bool end(std::size_t p) const { return p >= s_.size(); }
  bool is(std::size_t p, char c) const { return p < s_.size() && s_[p] == c; }
  bool starts(std::size_t p, std::string_view word) const { return s_.substr(p).starts_with(word); }
  bool digit(std::size_t p) const { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; }

  // Stepping by one byte is right because the four characters of is_space are all ASCII.
  std::size_t spaces0(std::size_t p) const {
    while (!end(p) && is_space(at(p).cp)) ++p;
    return p;
  }
  std::optional<std::size_t> spaces1(std::size_t p) const {
    const std::size_t q = spaces0(p);
    if (q == p) return std::nullopt;
    return q;
  }
  std::size_t digits(std::size_t p) const {
    while (digit(p)) ++p;
    return p;
  }

  // ast: optional spaces, boolean_expr or single_leaf (sharing their first item), spaces.
  At<UserInputAst> ast(std::size_t p) {
    p = spaces0(p);
    auto first = occur_leaf(p);
    if (!first) return std::nullopt;
    auto& [occur, tree] = first->first;
    std::vector<Item> items;
    // The first leaf needs a space after it before operands are read, but operand_leaf skips
    // trailing spaces itself and demands none. So "a b(c)" yields three items, while "a(b)" stops
    // after a and is refused.
    if (auto q = spaces1(first->second)) {
      std::size_t r = *q;
      while (auto item = operand_leaf(r)) {
        items.push_back(std::move(item->first));
        r = item->second;
      }
      if (!items.empty()) {
        // tree is moved out just when a list exists. With no operand found it's still intact for
        // the single-leaf path below.
        items.insert(items.begin(), Item{std::nullopt, occur, std::move(tree)});
        return std::pair(fold(std::move(items)), spaces0(r));
      }
    }
    // A lone leaf loses its plus sign, since "+a" and "a" mean the same here, but a minus is kept
    // as a MustNot node.
    UserInputAst single = occur == Occur::MustNot ? UserInputAst::unary(Occur::MustNot, std::move(tree))
                                                  : std::move(tree);
    return std::pair(std::move(single), spaces0(first->second));
  }

  At<Item> operand_leaf(std::size_t p) {
    std::optional<BinaryOperand> op;
    // The keyword must be followed by a space character. With a tab after AND no operator is
    // recognized, and word() then refuses the bare keyword, which ends the list.
    if (starts(p, "AND ")) {
      op = BinaryOperand::And;
      p += 4;
    } else if (starts(p, "OR ")) {
      op = BinaryOperand::Or;
      p += 3;
    }
    p = spaces0(p);
    auto leaf = occur_leaf(p);
    if (!leaf) return std::nullopt;
    auto& [occur, tree] = leaf->first;
    return std::pair(Item{op, occur, std::move(tree)}, spaces0(leaf->second));
  }

  At<std::pair<std::optional<Occur>, UserInputAst>> occur_leaf(std::size_t p) {
    std::optional<Occur> occur;
    // The sign is taken before a number is tried: "-5" excludes 5, "--5" excludes -5, and "f:-5"
    // looks for -5 because the minus comes after the field name.
    if (is(p, '-')) {
      occur = Occur::MustNot;
      ++p;
    } else if (is(p, '+')) {
      occur = Occur::Must;
      ++p;
    }
    auto leaf = boosted_leaf(p);
    if (!leaf) return std::nullopt;
    return std::pair(std::pair(occur, std::move(leaf->first)), leaf->second);
  }

  At<UserInputAst> boosted_leaf(std::size_t p) {
    auto l = leaf(p);
    if (!l) return std::nullopt;
    std::size_t q = l->second;
    // For "a^2.5" q is 1 and r ends at 5, so the text converted is "2.5". A caret without a digit
    // stays unread, and so does a dot without a digit after it.
    if (is(q, '^') && digit(q + 1)) {
      std::size_t r = digits(q + 1);
      if (is(r, '.') && digit(r + 1)) r = digits(r + 1);
      const double boost = std::strtod(std::string(s_.substr(q + 1, r - q - 1)).c_str(), nullptr);
      // A boost of 1 is consumed but adds no node, so "a^1" and "a" give the same tree.
      if (std::abs(boost - 1.0) > std::numeric_limits<double>::epsilon()) {
        return std::pair(UserInputAst::boost(std::move(l->first), boost), r);
      }
      return std::pair(std::move(l->first), r);
    }
    return l;
  }

  At<UserInputAst> leaf(std::size_t p) {
    if (is(p, '(')) {
      if (auto inner = ast(p + 1); inner && is(inner->second, ')')) {
        return std::pair(std::move(inner->first), inner->second + 1);
      }
    }
    // Taken before literal, so a leaf starting with a star matches everything. "f:*" starts with
    // its field name and reaches the exists rule instead.
    if (is(p, '*')) return std::pair(UserInputAst::leaf(quarnel::UserInputAll{}), p + 1);
    // Without a space after it the keyword is part of a word, as in "NOTa". The operand is a leaf
    // without its boost, so in "NOT a^2" the boost is applied around the negation by boosted_leaf.
    if (starts(p, "NOT")) {
      if (auto q = spaces1(p + 3)) {
        if (auto inner = leaf(*q)) {
          return std::pair(UserInputAst::unary(Occur::MustNot, std::move(inner->first)), inner->second);
        }
      }
    }
    // The group is tried last and from the original offset, because literal worked on its own copy
    // of p even if it had already read a field name.
    if (auto l = literal(p)) return l;
    return term_group(p);
  }

  At<UserInputAst> literal(std::size_t p) {
    std::optional<std::string> field;
    if (auto name = field_name(p)) {
      field = std::move(name->first);
      p = name->second;
    }
    // Ranges must be tried before terms: '>' may begin a word, so ">5" would otherwise become a
    // plain term.
    if (auto r = range(p)) {
      r->first.field = field;
      return std::pair(UserInputAst::leaf(std::move(r->first)), r->second);
    }
    if (auto s = set(p)) {
      s->first.field = field;
      return std::pair(UserInputAst::leaf(std::move(s->first)), s->second);
    }
    if (auto e = exists(p)) {
      // An exists leaf without a field is the implementer's to refuse or read otherwise: the
      // empty name marks it, and the comparison leaves such texts alone.
      return std::pair(UserInputAst::leaf(quarnel::UserInputExists{field.value_or("")}), *e);
    }
    if (auto t = term_or_phrase(p)) {
      t->first.field_name = field;
      return std::pair(UserInputAst::leaf(std::move(t->first)), t->second);
    }
    return std::nullopt;
  }

  At<std::string> field_name(std::size_t p) {
    std::string name;
    const Char first = at(p);
    if (end(p)) return std::nullopt;
    // An escaped special character enters the name without its backslash: "a\:b:c" has the field
    // a:b. A backslash before an ordinary character refuses the name at its start, but is kept as
    // text further in.
    if (first.cp == '\\') {
      const Char next = at(p + 1);
      if (end(p + 1) || !is_special(next.cp)) return std::nullopt;
      name.append(s_.substr(p + 1, next.len));
      p += 1 + next.len;
    } else if (is_special(first.cp) || first.cp == '-') {
      return std::nullopt;
    } else {
      name.append(s_.substr(p, first.len));
      p += first.len;
    }
    while (!end(p)) {
      const Char c = at(p);
      if (c.cp == '\\') {
        const Char next = at(p + 1);
        if (!end(p + 1) && is_special(next.cp)) {
          name.append(s_.substr(p + 1, next.len));
          p += 1 + next.len;
        } else {
          name += '\\';
          p += 1;
        }
      } else if (!is_special(c.cp)) {
        name.append(s_.substr(p, c.len));
        p += c.len;
      } else {
        break;
      }
    }
    // Spaces are allowed on both sides of the colon, so "a : b" has a field. In "a b:c" the first
    // name meets b instead of a colon, and a is left to be read as a term.
    p = spaces0(p);
    if (!is(p, ':')) return std::nullopt;
    return std::pair(std::move(name), spaces0(p + 1));
  }

  // No word boundary is required after the digits: "f:-5a" reads -5 and leaves the a unread, which
  // makes the query fail.
  At<std::string> negative_number(std::size_t p) {
    if (!is(p, '-') || !digit(p + 1)) return std::nullopt;
    std::size_t q = digits(p + 1);
    if (is(q, '.') && digit(q + 1)) q = digits(q + 1);
    return std::pair(std::string(s_.substr(p, q - p)), q);
  }

  // Colons, inner dashes and backslashes are accepted as they stand, so a bound such as
  // 2020-01-01T00:00:00Z needs no quotes.
  At<std::string> relaxed_word(std::size_t p) {
    std::size_t q = p;
    while (!end(q)) {
      const Char c = at(q);
      if (is_whitespace(c.cp) || in(c.cp, U"{}\"[]()") || (q == p && c.cp == '`')) break;
      q += c.len;
    }
    if (q == p) return std::nullopt;
    return std::pair(std::string(s_.substr(p, q - p)), q);
  }

  At<std::string> range_term_val(std::size_t p) {
    if (auto n = negative_number(p)) return n;
    if (auto w = relaxed_word(p)) return w;
    if (is(p, '*')) return std::pair(std::string("*"), p + 1);
    return std::nullopt;
  }

  At<quarnel::UserInputRange> range(std::size_t p) {
    using quarnel::UserInputBound;
    const std::size_t q = spaces0(p);
    // Two-character operators come first; otherwise ">=5" would be read as '>' with the value
    // "=5".
    for (const std::string_view op : {">=", "<=", ">", "<"}) {
      if (!starts(q, op)) continue;
      auto v = range_term_val(spaces0(q + op.size()));
      if (!v) return lower_to_upper(p);
      quarnel::UserInputRange r;
      if (op == ">=") r.lower = UserInputBound::inclusive(v->first);
      if (op == "<=") r.upper = UserInputBound::inclusive(v->first);
      if (op == ">") r.lower = UserInputBound::exclusive(v->first);
      if (op == "<") r.upper = UserInputBound::exclusive(v->first);
      return std::pair(std::move(r), v->second);
    }
    return lower_to_upper(p);
  }

  At<quarnel::UserInputRange> lower_to_upper(std::size_t p) {
    using quarnel::UserInputBound;
    if (!is(p, '[') && !is(p, '{')) return std::nullopt;
    const bool lower_inclusive = is(p, '[');
    auto lower = range_term_val(spaces0(p + 1));
    if (!lower) return std::nullopt;
    auto q = spaces1(lower->second);
    // TO needs a space on each side, so "[1 TO5]" is no range.
    if (!q || !starts(*q, "TO")) return std::nullopt;
    q = spaces1(*q + 2);
    if (!q) return std::nullopt;
    auto upper = range_term_val(*q);
    if (!upper) return std::nullopt;
    const std::size_t r = spaces0(upper->second);
    // Either closing bracket fits either opening one: "[1 TO 5}" includes 1 and excludes 5.
    if (!is(r, ']') && !is(r, '}')) return std::nullopt;
    const bool upper_inclusive = is(r, ']');
    const auto bound = [](const std::string& v, bool inclusive) {
      // An open end ignores the bracket style. This mapping belongs to the bracketed form; the
      // comparison operators pass a star on as an ordinary value.
      if (v == "*") return UserInputBound::unbounded();
      return inclusive ? UserInputBound::inclusive(v) : UserInputBound::exclusive(v);
    };
    quarnel::UserInputRange out;
    out.lower = bound(lower->first, lower_inclusive);
    out.upper = bound(upper->first, upper_inclusive);
    return std::pair(std::move(out), r + 1);
  }

  At<quarnel::UserInputSet> set(std::size_t p) {
    p = spaces0(p);
    if (!starts(p, "IN")) return std::nullopt;
    auto q = spaces1(p + 2);
    if (!q || !is(*q, '[')) return std::nullopt;
    std::size_t r = spaces0(*q + 1);
    quarnel::UserInputSet out;
    if (auto term = simple_term(r)) {
      out.elements.push_back(std::get<0>(term->first));
      r = term->second;
      // r moves just past each element and not past the spaces after it. "IN [ ]" is therefore an
      // empty set, while "IN [a ]" is refused because the closing bracket doesn't directly follow
      // a.
      while (auto sep = spaces1(r)) {
        auto next = simple_term(*sep);
        if (!next) break;
        out.elements.push_back(std::get<0>(next->first));
        r = next->second;
      }
    }
    if (!is(r, ']')) return std::nullopt;
    return std::pair(std::move(out), r + 1);
  }

  std::optional<std::size_t> exists(std::size_t p) {
    p = spaces0(p);
    if (!is(p, '*')) return std::nullopt;
    const std::size_t q = p + 1;
    // A star followed by more text is no exists query: "f:*abc" falls through and becomes the term
    // "*abc".
    if (end(q) || is_whitespace(at(q).cp) || is_stopper(at(q).cp)) return q;
    return std::nullopt;
  }

  At<quarnel::UserInputLiteral> term_or_phrase(std::size_t p) {
    auto term = simple_term(p);
    if (!term) return std::nullopt;
    quarnel::UserInputLiteral out;
    out.phrase = std::get<0>(term->first);
    out.delimiter = std::get<1>(term->first);
    std::size_t q = term->second;
    // An unquoted word has already swallowed any star or tilde, so these suffixes take effect
    // after a quoted phrase or a negative number: "abc"* with its quotes is a prefix, while a bare
    // abc* is the literal word.
    if (is(q, '*')) {
      out.prefix = true;
      ++q;
    } else if (is(q, '~') && digit(q + 1)) {
      const std::size_t r = digits(q + 1);
      std::uint64_t slop = 0;
      bool fits = true;
      // The loop stops at the first value above the 32-bit limit, so the 64-bit sum cannot
      // overflow. With 4294967296 the slop is dropped and q stays before the tilde.
      for (std::size_t i = q + 1; i < r && fits; ++i) {
        slop = slop * 10 + static_cast<std::uint64_t>(s_[i] - '0');
        fits = slop <= std::numeric_limits<std::uint32_t>::max();
      }
      if (fits) {
        out.slop = static_cast<std::uint32_t>(slop);
        q = r;
      }
    }
    return std::pair(std::move(out), q);
  }

  At<std::tuple<std::string, quarnel::Delimiter>> simple_term(std::size_t p) {
    // Has to precede word(), which refuses a leading '-'.
    if (auto n = negative_number(p)) {
      return std::pair(std::tuple(std::move(n->first), quarnel::Delimiter::None), n->second);
    }
    for (const auto& [quote, delimiter] : {std::pair('\'', quarnel::Delimiter::SingleQuotes),
                                           std::pair('"', quarnel::Delimiter::DoubleQuotes)}) {
      if (!is(p, quote)) continue;
      std::string text;
      std::size_t q = p + 1;
      while (!end(q) && !is(q, quote)) {
        // A backslash in quotes is dropped and the character after it is taken literally, whatever
        // it is, so an escaped quote doesn't end the phrase.
        if (is(q, '\\') && !end(q + 1)) ++q;
        const Char c = at(q);
        text.append(s_.substr(q, c.len));
        q += c.len;
      }
      // An unclosed quote refuses the term; there is no second attempt to read it as a word.
      if (!is(q, quote)) return std::nullopt;
      return std::pair(std::tuple(std::move(text), delimiter), q + 1);
    }
    auto w = word(p);
    if (!w) return std::nullopt;
    return std::pair(std::tuple(std::move(w->first), quarnel::Delimiter::None), w->second);
  }

  At<std::string> word(std::size_t p) {
    std::size_t q = p;
    bool escaped = false;
    while (!end(q)) {
      const Char c = at(q);
      if (c.cp == '\\') {
        if (end(q + 1)) break;
        escaped = true;
        q += 1 + at(q + 1).len;
        continue;
      }
      // '-' ends the word just at its first position, so a-b is one word.
      if (is_whitespace(c.cp) || is_stopper(c.cp) || (q == p && c.cp == '-')) break;
      q += c.len;
    }
    if (q == p) return std::nullopt;
    const std::string_view raw = s_.substr(p, q - p);
    // Compared as whole raw words: ANDY is a term, and a quoted 'AND' is one too, as simple_term
    // handles it before reaching here.
    if (raw == "AND" || raw == "OR" || raw == "NOT" || raw == "IN") return std::nullopt;
    if (!escaped) return std::pair(std::string(raw), q);
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        Parser inner(raw);
        const Char next = inner.at(i + 1);
        // The backslash is removed before whitespace and the listed characters, and kept
        // otherwise: "a\:b" becomes a:b, while "a\*" keeps both characters.
        if (is_whitespace(next.cp) || in(next.cp, U"\"'()-:[\\]^`{}")) {
          out.append(raw.substr(i + 1, next.len));
        } else {
          out.append(raw.substr(i, 1 + next.len));
        }
        i += 1 + next.len;
      } else {
        // Copying single bytes can't split a character wrongly, because a backslash byte does not
        // occur inside a multi-byte UTF-8 sequence.
        out += raw[i++];
      }
    }
    return std::pair(std::move(out), q);
  }

  At<UserInputAst> term_group(std::size_t p) {
    auto name = field_name(p);
    if (!name) return std::nullopt;
    std::size_t q = spaces0(name->second);
    if (!is(q, '(')) return std::nullopt;
    auto inner = ast(spaces0(q + 1));
    if (!inner || !is(inner->second, ')')) return std::nullopt;
    // The field is applied after the whole group is parsed, since ast knows nothing of the name in
    // front of the parenthesis.
    inner->first.set_default_field(name->first);
    return std::pair(std::move(inner->first), inner->second + 1);
  }

  // Groups of (occur, tree), AND binding tighter than OR.
  static UserInputAst fold(std::vector<Item> items) {
    using Group = std::vector<quarnel::UserInputClauseItem>;
    // Each group collects items joined by AND, and the groups are the alternatives. "a AND b OR c"
    // gives {Must a, Must b} and {Should c}, which end up as a Should clause of a and b beside
    // Should c.
    std::vector<Group> groups;
    // The negation is wrapped in a Should item of its own. A bare MustNot beside the alternatives
    // would exclude matches of the others, so "a OR -b" would lose documents that contain both.
    const auto negated_group = [&](UserInputAst tree) {
      groups.push_back({});
      groups.back().push_back({Occur::Should, UserInputAst::unary(Occur::MustNot, std::move(tree))});
    };
    const auto new_group = [&](std::optional<Occur> occur, UserInputAst tree) {
      groups.push_back({});
      groups.back().push_back({occur, std::move(tree)});
    };
    const auto append = [&](std::optional<Occur> occur, UserInputAst tree) {
      if (groups.empty()) groups.push_back({});
      groups.back().push_back({occur.value_or(Occur::Must), std::move(tree)});
    };
    for (std::size_t k = 0; k < items.size(); ++k) {
      Item& item = items[k];
      const bool last = k + 1 == items.size();
      // An item's role depends on the operator after it as well as the one before, hence the look
      // ahead.
      std::optional<BinaryOperand> next;  // assigned, not initialized: GCC 12 warns otherwise
      if (!last) next = items[k + 1].op;
      if (!item.op) {
        if (last) {
          new_group(item.occur, std::move(item.tree));
          continue;
        }
        // A sign wins over the fallback. With no operator on either side, as in "a b", occur stays
        // unset instead of being turned into Should here.
        std::optional<Occur> fallback;
        if (next == BinaryOperand::And) fallback = Occur::Must;
        if (next == BinaryOperand::Or) fallback = Occur::Should;
        if (item.occur == Occur::MustNot && next == BinaryOperand::Or) {
          negated_group(std::move(item.tree));
        } else {
          new_group(item.occur ? item.occur : fallback, std::move(item.tree));
        }
      } else if (*item.op == BinaryOperand::And) {
        append(item.occur, std::move(item.tree));
      } else {
        // An OR operand followed by AND opens a new conjunction: "a OR b AND c" gives Should a and
        // a group of Must b, Must c.
        const Occur fallback = !last && next == BinaryOperand::And ? Occur::Must : Occur::Should;
        if (item.occur == Occur::MustNot && (last || next != BinaryOperand::And)) {
          negated_group(std::move(item.tree));
        } else {
          new_group(item.occur.value_or(fallback), std::move(item.tree));
        }
      }
    }
    // A single group is returned directly, so "a AND b" is one flat clause and not a clause inside
    // another.
    if (groups.size() == 1) return UserInputAst::clause(std::move(groups.front()));
    std::vector<quarnel::UserInputClauseItem> top;
    for (Group& group : groups) {
      // A lone item keeps its own occur, sign included, while a larger group becomes one Should
      // alternative.
      if (group.size() == 1) {
        top.push_back(std::move(group.front()));
      } else {
        top.push_back({Occur::Should, UserInputAst::clause(std::move(group))});
      }
    }
    return UserInputAst::clause(std::move(top));
  }

  // Not owned: the text must outlive the parser. Field names and terms are copied into strings.
  std::string_view s_;
};

}  // namespace

std::optional<UserInputAst> reference_parse_to_ast(std::string_view query) {
  // Must come first, because at() would read past the end on a sequence cut short.
  if (!valid_utf8(query)) return std::nullopt;
  return Parser(query).parse();
}

}  // namespace vorbix::fuzz
