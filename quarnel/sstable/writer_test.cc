// Tests of the sorted-string table writer: exact bytes of small tables, the key headers, where
// blocks close, key order and range contiguity errors, and tables written into a larger file.
#include "quarnel/sstable/writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/sstable/dictionary.h"

namespace quarnel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes footer(std::uint64_t fst_len, std::uint64_t index_offset, std::uint64_t num_terms) {
  Bytes out;
  append_u64(out, fst_len);
  append_u64(out, index_offset);
  append_u64(out, num_terms);
  out.insert(out.end(), {3, 0, 0, 0});
  return out;
}

Bytes void_table(const std::vector<std::string>& keys) {
  VecWrite out;
  Writer writer = Dictionary::builder<VoidSSTable>(out);
  for (const std::string& key : keys) EXPECT_TRUE(writer.insert(key));
  EXPECT_TRUE(std::move(writer).finish());
  return std::move(out).into_bytes();
}

TEST(SSTableWriter, ExactBytesOfSmallTables) {
  Bytes empty = {0, 0, 0, 0};
  const Bytes empty_footer = footer(0, 4, 0);
  empty.insert(empty.end(), empty_footer.begin(), empty_footer.end());
  EXPECT_EQ(void_table({}), empty);
  EXPECT_EQ(void_table({}).size(), 32u);

  Bytes abc = {0x07, 0, 0, 0, 0x00, 0x10, 'a', 0x11, 'b', 0x10, 'b', 0, 0, 0, 0};
  const Bytes abc_footer = footer(0, 15, 3);
  abc.insert(abc.end(), abc_footer.begin(), abc_footer.end());
  EXPECT_EQ(void_table({"a", "ab", "b"}), abc);
  EXPECT_EQ(abc.size(), 43u);

  VecWrite out;
  Writer ranges = Dictionary::builder<RangeSSTable>(out);
  ASSERT_TRUE(ranges.insert("a", {0, 10}));
  ASSERT_TRUE(ranges.insert("b", {10, 25}));
  ASSERT_TRUE(std::move(ranges).finish());
  const Bytes block = {0x09, 0, 0, 0, 0x00, 0x03, 0x00, 0x0A, 0x0F, 0x10, 'a', 0x10, 'b'};
  EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().begin() + 13), block);
}

TEST(SSTableWriter, KeyHeadersUseOneByteBelowSixteen) {
  struct Case {
    std::string first, second;
    Bytes second_entry_head;  // header bytes of the second key's entry
  };
  const std::string p15(15, 'p'), p16(16, 'p');
  const std::vector<Case> cases = {
      {p15, p15 + std::string(15, 'x'), {0xFF}},          // keep 15, add 15
      {p16, p16 + "x", {0x01, 16, 1}},                    // keep 16
      {"a", "a" + std::string(16, 'x'), {0x01, 1, 16}},   // add 16
      {"", "a", {0x10}},                                  // an empty first key is 00
  };
  for (const Case& c : cases) {
    const Bytes table = void_table({c.first, c.second});
    const std::size_t first_entry = 5 + (c.first.size() < 16 ? 1 : 3) + c.first.size();
    EXPECT_EQ(Bytes(table.begin() + first_entry, table.begin() + first_entry + c.second_entry_head.size()),
              c.second_entry_head)
        << c.first << " / " << c.second;
  }
  EXPECT_EQ(void_table({"", "a"})[5], 0x00);
}

// Key i: its 4-byte big-endian number, then 996 bytes of filler. Entries take 1004 bytes for a
// block's first key and 1001 after it, so a block closes with its fourth key (4007 > 4000).
std::string wide_writer_key(std::uint32_t i) {
  std::string key = {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
                     static_cast<char>(i)};
  return key + std::string(996, 'f');
}

TEST(SSTableWriter, ABlockClosesWithTheKeyThatPassesTheThreshold) {
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < 4; ++i) keys.push_back(wide_writer_key(i));
  const Bytes four = void_table(keys);
  EXPECT_EQ(Bytes(four.end() - 28, four.end() - 20), Bytes(8, 0)) << "one block: no index, fst_len 0";
  keys.push_back(wide_writer_key(4));
  const Bytes five = void_table(keys);
  auto dict = Dictionary::open<VoidSSTable>(FileSlice::from(five));
  ASSERT_TRUE(dict);
  ASSERT_TRUE(std::holds_alternative<SSTableIndexV3>(dict->sstable_index().variant()));
  const auto second = dict->sstable_index().get_block(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first_ordinal, 4u);
  // The second block's first key is stored whole: header 0x01, keep 0, add 1000.
  EXPECT_EQ(Bytes(five.begin() + second->byte_range_start + 5, five.begin() + second->byte_range_start + 9),
            (Bytes{0x01, 0x00, 0xE8, 0x07}));
}

TEST(SSTableWriter, KeysOutOfOrderAndNonContiguousRangesAreRefused) {
  VecWrite out;
  Writer writer = Dictionary::builder<VoidSSTable>(out);
  ASSERT_TRUE(writer.insert("b"));
  auto refused = writer.insert("a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Keys should be increasing. ([98] > [97])");
  EXPECT_FALSE(writer.insert("c")) << "unusable after an error";
  EXPECT_FALSE(std::move(writer).finish());

  VecWrite equal_out;
  Writer equal = Dictionary::builder<VoidSSTable>(equal_out);
  ASSERT_TRUE(equal.insert("ab"));
  EXPECT_EQ(equal.insert("ab").error().message(), "Keys should be increasing. ([97, 98] > [97, 98])");

  // The first key of a block is compared with the last key of the block before it.
  VecWrite across_out;
  Writer across = Dictionary::builder<VoidSSTable>(across_out);
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(across.insert(wide_writer_key(i)));
  EXPECT_FALSE(across.insert(wide_writer_key(2)));

  VecWrite range_out;
  Writer ranges = Dictionary::builder<RangeSSTable>(range_out);
  ASSERT_TRUE(ranges.insert("a", {0, 10}));
  EXPECT_EQ(ranges.insert("b", {11, 20}).error().kind(), io::ErrorKind::kInvalidInput);
}

TEST(SSTableWriter, OffsetsCountFromTheTablesFirstByteInsideALargerFile) {
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < 40; ++i) keys.push_back(wide_writer_key(i));
  const Bytes alone = void_table(keys);
  VecWrite out;
  ASSERT_TRUE(out.write_all(std::string(777, 'z')));
  Writer writer = Dictionary::builder<VoidSSTable>(out);
  for (const std::string& key : keys) ASSERT_TRUE(writer.insert(key));
  ASSERT_TRUE(std::move(writer).finish());
  EXPECT_EQ(Bytes(out.bytes().begin() + 777, out.bytes().end()), alone);
}

TEST(SSTableWriter, ALastKeyIsShortenedAgainstTheNextBlocksFirstKey) {
  std::vector<std::uint8_t> key = {'a', 'b', 'c', 'd'};
  find_shorter_str_in_between(key, Bytes{'a', 'b', 'z'});
  EXPECT_EQ(key, (Bytes{'a', 'b', 'c', 'e'}));
  key = {'a', 'b', 'c', 'd', 'e', 'f'};
  find_shorter_str_in_between(key, Bytes{'a', 'b', 'z'});
  EXPECT_EQ(key, (Bytes{'a', 'b', 'c', 'e'}));
  key = {'a', 'b'};
  find_shorter_str_in_between(key, Bytes{'a', 'b', 'z'});
  EXPECT_EQ(key, (Bytes{'a', 'b'})) << "a prefix of the next key stays";
  key = {'a', 0x10, 0xFF};
  find_shorter_str_in_between(key, Bytes{'b'});
  EXPECT_EQ(key, (Bytes{'a', 0x11}));
  key = {'a', 0xFF, 0xFF};
  find_shorter_str_in_between(key, Bytes{'b'});
  EXPECT_EQ(key, (Bytes{'a', 0xFF, 0xFF})) << "a tail of 0xFF stays";

  // In a table: block 0 ends with key 3 (00 00 00 03 f...), which shortens to 00 00 00 03 g
  // before block 1's first key 00 00 00 04 f...
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < 8; ++i) keys.push_back(wide_writer_key(i));
  const Bytes table = void_table(keys);
  auto dict = Dictionary::open<VoidSSTable>(FileSlice::from(table));
  ASSERT_TRUE(dict);
  const auto& v3 = std::get<SSTableIndexV3>(dict->sstable_index().variant());
  EXPECT_EQ(v3.fst_index().get(std::string({0, 0, 0, 3, 'g'})), 0u);
  EXPECT_EQ(v3.fst_index().get(wide_writer_key(7)), 1u) << "the last block's key stays whole";
  // A key between the real last key and the shortened one scans block 0 and lands on the next
  // block's first ordinal.
  auto hit = dict->term_ord_or_next(Bytes{0, 0, 0, 3, 'f', 'g'});
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, TermOrdHit::next(4));
}

}  // namespace
}  // namespace quarnel::sstable
