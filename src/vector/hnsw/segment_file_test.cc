// Segment file: exact header geometry, round trips over mapped records,
// version-1 files, and the table of damaged files with their messages.
#include "src/vector/hnsw/segment_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "src/util/coding.h"
#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/segment_testing.h"

namespace vorbix::hnsw {
namespace {

using testing::random_vectors;
using testing::small_config;

// Saves small deterministic segments to a temporary directory, changes chosen bytes and loads them
// again, comparing search results, sizes or error text. A saved file is cut at the end of its
// header and at the end of its records, one piece is altered, and reassembly recomputes the block
// length so that the damage reaches the check under test. Auxiliary blocks for the damage table
// are mostly built from scratch, field by field. The fixture gives each test its own directory.
// The edits use fixed byte offsets, so a change to the header encoding or to the small test
// configuration means recomputing them.
util::FileSystem& fs() { return util::default_file_system(); }

// Vector i comes from the seed and is stored under slot 500 + i, so a test can recreate a stored
// vector and predict its hit: index 9 must come back as slot 509. Inserts are checked with EXPECT
// because a fatal gtest assertion needs a void function. The mutable segment is consumed by the
// freeze.
FrozenSegment segment_of(size_t n, uint64_t id, bool sq8 = false, uint64_t seed = 1) {
  SegmentConfig config = small_config().with_quantization(sq8);
  MutableSegment m = sq8 ? *MutableSegment::new_quantized(config.dimensions, config.params,
                                                          config.distance_fn)
                         : *MutableSegment::with_capacity(config.dimensions, config.params,
                                                          config.distance_fn, 1000);
  const auto v = random_vectors(n, seed);
  for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(m.insert_with_slot(v[i], 500 + i).has_value());
  return FrozenSegment::from_mutable(std::move(m), id);
}

// The file must exist and be readable, because the result is dereferenced without a check.
std::vector<uint8_t> read_all(const std::string& path) { return *fs().read_file(path); }

// Returns void so that the fatal assertion compiles. A failure leaves this helper alone, and the
// calling test continues with whatever file was there before.
void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(util::atomic_write(fs(), path, bytes).has_value());
}

// Overwrites in place without growing the buffer, so at + 4 must not exceed its size. The copy
// uses host byte order, which matches the file's low-byte-first fields on a little-endian machine.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Eight-byte counterpart, used for the block length stored right after the last record; at + 8
// must lie within the buffer.
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// A saved file cut into its pieces, to be damaged and put back together.
struct FileParts {
  std::vector<uint8_t> header;   // header and pad
  std::vector<uint8_t> records;
  std::vector<uint8_t> aux;      // the block, without its length

  // Needs a complete version-2 file and the exact record size, len * node_size. The 8 bytes
  // skipped after the records are the block length, which is dropped here because assemble()
  // writes a new one.
  static FileParts of(const std::vector<uint8_t>& file, uint64_t data_offset, uint64_t data_size) {
    FileParts p;
    p.header.assign(file.begin(), file.begin() + data_offset);
    p.records.assign(file.begin() + data_offset, file.begin() + data_offset + data_size);
    p.aux.assign(file.begin() + data_offset + data_size + 8, file.end());
    return p;
  }
  // Writes the length from the current size of aux, so a replaced block is framed correctly and a
  // failure comes from its contents. Cases that need a wrong length must patch the whole file
  // instead.
  std::vector<uint8_t> assemble() const {
    std::vector<uint8_t> out = header;
    out.insert(out.end(), records.begin(), records.end());
    util::write_u64(out, aux.size());
    out.insert(out.end(), aux.begin(), aux.end());
    return out;
  }
};

class SegmentFileTest : public ::testing::Test {
 protected:
  // The default id matches the 5 that most tests give their segment. Saving again under it
  // replaces the previous file.
  std::string path(uint64_t id = 5) const { return dir_.file(segment_file_name(id)); }

  // Runs the same 20 queries on each call, since the seed is fixed, and joins the hits in query
  // order. Two segments therefore compare equal only if hits and their order agree for the whole
  // set. Seed 99 differs from the data's default seed 1, so the queries are not the stored
  // vectors.
  std::vector<SegmentSearchResult> search_all(const FrozenSegment& s) {
    std::vector<SegmentSearchResult> out;
    for (const auto& q : random_vectors(20, 99)) {
      auto hits = s.search(q, 5, 30);
      out.insert(out.end(), hits.begin(), hits.end());
    }
    return out;
  }

  util::TempDir dir_;
};

// Pins the byte offsets that the other tests patch. With an entry point they are: magic at 0,
// version at 8, id at 12, entry-point flag at 20 and value at 21, metric blob length at 25 and its
// code at 29, parameter blob length at 30 and its bytes from 34 to 42, then seven 4-byte geometry
// fields from 43 to 70. Without an entry point, everything after the flag moves down by 4.
TEST_F(SegmentFileTest, HeaderGeometryAndDefaultParameterBlob) {
  FrozenSegment with_ep = segment_of(3, 5);
  auto header = serialize_segment_header(with_ep.index(), with_ep.id());
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->size(), 128u);  // 71 bytes and 57 of pad
  const std::vector<uint8_t> blob = {0x10, 0x64, 0x3B, 0xAA, 0xB8, 0x3E, 0x2A, 0x08, 0x00};
  EXPECT_EQ(serialize_params_blob(with_ep.index().params()), blob);
  // The blob embedded in the header must equal the one serialized alone. It starts at 34, after
  // its 4-byte length.
  EXPECT_EQ(std::vector<uint8_t>(header->begin() + 34, header->begin() + 43), blob);
  EXPECT_EQ((*header)[20], 1);
  // The pad has to be zero, not leftover memory, so that equal segments give equal files.
  for (size_t i = 71; i < 128; ++i) ASSERT_EQ((*header)[i], 0) << i;
  EXPECT_EQ((*header)[67], 32);  // max_neighbors, the last geometry field

  // Empty: no entry point, 67 header bytes, 61 pad, then only the 63-byte block.
  FrozenSegment empty = segment_of(0, 7);
  auto empty_header = serialize_segment_header(empty.index(), 7);
  ASSERT_TRUE(empty_header.has_value());
  EXPECT_EQ(empty_header->size(), 128u);
  EXPECT_EQ((*empty_header)[20], 0);
  // The 63 bytes are 19 for the mode, two flags and two empty list lengths, 10 and 26 for the two
  // groups that AuxBuilder also writes, and 8 for the count of upper-level nodes.
  EXPECT_EQ(serialize_auxiliary(empty.index().storage()).size(), 63u);
  ASSERT_TRUE(empty.save(path(7), fs()).has_value());
  // 128 header bytes, no records, an 8-byte block length and the 63-byte block make 199.
  EXPECT_EQ(read_all(path(7)).size(), 199u);
  auto loaded = FrozenSegment::load_mmap(path(7), fs());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->is_empty());
  // With no records there is nothing to map, so the loaded storage must not report itself as
  // mapped.
  EXPECT_FALSE(loaded->index().storage().is_mapped());
  EXPECT_FALSE(loaded->entry_point().has_value());

  // Low seven bits come first: 0xAC gives 44 and has its continuation bit set, 0x02 adds 2 * 128,
  // and the sum is 300.
  const std::vector<uint8_t> encoded = {0xAC, 0x02};
  util::ByteReader varint(encoded);
  EXPECT_EQ(*varint.read_varint_u64(), 300u);
}

// Covers both record encodings, because quantized records have another width and also depend on
// the parameters kept in the auxiliary block. A wrong offset or a lost parameter would show up as
// different hits.
TEST_F(SegmentFileTest, MappedRoundTripSearchesLikeTheOriginal) {
  for (bool sq8 : {false, true}) {
    FrozenSegment original = segment_of(400, 5, sq8);
    ASSERT_TRUE(original.save(path(), fs()).has_value());
    // The save goes through a ".tmp" neighbour, which must be gone once the call has succeeded.
    EXPECT_FALSE(fs().exists(path() + ".tmp").value());
    auto loaded = FrozenSegment::load_mmap(path(), fs());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_TRUE(loaded->index().storage().is_mapped());
    EXPECT_EQ(loaded->id(), 5u);
    EXPECT_EQ(loaded->index().storage().sq8(), sq8);
    EXPECT_EQ(loaded->index().params(), original.index().params());
    EXPECT_EQ(loaded->entry_point(), original.entry_point());
    EXPECT_EQ(search_all(*loaded), search_all(original)) << "sq8=" << sq8;

    // Writing the mapped segment again gives the same bytes.
    const std::vector<uint8_t> first = read_all(path());
    // Saves to a second name, since the records being written are still mapped from the first
    // file. Equal bytes also require the upper-level lists to be written in an order that a loaded
    // segment can reproduce.
    ASSERT_TRUE(loaded->save(dir_.file("copy.bin"), fs()).has_value());
    EXPECT_EQ(read_all(dir_.file("copy.bin")), first);
  }
}

// SQ8 records are narrower than their vectors in float32 would be: the loader must
// accept a record whose float-sized vector would not fit.
TEST_F(SegmentFileTest, QuantizedRecordsNarrowerThanFloatVectorsLoad) {
  // At 64 dimensions the vector outweighs the other fields. The float bound asserted below is 4 +
  // 128 + 256 = 388 bytes, while one byte per dimension needs 4 + 128 + 64 = 196 before the
  // remaining fields. At the usual 8 dimensions the gap would be only 24 bytes.
  SegmentConfig config = small_config(64).with_quantization(true);
  MutableSegment m =
      *MutableSegment::new_quantized(config.dimensions, config.params, config.distance_fn);
  const auto v = testing::random_vectors(300, 3, 64);
  for (uint32_t i = 0; i < v.size(); ++i) ASSERT_TRUE(m.insert_with_slot(v[i], i).has_value());
  FrozenSegment original = FrozenSegment::from_mutable(std::move(m), 1);
  // A float32 record would need 4 + 8 * 16 + 4 * 64 bytes before its fields.
  ASSERT_LT(original.index().storage().node_size(), 4u + 8 * 16 + 4 * 64);
  ASSERT_TRUE(original.save(path(), fs()).has_value());
  auto loaded = FrozenSegment::load_mmap(path(), fs());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE(loaded->index().storage().sq8());
  for (const auto& q : testing::random_vectors(20, 99, 64)) {
    EXPECT_EQ(loaded->search(q, 5, 30), original.search(q, 5, 30));
  }
}

// Both halves build their input from one saved version-2 file, so the records are known to be good
// and a failure points to the header handling.
TEST_F(SegmentFileTest, VersionOneAndOtherEntryPointBytes) {
  FrozenSegment original = segment_of(50, 5);
  ASSERT_TRUE(original.save(path(), fs()).has_value());
  const std::vector<uint8_t> v2 = read_all(path());
  const NodeStorage& s = original.index().storage();
  const size_t records = s.len() * s.node_size();

  // Version 1: records right after the 71-byte header, no block.
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + 71);
  // Version 1 differs here in the version field, the missing pad and the missing block; the 71
  // header bytes are otherwise reused unchanged.
  put_u32(v1, 8, 1);
  v1.insert(v1.end(), v2.begin() + 128, v2.begin() + 128 + records);
  write_all(path(), v1);
  auto loaded = FrozenSegment::load_mmap(path(), fs());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->len(), 50u);
  // The upper-level lists live in the auxiliary block, so a file without one has none. Search must
  // still work from the level-0 lists stored in the records, as the next check shows.
  EXPECT_FALSE(loaded->index().storage().has_upper_neighbors());
  // The query is stored vector 9 itself, at distance zero under L2, so the best hit has to be slot
  // 500 + 9.
  EXPECT_EQ(loaded->search(random_vectors(50, 1)[9], 1, 50)[0].slot, 509u);
  // Records at offset 71 are not used in place, where every float would be misaligned.
  const auto v1_records = loaded->index().storage().as_bytes();
  // The records must have been copied to 64-byte aligned memory, and the comparison that follows
  // shows that the copy kept their bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v1_records.data()) % 64, 0u);
  EXPECT_TRUE(std::equal(v1_records.begin(), v1_records.end(),
                         reinterpret_cast<const std::byte*>(v1.data() + 71)));

  // An entry-point byte other than 1 means none, and no u32 is read.
  for (uint8_t byte : {0, 2, 255}) {
    std::vector<uint8_t> no_ep(v2.begin(), v2.begin() + 20);
    no_ep.push_back(byte);
    // Resumes at 25 to leave out the 4-byte entry-point value. If the reader still consumed a
    // value here, the metric length and all later fields would be read 4 bytes too far on.
    no_ep.insert(no_ep.end(), v2.begin() + 25, v2.begin() + 71);
    no_ep.resize(128, 0);  // 67 header bytes, 61 pad
    // 67 header bytes round up to the same 128 as 71 do, so the records and block can be appended
    // without moving them.
    no_ep.insert(no_ep.end(), v2.begin() + 128, v2.end());
    write_all(path(), no_ep);
    auto none = FrozenSegment::load_mmap(path(), fs());
    ASSERT_TRUE(none.has_value()) << int(byte) << ": " << none.error().to_string();
    EXPECT_FALSE(none->entry_point().has_value());
    // The missing entry point does not affect the records: all 50 are still counted.
    EXPECT_EQ(none->len(), 50u);
  }
}

// Builds the auxiliary block field by field.
struct AuxBuilder {
  std::vector<uint8_t> b;
  // Each writer appends and then returns the builder through the comma operator, so a block reads
  // as one chain in file order.
  AuxBuilder& u8(uint8_t v) { return util::write_u8(b, v), *this; }
  AuxBuilder& u16(uint16_t v) { return util::write_u16(b, v), *this; }
  AuxBuilder& u32(uint32_t v) { return util::write_u32(b, v), *this; }
  AuxBuilder& u64(uint64_t v) { return util::write_u64(b, v), *this; }
  // Zero bytes are valid 0.0 floats. The list length is not written here; the caller puts it first
  // with u64.
  AuxBuilder& f32s(size_t n) { return b.resize(b.size() + 4 * n, 0), *this; }
  // Mode, trained, no params, no norms, no sums.
  AuxBuilder& prefix(uint8_t mode) { return u8(mode).u8(0).u8(0).u64(0).u64(0); }
  // 10 bytes that the reader still has to step over, which take the block from position 19 to 29.
  AuxBuilder& group1() { return u8(0).u8(0).u64(0); }
  // 26 bytes, from position 29 to 55: two single bytes and three 8-byte lengths, the first of them
  // for the RaBitQ codes.
  AuxBuilder& group2() { return u8(0).u8(0).u64(0).u64(0).u64(0); }
};

// Each case damages one thing and expects the message of the check that should catch it. The sizes
// in those messages follow from the record layout: neighbour ids start at 4, the 32 of them end at
// 132, and 8 floats bring the metadata to 164. With one byte per dimension it would be at 140,
// which is why claiming SQ8 over these records fails with "164, expected 140".
TEST_F(SegmentFileTest, DamagedFilesFailWithTheirMessages) {
  FrozenSegment original = segment_of(10, 5);
  ASSERT_TRUE(original.save(path(), fs()).has_value());
  const std::vector<uint8_t> good = read_all(path());
  const NodeStorage& s = original.index().storage();
  const uint64_t data_size = s.len() * s.node_size();
  const FileParts parts = FileParts::of(good, 128, data_size);
  const uint64_t node_size = s.node_size();

  using Mutate = std::function<std::vector<uint8_t>()>;
  // The edit is captured by value because the returned function runs later, in the loop, when this
  // call's argument is gone. Each run edits a fresh copy of the parts, so no damage carries over
  // to the next case.
  const auto header_edit = [&](auto edit) -> Mutate {
    return [&, edit] {
      FileParts p = parts;
      edit(p.header);
      return p.assemble();
    };
  };
  // Replaces the whole block. The bytes are captured by value for the same lifetime reason, and
  // assemble() gives them a correct length.
  const auto with_aux = [&](std::vector<uint8_t> aux) -> Mutate {
    return [&, aux] {
      FileParts p = parts;
      p.aux = aux;
      return p.assemble();
    };
  };
  // The 44 bytes that follow the sums: both groups empty and zero upper-level nodes. Appended to a
  // 19-byte prefix they give a complete 63-byte block, so a case can vary the front and still be
  // well formed behind it.
  const std::vector<uint8_t> upper_tail = AuxBuilder().group1().group2().u64(0).b;
  const auto aux_with = [&](AuxBuilder head) {
    head.b.insert(head.b.end(), upper_tail.begin(), upper_tail.end());
    return head.b;
  };

  // Expected messages are matched as prefixes. Where the remaining text is not pinned, as with I/O
  // and serialization failures, the prefix alone identifies the kind of error.
  struct Case {
    const char* name;
    Mutate bytes;
    std::string message;  // the display text, or a kind marker
  };
  const std::string short_file = "IO error: ";
  const std::string serialization = "Serialization error: ";
  // Positions in "Data too short" are offsets inside the block. For the upper list, 55 bytes come
  // before the node count; the count, node id, level count and list length then take 8 + 4 + 1 +
  // 2, so the first neighbour is missing at 70. Lengths are tried on both sides of the cap:
  // 1000000000 passes it and fails for lack of bytes, and 1000000001 is refused by the cap itself.
  const Case cases[] = {
      {"magic", header_edit([](auto& h) { h[0] = 'X'; }),
       "Storage error: Invalid segment magic: [88, 66, 83, 69, 71, 0, 0, 0]"},
      {"version", header_edit([](auto& h) { put_u32(h, 8, 3); }),
       "Storage error: Unsupported segment version: 3 (expected 1 or 2)"},
      {"metric blob too large", header_edit([](auto& h) { put_u32(h, 25, 4097); }),
       "Storage error: Distance function data too large: 4097 bytes (max 4096)"},
      {"empty metric blob",
       [&] {
         // Built by hand because the header gets shorter: bytes 25 to 29, the metric length and
         // its one-byte code, give way to a zero length.
         std::vector<uint8_t> f(good.begin(), good.begin() + 25);
         util::write_u32(f, 0);
         f.insert(f.end(), good.begin() + 30, good.end());
         return f;
       },
       serialization},
      {"metric code 3", header_edit([](auto& h) { h[29] = 3; }), serialization},
      {"params last byte 2", header_edit([](auto& h) { h[42] = 2; }), serialization},
      {"params blob too large", header_edit([](auto& h) { put_u32(h, 30, 4097); }),
       "Storage error: Params data too large: 4097 bytes (max 4096)"},
      {"cut inside the header", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 40); },
       short_file},
      {"cut inside the records",
       [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 128 + data_size - 1); },
       "Storage error: File too small: " + std::to_string(127 + data_size) + " bytes, need " +
           std::to_string(128 + data_size) + " bytes (data_offset=128, data_size=" +
           std::to_string(data_size) + ")"},
      {"records overflow", header_edit([](auto& h) { put_u32(h, 43, 0xFFFFFFFF); put_u32(h, 47, 0xFFFFFFFF); }),
       "Storage error: File too small: "},
      {"neighbors_offset outside", header_edit([&](auto& h) { put_u32(h, 51, node_size); }),
       "Storage error: Invalid segment: neighbors_offset " + std::to_string(node_size) +
           " >= node_size " + std::to_string(node_size)},
      {"vector_offset outside", header_edit([&](auto& h) { put_u32(h, 55, node_size + 4); }),
       "Storage error: Invalid segment: vector_offset " + std::to_string(node_size + 4) +
           " >= node_size " + std::to_string(node_size)},
      {"auxiliary too large",
       [&] {
         std::vector<uint8_t> f = good;
         // One byte above the limit. The refusal has to come from the stored length, since the
         // file holds nowhere near that much.
         put_u64(f, 128 + data_size, 1073741825);
         return f;
       },
       "Storage error: Auxiliary data too large: 1073741825 bytes (max 1073741824)"},
      {"auxiliary longer than the file",
       [&] {
         std::vector<uint8_t> f = good;
         // 1000 is well below the cap but more than what is left in this file, so the size check
         // passes and the read runs into the end of file.
         put_u64(f, 128 + data_size, 1000);
         return f;
       },
       short_file},
      {"mode 2", with_aux(aux_with(AuxBuilder().prefix(2))),
       "Storage error: Failed to deserialize auxiliary data: PQ storage mode is no longer supported"},
      {"mode 4", with_aux(aux_with(AuxBuilder().prefix(4))),
       "Storage error: Failed to deserialize auxiliary data: Invalid storage mode: 4"},
      {"norms at the cap", with_aux(AuxBuilder().u8(0).u8(0).u8(0).u64(1000000000).b),
       "Storage error: Failed to deserialize auxiliary data: Data too short: need 4 bytes at "
       "position 11, have 11"},
      {"norms above the cap", with_aux(AuxBuilder().u8(0).u8(0).u8(0).u64(1000000001).b),
       "Storage error: Failed to deserialize auxiliary data: Norms length 1000000001 exceeds "
       "safety cap"},
      {"sums above the cap", with_aux(AuxBuilder().u8(0).u8(0).u8(0).u64(0).u64(1000000001).b),
       "Storage error: Failed to deserialize auxiliary data: SQ8 sums length 1000000001 exceeds "
       "safety cap"},
      {"ends after retired group 1", with_aux(AuxBuilder().prefix(0).group1().b),
       "Storage error: Failed to deserialize auxiliary data: Data too short: need 8 bytes at "
       "position 29, have 29"},
      {"ends after group 2's second list",
       with_aux(AuxBuilder().prefix(0).group1().u8(0).u8(0).u64(0).u64(0).u32(0).b),
       "Storage error: Failed to deserialize auxiliary data: Data too short: need 8 bytes at "
       "position 47, have 51"},
      {"RaBitQ codes above the cap",
       with_aux(AuxBuilder().prefix(0).group1().u8(0).u8(0).u64(1000000001).b),
       "Storage error: Failed to deserialize auxiliary data: RaBitQ codes length 1000000001 "
       "exceeds safety cap"},
      {"upper list longer than the block",
       with_aux(AuxBuilder().prefix(0).group1().group2().u64(1).u32(0).u8(1).u16(65535).b),
       "Storage error: Failed to deserialize auxiliary data: Data too short: need 4 bytes at "
       "position 70, have 70"},
      // Checks that keep every read inside the map.
      {"neighbors_offset not 4", header_edit([](auto& h) { put_u32(h, 51, 8); }),
       "Storage error: Invalid segment: neighbors_offset is 8, expected 4"},
      {"max_neighbors not 2m", header_edit([](auto& h) { put_u32(h, 67, 30); }),
       "Storage error: Invalid segment: max_neighbors is 30, expected 2 * m = 2 * 16"},
      {"metadata_offset", header_edit([](auto& h) { put_u32(h, 59, 160); }),
       "Storage error: Invalid segment: metadata_offset is 160, expected 164"},
      {"SQ8 mode over float records", with_aux(aux_with(AuxBuilder().prefix(1))),
       "Storage error: Invalid segment: metadata_offset is 164, expected 140"},
      {"entry point past the end", header_edit([](auto& h) { put_u32(h, 21, 10); }),
       "Storage error: Invalid segment: entry_point is 10, expected below 10"},
      {"some norms", with_aux(aux_with(AuxBuilder().u8(0).u8(0).u8(0).u64(3).f32s(3).u64(0))),
       "Storage error: Invalid segment: norms length is 3, expected 0 or 10"},
      {"upper-level node past the end",
       with_aux(AuxBuilder().prefix(0).group1().group2().u64(1).u32(10).u8(0).b),
       "Storage error: Invalid segment: upper-level node id is 10, expected below 10"},
      {"upper-level neighbour past the end",
       with_aux(AuxBuilder().prefix(0).group1().group2().u64(1).u32(0).u8(1).u16(1).u32(99).b),
       "Storage error: Invalid segment: upper-level neighbour id is 99, expected below 10"},
  };
  // The same path is rewritten for each case, and the case name in the output tells which row
  // failed.
  for (const Case& c : cases) {
    write_all(path(), c.bytes());
    auto loaded = FrozenSegment::load_mmap(path(), fs());
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_TRUE(loaded.error().to_string().starts_with(c.message))
        << c.name << ": " << loaded.error().to_string();
  }

  // Accepted variants of the block.
  const std::pair<const char*, std::vector<uint8_t>> accepted[] = {
      {"empty block", {}},
      {"mode 3", aux_with(AuxBuilder().prefix(3))},
      {"trailing bytes", [&] { auto b = parts.aux; b.push_back(7); return b; }()},
  };
  // An empty block loads without auxiliary data, mode 3 loads as unquantized, and bytes after the
  // last field are ignored. The checks on length and quantization confirm that the records are
  // still read as 10 float vectors.
  for (const auto& [name, aux] : accepted) {
    FileParts p = parts;
    p.aux = aux;
    write_all(path(), p.assemble());
    auto loaded = FrozenSegment::load_mmap(path(), fs());
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error().to_string();
    EXPECT_EQ(loaded->len(), 10u);
    EXPECT_FALSE(loaded->index().storage().sq8());
  }
}

// Quantized records cannot be interpreted without the scalar parameters, so a file that lacks
// them, or denies being trained, must be refused at load and not at the first search.
TEST_F(SegmentFileTest, QuantizedFilesMustCarryTheirQuantizer) {
  FrozenSegment original = segment_of(10, 5, /*sq8=*/true);
  ASSERT_TRUE(original.save(path(), fs()).has_value());
  const NodeStorage& s = original.index().storage();
  const FileParts parts = FileParts::of(read_all(path()), 128, s.len() * s.node_size());
  // Confirms the meaning of the bytes patched below: byte 0 is the mode, with 1 for SQ8, and byte
  // 2 says that parameters follow. Byte 1 between them is the trained flag.
  ASSERT_EQ(parts.aux[0], 1);
  ASSERT_EQ(parts.aux[2], 1);
  const auto load_with = [&](std::vector<uint8_t> aux) {
    FileParts p = parts;
    p.aux = std::move(aux);
    write_all(path(), p.assemble());
    return FrozenSegment::load_mmap(path(), fs());
  };
  std::vector<uint8_t> untrained = parts.aux;
  // Clears the flag alone and leaves the parameters in place, so the rest of the block still
  // parses and the flag is the sole reason for the refusal.
  untrained[1] = 0;
  EXPECT_EQ(load_with(untrained).error().to_string(),
            "Storage error: Invalid segment: sq8_trained is 0, expected 1");
  std::vector<uint8_t> no_params = parts.aux;
  no_params[2] = 0;
  // The 8 parameter bytes at positions 3 to 10 must go together with their flag; otherwise they
  // would be read as the length of the norms list.
  no_params.erase(no_params.begin() + 3, no_params.begin() + 11);
  EXPECT_EQ(load_with(no_params).error().to_string(),
            "Storage error: SQ8 params missing despite trained flag");
  // The control case: the unmodified block passes through the same helper, so the two failures
  // above come from the edits.
  EXPECT_TRUE(load_with(parts.aux).has_value());
}

// Each row differs from the real segment, id 5 with 8 dimensions, L2 and no quantization, in one
// field. The rows therefore do not depend on the order of the checks.
TEST_F(SegmentFileTest, DirectoryExpectationsAreChecked) {
  FrozenSegment original = segment_of(10, 5);
  ASSERT_TRUE(original.save(path(), fs()).has_value());
  struct Case {
    SegmentExpectation expected;
    std::string message;
  };
  const Case cases[] = {
      {{6, 8, Metric::L2, false}, "Storage error: Invalid segment: id is 5, expected 6"},
      {{5, 16, Metric::L2, false},
       "Storage error: Segment 5 does not match the manifest: dimensions is 8, expected 16"},
      {{5, 8, Metric::Cosine, false},
       "Storage error: Segment 5 does not match the manifest: distance_fn is L2, expected Cosine"},
      {{5, 8, Metric::L2, true},
       "Storage error: Segment 5 does not match the manifest: quantization is none, expected sq8"},
  };
  for (const Case& c : cases) {
    auto loaded = load_segment_file(path(), fs(), &c.expected);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().to_string(), c.message);
  }
  const SegmentExpectation right{5, 8, Metric::L2, false};
  EXPECT_TRUE(load_segment_file(path(), fs(), &right).has_value());
  // A file that cannot be opened has to be reported as Io, distinct from the storage errors for
  // bad contents.
  auto missing = FrozenSegment::load_mmap(dir_.file("segment_9.bin"), fs());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<HNSWError::Io>());
}

// Unlike upper-level ids, which are checked at load, level-0 ids live in the records and are
// accepted unread. The bounds check therefore falls to search, and this test loads hostile lists
// to exercise it.
TEST_F(SegmentFileTest, LevelZeroIdsPastTheEndAreNeverFollowed) {
  FrozenSegment original = segment_of(10, 5);
  ASSERT_TRUE(original.save(path(), fs()).has_value());
  const NodeStorage& s = original.index().storage();
  FileParts parts = FileParts::of(read_all(path()), 128, s.len() * s.node_size());
  // Every level-0 list full of ids far beyond the map.
  for (size_t node = 0; node < 10; ++node) {
    // A record starts with its 2-byte neighbour count and has its ids from byte 4, so the writes
    // below fill all 32 places and end at 132, just before the vector.
    uint8_t* rec = parts.records.data() + node * s.node_size();
    const uint16_t count = 40;  // above max_neighbors too: clamped
    std::memcpy(rec, &count, 2);
    for (size_t i = 0; i < 32; ++i) {
      const uint32_t id = 0x7FFFFFF0u + static_cast<uint32_t>(i);
      std::memcpy(rec + 4 + 4 * i, &id, 4);
    }
  }
  write_all(path(), parts.assemble());
  auto loaded = FrozenSegment::load_mmap(path(), fs());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const auto q = random_vectors(1, 3)[0];
  // With all links unusable most nodes are out of reach, so fewer than 5 hits are acceptable. What
  // matters is that neither search reads outside the records.
  EXPECT_LE(loaded->search(q, 5, 20).size(), 5u);
  EXPECT_LE(loaded->search_with_filter(q, 5, 20, [](uint32_t) { return true; }).size(), 5u);
}

TEST_F(SegmentFileTest, FailedRenameRemovesTheTemporaryAndKeepsTheOldFile) {
  FrozenSegment first = segment_of(5, 5);
  ASSERT_TRUE(first.save(path(), fs()).has_value());
  const std::vector<uint8_t> before = read_all(path());
  // A directory in the way of the target makes the rename fail.
  ASSERT_TRUE(fs().mkdir(dir_.file("segment_6.bin")).has_value());
  FrozenSegment second = segment_of(5, 6);
  // The contents can be written to the temporary file, so the failure happens at the last step,
  // when that file is renamed onto the directory.
  auto saved = second.save(dir_.file("segment_6.bin"), fs());
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().to_string().starts_with("Storage error: Failed to rename segment file: "));
  EXPECT_FALSE(fs().exists(dir_.file("segment_6.bin.tmp")).value());
  // The failed save must not disturb the segment already stored beside it in the same directory.
  EXPECT_EQ(read_all(path()), before);
}

}  // namespace
}  // namespace vorbix::hnsw
