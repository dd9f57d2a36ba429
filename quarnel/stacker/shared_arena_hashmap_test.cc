// Tests of the term map: hashing, probing and resizing, the empty key, the 65,535-byte cut,
// and a model check over random keys.
#include "quarnel/stacker/shared_arena_hashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::stacker {
namespace {

// Feeds short and very long byte keys to the two map types and checks what they hold. Writes go
// through mutate_or_create, whose closure turns the old value, if there is one, into the new one;
// reads walk iter() and pass each entry's second half to read(). The arena-sharing type takes the
// arena in these calls, so a map must be given the same arena throughout. Content checks gather
// entries into an ordered std::map, which leaves bucket order to the probing test.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Adds `delta` to the counter of `key`, starting from 0.
void add(ArenaHashMap& map, std::string_view key, std::uint32_t delta = 1) {
  // A new key arrives as an empty optional, so a delta of 0 still creates an entry.
  map.mutate_or_create<std::uint32_t>(bytes_of(key), [&](std::optional<std::uint32_t> v) {
    return v.value_or(0) + delta;
  });
}

std::map<std::string, std::uint32_t> contents(const ArenaHashMap& map) {
  std::map<std::string, std::uint32_t> out;
  auto it = map.iter();
  while (auto entry = it.next()) {
    // A key yielded twice would collapse into one entry here, so the random-key test compares
    // len() as well.
    out[std::string(entry->first.begin(), entry->first.end())] =
        map.read<std::uint32_t>(entry->second);
  }
  return out;
}

// Lengths 0 to 5 cover each tail size, with and without a full four-byte block. The last key
// states its length because it starts with a zero byte, where a plain C string would end.
TEST(MurmurHash2, MatchesIndependentlyComputedValues) {
  // Computed with a separate implementation of the 32-bit hash and the seed 0xC13F64AF.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"", 0xd883a4e0u},          {"a", 0x1b292f1du},    {"ab", 0x91eaec4au},
      {"abc", 0x7b292b52u},       {"abcd", 0x9a4a761au}, {"abcde", 0xb223e56eu},
      {"hello world", 0x6c171617u},
      {std::string_view("\x00\x00\x00\x02sdog", 8), 0x90c29624u}};
  for (auto [key, hash] : cases) EXPECT_EQ(murmurhash2(bytes_of(key)), hash) << key;
}

TEST(ArenaHashMap, TheThirdKeyOfFourBucketsResizesToEight) {
  ArenaHashMap map;
  EXPECT_EQ(map.capacity(), 4u);
  add(map, "a");
  add(map, "b");
  EXPECT_EQ(map.capacity(), 4u);
  add(map, "c");
  EXPECT_EQ(map.capacity(), 8u) << "2 * 2 >= 4: the table doubles before the third key";
  // Had the resize lost track of the old keys, these adds would create new entries with 1 and 10
  // instead of reaching 2 and 11.
  add(map, "a");
  add(map, "b", 10);
  EXPECT_EQ(map.len(), 3u);
  EXPECT_EQ(contents(map), (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 11}, {"c", 1}}));
}

TEST(ArenaHashMap, EmptyKeyAndMemoryUsage) {
  ArenaHashMap map(1024);
  // Checked before any key is added: 8,192 + 1,048,576 = 1,056,768 bytes.
  EXPECT_EQ(map.mem_usage(), 1024 * 8 + 1048576u);
  add(map, "");
  add(map, "");
  add(map, "x");
  EXPECT_EQ(contents(map), (std::map<std::string, std::uint32_t>{{"", 2}, {"x", 1}}));
}

TEST(ArenaHashMap, KeysAgreeingOnTheirFirst65535BytesAreOneKey) {
  ArenaHashMap map;
  std::string a(65535, 'k');
  // The keys are 65,543, 65,543 and 65,535 bytes long and differ only past the cut, so all three
  // adds reach one counter.
  add(map, a + "tail-one");
  add(map, a + "tail-two");
  add(map, a);
  ASSERT_EQ(map.len(), 1u);
  auto it = map.iter();
  auto entry = it.next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first.size(), 65535u);
  EXPECT_EQ(map.read<std::uint32_t>(entry->second), 3u);
}

TEST(SharedArenaHashMap, ProbingStartsAfterTheHashAndIterationFollowsBuckets) {
  MemoryArena arena;
  const auto put = [&](SharedArenaHashMap& map, std::string_view key, std::uint64_t value) {
    map.mutate_or_create<std::uint64_t>(bytes_of(key), arena,
                                        [&](std::optional<std::uint64_t>) { return value; });
  };
  // In 8 buckets (no resize for two keys), each key sits at the first free bucket from
  // (hash + 1) & 7, and iteration walks the buckets in index order.
  for (const auto& [k1, k2] : {std::pair{"a", "b"}, std::pair{"x", "y"}, std::pair{"dog", "cat"}}) {
    SharedArenaHashMap map(8);
    put(map, k1, 1);
    put(map, k2, 2);
    // The mask stands in for a modulo because 8 is a power of two. For "a", 0x1b292f1d + 1 ends in
    // binary 110, which gives bucket 6.
    const std::size_t b1 = (murmurhash2(bytes_of(k1)) + 1) & 7;
    std::size_t b2 = (murmurhash2(bytes_of(k2)) + 1) & 7;
    // Only one other key is present, so one step is enough; from bucket 7 it wraps to 0, and k2 is
    // then expected first.
    if (b2 == b1) b2 = (b2 + 1) & 7;
    std::vector<std::string> order;
    auto it = map.iter(arena);
    while (auto entry = it.next()) order.emplace_back(entry->first.begin(), entry->first.end());
    const std::vector<std::string> expected =
        b1 < b2 ? std::vector<std::string>{k1, k2} : std::vector<std::string>{k2, k1};
    EXPECT_EQ(order, expected) << k1 << " " << k2;
  }
  // Two maps over one arena keep their own values.
  SharedArenaHashMap first;
  SharedArenaHashMap second;
  put(first, "k", 1);
  put(second, "k", 2);
  // Overwrites after the second map has stored the same key, so a value shared through the arena
  // would show up as 3 in both.
  put(first, "k", 3);
  auto a = first.iter(arena).next();
  auto b = second.iter(arena).next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(first.read<std::uint64_t>(a->second, arena), 3u);
  EXPECT_EQ(second.read<std::uint64_t>(b->second, arena), 2u);
}

TEST(ArenaHashMap, RandomKeysMatchAMapModel) {
  const unsigned seed = 101;
  std::mt19937 rng(seed);
  ArenaHashMap map;
  std::map<std::string, std::uint32_t> model;
  for (int i = 0; i < 20000; ++i) {
    // Lengths 0 to 11 over three letters make short keys, the empty one included, repeat often,
    // while long ones keep forcing growth.
    std::string key(rng() % 12, '\0');
    for (char& c : key) c = static_cast<char>('a' + rng() % 3);
    const std::uint32_t delta = rng() % 5;
    add(map, key, delta);
    model[key] += delta;
  }
  EXPECT_EQ(contents(map), model) << "seed " << seed;
  EXPECT_EQ(map.len(), model.size());
  // For integers this means capacity >= 2 * len. Doubling at 2 * len >= capacity before an insert
  // leaves the table at most half full after it. The subtraction can't wrap, as len() is above 0
  // here.
  EXPECT_GT(map.capacity(), 2 * map.len() - 1);
}

}  // namespace
}  // namespace quarnel::stacker
