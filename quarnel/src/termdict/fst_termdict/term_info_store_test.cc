// Tests of the term info store: exact section bytes, block boundaries, bit widths, the writer's
// refusals and damaged sections and entries.
#include "quarnel/src/termdict/fst_termdict/term_info_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "src/util/error.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the store's byte layout and its refusals by building sections in memory, opening them and
// reading the infos back. This helper runs the writer over a list and checks that the length it
// returns equals the bytes written; `open_store` opens such bytes again. The damage tests patch
// sections at fixed offsets: the header takes bytes 0 to 15, the first block's meta 16 to 54, and
// with one block the bits start at 55.
Bytes serialize(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter writer;
  for (const TermInfo& info : infos) EXPECT_TRUE(writer.write_term_info(info));
  VecWrite out;
  auto written = writer.serialize(out);
  EXPECT_TRUE(written);
  EXPECT_EQ(*written, out.bytes().size());
  return std::move(out).into_bytes();
}

TermInfoStore open_store(const Bytes& bytes) {
  auto store = TermInfoStore::open(OwnedBytes::from_vec(bytes));
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// Overwrites eight bytes in place, lowest byte first as the section stores its integers: 257
// becomes 1, 1 and six zeros. The vector must already reach at + 8.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Measured from the first start, the later starts are 10 and 25 and the closing end is 31, so
// postings take 5 bits; the later doc_freqs, 2 and 1, take 2.
const std::vector<TermInfo> kThreeTerms = {
    {1, {0, 10}, {0, 0}}, {2, {10, 25}, {0, 0}}, {1, {25, 31}, {0, 0}}};

TEST(TermInfoStore, ThreeTermsHaveTheirExactBytes) {
  const Bytes bytes = serialize(kThreeTerms);
  // Read from the low bit up, the last three bytes hold 10 in 5 bits and 2 in 2 bits, then 25 and
  // 1, then the closing 31: 19 bits. A term's end needs no entry of its own, since the next start
  // gives it.
  const Bytes expected = {
      39, 0, 0, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0, 0, 0,   // meta length, term count
      0,  0, 0, 0, 0, 0, 0, 0,                             // bit area offset
      1,  0, 0, 0,                                         // doc_freq
      0,  0, 0, 0, 0, 0, 0, 0,  10, 0, 0, 0,               // postings start, length
      0,  0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0,               // positions start, length
      2,  5, 0,                                            // widths: doc_freq, postings, positions
      0xCA, 0xDC, 0x07};
  EXPECT_EQ(bytes, expected);
  const TermInfoStore store = open_store(bytes);
  ASSERT_EQ(store.num_terms(), 3u);
  for (std::size_t ord = 0; ord < 3; ++ord) EXPECT_EQ(store.get(ord), kThreeTerms[ord]) << ord;
}

TEST(TermInfoStore, BlockBoundariesAndWidths) {
  EXPECT_EQ(serialize({}), Bytes(16, 0));

  // One term: the meta alone answers, and the bits hold only the closing entry.
  const Bytes one = serialize({{7, {5, 9}, {3, 4}}});
  ASSERT_EQ(one.size(), 16u + 39u + 1u);
  EXPECT_EQ(one.back(), 0x04 | 0x01 << 3) << "closing 4 in 3 bits, then 1 in 1 bit";
  EXPECT_EQ(open_store(one).get(0), (TermInfo{7, {5, 9}, {3, 4}}));

  // 257 terms of one byte each: block 0 packs 9 + 1 bits per entry, block 1 holds ordinal 256
  // as its reference and only a 1-bit closing entry.
  std::vector<TermInfo> infos;
  for (std::size_t i = 0; i < 257; ++i) infos.push_back({i == 0 ? 1000u : 1u, {i, i + 1}, {0, 0}});
  const Bytes bytes = serialize(infos);
  // The closing end 256 needs 9 bits although the largest start, 255, fits in 8. In all 2,559
  // bits, so 320 bytes.
  const std::size_t block0_bits = 255 * 10 + 9;
  ASSERT_EQ(bytes.size(), 16 + 2 * 39 + (block0_bits + 7) / 8 + 1);
  EXPECT_EQ(bytes[16 + 36], 1) << "doc_freq width: the first term's 1000 does not count";
  EXPECT_EQ(bytes[16 + 37], 9);
  EXPECT_EQ(bytes[16 + 38], 0) << "no positions";
  EXPECT_EQ(bytes[16 + 39 + 8], 1) << "block 1's reference doc_freq";
  EXPECT_EQ(bytes[16 + 39 + 12], 0x00);
  EXPECT_EQ(bytes[16 + 39 + 13], 0x01) << "block 1's reference postings start: 256";
  const TermInfoStore store = open_store(bytes);
  for (std::size_t ord = 0; ord < infos.size(); ++ord) ASSERT_EQ(store.get(ord), infos[ord]);

  // A block filled exactly must not be followed by an empty second one.
  std::vector<TermInfo> full(infos.begin(), infos.begin() + 256);
  EXPECT_EQ(serialize(full).size(), 16 + 39 + (block0_bits + 7) / 8);
}

// 3,000 terms make 11 full blocks and one of 184. The fixed seed keeps a failure repeatable, and
// the running ends keep the ranges contiguous, as the writer requires.
TEST(TermInfoStore, RandomInfosRoundTrip) {
  std::mt19937_64 rng(21);
  std::vector<TermInfo> infos;
  std::uint64_t postings = 0, positions = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t p_len = rng() % 3 == 0 ? rng() % 100000 : rng() % 40;
    const std::uint64_t q_len = rng() % 500;
    infos.push_back({static_cast<std::uint32_t>(rng() % 5 == 0 ? rng() : rng() % 10),
                     {postings, postings + p_len},
                     {positions, positions + q_len}});
    postings += p_len;
    positions += q_len;
  }
  const TermInfoStore store = open_store(serialize(infos));
  for (std::size_t ord = 0; ord < infos.size(); ++ord) ASSERT_EQ(store.get(ord), infos[ord]);
}

TEST(TermInfoStore, WriterRefusesRangesItCannotStore) {
  TermInfoStoreWriter writer;
  ASSERT_TRUE(writer.write_term_info({1, {0, 10}, {0, 0}}));
  // 2^32 is one more than the longest length that can be stored, tried once in the postings and
  // once in the positions.
  const TermInfo too_long[] = {{1, {10, 10 + (1ull << 32)}, {0, 0}},
                               {1, {10, 11}, {0, (1ull << 32)}}};
  for (const TermInfo& info : too_long) {
    auto refused = writer.write_term_info(info);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), io::ErrorKind::kOther);
  }
  EXPECT_EQ(writer.num_terms(), 1u);
  // Only a block's last end is stored, so a gap between ranges would be lost.
  EXPECT_THROW((void)writer.write_term_info({1, {11, 12}, {0, 0}}),
               vorbix::util::InvariantViolation);
  // The longest length still fits, and starting at 10 works only because the refused infos left
  // the previous end as it was.
  ASSERT_TRUE(writer.write_term_info({1, {10, 10 + 4294967295ull}, {0, 0}}));
}

TEST(TermInfoStore, DamagedSectionsAreRefusedAtOpen) {
  const Bytes valid = serialize(kThreeTerms);
  struct Case {
    const char* name;
    std::function<Bytes()> bytes;
  };
  const Case cases[] = {
      {"shorter than 16 bytes", [&] { return Bytes(valid.begin(), valid.begin() + 15); }},
      {"meta length beyond the bytes", [&] { return Bytes(valid.begin(), valid.begin() + 40); }},
      {"meta length not 39 per block",
       [&] {
         // 257 terms need two metas, 78 bytes, while the length field still says 39.
         Bytes b = valid;
         put_u64(b, 8, 257);
         return b;
       }},
      {"no meta for a term",
       [&] {
         Bytes b = Bytes(16, 0);
         put_u64(b, 8, 1);
         return b;
       }},
  };
  for (const Case& c : cases) {
    auto store = TermInfoStore::open(OwnedBytes::from_vec(c.bytes()));
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().kind(), io::ErrorKind::kInvalidData) << c.name;
  }
}

TEST(TermInfoStore, DamagedEntriesFailInsteadOfReading) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::uint64_t ord;
  };
  // With the reference start at 2^64 - 6, adding the reference length 10 (ordinal 0) or the packed
  // difference 10 (ordinal 1) would wrap to 4.
  const Case cases[] = {
      {"ordinal beyond the terms", [](Bytes&) {}, 3},
      {"bits offset beyond the bit area", [](Bytes& b) { put_u64(b, 16, 4); }, 1},
      {"postings width 57", [](Bytes& b) { b[16 + 37] = 57; }, 1},
      {"positions width 57", [](Bytes& b) { b[16 + 38] = 57; }, 2},
      {"doc_freq width 33", [](Bytes& b) { b[16 + 36] = 33; }, 1},
      {"range ending before it starts", [](Bytes& b) {
         // Clears bits 14 to 18 of the bit area, the closing postings end, so ordinal 2 would run
         // from 25 to 0.
         b[56] &= 0x3F;
         b[57] = 0;
       },
       2},
      {"reference range overflowing", [](Bytes& b) { put_u64(b, 16 + 12, ~0ull - 5); }, 0},
      {"delta overflowing", [](Bytes& b) { put_u64(b, 16 + 12, ~0ull - 5); }, 1},
  };
  for (const Case& c : cases) {
    Bytes bytes = serialize(kThreeTerms);
    c.damage(bytes);
    // The damage leaves the section's size, meta length and term count alone, so opening succeeds
    // and the error has to come from `get`.
    const TermInfoStore store = open_store(bytes);
    auto info = store.get(c.ord);
    ASSERT_FALSE(info) << c.name << ": " << info->debug();
    EXPECT_EQ(info.error().kind(), io::ErrorKind::kInvalidData) << c.name;
  }
}

}  // namespace
}  // namespace quarnel
