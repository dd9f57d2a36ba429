// Tests of the union of streams: shared keys gathered in output order, no streams, one stream.
#include "quarnel/fst/op_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/fst/map.h"
#include "quarnel/fst/test_helpers.h"

namespace quarnel::fst {
namespace {

using testutil::map_of;
using testutil::Pairs;
using Entries = std::vector<std::pair<std::string, std::vector<IndexedValue>>>;

// Builds maps from literal pairs, merges their streams and compares the drained union with the
// expected entries. The helpers copy each item while it is still valid, as the next call may
// overwrite it, and also check that a finished union stays finished and reports success.
Entries drain(Union& u) {
  Entries out;
  while (auto item = u.next()) {
    out.emplace_back(testutil::key_text(item->key),
                     std::vector<IndexedValue>(item->values.begin(), item->values.end()));
  }
  return out;
}

Entries union_of(const std::vector<Pairs>& sources) {
  OpBuilder op;
  for (const Pairs& pairs : sources) op.push(map_of(pairs).stream());
  Union u = std::move(op).into_union();
  Entries out = drain(u);
  EXPECT_FALSE(u.next()) << "stays ended";
  EXPECT_TRUE(u.status());
  return out;
}

TEST(FstUnion, SharedKeysComeTogetherInOutputOrder) {
  EXPECT_EQ(union_of({{{"a", 1}, {"b", 2}}, {{"b", 7}, {"c", 3}}}),
            (Entries{{"a", {{0, 1}}}, {"b", {{0, 2}, {1, 7}}}, {"c", {{1, 3}}}}));
  // Output 7 sorts before 9, so stream 1 comes ahead of stream 0 for the shared key.
  EXPECT_EQ(union_of({{{"a", 1}, {"b", 9}}, {{"b", 7}, {"c", 3}}}),
            (Entries{{"a", {{0, 1}}}, {"b", {{1, 7}, {0, 9}}}, {"c", {{1, 3}}}}));
  // The empty key comes first, and the empty source still takes number 1, so the third reports 2.
  EXPECT_EQ(union_of({{{"", 4}, {"x", 1}}, {}, {{"", 2}, {"y", 0}}}),
            (Entries{{"", {{2, 2}, {0, 4}}}, {"x", {{0, 1}}}, {"y", {{2, 0}}}}));
}

TEST(FstUnion, NoStreamsAndOneStream) {
  // With no streams the heap starts empty and the first call ends the union.
  EXPECT_EQ(union_of({}), Entries{});
  EXPECT_EQ(union_of({{{"a", 1}, {"b", 2}}}), (Entries{{"a", {{0, 1}}}, {"b", {{0, 2}}}}));
}

}  // namespace
}  // namespace quarnel::fst
