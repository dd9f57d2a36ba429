// Tests of the document store reader: open errors, damaged and hostile blocks, the offset table
// of a block, the block cache's counters and the raw iterator with a live set.
#include "quarnel/src/store/store_reader.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/src/store/footer.h"
#include "quarnel/src/store/index/skip_index_builder.h"
#include "quarnel/src/store/test_helpers.h"

namespace quarnel {
namespace {

using namespace store_test;

// A store file of the given data area and block checkpoints.
Bytes hand_store(const Bytes& data, const std::vector<Checkpoint>& checkpoints,
                 Compressor compressor) {
  // The builder only checks that checkpoints follow one another, so a test can pass ranges that do
  // not match `data`.
  SkipIndexBuilder builder;
  for (const Checkpoint& checkpoint : checkpoints) EXPECT_TRUE(builder.insert(checkpoint));
  Bytes file = data;
  const Bytes skip_index = std::move(builder).into_bytes();
  file.insert(file.end(), skip_index.begin(), skip_index.end());
  // The footer's offset is the length of the data area, which is where the skip index begins.
  const Bytes footer = DocStoreFooter::serialize(data.size(), compressor);
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

// An uncompressed block: the documents, their u32 offsets, u32 n.
Bytes raw_block(const std::vector<std::string>& docs) {
  Bytes block;
  std::vector<std::uint32_t> offsets;
  for (const std::string& doc : docs) {
    offsets.push_back(static_cast<std::uint32_t>(block.size()));
    block.insert(block.end(), doc.begin(), doc.end());
  }
  // The count goes in as the last value, so one loop writes both table and count: {"abc", "de"}
  // gives 5 bytes, then 0, 3 and 2 as u32, 17 bytes in all.
  offsets.push_back(static_cast<std::uint32_t>(docs.size()));
  for (const std::uint32_t value : offsets) {
    block.resize(block.size() + 4);
    store_u32(block, block.size() - 4, value);
  }
  return block;
}

TEST(StoreReader, OpenRefusesDamagedFooters) {
  const Bytes valid = write_store(random_docs(20, 100, 3), {.block_size = 300});
  // The footer is the last 28 bytes; the edits below hit the version at its byte 0, the skip index
  // offset at byte 4 and the compressor id at byte 12.
  const std::size_t footer = valid.size() - 28;
  struct Case {
    const char* name;
    Bytes file;
    io::ErrorKind kind;
    std::string message;  // empty: any text
  };
  Bytes version0 = valid, version3 = valid, compressor2 = valid, far = valid, table = valid;
  store_u32(version0, footer, 0);
  store_u32(version3, footer, 3);
  compressor2[footer + 12] = 2;
  // One more than the number of bytes before the footer, the smallest offset that open refuses by
  // its range check.
  store_u32(far, footer + 4, static_cast<std::uint32_t>(footer + 1));
  table[skip_index_offset(valid)] = 0x8F;  // 15 layers in a few bytes
  const std::vector<Case> cases = {
      {"27 bytes", Bytes(27, 0), io::ErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {"28 bytes pass the size check", Bytes(28, 0), io::ErrorKind::kInvalidData,
       "Invalid doc store version 0"},
      {"version 0", version0, io::ErrorKind::kInvalidData, "Invalid doc store version 0"},
      {"version 3", version3, io::ErrorKind::kInvalidData, "Invalid doc store version 3"},
      {"compressor 2", compressor2, io::ErrorKind::kInvalidData, "unknown compressor id 2"},
      {"skip index past the file", far, io::ErrorKind::kInvalidData, ""},
      {"damaged layer table", table, io::ErrorKind::kInvalidData, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = StoreReader::open(FileSlice::from(c.file), 10);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), c.kind) << reader.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(reader.error().message(), c.message);
    }
  }
}

Bytes stored_form(Compressor compressor, const Bytes& block) {
  Bytes work;
  auto stored = compress_block(compressor, block, {}, work);
  EXPECT_TRUE(stored);
  return Bytes(stored->begin(), stored->end());
}

TEST(StoreReader, DamagedBlocksFailTheirLookupOnly) {
  // Block 0 is fine; block 1 is the case under test.
  Bytes good = raw_block({"first", "second"});
  struct Case {
    const char* name;
    Compressor compressor;
    Bytes block;
    std::string message;  // empty: any text of kind invalid data
  };
  const Bytes lz4 = stored_form(Compressor::kLz4, raw_block({"abcdefgh", "ij"}));
  Bytes short_result = lz4;
  // The block is 22 bytes (10 of documents, two offsets, the count); the length prefix now claims
  // 23, one more than the stream yields.
  store_u32(short_result, 0, static_cast<std::uint32_t>(raw_block({"abcdefgh", "ij"}).size() + 1));
  Bytes huge = {0, 0, 0, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 2^31 from 10 bytes
  Bytes beyond_expansion = huge;
  // 2567 bytes claimed from the 10 after the prefix: a modest size, unlike 2^31, but still more
  // than LZ4 can expand them to.
  store_u32(beyond_expansion, 0, 255 * 10 + 17);
  Bytes malformed = lz4;
  malformed.resize(malformed.size() - 3);  // the literals run past the stream
  Bytes falling = raw_block({"abc", "de"});
  // The table starts at byte 5, so byte 9 is its second entry. That offset is also the end of the
  // first document, so the lookup of position 0 already fails: its end, 9, lies past 5.
  store_u32(falling, 5 + 4, 9);  // the second document starts past the table
  Bytes wide = raw_block({"abc"});
  // Table and count would take 4 * 1000 + 4 = 4004 bytes, against a block of 11.
  store_u32(wide, wide.size() - 4, 1000);  // a table larger than the block
  const std::vector<Case> cases = {
      {"short LZ4 result", Compressor::kLz4, short_result,
       "doc store block not completely decompressed, data corruption"},
      {"2^31 bytes from 10", Compressor::kLz4, huge, ""},
      {"past LZ4 expansion", Compressor::kLz4, beyond_expansion, ""},
      {"malformed LZ4", Compressor::kLz4, malformed, ""},
      {"no length prefix", Compressor::kLz4, {1, 2, 3}, ""},
      {"offsets past the documents", Compressor::kNone, falling, ""},
      {"table larger than the block", Compressor::kNone, wide, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes first = stored_form(c.compressor, good);
    Bytes data = first;
    data.insert(data.end(), c.block.begin(), c.block.end());
    // Block 0 holds documents 0 and 1 and block 1 claims 2 and 3, so document 2 is position 0 of
    // the damaged block.
    const Bytes file = hand_store(
        data, {{{0, first.size()}, {0, 2}}, {{first.size(), data.size()}, {2, 4}}}, c.compressor);
    // Opening succeeds, since no block is read until a document is asked for.
    const StoreReader reader = open_store(file);
    auto bad = reader.get_document_bytes(2);
    ASSERT_FALSE(bad);
    const auto* io = bad.error().get_if<QuarnelError::IoError>();
    ASSERT_NE(io, nullptr) << bad.error().display();
    if (c.message.empty()) {
      EXPECT_EQ(io->error->kind(), io::ErrorKind::kInvalidData) << io->error->message();
    } else {
      EXPECT_EQ(io->error->message(), c.message);
    }
    // Asked after the failure and through the same reader: block 0 must still be served.
    auto fine = reader.get_document_bytes(1);
    ASSERT_TRUE(fine) << fine.error().display();
    EXPECT_EQ(to_bytes(*fine), Bytes({'s', 'e', 'c', 'o', 'n', 'd'}));
    // The raw iterator reports the block's failure with its kind and goes on.
    RawDocIterator iter = reader.iter_raw(nullptr);
    ASSERT_TRUE(*iter.next());
    ASSERT_TRUE(*iter.next());
    auto third = iter.next();
    ASSERT_TRUE(third.has_value());
    ASSERT_FALSE(*third);
  }
}

TEST(StoreReader, ACheckpointPastTheDataAreaIsInvalidData) {
  const Bytes block = raw_block({"x"});
  // The block has 9 bytes (1 + 4 + 4) but its checkpoint claims [0, 59). A single lookup does not
  // run the checked walk of the skip index, so the range is refused only in get_compressed_block.
  Bytes file = hand_store(block, {{{0, block.size() + 50}, {0, 1}}}, Compressor::kNone);
  // The data area is the block alone: the footer's offset says so.
  const StoreReader reader = open_store(file);
  auto read = reader.get_document_bytes(0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().get_if<QuarnelError::IoError>()->error->kind(), io::ErrorKind::kInvalidData);
}

TEST(StoreReader, BlockReadIndexFindsEachDocumentAndRefusesPositionsPastTheEnd) {
  const Bytes block = raw_block({"one", "", "three"});
  // Document 1 is empty, so its range starts and ends at 3; document 2 is the last and ends where
  // the table starts, at 8.
  const std::vector<std::pair<std::uint32_t, ByteRange>> found = {
      {0, {0, 3}}, {1, {3, 3}}, {2, {3, 8}}};
  for (const auto& [pos, range] : found) {
    auto got = block_read_index(block, pos);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, range) << pos;
  }
  // The two positions fail differently: n itself, here 3, as a short read, and anything above n as
  // a wrong block.
  auto at_n = block_read_index(block, 3);
  ASSERT_FALSE(at_n);
  EXPECT_EQ(error_text(at_n.error()), "failed to fill whole buffer");
  EXPECT_EQ(at_n.error().kind(), QuarnelError::Kind::kIoError);
  auto past_n = block_read_index(block, 4);
  ASSERT_FALSE(past_n);
  EXPECT_EQ(past_n.error().kind(), QuarnelError::Kind::kInternalError);
  EXPECT_EQ(error_text(past_n.error()), "Attempted to read doc from wrong block");
  // Two bytes cannot hold the u32 count.
  EXPECT_FALSE(block_read_index(Bytes{1, 0}, 0));
}

TEST(StoreReader, TheCacheCountsHitsAndMisses) {
  const Bytes file = write_store(random_docs(10, 50, 4));
  const StoreReader cached = open_store(file, 100);
  ASSERT_TRUE(cached.get_document_bytes(2));
  ASSERT_TRUE(cached.get_document_bytes(7));
  // One miss and one hit hold only while documents 2 and 7 lie in the same block, so the counts
  // depend on the block size write_store uses by default.
  EXPECT_EQ(cached.cache().cache_misses(), 1u);
  EXPECT_EQ(cached.cache().cache_hits(), 1u);

  // With room for 0 blocks, the second lookup of the same document has to read and decompress its
  // block again.
  const StoreReader uncached = open_store(file, 0);
  auto a = uncached.get_document_bytes(2);
  auto b = uncached.get_document_bytes(2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(to_bytes(*a), to_bytes(*b));
  EXPECT_EQ(uncached.cache().cache_misses(), 2u);
  EXPECT_EQ(uncached.cache().cache_hits(), 0u);
}

TEST(BlockCache, EvictsTheLeastRecentlyUsedBlock) {
  BlockCache cache(2);
  cache.put_into_cache(0, OwnedBytes::from_vec({1}));
  cache.put_into_cache(10, OwnedBytes::from_vec({2}));
  ASSERT_TRUE(cache.get_from_cache(0));  // 10 is now the oldest
  // A third key exceeds the capacity of 2, and 10 is the one to go because the lookup of 0 counted
  // as a use.
  cache.put_into_cache(20, OwnedBytes::from_vec({3}));
  EXPECT_TRUE(cache.get_from_cache(0));
  EXPECT_FALSE(cache.get_from_cache(10));
  // A key already present gets the new value and no second entry, so the length stays 2.
  cache.put_into_cache(20, OwnedBytes::from_vec({4}));
  EXPECT_EQ((*cache.get_from_cache(20))[0], 4);
  EXPECT_EQ(cache.len(), 2u);
}

TEST(StoreReader, IterRawYieldsExactlyTheLiveDocumentsInOrder) {
  const std::vector<Bytes> docs = random_docs(200, 300, 8);
  const Bytes file = write_store(docs, {.block_size = 1500});
  const StoreReader reader = open_store(file, 1);
  struct Case {
    const char* name;
    std::function<bool(std::uint32_t)> live;
  };
  // The dead run covers 20 to 120, so a single next() has to pass 101 documents; with "none" the
  // first call must pass all 200 and return nothing.
  for (const Case& c : {Case{"all", [](std::uint32_t) { return true; }},
                        Case{"every third dead", [](std::uint32_t d) { return d % 3 != 0; }},
                        Case{"a dead run", [](std::uint32_t d) { return d < 20 || d > 120; }},
                        Case{"none", [](std::uint32_t) { return false; }}}) {
    SCOPED_TRACE(c.name);
    const ReadOnlyBitSet alive = alive_set(200, c.live);
    RawDocIterator iter = reader.iter_raw(&alive);
    for (std::uint32_t d = 0; d < docs.size(); ++d) {
      if (!c.live(d)) continue;
      auto item = iter.next();
      ASSERT_TRUE(item.has_value()) << d;
      ASSERT_TRUE(*item) << item->error().display();
      ASSERT_EQ(to_bytes(**item), docs[d]) << d;
      // The iterator finds a document by counting positions and the lookup by seeking in the skip
      // index, so the two routes check each other.
      ASSERT_EQ(to_bytes(**item), to_bytes(*reader.get_document_bytes(d))) << d;
    }
    EXPECT_FALSE(iter.next().has_value());
  }
}

}  // namespace
}  // namespace quarnel
