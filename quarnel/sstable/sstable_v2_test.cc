// A version-2 table (its block index itself an sstable of last keys and block addresses), built
// by hand from a version-3 table's blocks, answers every lookup and stream as the original does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/sstable/dictionary.h"
#include "quarnel/sstable/vint.h"

namespace quarnel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Key i: its 4-byte big-endian number, then filler that varies with i.
std::string key_of(std::uint32_t i) {
  std::string key = {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
                     static_cast<char>(i)};
  return key + std::string(300 + i % 7, static_cast<char>('a' + i % 3));
}

// One index block over blocks [first, last): value section varint n, varint start, n pairs of
// (length, ordinal delta), the deltas restarting from 0; key section the last keys.
void index_block(Bytes& area, const std::vector<BlockMeta>& blocks, std::size_t first, std::size_t last) {
  Bytes content = {0x00};
  vint::serialize_into_vec(last - first, content);
  vint::serialize_into_vec(blocks[first].block_addr.byte_range_start, content);
  std::uint64_t previous = 0;
  for (std::size_t b = first; b < last; ++b) {
    const BlockAddr& addr = blocks[b].block_addr;
    vint::serialize_into_vec(addr.byte_range_end - addr.byte_range_start, content);
    vint::serialize_into_vec(addr.first_ordinal - previous, content);
    previous = addr.first_ordinal;
  }
  Bytes previous_key;
  for (std::size_t b = first; b < last; ++b) {
    const Bytes& key = blocks[b].last_key_or_greater;
    std::size_t keep = 0;
    while (keep < key.size() && keep < previous_key.size() && key[keep] == previous_key[keep]) ++keep;
    content.push_back(0x01);
    vint::serialize_into_vec(keep, content);
    vint::serialize_into_vec(key.size() - keep, content);
    content.insert(content.end(), key.begin() + keep, key.end());
    previous_key = key;
  }
  put_le(area, content.size(), 4);
  area.insert(area.end(), content.begin(), content.end());
}

TEST(SSTableVersion2, AHandBuiltVersion2TableAnswersLikeVersion3) {
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < 300; ++i) keys.push_back(key_of(i));
  VecWrite out;
  Writer writer = Dictionary::builder<RangeSSTable>(out);
  for (std::uint32_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(writer.insert(keys[i], {10 * i, 10 * i + 10}));
  ASSERT_TRUE(std::move(writer).finish());
  const Bytes v3_bytes = std::move(out).into_bytes();
  auto v3 = Dictionary::open<RangeSSTable>(FileSlice::from(v3_bytes));
  ASSERT_TRUE(v3);

  // The version-3 index's blocks and their keys.
  const auto& index = std::get<SSTableIndexV3>(v3->sstable_index().variant());
  std::vector<BlockMeta> blocks;
  fst::Stream keys_of_blocks = index.fst_index().stream();
  while (auto item = keys_of_blocks.next()) {
    blocks.push_back(BlockMeta{Bytes(item->key.begin(), item->key.end()), *index.get_block(item->value)});
  }
  ASSERT_GT(blocks.size(), 10u);

  std::uint64_t index_offset = 0;
  for (int i = 0; i < 8; ++i) index_offset |= std::uint64_t{v3_bytes[v3_bytes.size() - 20 + i]} << (8 * i);
  Bytes v2_bytes(v3_bytes.begin(), v3_bytes.begin() + index_offset);
  // Two index blocks: the second one's ordinal deltas start again from 0.
  index_block(v2_bytes, blocks, 0, 5);
  index_block(v2_bytes, blocks, 5, blocks.size());
  put_le(v2_bytes, index_offset, 8);
  put_le(v2_bytes, keys.size(), 8);
  put_le(v2_bytes, 2, 4);
  auto v2 = Dictionary::open<RangeSSTable>(FileSlice::from(v2_bytes));
  ASSERT_TRUE(v2) << v2.error().message();
  ASSERT_TRUE(std::holds_alternative<SSTableIndexV2>(v2->sstable_index().variant()));

  for (std::size_t b = 0; b < blocks.size(); ++b) {
    ASSERT_EQ(v2->sstable_index().get_block(b), blocks[b].block_addr) << b;
  }
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    const Bytes key(keys[i].begin(), keys[i].end());
    ASSERT_EQ(*v2->term_ord_or_next(key), TermOrdHit::exact(i));
    Bytes between = key;
    between.push_back(0);
    ASSERT_EQ(*v2->term_ord_or_next(between), *v3->term_ord_or_next(between));
    ASSERT_EQ(v2->sstable_index().locate_with_ord(i), v3->sstable_index().locate_with_ord(i));
    Bytes back;
    ASSERT_TRUE(*v2->ord_to_term(i, back));
    ASSERT_EQ(back, key);
  }
  EXPECT_EQ(*v2->term_ord_or_next(Bytes{0xFF}), TermOrdHit::next(UINT64_MAX));

  const Bytes from(keys[40].begin(), keys[40].end()), to(keys[250].begin(), keys[250].end());
  for (const Dictionary* dict : {&*v2, &*v3}) {
    auto stream = dict->range().ge(from).lt(to).into_stream();
    ASSERT_TRUE(stream);
    std::uint32_t expected = 40;
    while (stream->advance()) {
      ASSERT_EQ(std::string(stream->key().begin(), stream->key().end()), keys[expected]);
      ASSERT_EQ(stream->term_ord(), expected);
      ASSERT_EQ(stream->value(), (RangeValue{10 * expected, 10 * expected + 10}));
      ++expected;
    }
    EXPECT_TRUE(stream->status());
    EXPECT_EQ(expected, 250u);
  }

  // A version-2 index block with more keys than entries does not load.
  Bytes broken = v2_bytes;
  const std::size_t first_index_block = index_offset;
  broken[first_index_block + 5] = 4;  // n = 4 entries for 5 keys
  auto refused = Dictionary::open<RangeSSTable>(FileSlice::from(broken));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SSTable corruption");
}

}  // namespace
}  // namespace quarnel::sstable
