// Tests of the multi-vector token storage: appends and their limits, slot
// alignment, bounded reads of damaged entries, compaction and the two byte
// strings. Single-threaded.
#include "src/vector/muvera/storage.h"

#include <gtest/gtest.h>

#include "src/util/coding.h"

namespace vorbix {
namespace {

// The tokens of a slot as owned vectors, or nothing.
std::optional<TokenList> tokens_of(const MultiVecStorage& s, uint32_t slot) {
  auto views = s.get_tokens(slot);
  if (!views) return std::nullopt;
  TokenList out;
  // Copies the floats out of the views, so the result can be compared with a TokenList and
  // outlives later changes to the storage.
  for (const auto& v : *views) out.emplace_back(v.begin(), v.end());
  return out;
}

TEST(MultiVecStorageTest, AddAndReadBack) {
  MultiVecStorage s(2);
  const TokenList a = {{1, 2}, {3, 4}};
  const TokenList b = {{5, 6}};
  EXPECT_EQ(s.add(token_views(a)), 0u);
  EXPECT_EQ(s.add(token_views(b)), 1u);
  // A replaced record appends a second entry; the old slot keeps its tokens.
  const TokenList a2 = {{7, 8}};
  EXPECT_EQ(s.add(token_views(a2)), 2u);
  EXPECT_EQ(tokens_of(s, 0), a);
  EXPECT_EQ(tokens_of(s, 1), b);
  EXPECT_EQ(tokens_of(s, 2), a2);
  EXPECT_EQ(tokens_of(s, 3), std::nullopt);
  // Two tokens of a and one of b come before it, so the entry starts at token 3 and counts one.
  EXPECT_EQ(s.offsets()[2], (MultiVecStorage::Offset{3, 1}));
}

TEST(MultiVecStorageTest, TokenCountLimit) {
  MultiVecStorage s(1);
  // One more than a 16-bit count can hold.
  TokenList too_many(65536, std::vector<float>{1.0f});
  auto r = s.add(token_views(too_many));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Token count overflow (>65K tokens per doc)");
  // The refused add must leave neither an entry nor floats behind.
  EXPECT_EQ(s.entry_count(), 0u);
  EXPECT_TRUE(s.vectors().empty());
  // Now 65535 tokens, the largest count that passes.
  too_many.pop_back();
  EXPECT_EQ(s.add(token_views(too_many)), 0u);
  EXPECT_EQ(s.offsets()[0].token_count, 65535u);
}

TEST(MultiVecStorageTest, AlignToPadsAndRefusesAStorageAhead) {
  MultiVecStorage s(2);
  const TokenList a = {{1, 2}};
  ASSERT_TRUE(s.add(token_views(a)).has_value());
  // Two records reached the table without tokens (say, restored from the log).
  ASSERT_TRUE(s.align_to(3).has_value());
  EXPECT_EQ(s.entry_count(), 3u);
  // A padded slot exists, so it gives an empty list, unlike a slot beyond the entries, which gives
  // nothing.
  EXPECT_EQ(tokens_of(s, 1), TokenList{});
  const TokenList b = {{3, 4}, {5, 6}};
  // Padding took slots 1 and 2, so the add lands on 3 while its floats directly follow those of
  // slot 0.
  EXPECT_EQ(s.add(token_views(b)), 3u);
  EXPECT_EQ(tokens_of(s, 0), a);
  EXPECT_EQ(tokens_of(s, 3), b);
  // Four entries for four slots is already in line and is accepted.
  ASSERT_TRUE(s.align_to(4).has_value());
  auto r = s.align_to(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "Internal error: slot mismatch RecordStore=2 MultiVecStorage=4. This indicates a bug "
            "- please report it.");
  EXPECT_EQ(s.entry_count(), 4u);
}

TEST(MultiVecStorageTest, CompactPacksTokensInNewSlotOrder) {
  MultiVecStorage s(1);
  // Each float holds its old slot number, so the packed list shows where every token came from.
  // Before compaction it is 0, 1, 1, 2, 2, 2.
  for (const TokenList& t : {TokenList{{0}}, TokenList{{1}, {1}}, TokenList{{2}, {2}, {2}}}) {
    ASSERT_TRUE(s.add(token_views(t)).has_value());
  }
  // Slots 0 and 2 live, 1 tombstoned; a slot 3 with no entry maps to 2.
  s.compact({{0, 0}, {2, 1}, {3, 2}});
  // The two floats of old slot 1 are gone, and the three of old slot 2 moved from token 3 to token
  // 1.
  EXPECT_EQ(s.vectors(), (std::vector<float>{0, 2, 2, 2}));
  EXPECT_EQ(s.offsets(), (std::vector<MultiVecStorage::Offset>{{0, 1}, {1, 3}, {0, 0}}));
  EXPECT_EQ(tokens_of(s, 1), (TokenList{{2}, {2}, {2}}));
  // An empty map keeps nothing, not even an empty entry for slot 0.
  s.compact({});
  EXPECT_EQ(s.entry_count(), 0u);
  EXPECT_TRUE(s.vectors().empty());
}

TEST(MultiVecStorageBytesTest, RoundTripAndLayout) {
  MultiVecStorage s(2);
  const TokenList a = {{1.0f, -2.0f}};
  ASSERT_TRUE(s.add(token_views(a)).has_value());
  ASSERT_TRUE(s.align_to(2).has_value());
  // 1.0f has the bits 0x3f800000 and -2.0f has 0xc0000000, each written low byte first.
  EXPECT_EQ(s.vectors_to_bytes(),
            (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}));
  // The first entry is (0, 1): four bytes for the first token, two for the count. The six zero
  // bytes after it are the padded slot.
  EXPECT_EQ(s.offsets_to_bytes(), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  auto back = MultiVecStorage::from_bytes(s.vectors_to_bytes(), s.offsets_to_bytes(), 2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // With no bytes there is nothing to check the dimension against, so it is kept as given.
  auto empty = MultiVecStorage::from_bytes({}, {}, 128);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->entry_count(), 0u);
  EXPECT_EQ(empty->dim(), 128u);
}

TEST(MultiVecStorageBytesTest, KeptBytesEqualTheWrittenFormThroughEveryChange) {
  MultiVecStorage s(2);
  // Compares the kept byte forms with freshly written ones; step names the change that broke them.
  const auto check = [&s](const char* step) {
    EXPECT_EQ(std::vector<uint8_t>(s.vector_bytes().begin(), s.vector_bytes().end()),
              s.vectors_to_bytes())
        << step;
    EXPECT_EQ(s.offset_bytes(), s.offsets_to_bytes()) << step;
  };
  check("empty");
  const TokenList a = {{1.0f, -2.0f}, {0.5f, 3.0f}};
  ASSERT_TRUE(s.add(token_views(a)).has_value());
  check("add");
  ASSERT_TRUE(s.align_to(4).has_value());
  check("align");
  const TokenList b = {{7.0f, 8.0f}};
  // The new entry must follow the zero bytes that alignment added: it is slot 4 and starts at
  // token 2.
  ASSERT_TRUE(s.add(token_views(b)).has_value());
  check("add after align");
  // In new slot order the entries become (0, 1), (1, 2) and (3, 0). The last one is empty but
  // takes the running token position, so its bytes are not all zero.
  s.compact({{4, 0}, {0, 1}, {2, 2}});
  check("compact");
  auto back = MultiVecStorage::from_bytes(s.vectors_to_bytes(), s.offsets_to_bytes(), 2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->offset_bytes(), s.offset_bytes());
  // A loaded storage must go on extending the offset bytes it was given, not start them afresh.
  ASSERT_TRUE(back->add(token_views(b)).has_value());
  EXPECT_EQ(back->offset_bytes(), back->offsets_to_bytes());
  s.compact({});
  check("compact to nothing");
}

TEST(MultiVecStorageBytesTest, DamagedBytes) {
  struct Case {
    std::size_t vector_bytes, offset_bytes;
    uint64_t dim;
    const char* error;
  };
  // The second case has both lengths wrong and expects the vector message, which fixes the order
  // of the checks. 48 bytes are 12 floats, which 5 does not divide; the last case has floats but a
  // zero dimension.
  const Case cases[] = {
      {10, 0, 2, "Vector bytes not aligned to f32"},
      {10, 7, 2, "Vector bytes not aligned to f32"},
      {8, 7, 2, "Offset bytes not aligned to (u32, u16)"},
      {48, 6, 5, "Vector count 12 not divisible by dimension 5"},
      {8, 0, 0, "Vector count 2 not divisible by dimension 0"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v(c.vector_bytes), o(c.offset_bytes);
    auto r = MultiVecStorage::from_bytes(v, o, c.dim);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().kind, util::ErrorKind::kCorruption);
  }
}

TEST(MultiVecStorageBytesTest, OffsetsPastTheStoredFloatsReadAsEmpty) {
  // Two tokens of dim 2 stored; entries that fit, overrun or start past them.
  std::vector<uint8_t> floats(4 * 4);
  std::vector<uint8_t> offsets;
  // Against two stored tokens, 0 + 2 fits, while 1 + 2 and 2 + 1 both reach 3. The fourth entry
  // would wrap in 32-bit arithmetic, and the fifth is empty at the very end.
  for (auto [first, count] : std::initializer_list<std::pair<uint32_t, uint16_t>>{
           {0, 2}, {1, 2}, {2, 1}, {0xffffffff, 0xffff}, {2, 0}}) {
    util::write_u32(offsets, first);
    util::write_u16(offsets, count);
  }
  auto s = MultiVecStorage::from_bytes(floats, offsets, 2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->get_tokens(0)->size(), 2u);
  for (uint32_t slot : {1u, 2u, 3u, 4u}) {
    auto t = s->get_tokens(slot);
    ASSERT_TRUE(t.has_value()) << slot;
    EXPECT_TRUE(t->empty()) << slot;
  }
  // Compaction keeps only readable tokens.
  s->compact({{3, 0}, {0, 1}});
  // Old slot 3 was unreadable and becomes an empty entry at new slot 0, taking no floats; old slot
  // 0 follows with both of its tokens.
  EXPECT_EQ(s->offsets(), (std::vector<MultiVecStorage::Offset>{{0, 0}, {0, 2}}));
  EXPECT_EQ(s->vectors().size(), 4u);
}

}  // namespace
}  // namespace vorbix
