// Damaged FSTs whose header and trailer are valid: lookups answer "absent", streams end and
// report the damage through status(), and nothing is read outside the bytes (run under ASan).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarnel/fst/map.h"
#include "quarnel/fst/op_builder.h"
#include "quarnel/fst/test_helpers.h"

namespace quarnel::fst {
namespace {

using testutil::fst_bytes;
using testutil::Pairs;
using Bytes = std::vector<std::uint8_t>;

void set_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t root_of(const Bytes& b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[b.size() - 8 + i]} << (8 * i);
  return v;
}

Pairs many_keys() {
  Pairs pairs;
  for (int i = 0; i < 300; ++i) pairs.emplace_back("key" + std::to_string(i * 7919), i);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(DamagedFst, LookupsAnswerAbsentAndStreamsReportTheDamage) {
  struct Case {
    const char* name;
    Pairs pairs;
    std::string key;  // a key of the FST that can no longer be reached
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      // a -> 5 is 05 00 11 85 at 16..19.
      {"pack nibble 15", {{"a", 5}}, "a", [](Bytes& b) { b[18] = 0xF1; }},
      {"output size 9", {{"a", 5}}, "a", [](Bytes& b) { b[18] = 0x19; }},
      {"target delta past the node end", {{"a", 5}}, "a", [](Bytes& b) { b[17] = 0x05; }},
      // ab, cb: the root 01 01 63 61 10 02 at 19..24 points at 18 with deltas of 1.
      {"AnyTrans delta into the header", {{"ab", 0}, {"cb", 0}}, "cb",
       [](Bytes& b) { b[19] = 0x10; }},
      {"AnyTrans count beyond the node area", {{"ab", 0}, {"cb", 0}}, "ab",
       [](Bytes& b) { b[24] = 0x3F; }},
      {"count byte of 255 in a small node", {{"", 7}}, "",
       [](Bytes& b) { b[18] = 0xFF; }},
      {"root inside the header", {{"a", 5}}, "a", [](Bytes& b) { set_u64(b, b.size() - 8, 5); }},
      {"root on the trailer", {{"a", 5}}, "a",
       [](Bytes& b) { set_u64(b, b.size() - 8, b.size() - 10); }},
      {"truncated node area", many_keys(), "key1005713",
       [](Bytes& b) {
         // Drop 40 bytes after the header; the root keeps pointing at the old root's bytes.
         const std::uint64_t root = root_of(b);
         b.erase(b.begin() + 16, b.begin() + 56);
         set_u64(b, b.size() - 8, root - 40);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = fst_bytes(c.pairs);
    c.damage(bytes);
    auto map = Map::from_bytes(bytes);
    ASSERT_TRUE(map) << "header and trailer are intact";
    EXPECT_FALSE(map->get(c.key));
    Stream stream = map->stream();
    std::size_t yielded = 0;
    while (stream.next()) ++yielded;
    EXPECT_LT(yielded, c.pairs.size());
    EXPECT_FALSE(stream.next());
    auto status = stream.status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), io::ErrorKind::kInvalidData);
    EXPECT_TRUE(status.error().message().starts_with("Fst data is corrupted: "))
        << status.error().message();

    Stream bounded = map->range().ge(c.key).into_stream();
    while (bounded.next()) {
    }
    EXPECT_FALSE(bounded.status());

    OpBuilder op;
    op.push(Map(*map).stream());
    Union u = std::move(op).into_union();
    while (u.next()) {
    }
    EXPECT_FALSE(u.status()) << "a union reports a damaged source";
  }
}

// A chain of `depth` nodes with transitions a and b both to the node below: 2^depth paths. The
// bottom is the empty final node (every path is a key) or a node without transitions that is not
// final (no path is). The trailer claims `len` keys.
Bytes exponential_fst(int depth, bool keys_at_bottom, std::uint64_t len) {
  Bytes b(16, 0);
  b[0] = 2;
  std::uint8_t delta = 0;
  if (!keys_at_bottom) {
    b.insert(b.end(), {0x00, 0x00, 0x00});
    delta = 1;
  }
  for (int i = 0; i < depth; ++i) {
    b.insert(b.end(), {delta, delta, 'b', 'a', 0x10, 0x02});
    delta = 1;
  }
  const std::uint64_t root = b.size() - 1;
  b.resize(b.size() + 16);
  set_u64(b, b.size() - 16, len);
  set_u64(b, b.size() - 8, root);
  return b;
}

TEST(DamagedFst, ExponentialPathGraphsEndTheWalkEarly) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t yielded;
  };
  const Case cases[] = {
      {"no key on 2^60 paths", exponential_fst(60, false, 1u << 20), 0},
      {"more keys than the trailer counts", exponential_fst(60, true, 5), 5},
  };
  for (const Case& c : cases) {
    auto map = Map::from_bytes(c.bytes);
    ASSERT_TRUE(map) << c.name;
    Stream stream = map->stream();
    std::size_t yielded = 0;
    while (stream.next()) ++yielded;
    EXPECT_EQ(yielded, c.yielded) << c.name;
    ASSERT_FALSE(stream.status()) << c.name;
    EXPECT_TRUE(stream.status().error().message().starts_with("Fst data is corrupted: "));
  }
  // The same graph with a truthful count streams its keys in order.
  auto small = Map::from_bytes(exponential_fst(3, true, 8));
  ASSERT_TRUE(small);
  Stream stream = small->stream();
  Pairs keys = testutil::collect(stream);
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(keys.front().first, "aaa");
  EXPECT_EQ(keys.back().first, "bbb");
  EXPECT_TRUE(stream.status());
  EXPECT_EQ(small->get("bab"), 0u);
}

TEST(DamagedFst, EveryByteFlipOfASmallFstStaysInBounds) {
  const Bytes original = fst_bytes(many_keys());
  for (std::size_t at = 16; at + 16 < original.size(); ++at) {
    for (std::uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes bytes = original;
      bytes[at] ^= flip;
      auto map = Map::from_bytes(bytes);
      ASSERT_TRUE(map);
      (void)map->get("key0");
      (void)map->get("key15838");
      Stream stream = map->stream();
      std::size_t yielded = 0;
      while (stream.next() && yielded < 100000) ++yielded;
    }
  }
}

}  // namespace
}  // namespace quarnel::fst
