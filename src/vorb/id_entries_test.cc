#include "src/vorb/id_entries.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace vorbix::vorb {
namespace {

TEST(IdEntriesTest, LastEntryOfEachIdInFileOrder) {
  const std::vector<std::pair<std::string_view, std::uint32_t>> wire = {
      {"a", 0}, {"b", 1}, {"a", 2}, {"", 3}, {"c", 4}, {"b", 5}, {"", 6}, {"a", 7}};
  const IdEntries expected = {{"c", 4}, {"b", 5}, {"", 6}, {"a", 7}};
  EXPECT_EQ(last_entry_per_id(wire), expected);
  EXPECT_TRUE(last_entry_per_id(IdEntries{}).empty());
  EXPECT_EQ(last_entry_per_id(IdEntries{{"x", 9}}), (IdEntries{{"x", 9}}));
}

// Against a map fed the same entries: the same id -> slot pairs, each id once.
TEST(IdEntriesTest, AgreesWithAMapOnRandomEntries) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    IdEntries wire(std::uniform_int_distribution<int>(0, 3000)(rng));
    const int ids = std::uniform_int_distribution<int>(1, 4000)(rng);
    for (auto& [id, slot] : wire) {
      id = "id" + std::to_string(std::uniform_int_distribution<int>(0, ids)(rng));
      slot = rng();
    }
    IdMap map;
    for (const auto& [id, slot] : wire) map.insert_or_assign(id, slot);
    const IdEntries kept = last_entry_per_id(wire);
    EXPECT_EQ(IdMap(kept.begin(), kept.end()), map);
    EXPECT_EQ(kept.size(), map.size());
  }
}

}  // namespace
}  // namespace vorbix::vorb
