// Tests of node records: layout, growth, neighbour lists, vectors, the mapped
// backing and the SQ8 lifecycle.
#include "src/vector/hnsw/node_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstdlib>
#include <numeric>
#include <random>

#include "src/util/error.h"
#include "src/util/mmap.h"

namespace vorbix::hnsw {
namespace {

using util::InvariantViolation;

// Runs f and returns the text of the InvariantViolation it throws. Without a throw it returns a
// marker that matches none of the expected messages, so one EXPECT_EQ checks both that the call
// stopped and why. Other exception types pass through and fail the test.
template <typename F>
std::string invariant_text(F&& f) {
  try {
    f();
  } catch (const InvariantViolation& e) {
    return e.what();
  }
  return "<no InvariantViolation>";
}

// Consecutive values from start: d = 4 and start = 2 give 2, 3, 4, 5, so neighbouring ids get
// distinct vectors.
std::vector<float> iota_vector(size_t d, float start) {
  std::vector<float> v(d);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(NodeStorageLayout, RecordSizes) {
  struct Case {
    uint64_t d, m;
    bool sq8;
    uint64_t vector_offset, metadata_offset, node_size;
  };
  // The list starts at 4 and holds 2 * m ids of 4 bytes. For d = 4, m = 2 the vector begins at 4 +
  // 16 = 20 and the metadata at 20 + 16 = 36, and the record is rounded up to 64. For d = 128, m =
  // 16 the vector begins at 4 + 128 = 132; floats take 512 bytes and end at 644, SQ8 codes take
  // 128 and end at 260, giving records of 11 and 5 cache lines.
  const Case cases[] = {
      {4, 2, false, 20, 36, 64},
      {128, 16, false, 132, 644, 704},
      {128, 16, true, 132, 260, 320},
  };
  for (const Case& c : cases) {
    NodeStorage s = NodeStorage::create(c.d, c.m, 5, c.sq8);
    EXPECT_EQ(s.neighbors_offset(), 4u);
    EXPECT_EQ(s.vector_offset(), c.vector_offset);
    EXPECT_EQ(s.metadata_offset(), c.metadata_offset);
    EXPECT_EQ(s.node_size(), c.node_size);
    EXPECT_EQ(s.max_neighbors(), 2 * c.m);
    EXPECT_EQ(s.max_level(), c.sq8 ? 5u : 8u);
  }
}

TEST(NodeStorageRecords, GrowthKeepsBytesAndFreshRecordsAreZero) {
  NodeStorage s = NodeStorage::create(4, 2, 8, false);
  // Creation reserves nothing; the first allocate_node makes room for 64 records.
  EXPECT_EQ(s.capacity(), 0u);
  EXPECT_EQ(s.memory_usage(), 0u);
  EXPECT_EQ(s.allocate_node(), 0u);
  EXPECT_EQ(s.capacity(), 64u);
  for (uint32_t i = 1; i < 64; ++i) ASSERT_EQ(s.allocate_node(), i);
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_TRUE(s.set_vector(i, iota_vector(4, static_cast<float>(i))).has_value());
    s.set_slot(i, 1000 + i);
    s.set_level(i, static_cast<uint8_t>(i % 3));
    // For i = 63 the list names node 64, which does not exist yet: set_neighbors stores ids
    // without checking them against len.
    const uint32_t ids[] = {i, i + 1};
    s.set_neighbors(i, ids);
  }
  // A copy, not a span: growth may move the records to another buffer and leave a borrowed span
  // dangling.
  const std::vector<std::byte> before(s.as_bytes().begin(), s.as_bytes().end());
  // The 65th node no longer fits in 64 records, so this call doubles the buffer.
  EXPECT_EQ(s.allocate_node(), 64u);
  EXPECT_EQ(s.capacity(), 128u);
  // as_bytes covers the 65 records in use, not the 128 that are reserved.
  ASSERT_EQ(s.as_bytes().size(), 65 * s.node_size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), s.as_bytes().begin()));

  // The new record: no neighbours, slot 0, level 0, a zero vector, all zero bytes.
  EXPECT_TRUE(s.neighbors(64).empty());
  EXPECT_EQ(s.slot(64), 0u);
  EXPECT_EQ(s.level(64), 0u);
  EXPECT_EQ(*s.get_dequantized(64), std::vector<float>(4, 0.0f));
  auto last = s.as_bytes().subspan(64 * s.node_size());
  EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](std::byte b) { return b == std::byte{0}; }));
  // Memory follows capacity rather than len: 8192 bytes of records plus 256 of norms. Node 64 was
  // given no vector, so it adds no norm.
  EXPECT_EQ(s.memory_usage(), 128 * 64 + 4 * 64);  // records + 64 norms
}

TEST(NodeStorageRecords, AllocateNodesEndsAsSingleAllocations) {
  // (nodes before, nodes added at once): the batch must leave len, capacity,
  // the kept bytes and the memory figure as that many allocate_node calls do.
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 0}, {0, 1}, {0, 64}, {0, 65},
                                                 {3, 61}, {3, 62}, {70, 500}};
  // The pairs end on both sides of the first capacity step: 0 + 64 and 3 + 61 fill 64 records
  // exactly, 0 + 65 and 3 + 62 need one more. The pair 70 + 500 starts beyond that step and passes
  // several more in one call, and 0 + 0 checks that an empty batch changes nothing.
  for (const auto& [before, added] : cases) {
    NodeStorage one = NodeStorage::create(4, 2, 8, false);
    NodeStorage batch = NodeStorage::create(4, 2, 8, false);
    for (uint32_t i = 0; i < before; ++i) {
      one.allocate_node();
      batch.allocate_node();
      ASSERT_TRUE(one.set_vector(i, iota_vector(4, 1.0f + i)).has_value());
      ASSERT_TRUE(batch.set_vector(i, iota_vector(4, 1.0f + i)).has_value());
    }
    for (uint64_t i = 0; i < added; ++i) one.allocate_node();
    // The return value is the first new id, which equals the old len, also for an empty batch.
    EXPECT_EQ(batch.allocate_nodes(added), before);
    // New ids are then written on several threads; here, in any order.
    for (uint64_t i = before + added; i-- > before;) {
      // The loop compares before it decrements, so i runs from before + added - 1 down to before
      // and does not wrap when before is 0. For 3 + 61 the ids go from 63 down to 3.
      const uint32_t id = static_cast<uint32_t>(i);
      ASSERT_TRUE(one.set_vector(id, iota_vector(4, 2.0f * id)).has_value());
      ASSERT_TRUE(batch.set_vector(id, iota_vector(4, 2.0f * id)).has_value());
    }
    EXPECT_EQ(batch.len(), one.len()) << before << "+" << added;
    EXPECT_EQ(batch.capacity(), one.capacity()) << before << "+" << added;
    // Comparable only now that the new vectors are written: the batch sized its norms at
    // allocation, while the single calls leave that to set_vector.
    EXPECT_EQ(batch.memory_usage(), one.memory_usage()) << before << "+" << added;
    EXPECT_EQ(batch.norms(), one.norms());
    EXPECT_TRUE(std::ranges::equal(batch.as_bytes(), one.as_bytes()));
  }
}

TEST(NodeStorageRecords, OutOfBoundsIdsStop) {
  NodeStorage s = NodeStorage::create(4, 2, 8, false);
  s.allocate_node();
  // With one node, id 1 is the first one refused; the check is id >= len.
  EXPECT_EQ(invariant_text([&] { (void)s.slot(1); }), "Node ID 1 out of bounds (len=1)");
  EXPECT_EQ(invariant_text([&] { s.set_level(7, 1); }), "Node ID 7 out of bounds (len=1)");
  // This is the value of kNoNode. It needs no case of its own, because it lies beyond len like
  // other unknown ids.
  EXPECT_EQ(invariant_text([&] { (void)s.neighbors(4294967295u); }),
            "Node ID 4294967295 out of bounds (len=1)");
}

TEST(NodeStorageNeighbors, LevelZeroLists) {
  NodeStorage s = NodeStorage::create(8, 16, 8, false);
  s.allocate_node();
  // With m = 16, level 0 holds 2 * 16 = 32 ids, so this list fills the record's budget exactly.
  std::vector<uint32_t> full(32);
  std::iota(full.begin(), full.end(), 100);
  s.set_neighbors(0, full);
  EXPECT_EQ(s.neighbors(0).to_vector(), full);

  std::vector<uint32_t> too_many(33, 1);
  EXPECT_EQ(invariant_text([&] { s.set_neighbors(0, too_many); }), "Too many neighbors: 33 > 32");
  EXPECT_EQ(s.neighbors(0).to_vector(), full);  // refused before anything was written

  const uint32_t five[] = {1, 2, 3, 4, 5};
  const uint32_t three[] = {7, 8, 9};
  // Five ids followed by three: the stored count must shrink as well, or the old 4 and 5 would
  // show up behind the new ids.
  s.set_neighbors(0, five);
  s.set_neighbors(0, three);
  EXPECT_EQ(s.neighbors(0).to_vector(), (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_EQ(s.neighbors_at_level_cow(0, 0).to_vector(), (std::vector<uint32_t>{7, 8, 9}));
}

TEST(NodeStorageNeighbors, UpperLevels) {
  NodeStorage s = NodeStorage::create(4, 2, 8, false);
  for (int i = 0; i < 3; ++i) s.allocate_node();
  // No entry at all, then an entry with fewer levels than asked.
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 2).empty());
  // Node 1 now has level 1 only, so asking for level 2 finds an entry that is too short and yields
  // an empty view.
  s.allocate_upper_levels(1, 1);
  EXPECT_TRUE(s.neighbors_at_level_cow(1, 2).empty());

  s.allocate_upper_levels(2, 3);
  // Asking for fewer levels than the node has does not shrink its entry; it keeps three.
  s.allocate_upper_levels(2, 2);
  EXPECT_EQ(s.upper_neighbors().at(2).size(), 3u);

  // A write above the allocated levels grows the entry; lists are not capped at m.
  const uint32_t ids[] = {0, 1, 0, 1, 0};
  // Level 4 is stored at index 3 of the entry, so the entry grows from one list to four and levels
  // 2 and 3 stay empty. Five ids with m = 2 exceed even the level-0 budget of four.
  s.set_neighbors_at_level(1, 4, ids);
  EXPECT_EQ(s.upper_neighbors().at(1).size(), 4u);
  EXPECT_EQ(s.neighbors_at_level_cow(1, 4).to_vector(), (std::vector<uint32_t>(ids, ids + 5)));
  // The view borrows the stored list.
  EXPECT_EQ(s.neighbors_at_level_cow(1, 4).bytes(),
            reinterpret_cast<const std::byte*>(s.upper_lists(1)->at(3).data()));
  // 64 records of 64 bytes, 7 lists of 24 bytes, 5 ids.
  EXPECT_EQ(s.memory_usage(), 64 * 64 + 7 * 24 + 5 * 4);
  // Replacing a list must take its old ids out of the running byte count: five ids become two, so
  // the total drops by 12 bytes, from 4284 to 4272. The seven lists are four of node 1 and three
  // of node 2, and empty ones count too.
  s.set_neighbors_at_level(1, 4, std::vector<uint32_t>{2, 0});  // a shorter list
  EXPECT_EQ(s.memory_usage(), 64 * 64 + 7 * 24 + 2 * 4);
  EXPECT_EQ(s.upper_nodes(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s.upper_lists(0), nullptr);
  EXPECT_EQ(s.upper_lists(3), nullptr);  // past every node
}

TEST(NodeStorageNeighbors, RestoredUpperLevelsReplaceWhatWasThere) {
  NodeStorage s = NodeStorage::create(4, 2, 8, false);
  for (int i = 0; i < 6; ++i) s.allocate_node();
  // An entry for a node that the restored map does not name; it must be gone afterwards, from
  // lookups and from the memory figure.
  s.set_neighbors_at_level(0, 1, std::vector<uint32_t>{1});
  NodeStorage::UpperMap upper;
  upper[5] = {{0, 1}, {2}};
  upper[3] = {{4}};
  // The map is passed by value and copied here, so it can still be compared with the result below.
  ASSERT_TRUE(s.restore_auxiliary(false, false, std::nullopt, {}, {}, upper));
  EXPECT_EQ(s.upper_neighbors(), upper);
  EXPECT_EQ(s.upper_nodes(), (std::vector<uint32_t>{3, 5}));
  EXPECT_TRUE(s.neighbors_at_level_cow(0, 1).empty());
  EXPECT_EQ(s.neighbors_at_level_cow(5, 2).to_vector(), (std::vector<uint32_t>{2}));
  // Node 5 was restored with two levels, so level 3 reads as empty.
  EXPECT_TRUE(s.neighbors_at_level_cow(5, 3).empty());
  EXPECT_EQ(s.neighbors_at_level_cow(3, 1).to_vector(), (std::vector<uint32_t>{4}));
  // Three lists and four ids: 4096 + 72 + 16 = 4184.
  EXPECT_EQ(s.memory_usage(), 64 * 64 + 3 * 24 + 4 * 4) << "the restored lists, not the old ones";
  // Written after the restore, a new node joins the restored ones.
  s.set_neighbors_at_level(1, 1, std::vector<uint32_t>{3});
  // Node 1 gets its entry after 3 and 5, yet the ids come back in ascending order, not in the
  // order the entries were made.
  EXPECT_EQ(s.upper_nodes(), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(s.memory_usage(), 64 * 64 + 4 * 24 + 5 * 4);
}

TEST(NodeStorageVectors, SetVectorAndNorms) {
  NodeStorage s = NodeStorage::create(3, 2, 8, false);
  for (int i = 0; i < 6; ++i) s.allocate_node();
  ASSERT_TRUE(s.set_vector(0, std::vector<float>{1, 2, 3}).has_value());
  ASSERT_TRUE(s.set_vector(1, std::vector<float>{0, 0, 1}).has_value());
  // Six nodes exist but two have vectors: norms grow with set_vector, not with allocate_node.
  ASSERT_EQ(s.norms().size(), 2u);
  // Skipping to id 5 extends the norms to six entries and leaves 2, 3 and 4 at zero. The norms are
  // squared lengths: 1 + 4 + 9 = 14 for node 0 and 2 * 2 = 4 for node 5.
  ASSERT_TRUE(s.set_vector(5, std::vector<float>{2, 0, 0}).has_value());
  EXPECT_EQ(s.norms(), (std::vector<float>{14, 1, 0, 0, 0, 4}));

  EXPECT_EQ(s.set_vector(2, std::vector<float>{1, 2}).error(), "Vector dimension mismatch");
  EXPECT_EQ(*s.get_dequantized(2), std::vector<float>(3, 0.0f));  // untouched
  auto v = s.vector(0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::vector<float>(v->begin(), v->end()), (std::vector<float>{1, 2, 3}));
  // The record area holds floats here, so a request for codes is refused with an error rather than
  // reinterpreting them.
  EXPECT_EQ(s.quantized_vector(0).error(), "quantized_vector() only available in SQ8 mode");
}

TEST(NodeStorageVectors, NormIsTheSequentialSum) {
  // 1e8 + 1 - 1e8 ... in index order the small terms vanish; a chunked sum
  // keeps some of them.
  std::vector<float> v(16, 1.0f);
  v[0] = 1e4f;  // squares to 1e8, which absorbs every later 1
  NodeStorage s = NodeStorage::create(16, 2, 8, false);
  s.allocate_node();
  ASSERT_TRUE(s.set_vector(0, v).has_value());
  // Negative zero is the exact neutral start of a float sum: adding it to a term changes nothing,
  // not even the sign of a zero.
  float sequential = -0.0f;
  for (float x : v) sequential = sequential + x * x;
  EXPECT_EQ(s.norms()[0], sequential);
  // Near 1e8 neighbouring floats are 8 apart, so adding 1 rounds back each time. Summing the
  // fifteen ones first would give 15 and move the result, which is how a regrouped sum would be
  // noticed.
  EXPECT_EQ(s.norms()[0], 1e8f);
}

// A temporary file holding the given bytes, mapped read-only.
struct MappedFile {
  // Checks use EXPECT because gtest's fatal ASSERT macros cannot be used in a constructor. mkstemp
  // rewrites name in place, and the same name then serves the mapping and the unlink.
  explicit MappedFile(std::span<const std::byte> bytes) {
    char name[] = "/tmp/vorbix_node_storage_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto m = util::Mmap::map_fd(fd, 0, bytes.size(), util::MapAdvice::kRandom, name);
    EXPECT_TRUE(m.has_value());
    // On POSIX a mapping outlives both its descriptor and the file's name, so the file can be
    // removed at once and nothing stays behind in /tmp.
    close(fd);
    unlink(name);
    map = std::make_shared<util::Mmap>(std::move(*m));
  }
  std::span<const std::byte> bytes() const {
    return std::as_bytes(map->bytes());
  }
  // Shared, so that it can be handed to from_mapping as the owner that keeps the bytes mapped.
  std::shared_ptr<util::Mmap> map;
};

// Positional initialisation: the values must follow the field order of RecordGeometry. The fields
// share one type, so swapping two would still compile.
RecordGeometry geometry_of(const NodeStorage& s) {
  return {s.len(), s.node_size(), s.neighbors_offset(), s.vector_offset(), s.metadata_offset(),
          s.dimensions(), s.max_neighbors()};
}

TEST(NodeStorageMapped, ReadsInPlaceClampsCountsAndRefusesWrites) {
  NodeStorage owned = NodeStorage::create(4, 2, 8, false);
  for (int i = 0; i < 3; ++i) owned.allocate_node();
  ASSERT_TRUE(owned.set_vector(1, std::vector<float>{1, 2, 3, 4}).has_value());
  owned.set_slot(1, 77);
  const uint32_t ids[] = {0, 2, 9, 5};
  // Four ids fill the list for m = 2. Ids 9 and 5 name no node of this storage and must still read
  // back unchanged.
  owned.set_neighbors(1, ids);
  std::vector<std::byte> bytes(owned.as_bytes().begin(), owned.as_bytes().end());
  // Record 2 claims 1000 neighbours; the list holds 4.
  const uint16_t bogus = 1000;
  // The count is the first two bytes of a record, and record 2 starts at byte 128.
  std::memcpy(bytes.data() + 2 * owned.node_size(), &bogus, 2);

  MappedFile file(bytes);
  auto mapped = NodeStorage::from_mapping(file.map, file.bytes(), geometry_of(owned));
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  NodeStorage& s = *mapped;
  EXPECT_TRUE(s.is_mapped());
  EXPECT_EQ(s.len(), 3u);
  // A mapped storage has no spare room: capacity equals len, 3, and memory is 192 bytes, while the
  // owned source reserves 64 records.
  EXPECT_EQ(s.capacity(), 3u);
  EXPECT_EQ(s.memory_usage(), 3 * 64u);
  EXPECT_EQ(s.slot(1), 77u);
  EXPECT_EQ(s.neighbors(1).to_vector(), (std::vector<uint32_t>{0, 2, 9, 5}));
  EXPECT_EQ(s.neighbors(2).size(), 4u);  // clamped to max_neighbors
  EXPECT_EQ(*s.get_dequantized(1), (std::vector<float>{1, 2, 3, 4}));

  const uint32_t one[] = {0};
  EXPECT_EQ(invariant_text([&] { s.allocate_node(); }), "Cannot grow mmap-backed storage");
  // A mapped storage stops a write with an exception, not through the returned error, so the
  // result is discarded explicitly.
  EXPECT_EQ(invariant_text([&] { (void)s.set_vector(0, std::vector<float>{1, 1, 1, 1}); }),
            "Cannot mutate mmap-backed storage");
  EXPECT_EQ(invariant_text([&] { s.set_neighbors(0, one); }), "Cannot mutate mmap-backed storage");
  EXPECT_EQ(invariant_text([&] { s.set_slot(0, 1); }), "Cannot mutate mmap-backed storage");
  // The id is checked before the mapping.
  EXPECT_EQ(invariant_text([&] { s.set_slot(3, 1); }), "Node ID 3 out of bounds (len=3)");
}

// An owned copy of an owned or a mapped storage reads as its source, and writing or growing it
// leaves the source as it was.
TEST(NodeStorageMapped, OwnedCopiesReadAsTheSourceAndWriteOnTheirOwn) {
  NodeStorage owned = NodeStorage::create(4, 2, 8, false);
  for (int i = 0; i < 3; ++i) owned.allocate_node();
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(owned.set_vector(i, std::vector<float>{1.0f * i, 2, 3, 4}).has_value());
    owned.set_slot(i, 70 + i);
  }
  const uint32_t ids[] = {0, 2};
  owned.set_neighbors(1, ids);
  owned.set_level(2, 1);
  owned.allocate_upper_levels(2, 1);
  owned.set_neighbors_at_level(2, 1, ids);
  const std::vector<std::byte> bytes(owned.as_bytes().begin(), owned.as_bytes().end());
  MappedFile file(bytes);
  auto mapped = NodeStorage::from_mapping(file.map, file.bytes(), geometry_of(owned));
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  // The mapped bytes carry records alone. Norms and upper lists lie outside them and have to be
  // restored before the mapped storage can be compared with its source.
  ASSERT_TRUE(mapped->restore_auxiliary(false, false, std::nullopt, owned.norms(), {},
                                        owned.upper_neighbors()));
  // The same checks run for a source with spare capacity (64 records) and for one without (3
  // records).
  for (const NodeStorage* source : {&owned, &*mapped}) {
    NodeStorage copy = source->owned_copy(5);
    EXPECT_FALSE(copy.is_mapped());
    EXPECT_TRUE(copy.same_geometry(*source));
    EXPECT_TRUE(std::ranges::equal(copy.as_bytes(), source->as_bytes()));
    EXPECT_EQ(copy.upper_neighbors(), source->upper_neighbors());
    EXPECT_EQ(copy.norms(), source->norms());
    // Both sides come down to three records plus the side data. The copy holds 3 + 5 = 8 records
    // and drops 5; the owned source holds 64 and drops 61; the mapped one holds 3 and drops none.
    EXPECT_EQ(copy.memory_usage() - 5 * copy.node_size(),
              source->memory_usage() - (source->capacity() - 3) * source->node_size());
    const uint32_t fresh = copy.allocate_node();
    EXPECT_EQ(fresh, 3u);
    EXPECT_EQ(copy.capacity(), 8u);  // room for the five, no regrowth
    // One write to a record and one to an upper list, since the two are stored apart: the source
    // must keep slot 71 and its list 0, 2.
    copy.set_slot(1, 5);
    copy.set_neighbors_at_level(2, 1, std::vector<uint32_t>{1});
    EXPECT_EQ(source->slot(1), 71u);
    EXPECT_EQ(source->neighbors_at_level_cow(2, 1).to_vector(), (std::vector<uint32_t>{0, 2}));
  }
}

TEST(NodeStorageMapped, RefusesGeometryThatReadsOutsideARecord) {
  NodeStorage owned = NodeStorage::create(4, 2, 8, false);
  owned.allocate_node();
  std::vector<std::byte> bytes(owned.as_bytes().begin(), owned.as_bytes().end());
  MappedFile file(bytes);
  const RecordGeometry good = geometry_of(owned);
  struct Case {
    RecordGeometry g;
    std::string message;
  };
  RecordGeometry bad_neighbors = good, bad_vector = good, wide_lists = good, wide_vector = good,
                 too_many = good;
  // The first offset past the record: 64 in a 64-byte record is already refused.
  bad_neighbors.neighbors_offset = 64;
  bad_vector.vector_offset = 70;
  // At 4 bytes an id, 2^30 ids need 2^32 bytes, which would wrap to 0 in 32-bit arithmetic and
  // seem to fit.
  wide_lists.max_neighbors = 1u << 30;
  wide_vector.dimensions = 1u << 20;
  // Two records of 64 bytes against a mapping that holds one.
  too_many.len = 2;
  const Case cases[] = {
      {bad_neighbors, "Invalid segment: neighbors_offset 64 >= node_size 64"},
      {bad_vector, "Invalid segment: vector_offset 70 >= node_size 64"},
      {wide_lists, "Invalid segment: record geometry does not fit node_size 64"},
      {wide_vector, "Invalid segment: record geometry does not fit node_size 64"},
      {too_many, "Invalid segment: 2 records need more than 64 bytes"},
  };
  // Each case changes one field of a valid geometry, so the message shows which check refused it.
  for (const Case& c : cases) {
    auto r = NodeStorage::from_mapping(file.map, file.bytes(), c.g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
}

// ---- SQ8 lifecycle ----

std::vector<float> random_vector(std::mt19937& rng, size_t d) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(d);
  for (float& x : v) x = n(rng);
  return v;
}

TEST(NodeStorageSq8, BuffersUntilTheTwoHundredFiftySixthVector) {
  const size_t d = 8;
  std::mt19937 rng(1);
  NodeStorage s = NodeStorage::create(d, 4, 8, true);
  std::vector<std::vector<float>> vectors;
  // Stops one short of the threshold of 256, to look at the storage while it is still buffering.
  for (uint32_t i = 0; i < 255; ++i) {
    vectors.push_back(random_vector(rng, d));
    ASSERT_EQ(s.allocate_node(), i);
    ASSERT_TRUE(s.set_vector(i, vectors.back()).has_value());
  }
  EXPECT_FALSE(s.sq8_trained());
  // No query can be prepared without a quantizer, and norms are not written until the codes are.
  EXPECT_FALSE(s.prepare_query(vectors[0]).has_value());
  EXPECT_TRUE(s.norms().empty());
  for (uint32_t i = 0; i < 255; ++i) {
    // Served from the buffer, hence exact equality, while the code area of the record still holds
    // zeros.
    EXPECT_EQ(*s.get_dequantized(i), vectors[i]);
    auto codes = *s.quantized_vector(i);
    EXPECT_TRUE(std::all_of(codes.begin(), codes.end(), [](uint8_t c) { return c == 0; }));
  }
  // The 255 nodes fit in 256 reserved records; the buffered floats come on top, 4 * 255 * 8 = 8160
  // bytes.
  EXPECT_EQ(s.memory_usage(), 256 * s.node_size() + 4 * 255 * d);
  EXPECT_EQ(s.vector(0).error(), "get_vector_ref not supported for SQ8, use get_dequantized()");

  vectors.push_back(random_vector(rng, d));
  s.allocate_node();
  // Id 255 is the 256th vector: this call buffers it, trains, and quantizes the whole buffer
  // before it returns.
  ASSERT_TRUE(s.set_vector(255, vectors.back()).has_value());
  ASSERT_TRUE(s.sq8_trained());
  EXPECT_TRUE(s.training_buffer().empty());
  // Zero capacity, not just zero size: the buffer's memory was released.
  EXPECT_EQ(s.training_buffer().capacity(), 0u);
  ASSERT_EQ(s.norms().size(), 256u);
  ASSERT_EQ(s.sq8_sums().size(), 256u);
  const compression::ScalarParams params = *s.sq8_params();
  auto prep = s.prepare_query(vectors[3]);
  ASSERT_TRUE(prep.has_value());
  // Quantizing the original floats again must reproduce codes, norm and sum for nodes buffered
  // long before training, which also shows that buffered vector i went to node i.
  for (uint32_t i = 0; i < 256; ++i) {
    const compression::QuantizedVector q = params.quantize(vectors[i]);
    EXPECT_TRUE(std::equal(q.data.begin(), q.data.end(), s.quantized_vector(i)->begin()));
    EXPECT_EQ(s.norms()[i], q.norm_sq);
    EXPECT_EQ(s.sq8_sums()[i], q.sum);
    EXPECT_TRUE(s.distance_sq8(*prep, i).has_value());
  }
  // Unknown ids are absent, not errors.
  EXPECT_FALSE(s.distance_sq8(*prep, 256).has_value());
  EXPECT_FALSE(s.distance_sq8(*prep, 4000000000u).has_value());

  // The approximate distance approximates the squared Euclidean distance.
  float exact = 0;
  for (size_t j = 0; j < d; ++j) exact += (vectors[3][j] - vectors[7][j]) * (vectors[3][j] - vectors[7][j]);
  // The relative part allows for error that grows with the distance; the constant part keeps the
  // bound usable when the distance is near zero.
  EXPECT_NEAR(*s.distance_sq8(*prep, 7), exact, 0.05f * exact + 0.05f);

  // Id 300 is no node and sits between two valid ids, so the loop has to carry on past it.
  std::vector<uint32_t> ids = {7, 300, 3};
  std::vector<float> out = {-1, -1, -1};
  s.distance_sq8_batch(*prep, ids, out);
  // Exact equality is intended: the batch calls the same function for each id.
  EXPECT_EQ(out[0], *s.distance_sq8(*prep, 7));
  EXPECT_EQ(out[1], -1.0f);  // left untouched
  EXPECT_EQ(out[2], *s.distance_sq8(*prep, 3));

  // Later vectors are quantized on arrival.
  s.allocate_node();
  // The same floats as node 5, arriving after training, must get the same codes from the unchanged
  // quantizer.
  ASSERT_TRUE(s.set_vector(256, vectors[5]).has_value());
  EXPECT_TRUE(std::equal(s.quantized_vector(5)->begin(), s.quantized_vector(5)->end(),
                         s.quantized_vector(256)->begin()));
}

TEST(NodeStorageSq8, FlushTrainsOnWhatIsBuffered) {
  NodeStorage s = NodeStorage::create(2, 4, 8, true);
  std::vector<std::vector<float>> vectors;
  for (uint32_t i = 0; i < 10; ++i) {
    s.allocate_node();
    // Values run from -9 to 9 over the ten vectors, so the quantizer has a real range to learn.
    vectors.push_back({static_cast<float>(i), static_cast<float>(-i)});
    ASSERT_TRUE(s.set_vector(i, vectors.back()).has_value());
  }
  s.flush_sq8_training();
  ASSERT_TRUE(s.sq8_trained());
  std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
  // Flushing must give the parameters that training directly on the same ten vectors gives, far
  // fewer than the usual 256.
  EXPECT_EQ(*s.sq8_params(), *compression::ScalarParams::train(spans));
  EXPECT_EQ(s.norms().size(), 10u);
  s.flush_sq8_training();  // trained already: nothing changes
  EXPECT_EQ(*s.sq8_params(), *compression::ScalarParams::train(spans));
}

TEST(NodeStorageSq8, TooManyDimensionsFailAtTheTrainingVector) {
  // One more than the 65,535 dimensions that training accepts. Creating the storage and buffering
  // do not check this, so the first 255 vectors succeed.
  const size_t d = 65536;
  NodeStorage s = NodeStorage::create(d, 1, 8, true);
  std::vector<float> v(d, 0.5f);
  for (uint32_t i = 0; i < 255; ++i) {
    s.allocate_node();
    ASSERT_TRUE(s.set_vector(i, v).has_value());
  }
  s.allocate_node();
  auto r = s.set_vector(255, v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SQ8 quantization supports at most 65,535 dimensions");
  EXPECT_FALSE(s.sq8_trained());
  // The failed vector is buffered as well: 256 * 65536 = 16,777,216 floats remain, since the
  // buffer is released only after a quantizer is set.
  EXPECT_EQ(s.training_buffer().size(), 256 * d);  // intact
}

}  // namespace
}  // namespace vorbix::hnsw
