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
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quarnel/levenshtein/parametric_table.h"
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

// Expands the parametric table over one text: a row is a base position and a shape.
class CharDfaBuilder {
 public:
  CharDfaBuilder(const ParametricTable& table, const std::vector<std::uint32_t>& text_class,
                 std::uint32_t num_text_classes, bool prefix)
      : table_(table),
        text_class_(text_class),
        n_(text_class.size()),
        num_classes_(num_text_classes + 1),
        other_class_(num_text_classes),
        prefix_(prefix) {}

  CharDfa build() {
    dfa_.num_classes = num_classes_;
    add_special(/*accepting=*/false);  // kCharDead
    add_special(/*accepting=*/true);   // kCharMatchAll
    dfa_.start = intern(0, table_.start_shape(n_));
    const std::uint32_t window = table_.window();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> near;  // (class, mask)
    for (std::size_t s = 2; s < rows_.size(); ++s) {
      const Row row = rows_[s];
      const std::uint32_t tail = table_.tail_of(n_ - row.base);
      // Only the characters of the text near the row's window can change it; every other
      // character steps like "any other character" (an empty mask).
      const std::uint32_t other = next_row(row, tail, 0);
      std::fill_n(dfa_.next.begin() + static_cast<std::ptrdiff_t>(s * num_classes_), num_classes_, other);
      near.clear();
      for (std::uint32_t m = 0; m < window + 2; ++m) {
        const std::int64_t k = static_cast<std::int64_t>(row.base) - 2 + m;
        if (k < 0 || static_cast<std::uint64_t>(k) >= n_) continue;
        const std::uint32_t c = text_class_[static_cast<std::size_t>(k)];
        auto it = std::ranges::find_if(near, [&](const auto& e) { return e.first == c; });
        if (it == near.end()) {
          near.emplace_back(c, 1u << m);
        } else {
          it->second |= 1u << m;
        }
      }
      for (const auto& [c, mask] : near) {
        const std::uint32_t target = next_row(row, tail, mask);
        dfa_.next[s * num_classes_ + c] = target;
      }
    }
    return std::move(dfa_);
  }

 private:
  struct Row {
    std::uint64_t base = 0;
    std::uint32_t shape = 0;
  };

  std::uint32_t next_row(const Row& row, std::uint32_t tail, std::uint32_t mask) {
    const std::uint32_t step = table_.step(row.shape, tail, mask);
    if (step == ParametricTable::kDeadStep) return kCharDead;
    return intern(row.base + (step & 7), step >> 3);
  }

  void add_special(bool is_accepting) {
    rows_.emplace_back();
    dfa_.accepting.push_back(is_accepting ? 1 : 0);
    const std::uint32_t self = static_cast<std::uint32_t>(rows_.size() - 1);
    dfa_.next.insert(dfa_.next.end(), num_classes_, self);
  }

  std::uint32_t intern(std::uint64_t base, std::uint32_t shape) {
    const bool accepting = table_.accepts(shape, n_ - base);
    if (prefix_ && accepting) return kCharMatchAll;
    const std::uint64_t key = (base << 24) | shape;
    auto [it, inserted] = ids_.try_emplace(key, static_cast<std::uint32_t>(rows_.size()));
    if (inserted) {
      rows_.push_back(Row{base, shape});
      dfa_.accepting.push_back(accepting ? 1 : 0);
      dfa_.next.insert(dfa_.next.end(), num_classes_, kCharDead);
    }
    return it->second;
  }

  const ParametricTable& table_;
  const std::vector<std::uint32_t>& text_class_;
  std::uint64_t n_;
  std::uint32_t num_classes_;
  std::uint32_t other_class_;
  bool prefix_;
  CharDfa dfa_;
  std::vector<Row> rows_;
  std::unordered_map<std::uint64_t, std::uint32_t> ids_;
};

}  // namespace

// Compiles a character DFA to bytes. The states that decode a character outside the text (its
// continuation bytes, then the character state it leads to) are not rows of the table: they are
// numbered after the rows and stepped by the Dfa itself (see Dfa::accept).
class DfaCompiler {
 public:
  DfaCompiler(const CharDfa& chars, const std::vector<Utf8Char>& text_chars,
              const std::vector<std::uint32_t>& class_of_distinct)
      : chars_(chars), other_class_(chars.num_classes - 1), byte_of_char_(chars.num_states(), kNone) {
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
    compute_class_roles();
  }

  Dfa compile() {
    Dfa dfa;
    dfa.byte_class_ = byte_class_;
    dfa.num_classes_ = num_classes_;
    intern_char(kCharDead);
    const std::uint32_t start = intern_char(chars_.start);
    for (std::size_t s = 0; s < keys_.size(); ++s) {
      if ((keys_[s] >> 62) == kChar) {
        fill_char_row(s);
        continue;
      }
      std::uint64_t last_key = ~std::uint64_t{0};
      std::uint32_t last_target = 0;
      for (std::uint32_t cls = 0; cls < num_classes_; ++cls) {
        const std::uint64_t key = step(keys_[s], representative_[cls]);
        // Neighbouring classes often step alike (the bytes between the text's characters).
        if (key != last_key) {
          last_key = key;
          last_target = intern(key);
        }
        table_[s * num_classes_ + cls] = last_target;
      }
    }
    prune_dead(dfa, start);
    return dfa;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // A table entry with this bit is a pending "other character" state: (char row << 3) | kind.
  static constexpr std::uint32_t kPendingBit = 0x80000000u;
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

  // What a byte class does from a character state, the same for every one of them (the row of
  // each class is then filled without stepping byte by byte).
  enum class Role : std::uint8_t { kDead, kTextChar, kOtherChar, kOtherLead, kTrieLead };
  struct ClassRole {
    Role role;
    std::uint32_t arg;  // the character class, the pending kind, or the trie node
  };

  void compute_class_roles() {
    roles_.resize(num_classes_);
    for (std::uint32_t cls = 0; cls < num_classes_; ++cls) {
      const std::uint8_t b = representative_[cls];
      ClassRole& role = roles_[cls];
      if (b < 0x80) {
        role = ascii_class_[b] == other_class_ ? ClassRole{Role::kOtherChar, other_class_}
                                               : ClassRole{Role::kTextChar, ascii_class_[b]};
      } else if (utf8_len_of_lead(b) == 0) {
        role = ClassRole{Role::kDead, 0};
      } else if (const std::uint32_t child = trie_child(0, b); child != kNone) {
        role = ClassRole{Role::kTrieLead, child};
      } else {
        role = ClassRole{Role::kOtherLead, pending_kind_after_lead(b)};
      }
    }
  }

  void fill_char_row(std::size_t row) {
    const auto s = static_cast<std::uint32_t>(keys_[row]);
    const std::size_t first = row * num_classes_;
    if (s == kCharDead || s == kCharMatchAll) {
      std::fill_n(table_.begin() + static_cast<std::ptrdiff_t>(first), num_classes_,
                  static_cast<std::uint32_t>(row));
      return;
    }
    const std::uint32_t other = chars_.step(s, other_class_);
    const std::uint32_t other_row = intern_char(other);
    for (std::uint32_t cls = 0; cls < num_classes_; ++cls) {
      const ClassRole& role = roles_[cls];
      std::uint32_t target = 0;
      switch (role.role) {
        case Role::kDead: break;
        case Role::kTextChar: target = intern_char(chars_.step(s, role.arg)); break;
        case Role::kOtherChar: target = other_row; break;
        case Role::kOtherLead: target = intern(other_key(other, role.arg)); break;
        case Role::kTrieLead: target = intern(trie_key(s, role.arg)); break;
      }
      // Interning may have grown the table: index it afresh.
      table_[first + cls] = target;
    }
  }

  static std::uint64_t char_key(std::uint32_t s) { return (kChar << 62) | s; }
  static std::uint64_t trie_key(std::uint32_t s, std::uint32_t node) {
    return (kTrie << 62) | (static_cast<std::uint64_t>(s) << 24) | node;
  }
  // An other character under way, to char state t; `kind` is one of Dfa's pending kinds.
  static std::uint64_t other_key(std::uint32_t t, std::uint32_t kind) {
    if (t == kCharDead) return char_key(kCharDead);
    return (kOther << 62) | (static_cast<std::uint64_t>(t) << 8) | kind;
  }

  static std::uint32_t pending_kind_after_lead(std::uint8_t lead) {
    switch (lead) {
      case 0xE0: return Dfa::kPendingTwoAfterE0;
      case 0xED: return Dfa::kPendingTwoAfterED;
      case 0xF0: return Dfa::kPendingThreeAfterF0;
      case 0xF4: return Dfa::kPendingThreeAfterF4;
      default: break;
    }
    switch (utf8_len_of_lead(lead)) {
      case 2: return Dfa::kPendingOne;
      case 3: return Dfa::kPendingTwo;
      default: return Dfa::kPendingThree;
    }
  }

  std::uint64_t step(std::uint64_t key, std::uint8_t b) const {
    const auto kind = static_cast<Kind>(key >> 62);
    if (kind == kChar) {
      const auto s = static_cast<std::uint32_t>(key);
      if (s == kCharDead || s == kCharMatchAll) return key;
      if (b < 0x80) return char_key(chars_.step(s, ascii_class_[b]));
      if (utf8_len_of_lead(b) == 0) return char_key(kCharDead);
      const std::uint32_t child = trie_child(0, b);
      if (child != kNone) return trie_key(s, child);
      return other_key(chars_.step(s, other_class_), pending_kind_after_lead(b));
    }
    // A text character's encoding under way.
    const auto s = static_cast<std::uint32_t>((key >> 24) & 0xFFFFFFFFu);
    const TrieNode& node = trie_[key & 0xFFFFFFu];
    const auto [lo, hi] = node.depth == 1 ? second_byte_range(node.lead)
                                          : std::pair<std::uint8_t, std::uint8_t>{0x80, 0xBF};
    if (b < lo || b > hi) return char_key(kCharDead);
    const std::uint32_t child = trie_child(static_cast<std::uint32_t>(key & 0xFFFFFFu), b);
    if (child != kNone) {
      if (trie_[child].cls >= 0) return char_key(chars_.step(s, static_cast<std::uint32_t>(trie_[child].cls)));
      return trie_key(s, child);
    }
    const std::size_t remaining = utf8_len_of_lead(node.lead) - node.depth - 1;
    const std::uint32_t other = chars_.step(s, other_class_);
    if (remaining == 0) return char_key(other);
    return other_key(other, remaining == 1 ? Dfa::kPendingOne : Dfa::kPendingTwo);
  }

  std::uint32_t new_row(std::uint64_t key) {
    const auto id = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    table_.insert(table_.end(), num_classes_, 0);
    return id;
  }

  std::uint32_t intern_char(std::uint32_t s) {
    if (byte_of_char_[s] == kNone) byte_of_char_[s] = new_row(char_key(s));
    return byte_of_char_[s];
  }

  // A row index, or a pending entry (kPendingBit | row of the target << 3 | kind).
  std::uint32_t intern(std::uint64_t key) {
    switch (static_cast<Kind>(key >> 62)) {
      case kChar: return intern_char(static_cast<std::uint32_t>(key));
      case kOther: {
        const std::uint32_t target = intern_char(static_cast<std::uint32_t>((key >> 8) & 0xFFFFFFFFu));
        VX_INVARIANT(target < (kPendingBit >> 3), "Levenshtein automaton too large");
        return kPendingBit | (target << 3) | static_cast<std::uint32_t>(key & 7);
      }
      default: {
        auto [it, inserted] = trie_ids_.try_emplace(key, 0);
        if (inserted) it->second = new_row(key);
        return it->second;
      }
    }
  }

  bool is_accepting(std::uint64_t key) const {
    return (key >> 62) == kChar && chars_.accepting[static_cast<std::uint32_t>(key)] != 0;
  }

  static std::uint32_t row_of(std::uint32_t entry) {
    return (entry & kPendingBit) ? (entry & ~kPendingBit) >> 3 : entry;
  }

  // Keeps only the rows from which a match is reachable, with every other row merged into
  // state 0, so that can_match is exact for the states inside a character too. Every character
  // state but the dead one can still reach a match (append the rest of the text); a row inside a
  // text character lives when one of its successors does, and those successors are character
  // rows or rows created after it, so one pass from the last row back decides them all. A
  // pending state leads to its target, so it lives when the target does.
  void prune_dead(Dfa& dfa, std::uint32_t start) {
    const std::size_t n = keys_.size();
    std::vector<std::uint8_t> live(n, 0);
    for (std::size_t s = n; s-- > 0;) {
      if ((keys_[s] >> 62) == kChar) {
        live[s] = static_cast<std::uint32_t>(keys_[s]) != kCharDead;
        continue;
      }
      for (std::uint32_t cls = 0; cls < num_classes_ && !live[s]; ++cls) {
        const std::uint32_t t = row_of(table_[s * num_classes_ + cls]);
        live[s] = (keys_[t] >> 62) == kChar ? static_cast<std::uint32_t>(keys_[t]) != kCharDead
                                            : live[t];
      }
    }
    std::vector<std::uint32_t> new_id(n, Dfa::kDead);
    std::uint32_t rows = 1;
    for (std::size_t s = 0; s < n; ++s) {
      if (live[s]) new_id[s] = rows++;
    }
    dfa.num_rows_ = rows;
    dfa.transitions_.assign(static_cast<std::size_t>(rows) * num_classes_, Dfa::kDead);
    dfa.accepting_.assign(rows, 0);
    for (std::size_t s = 0; s < n; ++s) {
      if (!live[s]) continue;
      const std::uint32_t id = new_id[s];
      dfa.accepting_[id] = is_accepting(keys_[s]) ? 1 : 0;
      for (std::uint32_t cls = 0; cls < num_classes_; ++cls) {
        const std::uint32_t entry = table_[s * num_classes_ + cls];
        std::uint32_t target = new_id[row_of(entry)];
        if ((entry & kPendingBit) && target != Dfa::kDead) {
          target = Dfa::pending_state(rows, target, entry & 7);
        }
        dfa.transitions_[static_cast<std::size_t>(id) * num_classes_ + cls] = target;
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
  std::vector<std::uint32_t> byte_of_char_;
  std::unordered_map<std::uint64_t, std::uint32_t> trie_ids_;
  std::vector<ClassRole> roles_;
};

namespace {

Dfa build(std::string_view text, const ParametricTable& table, bool prefix) {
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
      CharDfaBuilder(table, text_class, static_cast<std::uint32_t>(class_of.size()), prefix).build();
  return DfaCompiler(char_dfa, distinct_chars, class_of_distinct).compile();
}

std::shared_ptr<const ParametricTable> make_table(std::uint8_t max_distance,
                                                  bool transposition_cost_one) {
  VX_INVARIANT(max_distance <= kMaxDistance, "Levenshtein distance above the largest supported");
  return std::make_shared<const ParametricTable>(max_distance, transposition_cost_one);
}

}  // namespace

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(std::uint8_t max_distance,
                                                         bool transposition_cost_one)
    : max_distance_(max_distance),
      transposition_cost_one_(transposition_cost_one),
      table_(make_table(max_distance, transposition_cost_one)) {
  g_builders_constructed.fetch_add(1, std::memory_order_relaxed);
}

Dfa LevenshteinAutomatonBuilder::build_dfa(std::string_view text) const {
  return build(text, *table_, /*prefix=*/false);
}

Dfa LevenshteinAutomatonBuilder::build_prefix_dfa(std::string_view text) const {
  return build(text, *table_, /*prefix=*/true);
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
