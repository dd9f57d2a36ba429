// Tests of the sorted-string table reader: lookups of keys and ordinals against a model over
// 100,000 keys, ordinal bounds, streams with bounds and prefixes, open errors and block
// compression bytes.
#include "quarnel/sstable/dictionary.h"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarnel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Lookups above every key give this ordinal when the table has a block index; the tests also pass
// it as an ordinal far past the end.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Gives each key the range that starts where the previous one ended, as long as the key itself:
// "a", "ab", "b" get [0, 1), [1, 3) and [3, 4). Keys must come in ascending byte order, because
// the writer refuses others. The same ranges are passed whatever the kind.
Bytes table_of(const std::vector<std::string>& keys, ValueKind kind = ValueKind::kVoid) {
  VecWrite out;
  Writer writer(out, kind);
  std::uint64_t offset = 0;
  for (const std::string& key : keys) {
    EXPECT_TRUE(writer.insert(key, {offset, offset + key.size()}));
    offset += key.size();
  }
  EXPECT_TRUE(std::move(writer).finish());
  return std::move(out).into_bytes();
}

// Throws instead of using an EXPECT, because a Dictionary must be returned and the class has no
// public constructor to make a placeholder from.
Dictionary open_ok(const Bytes& table, ValueKind kind = ValueKind::kVoid) {
  auto dict = Dictionary::open(FileSlice::from(table), kind);
  if (!dict) throw std::runtime_error(dict.error().message());
  return std::move(*dict);
}

// 100,000 distinct term-like keys (shared prefixes, lengths 1 to 24, no zero byte), sorted.
const std::vector<std::string>& many_keys() {
  // Built on the first call and then shared by the tests. The seed is fixed and the standard
  // defines the output of mt19937_64, so every run sees the same keys; taking remainders keeps
  // that, where a library distribution could differ between platforms.
  static const std::vector<std::string> keys = [] {
    std::mt19937_64 rng(42);
    std::set<std::string> set;
    const std::string prefixes[] = {"", "col.", "term", "zz", "\xC3\xA9t"};
    // Counts the set, not the rounds, since a repeated key adds nothing. The set compares chars as
    // unsigned bytes, so the keys starting with 0xC3 sort after "zz", in the table's own order.
    while (set.size() < 100000) {
      std::string key = prefixes[rng() % 5];
      const std::size_t len = 1 + rng() % 12;
      for (std::size_t i = 0; i < len; ++i) key.push_back(static_cast<char>('a' + rng() % 26));
      set.insert(key);
    }
    return std::vector<std::string>(set.begin(), set.end());
  }();
  return keys;
}

const Dictionary& many_dict() {
  // Range values are stored so that the stream test can check them too. The table is declared
  // first because the dictionary is opened from it.
  static const Bytes table = table_of(many_keys(), ValueKind::kRange);
  static const Dictionary dict = open_ok(table, ValueKind::kRange);
  return dict;
}

TEST(SSTableDictionary, TheEmptyTableAnswersNextZeroAndStreamsNothing) {
  const Dictionary dict = open_ok(table_of({}));
  EXPECT_EQ(dict.num_terms(), 0u);
  // Under two blocks the index builder writes no FST, so the table opens with the variant that
  // treats everything before the index offset as a single block.
  EXPECT_TRUE(std::holds_alternative<SSTableIndexV3Empty>(dict.sstable_index().variant()));
  EXPECT_EQ(*dict.term_ord_or_next(bytes_of("a")), TermOrdHit::next(0));
  EXPECT_EQ(*dict.term_ord_or_next({}), TermOrdHit::next(0));
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->advance());
  // A false advance() alone could also mean a failed read; the status tells an empty stream from a
  // broken one.
  EXPECT_TRUE(stream->status());
  Bytes key;
  EXPECT_FALSE(*dict.ord_to_term(0, key));
}

TEST(SSTableDictionary, EveryKeyAndEveryGapFindsItsOrdinal) {
  const auto& keys = many_keys();
  const Dictionary& dict = many_dict();
  ASSERT_EQ(dict.num_terms(), keys.size());
  ASSERT_TRUE(std::holds_alternative<SSTableIndexV3>(dict.sstable_index().variant()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(*dict.term_ord_or_next(bytes_of(keys[i])), TermOrdHit::exact(i)) << keys[i];
    // Between this key and the next: the key with a zero byte appended. Past the last key of
    // a table with a block index: 2^64 - 1.
    ASSERT_EQ(*dict.term_ord_or_next(bytes_of(keys[i] + '\0')),
              TermOrdHit::next(i + 1 < keys.size() ? i + 1 : kMax))
        << keys[i];
    // A proper prefix that is absent gives the first key it prefixes (or a later one).
    const std::string prefix = keys[i].substr(0, keys[i].size() - 1);
    // The sorted vector is the model: lower_bound finds the first key not below the prefix, and
    // equality decides between exact and next. A one-letter key leaves the empty prefix, which no
    // key equals, so next(0) is expected.
    const auto next = std::lower_bound(keys.begin(), keys.end(), prefix) - keys.begin();
    const TermOrdHit expected = next < static_cast<std::ptrdiff_t>(keys.size()) && keys[next] == prefix
                                    ? TermOrdHit::exact(next)
                                    : TermOrdHit::next(next);
    ASSERT_EQ(*dict.term_ord_or_next(bytes_of(prefix)), expected) << prefix;
  }
  // 0xFF is above the first byte of every generated key, the highest being 0xC3. The index then
  // names no block, and there is no position to count from.
  EXPECT_EQ(*dict.term_ord_or_next(bytes_of("\xFF")), TermOrdHit::next(kMax));
  EXPECT_EQ(*dict.term_ord_or_next({}), TermOrdHit::next(0));

  // Three short keys fit one block, so there is no FST to rule out "zebra". The block is read to
  // its end and the answer is the count, 3, not 2^64 - 1.
  const std::vector<std::string> few = {"apple", "banana", "cherry"};
  const Dictionary single = open_ok(table_of(few));
  EXPECT_TRUE(std::holds_alternative<SSTableIndexV3Empty>(single.sstable_index().variant()));
  EXPECT_EQ(*single.term_ord_or_next(bytes_of("zebra")), TermOrdHit::next(3));
  EXPECT_EQ(*single.term_ord_or_next(bytes_of("b")), TermOrdHit::next(1));
  EXPECT_EQ(*single.term_ord_or_next(bytes_of("banana")), TermOrdHit::exact(1));
}

TEST(SSTableDictionary, OrdinalsGiveBackTheirKeysAndBlocks) {
  const auto& keys = many_keys();
  const Dictionary& dict = many_dict();
  const SSTableIndex& index = dict.sstable_index();
  Bytes key;
  for (std::uint64_t ord = 0; ord < keys.size(); ++ord) {
    ASSERT_TRUE(*dict.ord_to_term(ord, key));
    ASSERT_EQ(std::string(key.begin(), key.end()), keys[ord]);
    // The block found must bracket the ordinal: its first ordinal is not above it and the next
    // block's is. The last block has no successor, so only the lower side is checked there.
    const auto block = index.locate_with_ord(ord);
    ASSERT_TRUE(block);
    const BlockAddr addr = *index.get_block(*block);
    ASSERT_LE(addr.first_ordinal, ord);
    if (const auto next = index.get_block(*block + 1)) {
      ASSERT_GT(next->first_ordinal, ord);
    }
  }
  EXPECT_FALSE(*dict.ord_to_term(keys.size(), key));
  const auto last = index.locate_with_ord(keys.size() - 1);
  EXPECT_EQ(index.locate_with_ord(keys.size()), last) << "past the end: the last block";
  EXPECT_EQ(index.locate_with_ord(kMax), last);

  std::vector<std::uint64_t> ords;
  // A step of 7 from 3 gives 14,286 ordinals, the last being 99,998, so the callback has to skip
  // keys inside blocks as well as move between blocks.
  for (std::uint64_t ord = 3; ord < keys.size(); ord += 7) ords.push_back(ord);
  ords.push_back(ords.back());  // repeated ordinals are fine
  std::vector<std::string> got;
  ASSERT_TRUE(*dict.sorted_ords_to_term_cb(
      ords, [&](std::span<const std::uint8_t> k) { got.emplace_back(k.begin(), k.end()); }));
  ASSERT_EQ(got.size(), ords.size());
  for (std::size_t i = 0; i < ords.size(); ++i) ASSERT_EQ(got[i], keys[ords[i]]);
  // The first ordinal is already past the end, so the result is false without any key delivered.
  EXPECT_FALSE(*dict.sorted_ords_to_term_cb(std::vector<std::uint64_t>{keys.size()},
                                            [](std::span<const std::uint8_t>) {}));
}

TEST(SSTableDictionary, KeyBoundsMapToOrdinalBounds) {
  const auto& keys = many_keys();
  const Dictionary& dict = many_dict();
  const std::size_t i = 777;
  const Bytes present = bytes_of(keys[i]);
  // No generated key holds a zero byte, so nothing lies between keys[777] and this one, and the
  // next key has ordinal 778.
  const Bytes absent = bytes_of(keys[i] + '\0');  // next key: i + 1
  const Bytes above = bytes_of("\xFF\xFF");
  using B = Bound<std::uint64_t>;
  struct Case {
    const char* name;
    KeyBound lower, upper;
    B expected_lower, expected_upper;
  };
  // An absent key cannot itself be hit, so included and excluded give the same result: lower
  // included 778 and upper excluded 778, which together select nothing. A present key keeps the
  // kind of its bound at 777.
  const std::vector<Case> cases = {
      {"included present", KeyBound::included(present), KeyBound::included(present), B::included(i), B::included(i)},
      {"excluded present", KeyBound::excluded(present), KeyBound::excluded(present), B::excluded(i), B::excluded(i)},
      {"included absent", KeyBound::included(absent), KeyBound::included(absent), B::included(i + 1),
       B::excluded(i + 1)},
      {"excluded absent", KeyBound::excluded(absent), KeyBound::excluded(absent), B::included(i + 1),
       B::excluded(i + 1)},
      {"above every key", KeyBound::included(above), KeyBound::excluded(above), B::included(kMax), B::excluded(kMax)},
      {"unbounded", KeyBound::unbounded(), KeyBound::unbounded(), B::unbounded(), B::unbounded()},
  };
  for (const Case& c : cases) {
    auto bounds = dict.term_bounds_to_ord(c.lower, c.upper);
    ASSERT_TRUE(bounds) << c.name;
    EXPECT_EQ(bounds->first, c.expected_lower) << c.name;
    EXPECT_EQ(bounds->second, c.expected_upper) << c.name;
  }
}

// Collects keys with their ordinals to the end of the stream. The status is checked after the loop
// because advance() returns false for the end and for an error alike.
std::vector<std::pair<std::string, std::uint64_t>> drain(Streamer& stream) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  while (stream.advance()) out.emplace_back(std::string(stream.key().begin(), stream.key().end()), stream.term_ord());
  EXPECT_TRUE(stream.status());
  return out;
}

TEST(SSTableDictionary, StreamsKeepTheirBoundsAndExactOrdinals) {
  const auto& keys = many_keys();
  const Dictionary& dict = many_dict();
  struct Case {
    std::size_t from, to;  // keys[from] included .. keys[to] excluded
  };
  // An end of 100,000 stands for no upper bound, as there is no keys[100000] to name. {5, 5}
  // includes and excludes the same key and must stream nothing.
  for (const Case& c : {Case{0, 10}, Case{500, 9000}, Case{99990, 100000}, Case{5, 5}}) {
    StreamerBuilder builder = dict.range();
    builder.ge(bytes_of(keys[c.from]));
    if (c.to < keys.size()) builder.lt(bytes_of(keys[c.to]));
    auto stream = builder.into_stream();
    ASSERT_TRUE(stream);
    const auto got = drain(*stream);
    ASSERT_EQ(got.size(), c.to - c.from) << c.from;
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].first, keys[c.from + k]);
      // Ordinals count from the start of the table, not from the bound: the first key of the {500,
      // 9000} case must report 500.
      ASSERT_EQ(got[k].second, c.from + k);
    }
  }
  // A whole stream carries the range values.
  auto all = dict.stream();
  ASSERT_TRUE(all);
  std::uint64_t offset = 0;
  std::size_t n = 0;
  while (all->advance()) {
    // table_of laid the ranges end to end, so adding up the key lengths predicts each value. n
    // moves on only after its key's length has been used twice.
    ASSERT_EQ(all->value(), (RangeValue{offset, offset + keys[n].size()}));
    offset += keys[n++].size();
  }
  EXPECT_EQ(n, keys.size());
  // A lower bound above every key streams nothing.
  auto none = dict.range().ge(bytes_of("\xFF")).into_stream();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->advance());
}

TEST(SSTableDictionary, APrefixRangeDropsTrailingFFBytesBeforeIncrementing) {
  const std::vector<std::string> keys = {"a", "a\xFF", "a\xFF\x01", "a\xFF\xFF\xFF", "b", "c"};
  const Dictionary dict = open_ok(table_of(keys));
  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  // For "a\xFF" the trailing 0xFF is dropped and 'a' becomes 'b', so the range is ["a\xFF", "b").
  // "\xFF" has no byte to increment and so no upper bound, but its lower bound is already above
  // "c". The empty prefix has no upper bound and matches every key.
  for (const Case& c : {Case{"a\xFF", {"a\xFF", "a\xFF\x01", "a\xFF\xFF\xFF"}},
                        Case{"a", {"a", "a\xFF", "a\xFF\x01", "a\xFF\xFF\xFF"}},
                        Case{"", keys}, Case{"\xFF", {}}, Case{"b", {"b"}}}) {
    auto stream = dict.prefix_range(bytes_of(c.prefix)).into_stream();
    ASSERT_TRUE(stream);
    std::vector<std::string> got;
    for (const auto& [key, ord] : drain(*stream)) got.push_back(key);
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.prefix);
  }
}

// Key i: its 4-byte big-endian number, then 996 bytes of filler: four keys per block.
std::string wide_dictionary_key(std::uint32_t i) {
  // Big-endian order makes the byte order of the keys follow their numbers, so keys built with a
  // rising i can be inserted as they come.
  std::string key = {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
                     static_cast<char>(i)};
  return key + std::string(996, 'f');
}

TEST(SSTableDictionary, AnExcludedLowerBoundOnABlocksLastKeyReadsThatBlockAndSkipsIt) {
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < 12; ++i) keys.push_back(wide_dictionary_key(i));
  const Dictionary dict = open_ok(table_of(keys));
  // Proves that keys[3] is the last key of block 0, which the rest of the test relies on.
  ASSERT_EQ(dict.sstable_index().get_block(1)->first_ordinal, 4u);
  auto stream = dict.range().gt(bytes_of(keys[3])).into_stream();
  ASSERT_TRUE(stream);
  const auto got = drain(*stream);
  // Of 12 keys, ordinals 0 to 3 are left out; the 8 that remain start at 4.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().first, keys[4]);
  EXPECT_EQ(got.front().second, 4u);
  // A limit narrows the span read, never the keys of the first blocks.
  auto limited = dict.range().ge(bytes_of(keys[1])).limit(1).into_stream();
  ASSERT_TRUE(limited);
  const auto capped = drain(*limited);
  // Starting at ordinal 1, block 0 supplies only three keys, so a fourth shows that the stream
  // went on into block 1 although the limit was 1.
  ASSERT_GE(capped.size(), 4u);
  EXPECT_EQ(capped.front().second, 1u);
}

TEST(SSTableDictionary, ATableOf129BlocksHasASecondGroupOfOneBlock) {
  std::vector<std::string> keys;
  // 516 keys at four a block fill blocks 0 to 128, one more than a group of 128 holds.
  for (std::uint32_t i = 0; i < 129 * 4; ++i) keys.push_back(wide_dictionary_key(i));
  const Bytes table = table_of(keys);
  const Dictionary dict = open_ok(table);
  EXPECT_TRUE(dict.sstable_index().get_block(128).has_value());
  EXPECT_FALSE(dict.sstable_index().get_block(129).has_value());
  // Before the footer: the u64 fst_len; before it the bits, the last group's being 01.
  EXPECT_EQ(table[table.size() - 20 - 8 - 1], 0x01);
  // A step of 5 over blocks of four visits each position within a block in turn: ordinals 0, 5, 10
  // and 15 are positions 0 to 3. The last one, 515, falls in block 128, so the second group is
  // searched too.
  for (std::uint64_t ord = 0; ord < keys.size(); ord += 5) {
    ASSERT_EQ(dict.sstable_index().locate_with_ord(ord), ord / 4);
  }
}

// The first block's compression byte follows its u32 length.
constexpr std::size_t kFirstCompressionByte = 4;

TEST(SSTableDictionary, OpenAndBlockErrors) {
  const Bytes small = table_of({"a", "ab", "b"});
  Bytes v4 = small;
  // The version is the footer's last u32, little-endian, so its low byte is the fourth from the
  // end.
  v4[v4.size() - 4] = 4;
  auto refused = Dictionary::open(FileSlice::from(v4), ValueKind::kVoid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), io::ErrorKind::kOther);
  EXPECT_EQ(refused.error().message(), "Unsupported sstable version, expected one of [2, 3], found 4");

  std::vector<std::string> keys;
  // Twelve wide keys make three blocks; a table of one block would have no FST to damage.
  for (std::uint32_t i = 0; i < 12; ++i) keys.push_back(wide_dictionary_key(i));
  Bytes damaged_index = table_of(keys);
  const std::size_t footer = damaged_index.size() - 20;
  std::uint64_t index_offset = 0;
  // Reads the little-endian index offset from the footer's first 8 bytes; the index area starts
  // with the FST.
  for (int i = 0; i < 8; ++i) index_offset |= static_cast<std::uint64_t>(damaged_index[footer + i]) << (8 * i);
  damaged_index[index_offset] ^= 0xFF;  // the FST's version
  auto corrupt = Dictionary::open(FileSlice::from(damaged_index), ValueKind::kVoid);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind(), io::ErrorKind::kInvalidData);
  EXPECT_EQ(corrupt.error().message(), "SSTable corruption");

  // One byte short of the 20-byte footer.
  auto short_footer = Dictionary::open(FileSlice::from(Bytes(19, 0)), ValueKind::kVoid);
  ASSERT_FALSE(short_footer);
  EXPECT_EQ(short_footer.error().message(), "failed to fill whole buffer");

  Bytes zstd = small;
  // Opening decodes no block, so the table still opens and the stream is still created. The error
  // appears only when a block is read: from the lookup directly, and from the stream through
  // status() after advance() returns false.
  zstd[kFirstCompressionByte] = 1;
  const Dictionary compressed = open_ok(zstd);
  auto lookup = compressed.term_ord_or_next(bytes_of("ab"));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().kind(), io::ErrorKind::kUnsupported);
  EXPECT_EQ(lookup.error().message(), "zstd-compression feature is not enabled");
  auto stream = compressed.stream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->advance());
  EXPECT_EQ(stream->status().error().message(), "zstd-compression feature is not enabled");

  Bytes other = small;
  // With 2 in this byte the block is still read as plain bytes, and "ab" keeps ordinal 1.
  other[kFirstCompressionByte] = 2;
  EXPECT_EQ(*open_ok(other).term_ord_or_next(bytes_of("ab")), TermOrdHit::exact(1));
}

}  // namespace
}  // namespace quarnel::sstable
