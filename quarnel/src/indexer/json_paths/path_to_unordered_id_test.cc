// Tests of JSON path interning: first-seen ids and bytewise ranks.
#include "quarnel/src/indexer/json_paths/path_to_unordered_id.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(PathToUnorderedId, IdsInFirstSeenOrderAndRanksInByteOrder) {
  PathToUnorderedId paths;
  const std::string a_b = std::string("a") + '\x01' + "b";
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id(a_b), 1u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a"), 2u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("\xC3\xA9"), 3u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(paths.len(), 4u);
  // a < a\x01b < b < \xC3\xA9 (bytes compare unsigned, a prefix first).
  EXPECT_EQ(paths.unordered_id_to_ordered_id(), (std::vector<OrderedPathId>{2, 1, 0, 3}));
  EXPECT_EQ(paths.ordered_id_to_path(),
            (std::vector<std::string>{"a", a_b, "b", "\xC3\xA9"}));
}

}  // namespace
}  // namespace quarnel
