// Randomised agreement of FST maps with a std::map model: lookups of present and absent keys,
// full and bounded streams, automaton streams, and the SIMD against the scalar input search on
// every node. The seed is printed; VORBIX_SEED replays one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarnel/fst/map.h"
#include "quarnel/fst/test_helpers.h"
#include "src/util/test_seed.h"

namespace quarnel::fst {
namespace {

using Model = std::map<std::string, std::uint64_t>;

// Keys from a few alphabets (a small one to force shared prefixes and suffixes, all 256 bytes
// for bytes without codes), plus nodes of exactly 32, 33, 64 and 256 transitions.
Model random_model(std::mt19937_64& rng) {
  Model model;
  const std::string small = "abc";
  const std::string common = "te/oasripc";
  const int n = std::uniform_int_distribution<int>(0, 600)(rng);
  // Draws from four magnitudes, zero, below 300, below 100000 and the full 64 bits, so that nodes
  // need outputs of different widths.
  auto output = [&] {
    switch (rng() % 4) {
      case 0:
        return std::uint64_t{0};
      case 1:
        return rng() % 300;
      case 2:
        return rng() % 100000;
      default:
        return rng();
    }
  };
  for (int i = 0; i < n; ++i) {
    const int len = std::uniform_int_distribution<int>(0, 9)(rng);
    const int alphabet = static_cast<int>(rng() % 3);
    std::string key;
    for (int j = 0; j < len; ++j) {
      if (alphabet == 0) key += small[rng() % small.size()];
      if (alphabet == 1) key += common[rng() % common.size()];
      if (alphabet == 2) key += static_cast<char>(rng() % 256);
    }
    // A repeated key overwrites its value. std::string compares bytes as unsigned, so the model
    // keeps its keys in the order the builder demands.
    model[key] = output();
  }
  for (int fanout : {32, 33, 64, 256}) {
    // Leaves out each fan-out about half the time, so rounds differ in which large nodes they
    // contain.
    if (rng() % 2 == 0) continue;
    const std::string prefix = "f" + std::to_string(fanout);
    std::vector<int> bytes(256);
    for (int b = 0; b < 256; ++b) bytes[b] = b;
    // Shuffling makes the inputs a random subset of the 256 bytes instead of the run from 0 up.
    std::shuffle(bytes.begin(), bytes.end(), rng);
    for (int i = 0; i < fanout; ++i) model[prefix + char(bytes[i]) + "z"] = output();
  }
  return model;
}

// The expected answer for a bounded stream, found by testing each model key. An absent bound
// leaves its side open, an included minimum drops only smaller keys, and an excluded one drops the
// equal key too. A minimum above the maximum gives an empty list.
testutil::Pairs model_range(const Model& model, const std::optional<Bound>& min,
                           const std::optional<Bound>& max) {
  testutil::Pairs out;
  for (const auto& [key, value] : model) {
    const KeyBytes k(key);
    if (min && min->kind() == Bound::Kind::kIncluded && compare_keys(k.span(), min->key()) < 0)
      continue;
    if (min && min->kind() == Bound::Kind::kExcluded && compare_keys(k.span(), min->key()) <= 0)
      continue;
    if (max && max->exceeded_by(k.span())) continue;
    out.emplace_back(key, value);
  }
  return out;
}

// Keys whose bytes sum to a multiple of 3.
class ByteSumMod3 final : public Automaton {
 public:
  State start() const override { return 0; }
  bool is_match(State s) const override { return s == 0; }
  // The state is the sum so far modulo 3, so it stays in 0 to 2. For \"ab\": (0 + 97) % 3 = 1,
  // then (1 + 98) % 3 = 0, a match.
  State accept(State s, std::uint8_t b) const override { return (s + b) % 3; }
};

// Walks the nodes reachable from the root and compares the two searches for all 256 inputs,
// present or not. The scalar search serves as the reference.
void check_find_input_on_every_node(const Fst& fst) {
  std::set<CompiledAddr> seen;
  std::vector<CompiledAddr> todo = {fst.root_addr()};
  while (!todo.empty()) {
    const CompiledAddr addr = todo.back();
    todo.pop_back();
    // Keys with a common ending share nodes, so an address can be queued more than once; without
    // this test the walk would repeat whole subgraphs.
    if (!seen.insert(addr).second) continue;
    auto node = fst.node(addr);
    ASSERT_TRUE(node) << addr;
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(node->find_input(b), node->find_input_scalar(b)) << addr << " byte " << b;
    }
    for (std::size_t i = 0; i < node->len(); ++i) {
      // Agreement alone would also hold if both searches were wrong, so each stored input must
      // lead back to its own position.
      ASSERT_EQ(node->find_input(node->transition_input(i)), i);
      todo.push_back(node->transition_addr(i));
    }
  }
}

TEST(FstMapProperty, AgreesWithAStdMap) {
  const std::uint64_t seed = vorbix::util::test_seed();
  SCOPED_TRACE("VORBIX_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // The rounds draw from one generator, so a failing round is reached again only by replaying the
  // seed from the first round.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const Model model = random_model(rng);
    // Copying from the std::map gives sorted keys without duplicates, which the builder requires.
    const testutil::Pairs pairs(model.begin(), model.end());
    const Map map = testutil::map_of(pairs);
    ASSERT_EQ(map.len(), model.size());
    for (const auto& [key, value] : model) ASSERT_EQ(map.get(key), value) << key;
    for (int i = 0; i < 200; ++i) {
      std::string probe;
      const int len = static_cast<int>(rng() % 6);
      // The literal has six characters before its terminator, so the index stays within them.
      // Short strings over these letters are sometimes present, hence the comparison with the
      // model.
      for (int j = 0; j < len; ++j) probe += "abcte\xff"[rng() % 6];
      auto it = model.find(probe);
      ASSERT_EQ(map.get(probe), it == model.end() ? std::nullopt : std::optional(it->second));
    }
    Stream full = map.stream();
    ASSERT_EQ(testutil::collect(full), pairs);

    std::vector<std::string> probes;
    for (const auto& [key, value] : model) probes.push_back(key);
    // Adds bounds that are often not keys: one to three copies of a, b, f or the zero byte. They
    // also keep the list non-empty when the model has no keys, as the modulo below would otherwise
    // divide by zero.
    for (int i = 0; i < 20; ++i) probes.push_back(std::string(1 + rng() % 3, "abf\x00"[rng() % 4]));
    for (int i = 0; i < 30; ++i) {
      const std::string& lo = probes[rng() % probes.size()];
      const std::string& hi = probes[rng() % probes.size()];
      // 0 leaves the side open, 1 includes the bound and 2 excludes it. The two keys are drawn
      // independently, so the lower may lie above the upper.
      const int lo_kind = static_cast<int>(rng() % 3), hi_kind = static_cast<int>(rng() % 3);
      std::optional<Bound> min, max;
      StreamBuilder builder = map.range();
      if (lo_kind == 1) min = Bound::included(lo);
      if (lo_kind == 2) min = Bound::excluded(lo);
      if (hi_kind == 1) max = Bound::included(hi);
      if (hi_kind == 2) max = Bound::excluded(hi);
      // Repeats the choice made for the model's bounds above; the two groups must stay in step, or
      // the comparison tests different ranges.
      if (lo_kind == 1) builder.ge(lo);
      if (lo_kind == 2) builder.gt(lo);
      if (hi_kind == 1) builder.le(hi);
      if (hi_kind == 2) builder.lt(hi);
      Stream stream = std::move(builder).into_stream();
      ASSERT_EQ(testutil::collect(stream), model_range(model, min, max))
          << lo_kind << " " << testutil::key_text(KeyBytes(lo).span()) << " / " << hi_kind << " "
          << testutil::key_text(KeyBytes(hi).span());
    }

    testutil::Pairs filtered;
    for (const auto& [key, value] : model) {
      int sum = 0;
      // Must be unsigned to match the automaton, which takes bytes from 0 to 255: byte 128 read as
      // -128 would shift the sum by 256, which is not a multiple of 3.
      for (unsigned char c : key) sum += c;
      if (sum % 3 == 0) filtered.emplace_back(key, value);
    }
    Stream searched = map.search(std::make_shared<ByteSumMod3>()).into_stream();
    ASSERT_EQ(testutil::collect(searched), filtered);
    check_find_input_on_every_node(map.as_fst());
  }
}

}  // namespace
}  // namespace quarnel::fst
