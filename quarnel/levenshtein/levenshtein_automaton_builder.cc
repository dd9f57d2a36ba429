// Levenshtein DFAs, built per text in two steps. First a DFA over characters: its states are
// rows of the edit-distance table (capped at distance + 1, kept as a window of 2·distance + 1
// cells, since a row can be within the distance only near its diagonal), with the pending
// transposition candidates beside them; its alphabet is the text's distinct characters plus
// "any other character". Then that DFA is compiled to bytes by decoding UTF-8 inside the
// automaton: a small trie over the encodings of the text's multi-byte characters and generic
// "other character, k continuation bytes left" states. Thread-safe: nothing is shared.
#include "quarnel/levenshtein/levenshtein_automaton_builder.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "src/util/error.h"

namespace quarnel::levenshtein {
namespace {

std::atomic<std::uint64_t> g_builders_constructed{0};

// The code points of valid UTF-8 text with their encodings.
struct Utf8Char {
  std::uint32_t code_point;
  std::uint8_t len;
  std::array<std::uint8_t, 4> bytes;
};

std::size_t utf8_len_of_lead(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF (F5..FF)
}

// The bytes allowed right after a multi-byte lead: narrower ranges after E0, ED, F0 and F4 rule
// out overlong forms, surrogates and code points beyond U+10FFFF.
std::pair<std::uint8_t, std::uint8_t> second_byte_range(std::uint8_t lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

std::vector<Utf8Char> decode_text(std::string_view text) {
  std::vector<Utf8Char> chars;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[pos]);
    const std::size_t len = utf8_len_of_lead(lead);
    VX_INVARIANT(len != 0 && pos + len <= text.size(), "Levenshtein text is not valid UTF-8");
    Utf8Char c{};
    c.len = static_cast<std::uint8_t>(len);
    c.bytes[0] = lead;
    c.code_point = len == 1 ? lead : (lead & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(text[pos + k]);
      const auto [lo, hi] = k == 1 ? second_byte_range(lead) : std::pair<std::uint8_t, std::uint8_t>{0x80, 0xBF};
      VX_INVARIANT(b >= lo && b <= hi, "Levenshtein text is not valid UTF-8");
      c.bytes[k] = b;
      c.code_point = (c.code_point << 6) | (b & 0x3F);
    }
    chars.push_back(c);
    pos += len;
  }
  return chars;
}

constexpr std::uint32_t kCharDead = 0;
constexpr std::uint32_t kCharMatchAll = 1;  // prefix form: some prefix already matched

// The DFA over characters. Class c < num_text_classes is the text's c-th distinct character,
// class num_text_classes is every other character.
struct CharDfa {
  std::uint32_t num_classes = 0;
  std::vector<std::uint32_t> next;  // num_states × num_classes
  std::vector<std::uint8_t> accepting;
  std::uint32_t start = kCharDead;
  std::uint32_t num_states() const { return static_cast<std::uint32_t>(accepting.size()); }
  std::uint32_t step(std::uint32_t s, std::uint32_t c) const { return next[s * num_classes + c]; }
};

class CharDfaBuilder {
 public:
  CharDfaBuilder(const std::vector<std::uint32_t>& text_class, std::uint32_t num_text_classes,
                 std::uint8_t distance, bool transposition, bool prefix)
      : text_class_(text_class),
        n_(static_cast<std::uint32_t>(text_class.size())),
        num_classes_(num_text_classes + 1),
        d_(distance),
        inf_(static_cast<std::uint8_t>(distance + 1)),
        window_(2u * distance + 1),
        transposition_(transposition),
        prefix_(prefix) {}

  CharDfa build() {
    dfa_.num_classes = num_classes_;
    add_special(/*accepting=*/false);  // kCharDead
    add_special(/*accepting=*/true);   // kCharMatchAll
    Row start;
    start.base = 0;
    start.r.assign(window_, inf_);
    start.p.assign(window_, inf_);
    for (std::uint32_t i = 0; i <= n_ && i < window_; ++i) start.r[i] = static_cast<std::uint8_t>(i);
    dfa_.start = intern(start);
    for (std::size_t s = 2; s < rows_.size(); ++s) {
      for (std::uint32_t c = 0; c < num_classes_; ++c) {
        const std::uint32_t target = intern(transition(rows_[s], c));
        dfa_.next[s * num_classes_ + c] = target;
      }
    }
    return std::move(dfa_);
  }

 private:
  // Cells base .. base + window - 1 of the current row of the distance table (r) and of the
  // transposition candidates (p); cells outside the window are distance + 1.
  struct Row {
    std::uint32_t base = 0;
    std::vector<std::uint8_t> r, p;
    bool dead = false;
    bool match_all = false;
  };

  std::uint8_t cell(const std::vector<std::uint8_t>& v, std::uint32_t base, std::uint32_t i) const {
    if (i < base || i - base >= window_ || i > n_) return inf_;
    return v[i - base];
  }

  bool accepting(const Row& row) const { return cell(row.r, row.base, n_) <= d_; }

  // The next row after one more key character of class c. With D the table of distances
  // between key prefixes and text prefixes: D'[i] = min(D[i] + 1, D'[i-1] + 1,
  // D[i-1] + (t[i-1] != c), P[i] when t[i-2] = c), and the candidate kept for the next step is
  // P'[i] = D[i-2] + 1 when t[i-1] = c (a transposition then completes if the next character is
  // t[i-2]).
  Row transition(const Row& row, std::uint32_t c) const {
    const std::uint32_t lo = row.base;
    const std::uint32_t hi = std::min(n_, row.base + window_);  // inclusive
    std::vector<std::uint8_t> r(hi - lo + 1, inf_), p(hi - lo + 1, inf_);
    for (std::uint32_t i = lo; i <= hi; ++i) {
      unsigned v = cell(row.r, row.base, i) + 1u;
      if (i > lo) {
        v = std::min(v, r[i - 1 - lo] + 1u);
        v = std::min(v, cell(row.r, row.base, i - 1) + (text_class_[i - 1] != c ? 1u : 0u));
      }
      if (transposition_ && i >= 2 && text_class_[i - 2] == c) v = std::min<unsigned>(v, cell(row.p, row.base, i));
      r[i - lo] = static_cast<std::uint8_t>(std::min<unsigned>(v, inf_));
      if (transposition_ && i >= 2 && text_class_[i - 1] == c) {
        p[i - lo] = static_cast<std::uint8_t>(std::min<unsigned>(cell(row.r, row.base, i - 2) + 1u, inf_));
      }
    }
    Row out;
    if (prefix_ && hi == n_ && r[n_ - lo] <= d_) {
      out.match_all = true;
      return out;
    }
    std::uint32_t first = hi + 1;
    std::uint32_t last = lo;
    for (std::uint32_t i = lo; i <= hi; ++i) {
      if (r[i - lo] < inf_ || p[i - lo] < inf_) {
        first = std::min(first, i);
        last = i;
      }
    }
    bool any_r = false;
    for (std::uint8_t v : r) any_r = any_r || v < inf_;
    if (!any_r) {
      // p[i] >= r[i-1] whenever p[i] is set, so a row with no cell in range has no candidate.
      out.dead = true;
      return out;
    }
    VX_INVARIANT(last - first < window_, "Levenshtein row wider than its window");
    out.base = first;
    out.r.assign(window_, inf_);
    out.p.assign(window_, inf_);
    for (std::uint32_t i = first; i <= last; ++i) {
      out.r[i - first] = r[i - lo];
      out.p[i - first] = p[i - lo];
    }
    return out;
  }

  void add_special(bool is_accepting) {
    rows_.emplace_back();
    dfa_.accepting.push_back(is_accepting ? 1 : 0);
    const std::uint32_t self = static_cast<std::uint32_t>(rows_.size() - 1);
    dfa_.next.insert(dfa_.next.end(), num_classes_, self);
  }

  std::uint64_t key_of(const Row& row) const {
    // Cells are at most 3 (distance 2 + 1): two bits each, 20 bits for two windows of 5.
    std::uint64_t key = static_cast<std::uint64_t>(row.base) << 20;
    unsigned shift = 0;
    for (std::uint32_t k = 0; k < window_; ++k, shift += 4) {
      key |= static_cast<std::uint64_t>(row.r[k]) << shift;
      key |= static_cast<std::uint64_t>(row.p[k]) << (shift + 2);
    }
    return key;
  }

  std::uint32_t intern(const Row& row) {
    if (row.dead) return kCharDead;
    if (row.match_all) return kCharMatchAll;
    const std::uint64_t key = key_of(row);
    auto [it, inserted] = ids_.try_emplace(key, static_cast<std::uint32_t>(rows_.size()));
    if (inserted) {
      if (prefix_ && accepting(row)) {
        ids_.erase(it);
        return kCharMatchAll;
      }
      rows_.push_back(row);
      dfa_.accepting.push_back(accepting(row) ? 1 : 0);
      dfa_.next.insert(dfa_.next.end(), num_classes_, kCharDead);
    }
    return it->second;
  }

  const std::vector<std::uint32_t>& text_class_;
  std::uint32_t n_;
  std::uint32_t num_classes_;
  std::uint8_t d_;
  std::uint8_t inf_;
  std::uint32_t window_;
  bool transposition_;
  bool prefix_;
  CharDfa dfa_;
  std::vector<Row> rows_;
  std::unordered_map<std::uint64_t, std::uint32_t> ids_;
};

}  // namespace

// Compiles a character DFA to bytes.
class DfaCompiler {
 public:
  DfaCompiler(const CharDfa& chars, const std::vector<Utf8Char>& text_chars,
              const std::vector<std::uint32_t>& class_of_distinct)
      : chars_(chars), other_class_(chars.num_classes - 1) {
    ascii_class_.fill(other_class_);
    trie_.emplace_back();  // root
    for (std::size_t k = 0; k < text_chars.size(); ++k) {
      const Utf8Char& c = text_chars[k];
      const std::uint32_t cls = class_of_distinct[k];
      if (c.len == 1) {
        ascii_class_[c.bytes[0]] = cls;
        continue;
      }
      std::uint32_t node = 0;
      for (std::uint8_t i = 0; i < c.len; ++i) {
        std::uint32_t child = trie_child(node, c.bytes[i]);
        if (child == kNone) {
          child = static_cast<std::uint32_t>(trie_.size());
          trie_.push_back(TrieNode{{}, -1, static_cast<std::uint8_t>(i + 1), c.bytes[0]});
          trie_[node].children.emplace_back(c.bytes[i], child);
        }
        node = child;
      }
      trie_[node].cls = static_cast<std::int32_t>(cls);
    }
    compute_byte_classes(text_chars);
  }

  Dfa compile() {
    Dfa dfa;
    dfa.byte_class_ = byte_class_;
    dfa.num_classes_ = num_classes_;
    intern(char_key(kCharDead));
    const std::uint32_t start = intern(char_key(chars_.start));
    for (std::size_t s = 0; s < keys_.size(); ++s) {
      for (std::uint32_t cls = 0; cls < num_classes_; ++cls) {
        const std::uint32_t target = intern(step(keys_[s], representative_[cls]));
        table_[s * num_classes_ + cls] = target;
      }
    }
    prune_dead(dfa, start);
    return dfa;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  enum Kind : std::uint64_t { kChar = 0, kTrie = 1, kOther = 2 };

  struct TrieNode {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
    std::int32_t cls;     // the text character ending here, or -1
    std::uint8_t depth;   // bytes read
    std::uint8_t lead;
  };

  std::uint32_t trie_child(std::uint32_t node, std::uint8_t byte) const {
    for (const auto& [b, child] : trie_[node].children) {
      if (b == byte) return child;
    }
    return kNone;
  }

  // Byte classes: cuts at every boundary of the UTF-8 ranges and around every byte of the text's
  // encodings, so that all bytes of one class step alike from every state.
  void compute_byte_classes(const std::vector<Utf8Char>& text_chars) {
    std::array<bool, 257> cut{};
    for (unsigned b : {0x00u, 0x80u, 0x90u, 0xA0u, 0xC0u, 0xC2u, 0xE0u, 0xE1u, 0xEDu, 0xEEu, 0xF0u,
                       0xF1u, 0xF4u, 0xF5u, 0x100u}) {
      cut[b] = true;
    }
    for (const Utf8Char& c : text_chars) {
      for (std::uint8_t i = 0; i < c.len; ++i) {
        cut[c.bytes[i]] = true;
        cut[c.bytes[i] + 1u] = true;
      }
    }
    std::uint32_t cls = 0;
    for (unsigned b = 0; b < 256; ++b) {
      if (b > 0 && cut[b]) ++cls;
      byte_class_[b] = static_cast<std::uint8_t>(cls);
      if (representative_.size() == cls) representative_.push_back(static_cast<std::uint8_t>(b));
    }
    num_classes_ = cls + 1;
  }

  static std::uint64_t char_key(std::uint32_t s) { return (kChar << 62) | s; }
  static std::uint64_t trie_key(std::uint32_t s, std::uint32_t node) {
    return (kTrie << 62) | (static_cast<std::uint64_t>(s) << 24) | node;
  }
  // Continuation bytes still to read (k), the range allowed for the next one, then char state t.
  static std::uint64_t other_key(std::uint32_t t, unsigned k, std::uint8_t lo, std::uint8_t hi) {
    if (t == kCharDead) return char_key(kCharDead);
    return (kOther << 62) | (static_cast<std::uint64_t>(t) << 24) | (k << 16) | (lo << 8) | hi;
  }

  std::uint64_t step(std::uint64_t key, std::uint8_t b) const {
    const auto kind = static_cast<Kind>(key >> 62);
    if (kind == kChar) {
      const auto s = static_cast<std::uint32_t>(key);
      if (s == kCharDead || s == kCharMatchAll) return key;
      if (b < 0x80) return char_key(chars_.step(s, ascii_class_[b]));
      const std::size_t len = utf8_len_of_lead(b);
      if (len == 0) return char_key(kCharDead);
      const std::uint32_t child = trie_child(0, b);
      if (child != kNone) return trie_key(s, child);
      const auto [lo, hi] = second_byte_range(b);
      return other_key(chars_.step(s, other_class_), static_cast<unsigned>(len - 1), lo, hi);
    }
    if (kind == kTrie) {
      const auto s = static_cast<std::uint32_t>((key >> 24) & 0xFFFFFFFFu);
      const TrieNode& node = trie_[key & 0xFFFFFFu];
      const auto [lo, hi] = node.depth == 1 ? second_byte_range(node.lead)
                                            : std::pair<std::uint8_t, std::uint8_t>{0x80, 0xBF};
      if (b < lo || b > hi) return char_key(kCharDead);
      const std::uint32_t child = trie_child(static_cast<std::uint32_t>(key & 0xFFFFFFu), b);
      const std::size_t len = utf8_len_of_lead(node.lead);
      if (child != kNone) {
        if (trie_[child].cls >= 0) return char_key(chars_.step(s, static_cast<std::uint32_t>(trie_[child].cls)));
        return trie_key(s, child);
      }
      const unsigned remaining = static_cast<unsigned>(len - node.depth - 1);
      const std::uint32_t other = chars_.step(s, other_class_);
      if (remaining == 0) return char_key(other);
      return other_key(other, remaining, 0x80, 0xBF);
    }
    const auto t = static_cast<std::uint32_t>((key >> 24) & 0xFFFFFFFFu);
    const unsigned k = (key >> 16) & 0xFF;
    const std::uint8_t lo = (key >> 8) & 0xFF;
    const std::uint8_t hi = key & 0xFF;
    if (b < lo || b > hi) return char_key(kCharDead);
    if (k == 1) return char_key(t);
    return other_key(t, k - 1, 0x80, 0xBF);
  }

  std::uint32_t intern(std::uint64_t key) {
    auto [it, inserted] = ids_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
    if (inserted) {
      keys_.push_back(key);
      table_.insert(table_.end(), num_classes_, 0);
    }
    return it->second;
  }

  bool is_accepting(std::uint64_t key) const {
    return (key >> 62) == kChar && chars_.accepting[static_cast<std::uint32_t>(key)] != 0;
  }

  // Keeps only the states from which a match is reachable, with every other state merged into
  // state 0, so that can_match is exact for the byte states inside a character too.
  void prune_dead(Dfa& dfa, std::uint32_t start) {
    const std::size_t n = keys_.size();
    std::vector<std::vector<std::uint32_t>> reverse(n);
    for (std::size_t s = 0; s < n; ++s) {
      for (std::uint32_t cls = 0; cls < num_classes_; ++cls) {
        const std::uint32_t t = table_[s * num_classes_ + cls];
        if (reverse[t].empty() || reverse[t].back() != s) reverse[t].push_back(static_cast<std::uint32_t>(s));
      }
    }
    std::vector<std::uint8_t> live(n, 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t s = 0; s < n; ++s) {
      if (is_accepting(keys_[s])) {
        live[s] = 1;
        queue.push_back(static_cast<std::uint32_t>(s));
      }
    }
    while (!queue.empty()) {
      const std::uint32_t s = queue.front();
      queue.pop_front();
      for (std::uint32_t from : reverse[s]) {
        if (!live[from]) {
          live[from] = 1;
          queue.push_back(from);
        }
      }
    }
    std::vector<std::uint32_t> new_id(n, Dfa::kDead);
    std::uint32_t next = 1;
    for (std::size_t s = 0; s < n; ++s) {
      if (live[s]) new_id[s] = next++;
    }
    dfa.transitions_.assign(static_cast<std::size_t>(next) * num_classes_, Dfa::kDead);
    dfa.accepting_.assign(next, 0);
    for (std::size_t s = 0; s < n; ++s) {
      if (!live[s]) continue;
      const std::uint32_t id = new_id[s];
      dfa.accepting_[id] = is_accepting(keys_[s]) ? 1 : 0;
      for (std::uint32_t cls = 0; cls < num_classes_; ++cls) {
        dfa.transitions_[static_cast<std::size_t>(id) * num_classes_ + cls] =
            new_id[table_[s * num_classes_ + cls]];
      }
    }
    dfa.start_ = new_id[start];
  }

  const CharDfa& chars_;
  std::uint32_t other_class_;
  std::array<std::uint32_t, 128> ascii_class_{};
  std::vector<TrieNode> trie_;
  std::array<std::uint8_t, 256> byte_class_{};
  std::vector<std::uint8_t> representative_;
  std::uint32_t num_classes_ = 0;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> table_;
  std::unordered_map<std::uint64_t, std::uint32_t> ids_;
};

namespace {

Dfa build(std::string_view text, std::uint8_t distance, bool transposition, bool prefix) {
  const std::vector<Utf8Char> chars = decode_text(text);
  // Distinct characters in order of first appearance; text_class maps each text position to its
  // character's class, distinct_chars holds one encoding per class.
  std::vector<std::uint32_t> text_class;
  std::vector<Utf8Char> distinct_chars;
  std::vector<std::uint32_t> class_of_distinct;
  std::unordered_map<std::uint32_t, std::uint32_t> class_of;
  for (const Utf8Char& c : chars) {
    auto [it, inserted] = class_of.try_emplace(c.code_point, static_cast<std::uint32_t>(class_of.size()));
    if (inserted) {
      distinct_chars.push_back(c);
      class_of_distinct.push_back(it->second);
    }
    text_class.push_back(it->second);
  }
  const CharDfa char_dfa =
      CharDfaBuilder(text_class, static_cast<std::uint32_t>(class_of.size()), distance, transposition, prefix)
          .build();
  return DfaCompiler(char_dfa, distinct_chars, class_of_distinct).compile();
}

}  // namespace

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(std::uint8_t max_distance,
                                                         bool transposition_cost_one)
    : max_distance_(max_distance), transposition_cost_one_(transposition_cost_one) {
  VX_INVARIANT(max_distance <= kMaxDistance, "Levenshtein distance above the largest supported");
  g_builders_constructed.fetch_add(1, std::memory_order_relaxed);
}

Dfa LevenshteinAutomatonBuilder::build_dfa(std::string_view text) const {
  return build(text, max_distance_, transposition_cost_one_, /*prefix=*/false);
}

Dfa LevenshteinAutomatonBuilder::build_prefix_dfa(std::string_view text) const {
  return build(text, max_distance_, transposition_cost_one_, /*prefix=*/true);
}

std::uint64_t LevenshteinAutomatonBuilder::builders_constructed() {
  return g_builders_constructed.load(std::memory_order_relaxed);
}

const LevenshteinAutomatonBuilder& shared_builder(std::uint8_t max_distance,
                                                  bool transposition_cost_one) {
  VX_INVARIANT(max_distance <= kMaxDistance, "Levenshtein distance above the largest supported");
  struct Cell {
    std::once_flag once;
    std::unique_ptr<LevenshteinAutomatonBuilder> builder;
  };
  static Cell cells[kMaxDistance + 1][2];
  Cell& cell = cells[max_distance][transposition_cost_one ? 1 : 0];
  std::call_once(cell.once, [&] {
    cell.builder = std::make_unique<LevenshteinAutomatonBuilder>(max_distance, transposition_cost_one);
  });
  return *cell.builder;
}

}  // namespace quarnel::levenshtein
