// Tests of opening FST bytes and of lookups, including Map::from_iter.
#include "quarnel/fst/fst.h"

#include <gtest/gtest.h>

#include <vector>

#include "quarnel/fst/map.h"
#include "quarnel/fst/test_helpers.h"

namespace quarnel::fst {
namespace {

using testutil::map_of;
using Bytes = std::vector<std::uint8_t>;

// Opens hand-made and builder-made FST bytes and checks which are refused, with which error, and
// what lookups then answer. The header cases start from the smallest valid FST and change one
// thing at a time, so that the check under test is the one that fires. The version 1 case goes the
// other way, editing the output of the builder into the older layout. The last test goes through
// the pair-list constructor, which both builds and opens.
constexpr const char* kFormatText =
    "Error opening FST: An unknown error occurred. This usually means you're trying\n"
    "to read data that isn't actually an encoded FST.";

// Works on its own copy, so calls can be nested, and stores the low byte first: 77 becomes 4D
// followed by seven zeros. The caller must keep at + 8 within the size.
Bytes with_u64(Bytes bytes, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  return bytes;
}

// Without nodes the trailer starts at byte 16, so the count of 1 goes there, and the root address
// at byte 24 stays 0.
Bytes minimal_fst() {
  // Version 2, type 0, one key, root 0: the empty key with output 0.
  return with_u64(with_u64(Bytes(32, 0), 0, 2), 16, 1);
}

TEST(FstOpen, HeaderAndTrailerChecks) {
  // One byte short of the 32 that header and trailer take together.
  auto short_data = Map::from_bytes(Bytes(31, 0));
  ASSERT_FALSE(short_data);
  ASSERT_TRUE(short_data.error().is_fst());
  EXPECT_NE(short_data.error().fst()->get_if<raw::Error::Format>(), nullptr);
  EXPECT_EQ(short_data.error().message(), kFormatText);

  auto version3 = Map::from_bytes(with_u64(minimal_fst(), 0, 3));
  ASSERT_FALSE(version3);
  const auto* version = version3.error().fst()->get_if<raw::Error::Version>();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->expected, 2u);
  EXPECT_EQ(version->got, 3u);
  EXPECT_TRUE(version3.error().message().starts_with(
      "Error opening FST: expected API version 2, got API version 3.\n"))
      << version3.error().message();

  Bytes longer = minimal_fst();
  // Inserting between header and trailer gives 33 bytes with the trailer intact, so the root is
  // still 0 but no longer allowed.
  longer.insert(longer.begin() + 16, 0x00);
  auto root_zero = Map::from_bytes(longer);
  ASSERT_FALSE(root_zero);
  EXPECT_EQ(root_zero.error().message(), kFormatText);

  auto minimal = Map::from_bytes(minimal_fst());
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->len(), 1u);
  EXPECT_EQ(minimal->get(""), 0u);
  EXPECT_FALSE(minimal->get("a"));

  // Version 1 opens; the type is stored and never compared.
  auto version1 = Fst::open(OwnedBytes::from_vec(with_u64(with_u64(minimal_fst(), 0, 1), 8, 77)));
  ASSERT_TRUE(version1);
  EXPECT_EQ(version1->meta().version, 1u);
  EXPECT_EQ(version1->meta().ty, 77u);
}

TEST(FstLookup, AbsentKeysAndTheEmptyKey) {
  const Map a5 = map_of({{"a", 5}});
  EXPECT_EQ(a5.get("a"), 5u);
  // These fail in different places: the empty key ends on a root that is not final, \"ab\" finds
  // no transition after a, and \"b\" and \"A\" find none at the root.
  for (const char* absent : {"", "ab", "b", "A"}) EXPECT_FALSE(a5.get(absent)) << absent;
  EXPECT_FALSE(a5.as_fst().empty_final_output());

  const Map empty7 = map_of({{"", 7}});
  EXPECT_EQ(empty7.get(""), 7u);
  EXPECT_EQ(empty7.as_fst().empty_final_output(), 7u);
  EXPECT_FALSE(empty7.get("a"));

  const Map none = map_of({});
  EXPECT_TRUE(none.is_empty());
  EXPECT_FALSE(none.get(""));
  EXPECT_FALSE(none.get("x"));
}

TEST(FstLookup, VersionOneNodesHaveNoTransitionIndex) {
  // 40 one-byte keys: the root lists its inputs without an index when the data is version 1.
  testutil::Pairs pairs;
  for (int b = 0; b < 40; ++b) pairs.emplace_back(std::string(1, char('0' + b)), b + 1);
  // The index is only in version 2 data; drop it and rewrite the root as the older layout.
  const Map v2 = map_of(pairs);
  auto root = v2.as_fst().root();
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->has_transition_index());
  Bytes bytes(v2.as_fst().as_bytes().as_slice().begin(), v2.as_fst().as_bytes().as_slice().end());
  // The root is written last, so its state byte is the one just before the 16-byte trailer. A
  // count of 40 fits in that byte, which puts the sizes byte directly below it.
  const std::size_t state_at = bytes.size() - 17;
  const std::size_t sizes_at = state_at - 1;
  // Cuts out the 256 index bytes below the sizes byte. The transitions lead to the empty final
  // node, which has no bytes, so no target address needs adjusting.
  bytes.erase(bytes.begin() + (sizes_at - 256), bytes.begin() + sizes_at);
  bytes = with_u64(bytes, 0, 1);
  // The state byte moved down by 256 with the cut. The trailer offset is taken from the size after
  // the erase.
  bytes = with_u64(bytes, bytes.size() - 8, state_at - 256);
  auto v1 = Map::from_bytes(bytes);
  ASSERT_TRUE(v1);
  auto v1_root = v1->as_fst().root();
  ASSERT_TRUE(v1_root);
  EXPECT_FALSE(v1_root->has_transition_index());
  for (auto& [key, value] : pairs) EXPECT_EQ(v1->get(key), value) << key;
  EXPECT_FALSE(v1->get("z"));
}

TEST(MapFromIter, BuildsInMemoryAndRefusesUnsortedKeys) {
  const std::vector<std::pair<std::string, std::uint64_t>> sorted = {{"bar", 0}, {"foo", 0}};
  auto set = Map::from_iter(sorted);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->contains_key("foo"));
  EXPECT_FALSE(set->contains_key("fo"));

  const std::vector<std::pair<std::string, std::uint64_t>> unsorted = {{"foo", 0}, {"bar", 0}};
  auto refused = Map::from_iter(unsorted);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().fst()->get_if<raw::Error::OutOfOrder>(), nullptr);

  // A different value does not help: only the keys are compared.
  const std::vector<std::pair<std::string, std::uint64_t>> repeated = {{"foo", 0}, {"foo", 1}};
  auto duplicate = Map::from_iter(repeated);
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().fst()->get_if<raw::Error::DuplicateKey>(), nullptr);
}

}  // namespace
}  // namespace quarnel::fst
