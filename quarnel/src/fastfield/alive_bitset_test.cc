// The delete file: its exact bytes, the checks that tie it to its segment, and intersection.
#include "quarnel/src/fastfield/alive_bitset.h"

#include <vector>

#include <gtest/gtest.h>

#include "src/util/error.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks delete files at byte level, with the expected images built from little-endian integers
// rather than by the code under test. Sets come from hand-written bytes or from a full bit set
// with some documents removed, and are then examined by lookup, by alive count and by iteration.
// Those three views have to agree, above all at the edge of the last word. Damaged input must come
// back as an error, while intersecting sets of different sizes must throw.
Bytes le(std::uint64_t value, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<std::uint32_t> alive_docs(const AliveBitSet& set) {
  std::vector<std::uint32_t> docs;
  AliveDocIter it = set.iter_alive();
  while (auto doc = it.next()) docs.push_back(*doc);
  return docs;
}

TEST(AliveBitSet, LeastSignificantBitFirstAndNothingAlivePastTheSet) {
  // Byte 0 = 0b00000101: documents 0 and 2 alive of 3.
  const std::vector<std::uint8_t> bytes = {3, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0};
  auto bitset = ReadOnlyBitSet::open(OwnedBytes::from_vec(bytes));
  ASSERT_TRUE(bitset);
  const AliveBitSet alive(std::move(*bitset));
  EXPECT_TRUE(alive.is_alive(0));
  EXPECT_FALSE(alive.is_alive(1));
  EXPECT_TRUE(alive.is_alive(2));
  EXPECT_FALSE(alive.is_alive(3));
  // A row far past the words must simply be reported as not alive.
  EXPECT_FALSE(alive.is_alive(4000000000u));
  EXPECT_EQ(alive.num_alive_docs(), 2u);

  // The deleted documents fall in different words, 1 in the first and 64 as the lowest bit of the
  // second; 70 less 2 leaves 68.
  const std::uint32_t deleted[] = {1, 64};
  const AliveBitSet built = AliveBitSet::for_test_from_deleted_docs(deleted, 70);
  EXPECT_EQ(built.num_alive_docs(), 68u);
  EXPECT_FALSE(built.is_alive(64));
  EXPECT_TRUE(built.is_alive(69));
  EXPECT_FALSE(built.is_alive(70));
}

TEST(AliveBitSet, DeleteFileOfAHundredDocumentsWithThreeDeleted) {
  BitSet alive = BitSet::with_max_value_and_full(100);
  for (std::uint32_t doc : {3u, 64u, 99u}) alive.remove(doc);
  VecWrite out;
  ASSERT_TRUE(write_alive_bitset(alive, out));
  // Four bytes of max_value and two words make 20 bytes. The first word lacks bit 3; the second
  // has 36 bits for documents 64 to 99, less bit 0 (document 64) and bit 35 (document 99).
  const Bytes expected =
      concat({le(100, 4), le(~std::uint64_t{0} & ~(std::uint64_t{1} << 3), 8),
              le(((std::uint64_t{1} << 36) - 1) & ~std::uint64_t{1} & ~(std::uint64_t{1} << 35), 8)});
  ASSERT_EQ(out.bytes(), expected);
  ASSERT_EQ(out.bytes().size(), 20u);

  auto opened = AliveBitSet::open(OwnedBytes::from_vec(out.bytes()), 100);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->num_alive_docs(), 97u);
  EXPECT_TRUE(opened->is_deleted(3));
  EXPECT_TRUE(opened->is_alive(4));
  EXPECT_FALSE(opened->is_alive(100));
  const std::vector<std::uint32_t> docs = alive_docs(*opened);
  ASSERT_EQ(docs.size(), 97u);
  // Document 99 is deleted, so the iteration must end at 98.
  EXPECT_EQ(docs.back(), 98u);
  for (std::uint32_t doc : docs) EXPECT_TRUE(opened->is_alive(doc));
}

TEST(AliveBitSet, StrayBitsPastTheSegmentAreNeitherCountedNorIterated) {
  // 70 documents, every bit of both words set: documents 70 to 127 do not exist.
  const Bytes bytes = concat({le(70, 4), le(~std::uint64_t{0}, 8), le(~std::uint64_t{0}, 8)});
  auto opened = AliveBitSet::open(OwnedBytes::from_vec(bytes), 70);
  ASSERT_TRUE(opened);
  // The first word gives 64 documents and the second only 6, although all 128 bits are set.
  EXPECT_EQ(opened->num_alive_docs(), 70u);
  EXPECT_FALSE(opened->is_alive(70));
  EXPECT_FALSE(opened->is_alive(127));
  const std::vector<std::uint32_t> docs = alive_docs(*opened);
  ASSERT_EQ(docs.size(), 70u);
  EXPECT_EQ(docs.back(), 69u);
}

TEST(AliveBitSet, DamagedDeleteFilesAreDataCorruption) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t max_doc;
  };
  // Most cases break the layout itself, such as one word where 100 documents need two. The last
  // two are well formed, 64 documents in one word and 0 in none, and fail only because the
  // segment's count differs.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"three bytes", {1, 0, 0}, 1},
      {"a word area of 7 bytes", concat({le(10, 4), Bytes(7, 0xFF)}), 10},
      {"one word too few", concat({le(100, 4), le(~std::uint64_t{0}, 8)}), 100},
      {"one word too many", concat({le(10, 4), le(1, 8), le(1, 8)}), 10},
      {"a max value of another segment", concat({le(64, 4), le(~std::uint64_t{0}, 8)}), 63},
      {"no words for a segment with documents", le(0, 4), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is passed so that each refusal, whether from the parsing or from the count check,
    // can be shown to name the file.
    auto opened = AliveBitSet::open(OwnedBytes::from_vec(c.bytes), c.max_doc, "abc.7.del");
    ASSERT_FALSE(opened);
    const auto* corruption = opened.error().get_if<DataCorruption>();
    ASSERT_NE(corruption, nullptr) << opened.error().debug();
    EXPECT_EQ(corruption->filepath, std::optional<std::string>("abc.7.del"));
  }
}

TEST(AliveBitSet, IntersectionKeepsDocumentsAliveInBoth) {
  BitSet a = BitSet::with_max_value_and_full(130);
  BitSet b = BitSet::with_max_value_and_full(130);
  // Document 65 is deleted in both sets, so the two lists cover five distinct documents, 0, 1, 65,
  // 128 and 129, and 125 of 130 remain.
  for (std::uint32_t doc : {0u, 65u, 129u}) a.remove(doc);
  for (std::uint32_t doc : {1u, 65u, 128u}) b.remove(doc);
  const AliveBitSet both =
      intersect_alive_bitsets(AliveBitSet::from_bitset(a), AliveBitSet::from_bitset(b));
  EXPECT_EQ(both.num_alive_docs(), 125u);
  for (std::uint32_t doc = 0; doc < 130; ++doc) {
    EXPECT_EQ(both.is_alive(doc), a.contains(doc) && b.contains(doc)) << doc;
  }
  EXPECT_EQ(alive_docs(both).size(), 125u);

  // 129 and 130 documents both take three words, so the byte lengths match and the differing
  // max_value alone must cause the throw.
  const AliveBitSet other = AliveBitSet::from_bitset(BitSet::with_max_value_and_full(129));
  EXPECT_THROW(intersect_alive_bitsets(both, other), vorbix::util::InvariantViolation);
}

}  // namespace
}  // namespace quarnel
