// Levenshtein DFAs against a dynamic-programming edit distance on random UTF-8 keys (1- to
// 4-byte characters, characters sharing lead bytes with the text's, invalid byte sequences),
// for every distance, both transposition settings and both forms; and the dead-state pruning.
// VORBIX_TEXT_STRESS=1 runs ten times the texts; VORBIX_SEED fixes the seed.
#include "quarnel/levenshtein/levenshtein_automaton_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quarnel/common/utf8.h"
#include "src/util/test_seed.h"

namespace quarnel::levenshtein {
namespace {

std::string utf8(std::uint32_t cp) {
  std::string out;
  append_utf8(static_cast<char32_t>(cp), out);
  return out;
}

// Decodes by value: any sequence whose code point is overlong, a surrogate or above U+10FFFF is
// invalid. Returns the code points of the longest valid prefix, and whether all bytes were valid.
std::pair<std::vector<std::uint32_t>, bool> decode(const std::string& bytes) {
  std::vector<std::uint32_t> cps;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    std::size_t len;
    std::uint32_t cp;
    if ((b & 0x80) == 0) { len = 1; cp = b; }
    else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
    else return {cps, false};
    if (i + len > bytes.size()) return {cps, false};
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<std::uint8_t>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return {cps, false};
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {cps, false};
    cps.push_back(cp);
    i += len;
  }
  return {cps, true};
}

// Optimal string alignment distance (adjacent transpositions at cost one when asked).
unsigned distance(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                  bool transposition) {
  std::vector<std::vector<unsigned>> d(a.size() + 1, std::vector<unsigned>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<unsigned>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<unsigned>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

bool oracle(const std::string& key, const std::vector<std::uint32_t>& text, unsigned max_distance,
            bool transposition, bool prefix) {
  const auto [cps, valid] = decode(key);
  if (!prefix) return valid && distance(cps, text, transposition) <= max_distance;
  for (std::size_t k = 0; k <= cps.size(); ++k) {
    const std::vector<std::uint32_t> head(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(k));
    if (distance(head, text, transposition) <= max_distance) return true;
  }
  return false;
}

const std::uint32_t kTextChars[] = {'a', 'b', 'c', 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
// Neighbours of the text characters: same lead bytes (0xE8, 0x20AD, 0x1F601), other lengths.
const std::uint32_t kOtherChars[] = {'z', 0xE8, 0x3B1, 0x20AD, 0x4E2D, 0xFFFD, 0x1F601, 0x10000};
const char* const kInvalid[] = {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80",
                                "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5", "\xFF", "\xC3",
                                "\xE2\x82", "\xF0\x9F\x98"};

struct Case {
  std::string text;
  std::vector<std::uint32_t> text_cps;
};

std::uint32_t pick(std::mt19937_64& rng, bool any) {
  if (any && rng() % 3 == 0) return kOtherChars[rng() % std::size(kOtherChars)];
  return kTextChars[rng() % std::size(kTextChars)];
}

std::string mutate(std::mt19937_64& rng, const std::vector<std::uint32_t>& text) {
  std::vector<std::uint32_t> cps = text;
  const unsigned edits = static_cast<unsigned>(rng() % 5);
  for (unsigned e = 0; e < edits; ++e) {
    const std::size_t at = cps.empty() ? 0 : rng() % (cps.size() + 1);
    switch (rng() % 4) {
      case 0: cps.insert(cps.begin() + static_cast<std::ptrdiff_t>(at), pick(rng, true)); break;
      case 1: if (at < cps.size()) cps.erase(cps.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 2: if (at < cps.size()) cps[at] = pick(rng, true); break;
      default: if (at + 1 < cps.size()) std::swap(cps[at], cps[at + 1]); break;
    }
  }
  std::string key;
  for (std::uint32_t cp : cps) key += utf8(cp);
  if (rng() % 6 == 0) {
    const std::size_t at = rng() % (key.size() + 1);
    key.insert(at, kInvalid[rng() % std::size(kInvalid)]);
  }
  return key;
}

TEST(LevenshteinDfa, AgreesWithTheEditDistanceOnRandomUtf8Keys) {
  const std::uint64_t seed = vorbix::util::test_seed();
  const int texts = std::getenv("VORBIX_TEXT_STRESS") ? 2000 : 200;
  std::mt19937_64 rng(seed);
  for (int t = 0; t < texts; ++t) {
    std::vector<std::uint32_t> text_cps(rng() % 7);
    for (auto& cp : text_cps) cp = pick(rng, false);
    std::string text;
    for (std::uint32_t cp : text_cps) text += utf8(cp);
    std::vector<std::string> keys;
    for (int k = 0; k < 30; ++k) keys.push_back(mutate(rng, text_cps));
    for (std::uint8_t d = 0; d <= kMaxDistance; ++d) {
      for (bool transposition : {false, true}) {
        const LevenshteinAutomatonBuilder& builder = shared_builder(d, transposition);
        for (bool prefix : {false, true}) {
          const Dfa dfa = prefix ? builder.build_prefix_dfa(text) : builder.build_dfa(text);
          for (const std::string& key : keys) {
            const bool expected = oracle(key, text_cps, d, transposition, prefix);
            Dfa::State state = dfa.start();
            for (char byte : key) state = dfa.accept(state, static_cast<std::uint8_t>(byte));
            ASSERT_EQ(dfa.is_match(state), expected)
                << "seed " << seed << " text '" << text << "' key '" << key << "' distance "
                << int(d) << " transposition " << transposition << " prefix " << prefix;
            // A pruned state must not hide a match: no key through it may match, so each prefix
            // that reaches the dead state leaves the whole key unmatched.
            Dfa::State walk = dfa.start();
            for (char byte : key) {
              if (!dfa.can_match(walk)) {
                ASSERT_FALSE(expected) << "seed " << seed << " text '" << text << "' key '" << key << "'";
                break;
              }
              walk = dfa.accept(walk, static_cast<std::uint8_t>(byte));
            }
          }
        }
      }
    }
  }
}

TEST(LevenshteinDfa, MatchesTheClassicCases) {
  struct Row {
    const char* text;
    const char* key;
    std::uint8_t distance;
    bool transposition;
    bool prefix;
    bool matches;
  };
  const Row rows[] = {
      {"cat", "cat", 1, false, false, true},   {"cat", "cart", 1, false, false, true},
      {"cat", "at", 1, false, false, true},    {"cat", "cut", 1, false, false, true},
      {"cat", "act", 1, false, false, false},  {"cat", "act", 1, true, false, true},
      {"cat", "act", 2, false, false, true},   {"cat", "cats", 0, false, false, false},
      {"cat", "cats", 0, false, true, true},   {"cat", "cat", 0, false, false, true},
      {"cat", "ca", 0, false, true, false},    {"", "", 0, false, false, true},
      {"", "abc", 0, false, true, true},       {"ab", "\xC3\xA9", 2, false, false, true},
      // a matched prefix accepts whatever follows, invalid bytes included
      {"cat", "cat\xFF", 0, false, true, true}, {"cat", "c\xFF" "at", 1, false, true, false},
  };
  for (const Row& row : rows) {
    const LevenshteinAutomatonBuilder& builder = shared_builder(row.distance, row.transposition);
    const Dfa dfa = row.prefix ? builder.build_prefix_dfa(row.text) : builder.build_dfa(row.text);
    const std::string key = row.key;
    EXPECT_EQ(dfa.matches(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), row.matches)
        << row.text << " / " << row.key << " d=" << int(row.distance);
  }
}

TEST(LevenshteinDfa, DeadStateIsReachedAsSoonAsNoKeyCanMatch) {
  const Dfa dfa = shared_builder(1, false).build_dfa("cat");
  Dfa::State state = dfa.start();
  state = dfa.accept(state, 'x');
  EXPECT_TRUE(dfa.can_match(state));  // "xat", "xcat"
  state = dfa.accept(state, 'y');
  EXPECT_FALSE(dfa.can_match(state));
  EXPECT_EQ(state, Dfa::kDead);
  // Inside a multi-byte character: the text has no multi-byte character, so any 2-byte
  // character costs an edit; after two of them nothing can match, already at the second lead.
  Dfa::State multi = dfa.accept(dfa.accept(dfa.accept(dfa.start(), 0xC3), 0xA9), 0xC3);
  EXPECT_FALSE(dfa.can_match(multi));
  // An invalid byte ends everything, even when the text would still be in reach.
  EXPECT_FALSE(dfa.can_match(dfa.accept(dfa.start(), 0x80)));
  EXPECT_FALSE(dfa.can_match(dfa.accept(dfa.start(), 0xC0)));
}

TEST(LevenshteinDfa, LongTextsStayLinearInStates) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += static_cast<char>('a' + (i * 7) % 26);
  const Dfa dfa = shared_builder(2, true).build_dfa(text);
  EXPECT_TRUE(dfa.matches(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // A window per state keeps the count proportional to the text's length.
  EXPECT_LT(dfa.num_states(), 64u * 200u);
}

}  // namespace
}  // namespace quarnel::levenshtein
