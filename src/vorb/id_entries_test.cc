/*
 * Checks that reducing a list of (id, slot) entries to the last one per id keeps list order and
 * agrees with a map filled from the same entries.
 */
#include "src/vorb/id_entries.h"

#include <gtest/gtest.h>

#include <random>

#include "src/util/test_seed.h"

namespace vorbix::vorb {
namespace {

TEST(IdEntriesTest, LastEntryOfEachIdInFileOrder) {
  const IdViews wire = {{"a", 0}, {"b", 1}, {"a", 2}, {"", 3},
                        {"c", 4}, {"b", 5}, {"", 6}, {"a", 7}};
  // "a" stands at positions 0, 2 and 7, so only slot 7 stays; "c" comes first because its sole
  // entry precedes the last "b".
  const IdViews expected = {{"c", 4}, {"b", 5}, {"", 6}, {"a", 7}};
  EXPECT_EQ(last_entry_per_id(wire), expected);
  EXPECT_TRUE(last_entry_per_id(IdViews{}).empty());
  EXPECT_EQ(last_entry_per_id(IdViews{{"x", 9}}), (IdViews{{"x", 9}}));
  // The kept entries view the given ids; nothing is copied.
  EXPECT_EQ(last_entry_per_id(wire)[0].first.data(), wire[4].first.data());
}

// Against a map fed the same entries: the same id -> slot pairs, each id once.
TEST(IdEntriesTest, AgreesWithAMapOnRandomEntries) {
  const unsigned seed = util::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    const int count = std::uniform_int_distribution<int>(0, 3000)(rng);
    const int ids = std::uniform_int_distribution<int>(1, 4000)(rng);
    // All names are built before any view is taken, since growing this vector may move the strings
    // and leave views dangling.
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back("id" + std::to_string(std::uniform_int_distribution<int>(0, ids)(rng)));
    }
    IdViews wire;
    IdMap map;
    for (const std::string& name : names) {
      wire.emplace_back(name, static_cast<std::uint32_t>(rng()));
      map.insert_or_assign(name, wire.back().second);
    }
    const IdViews kept = last_entry_per_id(wire);
    IdMap got;
    for (const auto& [id, slot] : kept) got.emplace(std::string(id), slot);
    EXPECT_EQ(got, map);
    // The emplace above ignores a repeated id, so only this size check would notice an id kept
    // twice.
    EXPECT_EQ(kept.size(), map.size());
  }
}

}  // namespace
}  // namespace vorbix::vorb
