// Tests of the node registry: its hash, and the two most-recently-used cells per bucket that
// decide which equal nodes are shared.
#include "quarnel/fst/registry.h"

#include <gtest/gtest.h>

namespace quarnel::fst {
namespace {

BuilderNode final_node(Output final_output) { return BuilderNode{true, final_output, {}}; }

TEST(FstRegistry, HashIsFnv1aOverWholeValues) {
  EXPECT_EQ(Registry::hash(BuilderNode{}), 0x08328807b4eb6fedull);
  EXPECT_EQ(Registry::hash(BuilderNode{true, 7, {Transition{'a', 3, 18}}}), 0x6f01a9a823c70be1ull);
}

TEST(FstRegistry, BucketsKeepTheirTwoMostRecentNodes) {
  // Final nodes with these outputs all fall in bucket 8068.
  const BuilderNode a = final_node(7712), b = final_node(14032), c = final_node(16384);
  for (const BuilderNode* n : {&a, &b, &c}) ASSERT_EQ(Registry::hash(*n) % 10000, 8068u);
  Registry registry;
  auto add = [&](const BuilderNode& node, CompiledAddr addr) {
    const Registry::Entry entry = registry.entry(node);
    if (!entry.found) registry.set_addr(entry.cell, addr);
    return entry;
  };
  EXPECT_FALSE(add(a, 100).found);
  EXPECT_FALSE(add(b, 200).found);
  const Registry::Entry hit = add(a, 0);
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(hit.addr, 100u);
  // a was used last, so c takes b's cell.
  EXPECT_FALSE(add(c, 300).found);
  EXPECT_FALSE(add(b, 400).found) << "b was forgotten";
  EXPECT_FALSE(add(a, 500).found) << "a gave its cell to b";
  const Registry::Entry again = add(b, 0);
  ASSERT_TRUE(again.found);
  EXPECT_EQ(again.addr, 400u);
  EXPECT_FALSE(registry.entry(final_node(1)).found);
}

}  // namespace
}  // namespace quarnel::fst
