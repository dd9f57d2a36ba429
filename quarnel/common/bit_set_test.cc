// Tests of TinySet and BitSet.
#include "quarnel/common/bit_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "src/util/error.h"

namespace quarnel {
namespace {

// Checks the word and set operations against hand-computed words, a std::set used as a model, and
// exact serialized bytes. The sizes sit around the 64-bit word boundary, where masking and word
// counts change. The intersection test feeds one set's serialized output into another, which ties
// the two byte layouts together.
TEST(BitSet, FullSetsMaskTheirLastWord) {
  const BitSet sixty_four = BitSet::with_max_value_and_full(64);
  ASSERT_EQ(sixty_four.num_buckets(), 1u);
  EXPECT_EQ(sixty_four.tinyset(0).bits(), ~std::uint64_t{0});
  EXPECT_EQ(sixty_four.len(), 64u);

  const BitSet sixty_five = BitSet::with_max_value_and_full(65);
  ASSERT_EQ(sixty_five.num_buckets(), 2u);
  EXPECT_EQ(sixty_five.tinyset(1).bits(), 1u);
  EXPECT_EQ(sixty_five.len(), 65u);

  const BitSet none = BitSet::with_max_value_and_full(0);
  EXPECT_EQ(none.num_buckets(), 0u);
  EXPECT_EQ(none.len(), 0u);
  EXPECT_EQ(BitSet::with_max_value(0).num_buckets(), 0u);
}

TEST(BitSet, MatchesASetModel) {
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(11);
  BitSet set = BitSet::with_max_value(1000);
  std::set<std::uint32_t> model;
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t v = rng() % 1000;
    // About one step in three removes. Removing absent values and inserting present ones must both
    // leave len() unchanged, which the model confirms after each step.
    if (rng() % 3 == 0) {
      set.remove(v);
      model.erase(v);
    } else {
      set.insert(v);
      model.insert(v);
    }
    ASSERT_EQ(set.len(), model.size()) << "after step " << i;
  }
  for (std::uint32_t v = 0; v < 1000; ++v) ASSERT_EQ(set.contains(v), model.count(v) == 1);
  std::optional<std::uint32_t> bucket = set.first_non_empty_bucket(0);
  std::vector<std::uint32_t> members;
  while (bucket) {
    // Popping works on a copy of the word, so the set stays intact and the search must restart at
    // the next bucket to make progress. Words and bits both come out in ascending order, as the
    // model iterates.
    TinySet word = set.tinyset(*bucket);
    while (auto bit = word.pop_lowest()) members.push_back(*bucket * 64 + *bit);
    bucket = set.first_non_empty_bucket(*bucket + 1);
  }
  EXPECT_EQ(members, std::vector<std::uint32_t>(model.begin(), model.end()));
  BitSet copy = set;
  set.clear();
  EXPECT_EQ(set.len(), 0u);
  EXPECT_EQ(copy.len(), model.size());
}

TEST(BitSet, SerializesMaxValueThenWords) {
  BitSet set = BitSet::with_max_value(65);
  set.insert(0);
  set.insert(64);
  VecWrite out;
  ASSERT_TRUE(set.serialize(out));
  // 65 takes four bytes, then each word takes eight. Value 64 is bit 0 of the second word.
  EXPECT_EQ(out.bytes(), (std::vector<std::uint8_t>{65, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                                    1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BitSet, IntersectsWithTheSerializedWordsOfAnother) {
  BitSet alive = BitSet::with_max_value_and_full(70);
  alive.remove(3);
  BitSet other = BitSet::with_max_value_and_full(70);
  other.remove(3);
  other.remove(5);
  other.remove(69);
  VecWrite out;
  ASSERT_TRUE(other.serialize(out));
  // Skips the four bytes of max_value, since only the words are expected.
  alive.intersect_update(std::span(out.bytes()).subspan(4));
  // 70 values less 3, 5 and 69; 3 is missing from both sets but counts once.
  EXPECT_EQ(alive.len(), 67u);
  for (std::uint32_t doc : {3u, 5u, 69u}) EXPECT_FALSE(alive.contains(doc)) << doc;
  EXPECT_TRUE(alive.contains(68));
  // 70 values need two words, 16 bytes, and this view holds only eight.
  EXPECT_THROW(alive.intersect_update(std::span(out.bytes()).subspan(4, 8)),
               vorbix::util::InvariantViolation);
}

TEST(TinySet, WordOperations) {
  TinySet word;
  EXPECT_TRUE(word.insert_mut(3));
  EXPECT_FALSE(word.insert_mut(3));
  word.insert_mut(63);
  EXPECT_EQ(word.len(), 2u);
  EXPECT_EQ(word.intersect(TinySet::singleton(63)).bits(), std::uint64_t{1} << 63);
  EXPECT_EQ(word.pop_lowest(), 3u);
  EXPECT_EQ(word.pop_lowest(), 63u);
  EXPECT_EQ(word.pop_lowest(), std::nullopt);
  word = TinySet::full();
  word.clear();
  EXPECT_TRUE(word.is_empty());
}

}  // namespace
}  // namespace quarnel
