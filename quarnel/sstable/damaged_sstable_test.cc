// Damaged sorted-string tables: every lookup and stream over them fails with an error and reads
// nothing outside the table (run under make test-asan).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/sstable/dictionary.h"

namespace quarnel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A one-block version-3 table whose block content (compression byte, values, keys) is given.
Bytes one_block(const Bytes& content, std::uint64_t num_terms) {
  Bytes table;
  append_le(table, content.size(), 4);
  table.insert(table.end(), content.begin(), content.end());
  append_le(table, 0, 4);
  const std::uint64_t index_offset = table.size();
  append_le(table, 0, 8);
  append_le(table, index_offset, 8);
  append_le(table, num_terms, 8);
  append_le(table, 3, 4);
  return table;
}

Bytes damaged_table_of(const std::vector<std::string>& keys) {
  VecWrite out;
  Writer writer = Dictionary::builder<VoidSSTable>(out);
  for (const std::string& key : keys) EXPECT_TRUE(writer.insert(key));
  EXPECT_TRUE(std::move(writer).finish());
  return std::move(out).into_bytes();
}

TEST(DamagedSSTable, LookupsAndStreamsFailWithAnError) {
  // ab, abc, abd: 20 61 62 | 12 63 | 12 64
  const Bytes keys = {0x00, 0x20, 'a', 'b', 0x12, 'c', 0x12, 'd'};
  ASSERT_TRUE(Dictionary::open(FileSlice::from(one_block(keys, 3)), ValueKind::kVoid)
                  ->term_ord_or_next(Bytes{'a', 'b', 'd'})
                  .has_value());
  struct Case {
    const char* name;
    ValueKind kind;
    Bytes table;
    io::ErrorKind error;
  };
  Bytes keep_too_long = keys, suffix_past = keys, varint_past = keys;
  keep_too_long[4] = 0x1F;            // keeps 15 bytes of a 2-byte key
  suffix_past[6] = 0xF2;              // adds 15 bytes where 1 is left
  varint_past[6] = 0x01;              // the long header's varint is cut by the block's end
  varint_past[7] = 0x80;
  std::vector<std::uint8_t> cut_block = one_block(keys, 3);
  cut_block[0] = 0x40;  // a block longer than the table
  const std::vector<Case> cases = {
      {"keep longer than the key", ValueKind::kVoid, one_block(keep_too_long, 3), io::ErrorKind::kInvalidData},
      {"suffix past the block", ValueKind::kVoid, one_block(suffix_past, 3), io::ErrorKind::kInvalidData},
      {"varint past the block", ValueKind::kVoid, one_block(varint_past, 3), io::ErrorKind::kInvalidData},
      // Two keys, one range: n = 2 boundaries.
      {"fewer values than keys", ValueKind::kRange, one_block({0x00, 0x02, 0x00, 0x0A, 0x10, 'a', 0x10, 'b'}, 2),
       io::ErrorKind::kInvalidData},
      {"more values announced than bytes", ValueKind::kRange, one_block({0x00, 0x7F, 0x00, 0x10, 'a'}, 1),
       io::ErrorKind::kInvalidData},
      {"a range varint cut", ValueKind::kRange, one_block({0x00, 0x03, 0x00, 0x8A}, 1), io::ErrorKind::kInvalidData},
      {"block longer than the table", ValueKind::kVoid, cut_block, io::ErrorKind::kUnexpectedEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dict = Dictionary::open(FileSlice::from(c.table), c.kind);
    ASSERT_TRUE(dict) << dict.error().message();
    auto hit = dict->term_ord_or_next(Bytes{'a', 'b', 'd'});
    ASSERT_FALSE(hit);
    EXPECT_EQ(hit.error().kind(), c.error) << hit.error().message();
    auto stream = dict->stream();
    ASSERT_TRUE(stream);
    while (stream->advance()) {
    }
    ASSERT_FALSE(stream->status());
    EXPECT_EQ(stream->status().error().kind(), c.error);
  }

  // An end marker cut to 2 bytes: the keys before it read, the stream then fails.
  Bytes cut_marker;
  append_le(cut_marker, keys.size(), 4);
  cut_marker.insert(cut_marker.end(), keys.begin(), keys.end());
  append_le(cut_marker, 0, 2);
  const std::uint64_t index_offset = cut_marker.size();
  append_le(cut_marker, 0, 8);
  append_le(cut_marker, index_offset, 8);
  append_le(cut_marker, 3, 8);
  append_le(cut_marker, 3, 4);
  auto dict = Dictionary::open(FileSlice::from(cut_marker), ValueKind::kVoid);
  ASSERT_TRUE(dict);
  auto stream = dict->stream();
  ASSERT_TRUE(stream);
  int n = 0;
  while (stream->advance()) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(stream->status().error().message(), "failed to read block_len");
}

TEST(DamagedSSTable, OpenRefusesFootersThatPointOutside) {
  const Bytes table = one_block({0x00, 0x10, 'a'}, 1);
  const std::size_t footer = table.size() - 20;
  Bytes far = table, small_area = table;
  far[footer + 5] = 0x01;  // index offset 2^40
  small_area[footer] = static_cast<std::uint8_t>(table.size() - 20 - 4);  // 4 bytes of index area
  for (const Bytes& damaged : {far, small_area}) {
    auto dict = Dictionary::open(FileSlice::from(damaged), ValueKind::kVoid);
    ASSERT_FALSE(dict);
    EXPECT_EQ(dict.error().kind(), io::ErrorKind::kInvalidData) << dict.error().message();
  }
}

// Key i: its 4-byte big-endian number, then 996 bytes of filler: four keys per block.
std::string wide_key(std::uint32_t i) {
  std::string key = {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
                     static_cast<char>(i)};
  return key + std::string(996, 'f');
}

TEST(DamagedSSTable, ABlockAddressOutsideTheTableIsRefused) {
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < 12; ++i) keys.push_back(wide_key(i));
  Bytes table = damaged_table_of(keys);
  const std::size_t footer = table.size() - 20;
  std::uint64_t index_offset = 0, fst_len = 0;
  for (int i = 0; i < 8; ++i) index_offset |= std::uint64_t{table[footer + i]} << (8 * i);
  for (int i = 0; i < 8; ++i) fst_len |= std::uint64_t{table[footer - 8 + i]} << (8 * i);
  // The first record's reference start (bytes 8..16 of the record) moves far away.
  table[index_offset + fst_len + 8 + 8 + 6] = 0x7F;
  auto dict = Dictionary::open(FileSlice::from(table), ValueKind::kVoid);
  ASSERT_TRUE(dict);
  auto hit = dict->term_ord_or_next(std::vector<std::uint8_t>(keys[1].begin(), keys[1].end()));
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().kind(), io::ErrorKind::kInvalidData);
  Bytes key;
  EXPECT_FALSE(dict->ord_to_term(1, key));
  EXPECT_FALSE(dict->range().ge(std::vector<std::uint8_t>(keys[1].begin(), keys[1].end())).into_stream());
}

}  // namespace
}  // namespace quarnel::sstable
