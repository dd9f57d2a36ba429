// Tests of the FST builder: the exact bytes of small FSTs, node kinds and sizes, key order
// errors and their texts, outputs moving toward the root, and destination write errors.
#include "quarnel/fst/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/fst/map.h"
#include "quarnel/fst/test_helpers.h"

namespace quarnel::fst {
namespace {

using testutil::fst_bytes;
using testutil::map_of;
using testutil::Pairs;
using Bytes = std::vector<std::uint8_t>;

// Builds small maps and compares them byte for byte, or reads them back, to pin the encoding and
// the builder's behaviour on refused keys and failing destinations. The offsets rely on a layout
// of a 16-byte header, the nodes, and a 16-byte trailer with the key count and the root address. A
// node's address is that of its last byte, so a root that has bytes sits 17 bytes before the end.
// The two helpers that cut these parts out do not check their offsets, which must lie within the
// data.
std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Takes the half-open range from `from` up to but not including `to`; equal offsets give an empty
// vector, which is what the case without nodes compares with.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

TEST(FstBuilder, SmallFstsHaveTheirExactBytes) {
  struct Case {
    const char* name;
    Pairs pairs;
    std::size_t size;
    std::uint64_t root;
    Bytes nodes;  // the bytes between header and trailer
  };
  const Case cases[] = {
      {"no keys", {}, 35, 18, {0x00, 0x00, 0x00}},
      {"empty key, output 0", {{"", 0}}, 32, 0, {}},
      {"empty key, output 7", {{"", 7}}, 36, 19, {0x07, 0x01, 0x00, 0x40}},
      {"a -> 5", {{"a", 5}}, 36, 19, {0x05, 0x00, 0x11, 0x85}},
      {"ab", {{"ab", 0}}, 36, 19, {0x00, 0x10, 0x9A, 0xC5}},
      {"ab, cb share their last node",
       {{"ab", 0}, {"cb", 0}},
       41,
       24,
       {0x00, 0x10, 0x9A, 0x01, 0x01, 0x63, 0x61, 0x10, 0x02}},
      // A space has no code: it sits below the state byte, whose low bits are 0, in a OneTrans
      // node and in the OneTransNext node above it.
      {"two spaces", {{"  ", 0}}, 38, 21, {0x00, 0x10, 0x20, 0x80, 0x20, 0xC0}},
  };
  // Sizes and roots follow from the node bytes: a -> 5 has 4 of them, so the size is 16 + 4 + 16 =
  // 36 and the root ends at 16 + 4 - 1 = 19. The empty key with output 0 is the exception: it
  // needs no node, and its root is address 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = fst_bytes(c.pairs);
    // Has to stop the test on a mismatch, because the trailer offsets below are computed from the
    // size.
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(u64_at(bytes, 0), 2u) << "version";
    EXPECT_EQ(u64_at(bytes, 8), 0u) << "type";
    EXPECT_EQ(slice(bytes, 16, bytes.size() - 16), c.nodes);
    EXPECT_EQ(u64_at(bytes, bytes.size() - 16), c.pairs.size()) << "key count";
    EXPECT_EQ(u64_at(bytes, bytes.size() - 8), c.root) << "root address";
  }
}

// The one-byte keys 0 to n - 1 give a root with exactly n transitions, on both sides of two
// limits: above 32 a 256-byte index appears, and from 64 the count moves out of the state byte
// into a byte of its own. There 256, too large for one byte, is written as 1.
TEST(FstBuilder, TransitionCountsDecideIndexAndCountByte) {
  struct Case {
    std::size_t n;
    bool index;
    std::optional<std::uint8_t> count_byte;
    std::uint8_t state;
  };
  const Case cases[] = {
      {32, false, std::nullopt, 32}, {33, true, std::nullopt, 33}, {63, true, std::nullopt, 63},
      {64, true, 64, 0},             {256, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Pairs pairs;
    for (std::size_t b = 0; b < c.n; ++b) pairs.emplace_back(std::string(1, char(b)), 0);
    const Bytes bytes = fst_bytes(pairs);
    // Each transition: one delta byte (to the empty final node) and its input byte.
    const std::size_t node_len = 2 * c.n + (c.index ? 256 : 0) + 1 + (c.count_byte ? 1 : 0) + 1;
    // For n = 33 the node takes 66 + 256 + 1 + 0 + 1 = 324 bytes; for n = 64 it takes 128 + 256 +
    // 1 + 1 + 1 = 387.
    ASSERT_EQ(bytes.size(), 32 + node_len);
    const std::size_t state_at = bytes.size() - 17;
    EXPECT_EQ(u64_at(bytes, bytes.size() - 8), state_at);
    EXPECT_EQ(bytes[state_at], c.state);
    if (c.count_byte) {
      EXPECT_EQ(bytes[state_at - 1], *c.count_byte);
    }
    // Going down from the state byte come the count byte, if there is one, then the sizes byte,
    // then the index, so each offset depends on the one before it.
    const std::size_t sizes_at = state_at - 1 - (c.count_byte ? 1 : 0);
    EXPECT_EQ(bytes[sizes_at], 0x10);
    if (c.index) {
      const std::size_t index_at = sizes_at - 256;
      for (std::size_t b = 0; b < 256; ++b) {
        // Keys went in by increasing byte, so input b is transition b, and 255 marks an input
        // without a transition. With 256 transitions, 255 is also the number of the last one.
        ASSERT_EQ(bytes[index_at + b], b < c.n ? b : 255) << b;
      }
    }
    const Map map = map_of(pairs);
    for (auto& [key, value] : pairs) ASSERT_EQ(map.get(key), value);
    // With 256 keys no byte is left over, and char(256) would wrap to the key of byte 0, which is
    // present.
    if (c.n < 256) {
      EXPECT_FALSE(map.get(std::string(1, char(c.n))));
    }
  }
}

TEST(FstBuilder, KeyOrderErrorsCarryTheirTexts) {
  struct Case {
    std::vector<std::string> keys;  // the last one fails
    std::string message;
  };
  const Case cases[] = {
      {{"b", "a"},
       "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
       "inserted in lexicographic order."},
      {{"a", "a"}, "Error inserting duplicate key: a."},
      {{"abc", "ab"},
       "Error inserting out-of-order key: ab. (Previous key was abc.) Keys must be\n"
       "inserted in lexicographic order."},
      {{"\xFF", "\xFF"}, "Error inserting duplicate key: [255]."},
      {{"a", ""},
       "Error inserting out-of-order key: . (Previous key was a.) Keys must be\n"
       "inserted in lexicographic order."},
  };
  for (const Case& c : cases) {
    MapBuilder builder = MapBuilder::memory();
    // Stops one short of the end: the earlier keys must be accepted, so that the failure belongs
    // to the last one.
    for (std::size_t i = 0; i + 1 < c.keys.size(); ++i) ASSERT_TRUE(builder.insert(c.keys[i], 1));
    auto failed = builder.insert(c.keys.back(), 2);
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(failed.error().is_fst());
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(failed.error().debug(), "Fst(" + c.message + ")");
  }
  const Bytes ff_zero = {0xFF, 0x00};
  EXPECT_EQ(raw::Error::duplicate_key(ff_zero).message(),
            "Error inserting duplicate key: [255, 0].");
  // Kept in a named variable because get_if returns a pointer into the error, which would dangle
  // if the error were a temporary.
  const raw::Error duplicate = raw::Error::duplicate_key(ff_zero);
  const auto* dup = duplicate.get_if<raw::Error::DuplicateKey>();
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->got, ff_zero);
}

// A refused insert must leave the previous key, the count and the outputs as they were. Counting a
// refusal would push len() above 3, and taking its output would show a 9 in the stream.
TEST(FstBuilder, RefusedKeyLeavesTheBuilderUsable) {
  MapBuilder builder = MapBuilder::memory();
  ASSERT_TRUE(builder.insert("ab", 1));
  EXPECT_FALSE(builder.insert("ab", 9));
  EXPECT_FALSE(builder.insert("a", 9));
  ASSERT_TRUE(builder.insert("abc", 2));
  ASSERT_TRUE(builder.insert("b", 3));
  EXPECT_EQ(builder.len(), 3u);
  auto bytes = std::move(builder).into_bytes();
  ASSERT_TRUE(bytes);
  auto map = Map::from_bytes(*bytes);
  ASSERT_TRUE(map);
  Stream stream = map->stream();
  EXPECT_EQ(testutil::collect(stream), (Pairs{{"ab", 1}, {"abc", 2}, {"b", 3}}));
}

// The output shared by the keys below a transition moves up to it, and the remainders stay below.
// For a = 3 and ab = 5 the shared part is min(3, 5) = 3, leaving 0 at the end of a and 2 on b; for
// a = 5 and ab = 3 it is 3 again, leaving 2 and 0. Lookup adds the parts back: 3 + 2 = 5.
TEST(FstBuilder, OutputsMoveTowardTheRoot) {
  struct Case {
    Pairs pairs;
    Output on_a;          // the root's transition a
    Output final_after_a;  // the final output of the node after a
    Output on_b;          // its transition b
  };
  const Case cases[] = {
      {{{"a", 3}, {"ab", 5}}, 3, 0, 2},
      {{{"a", 5}, {"ab", 3}}, 3, 2, 0},
  };
  for (const Case& c : cases) {
    const Map map = map_of(c.pairs);
    auto root = map.as_fst().root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->transition(0).out, c.on_a);
    auto after_a = map.as_fst().node(root->transition_addr(0));
    ASSERT_TRUE(after_a);
    EXPECT_TRUE(after_a->is_final());
    EXPECT_EQ(after_a->final_output(), c.final_after_a);
    EXPECT_EQ(after_a->transition(0).out, c.on_b);
    for (const auto& [key, value] : c.pairs) EXPECT_EQ(map.get(key), value) << key;
  }
}

// Accepts `budget` bytes, then fails every write.
class FailingWrite final : public Write {
 public:
  explicit FailingWrite(std::size_t budget) : budget_(budget) {}
  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // A span is taken whole or refused whole, and a refusal leaves the budget unchanged, so the
    // unsigned subtraction below cannot wrap.
    if (bytes.size() > budget_) return std::unexpected(io::Error::other("disk full"));
    budget_ -= bytes.size();
    return bytes.size();
  }
  io::Result<void> flush() override { return {}; }

 private:
  std::size_t budget_;
};

TEST(FstBuilder, DestinationErrorsComeBackAsIo) {
  FailingWrite no_room(0);
  // Creating the builder already writes the header, so a destination without room fails here,
  // before any key.
  auto header = MapBuilder::create(no_room);
  ASSERT_FALSE(header);
  ASSERT_NE(header.error().io(), nullptr);
  EXPECT_EQ(header.error().message(), "disk full");
  EXPECT_EQ(header.error().debug(), "Io(" + io::Error::other("disk full").debug() + ")");

  // The header fits; the first node is written when "b" makes "a" final.
  FailingWrite header_only(16);
  auto builder = MapBuilder::create(header_only);
  ASSERT_TRUE(builder);
  ASSERT_TRUE(builder->insert("ab", 0));
  auto node = builder->insert("b", 0);
  ASSERT_FALSE(node);
  EXPECT_NE(node.error().io(), nullptr);

  // Room for the 16-byte header and the 4 node bytes of a -> 5, but not for the 16-byte trailer
  // that finish has to add.
  FailingWrite no_trailer(16 + 4);
  auto small = MapBuilder::create(no_trailer);
  ASSERT_TRUE(small);
  ASSERT_TRUE(small->insert("a", 5));
  auto finished = small->finish();
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().io(), nullptr);
}

TEST(FstBuilder, WritesAfterWhateverTheDestinationHolds) {
  VecWrite out(Bytes{0xAA, 0xBB, 0xCC});
  auto builder = MapBuilder::create(out);
  ASSERT_TRUE(builder);
  ASSERT_TRUE(builder->insert("a", 5));
  ASSERT_TRUE(builder->finish());
  // Counts the builder's own 16 + 4 + 16 bytes; the 3 bytes already there bring the destination to
  // 39.
  EXPECT_EQ(builder->bytes_written(), 36u);
  const Bytes& bytes = out.bytes();
  ASSERT_EQ(bytes.size(), 39u);
  // Addresses count from the builder's first byte, not from the start of the destination.
  EXPECT_EQ(u64_at(bytes, bytes.size() - 8), 19u);
  EXPECT_EQ(slice(bytes, 3, bytes.size()), fst_bytes({{"a", 5}}));
}

}  // namespace
}  // namespace quarnel::fst
