// Tests of the vector file, the records snapshot and the open-time snapshot: zero rows, row
// counts, the records snapshot reader's absent/error table, its writer, the replay cutoff and
// the multi-vector keys, damaged bitmaps and huge counts. Single-threaded apart from forks.
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/util/coding.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vorb/test_util.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::build_file;
using util::FaultRule;
using util::FsOp;

Bytes floats(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) util::write_f32(out, v);
  return out;
}

// The parts of a records snapshot, for building damaged ones.
struct RecordsBytes {
  // The reader loads version 2. A snapshot that says version 1 is treated as absent, not as an
  // error.
  std::uint32_t version = 2;
  std::vector<std::pair<std::string, std::uint32_t>> ids;
  // An empty bitmap is not an empty field: its serialized form takes 8 bytes, so this field and
  // `changed` are well formed by default.
  Bytes tombstones = util::Bitmap().serialize();
  std::vector<std::pair<std::uint32_t, std::string>> metadata;
  Bytes changed = util::Bitmap().serialize();
  // Left unset, the eight epoch bytes are missing from the end of the file. The reader accepts
  // that and reports epoch 0.
  std::optional<std::uint64_t> epoch = 0;

  // Writes the fields in file order, with each count and length taken from the data. A damaged
  // bitmap therefore gets a correct length in front of it, and only its content is at fault. No
  // checksum is added; a test that wants one appends it to the result.
  Bytes build() const {
    Bytes out = {'V', 'R', 'E', 'C'};
    util::write_u32(out, version);
    util::write_u32(out, static_cast<std::uint32_t>(ids.size()));
    for (const auto& [id, slot] : ids) {
      util::write_u32(out, static_cast<std::uint32_t>(id.size()));
      util::write_bytes(out, id);
      util::write_u32(out, slot);
    }
    util::write_u32(out, static_cast<std::uint32_t>(tombstones.size()));
    util::write_bytes(out, tombstones);
    util::write_u32(out, static_cast<std::uint32_t>(metadata.size()));
    for (const auto& [slot, text] : metadata) {
      util::write_u32(out, slot);
      util::write_u32(out, static_cast<std::uint32_t>(text.size()));
      util::write_bytes(out, text);
    }
    util::write_u32(out, static_cast<std::uint32_t>(changed.size()));
    util::write_bytes(out, changed);
    if (epoch) util::write_u64(out, *epoch);
    return out;
  }
};

// Portable Roaring bytes without runs: header, offsets, then array containers.
Bytes roaring_arrays(std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> containers,
                     std::uint32_t cookie = 12346) {
  // Containers are written in the order given and their keys are not checked, so a caller can
  // build a bitmap with keys out of order.
  Bytes out;
  util::write_u32(out, cookie);
  util::write_u32(out, static_cast<std::uint32_t>(containers.size()));
  for (const auto& [key, values] : containers) {
    util::write_u16(out, key);
    // The format stores the number of values less one, so a container needs at least one value: an
    // empty list would wrap around to 65535.
    util::write_u16(out, static_cast<std::uint16_t>(values.size() - 1));
  }
  // Values start after the header written so far and one 4-byte offset per container. For two
  // containers with one value each that is 8 + 2 * 4 + 2 * 4 = 24, so the offsets are 24 and 26
  // and the whole bitmap takes 28 bytes.
  std::uint32_t offset = static_cast<std::uint32_t>(out.size() + 4 * containers.size());
  for (const auto& [key, values] : containers) {
    util::write_u32(out, offset);
    offset += static_cast<std::uint32_t>(2 * values.size());
  }
  for (const auto& [key, values] : containers) {
    for (auto v : values) util::write_u16(out, v);
  }
  return out;
}

// Gives each test a directory of its own, so they can all use the same base name. Files are
// written directly through `posix_`, and a handle opened afterwards reads them back.
class SnapshotTest : public ::testing::Test {
 protected:
  std::string base() const { return dir_.file("db"); }
  void write(const std::string& path, const Bytes& bytes) {
    // A failed ASSERT in a helper returns from the helper only. The failure is recorded, but the
    // calling test goes on.
    ASSERT_TRUE(util::atomic_write(posix_, path, bytes));
  }
  std::unique_ptr<VorbFile> open() { return VorbFile::open(posix_, base()).value(); }
  // A storage file of dimension `dims` whose manifest holds `manifest` plus "vec_file" = 1.
  void write_family(std::uint32_t dims, VorbManifest manifest, const Bytes& vecs) {
    VorbHeader h;
    h.dimensions = dims;
    // The manifest is taken by value, so the added key does not show in the caller's copy. A
    // "vec_file" entry the caller had set is replaced.
    manifest.config.insert_or_assign("vec_file", 1);
    write(base() + ".vorb", build_file(h, manifest, {}));
    write(base() + ".vecs", vecs);
  }

  util::TempDir dir_;
  util::PosixFileSystem posix_;
};

// Three live slots (0 and 2 with zero rows, 4), a tombstone (5), and zero rows of slots no id
// names (1, 3 with -0.0, 6).
VorbManifest zero_rows_manifest() {
  VorbManifest m;
  m.id_to_index = {{"live-zero", 0}, {"live-negzero", 2}, {"live", 4}};
  m.deleted = util::Bitmap{5};
  return m;
}
Bytes zero_rows_vecs() {
  // Seven rows of two floats make 56 bytes. The row's position is its slot, so the order of this
  // list has to match the slots in the manifest above.
  Bytes vecs;
  for (auto row : {floats({0, 0}), floats({0, 0}), floats({-0.0f, -0.0f}), floats({-0.0f, 0}),
                   floats({1, 2}), floats({3, 4}), floats({0, 0})}) {
    vecs.insert(vecs.end(), row.begin(), row.end());
  }
  return vecs;
}

// A zero row in the vector file may be a real zero vector or a row nothing was stored in. The
// bytes cannot tell the two apart, so the load decides by whether the slot is live.
TEST_F(SnapshotTest, ZeroRowsAreVectorsOnlyForLiveSlots) {
  VorbManifest m = zero_rows_manifest();
  Bytes vecs = zero_rows_vecs();
  write_family(2, m, vecs);
  auto handle = open();
  VorbSnapshot snap = handle->load_persisted_snapshot_with_live_slots();
  // The count comes from the file, 56 bytes / 8 per row = 7, and not from the three ids, so slots
  // no id names are present as empty entries.
  ASSERT_EQ(snap.vectors.size(), 7u);
  EXPECT_EQ(snap.vectors[0], (std::vector<float>{0, 0}));
  EXPECT_FALSE(snap.vectors[1]);  // zero row, no live id
  ASSERT_TRUE(snap.vectors[2]);
  // Since -0.0f == 0.0f, comparing the values would not notice a lost sign; the sign bit has to be
  // looked at.
  EXPECT_TRUE(std::signbit((*snap.vectors[2])[0]));
  EXPECT_FALSE(snap.vectors[3]);  // -0.0 counts as zero
  EXPECT_EQ(snap.vectors[4], (std::vector<float>{1, 2}));
  // This row holds 3 and 4, so it is the tombstone and not the zero rule that empties the slot.
  EXPECT_FALSE(snap.vectors[5]);  // tombstoned
  EXPECT_FALSE(snap.vectors[6]);
  // Extra live slots (those of a records snapshot) make zero rows vectors.
  const util::Bitmap extra{1, 6};
  snap = handle->load_persisted_snapshot_with_live_slots(&extra);
  EXPECT_TRUE(snap.vectors[1]);
  EXPECT_TRUE(snap.vectors[6]);
  EXPECT_EQ(snap.dimensions, 2u);
  EXPECT_EQ(snap.deleted, std::vector<std::uint32_t>{5});
  // A records snapshot's naming: the same rows, the storage file's naming left undecoded.
  const VorbSnapshot replaced = handle->load_persisted_snapshot_with_live_slots(&extra, true);
  ASSERT_EQ(replaced.vectors.size(), snap.vectors.size());
  // Which rows are vectors must not depend on whose naming is returned. Slots 1 and 6 count
  // through `extra`, slots 0 and 2 still through the ids in the storage file.
  for (std::size_t s = 0; s < snap.vectors.size(); ++s) {
    EXPECT_EQ(replaced.vectors[s].has_value(), snap.vectors[s].has_value()) << s;
  }
  EXPECT_TRUE(replaced.vectors[0]);  // zero row of a slot the storage file names
  // These fields stay empty because the caller takes the ids, tombstones and metadata from the
  // records snapshot instead.
  EXPECT_TRUE(replaced.id_to_slot.empty());
  EXPECT_TRUE(replaced.deleted.empty());
  EXPECT_TRUE(replaced.metadata.empty());
}

// Rows left in the map name the same slots and hold the same floats as the copied vectors.
TEST_F(SnapshotTest, RowsInPlaceMatchTheCopiedVectors) {
  VorbManifest m = zero_rows_manifest();
  Bytes vecs = zero_rows_vecs();
  // 56 + 5 = 61 bytes still make 7 whole rows of 8 bytes. Both ways of loading must ignore the
  // tail.
  vecs.resize(vecs.size() + 5, 0x3F);  // a partial row
  write_family(2, m, vecs);
  // The handle must stay alive for the whole loop, as `mapped_rows` may view its map.
  auto handle = open();
  const util::Bitmap extra{1, 6};
  // The cast gives both list elements the same type. With a bare nullptr the type of the list
  // could not be deduced and the loop would not compile.
  for (const util::Bitmap* live : {static_cast<const util::Bitmap*>(nullptr), &extra}) {
    const VorbSnapshot copied = handle->load_persisted_snapshot_with_live_slots(live);
    const VorbSnapshot in_place = handle->load_persisted_snapshot_rows_in_place(live);
    EXPECT_TRUE(in_place.vectors.empty());
    ASSERT_EQ(in_place.row_is_vector.size(), copied.vectors.size());
    // `mapped_rows` counts floats, not rows: two per slot at dimension 2, and absent slots keep
    // their place so that slot s starts at s * 2.
    ASSERT_EQ(in_place.mapped_rows.size(), copied.vectors.size() * 2);
    for (std::size_t s = 0; s < copied.vectors.size(); ++s) {
      SCOPED_TRACE(s);
      ASSERT_EQ(in_place.row_is_vector[s] != 0, copied.vectors[s].has_value());
      if (!copied.vectors[s]) continue;
      const auto row = in_place.mapped_rows.subspan(s * 2, 2);
      // Compares the 8 bytes of the two floats, so a row of -0.0 that came back as 0.0 would be
      // noticed.
      EXPECT_EQ(std::memcmp(row.data(), copied.vectors[s]->data(), 8), 0);
    }
    EXPECT_EQ(in_place.id_to_slot, copied.id_to_slot);
    EXPECT_EQ(in_place.deleted, copied.deleted);
  }
}

TEST_F(SnapshotTest, RowCountIgnoresAPartialRow) {
  VorbManifest m;
  // At dimension 4 a row takes 16 bytes, so these 172 bytes are 10 rows and 12 bytes left over.
  Bytes vecs(10 * 16 + 12, 0x3F);
  write_family(4, m, vecs);
  auto handle = open();
  EXPECT_EQ(handle->vec_row_count(), 10u);
  EXPECT_EQ(handle->load_persisted_snapshot_with_live_slots().vectors.size(), 10u);
}

TEST_F(SnapshotTest, SnapshotWithoutVectorFileReadsVectorSectionsAndBlobs) {
  // With neither the "vec_file" key nor a vector file, the vectors come from sections of the
  // storage file that the manifest's nodes point to. Each Vectors node takes the next slot, in
  // list order.
  VorbHeader h;
  h.dimensions = 2;
  Bytes sections = floats({1, 2, 3});         // at 4096: more floats than D
  auto more = floats({5});                    // at 4108: fewer
  sections.insert(sections.end(), more.begin(), more.end());
  Bytes multi = {9, 9, 9};
  sections.insert(sections.end(), multi.begin(), multi.end());
  VorbManifest m;
  // Slot 0 points to three floats and is cut to the dimension, giving {1, 2}. Slot 1 points to one
  // float and keeps just {5}. Slot 2 has good bytes but a tombstone, and slot 3 points 1 GiB in,
  // past the end of the file. The MultiVectors node takes no slot.
  m.nodes = {{4096, 12, SegmentType::Vectors},
             {4108, 4, SegmentType::Vectors},
             {4096, 8, SegmentType::Vectors},  // slot 2 is tombstoned
             {1u << 30, 8, SegmentType::Vectors},
             {4112, 3, SegmentType::MultiVectors}};
  m.deleted = util::Bitmap{2};
  m.id_to_index = {{"a", 0}};
  m.metadata = {{0, R"({ "x" : 1, "a": [1.50, -0, 2e0] })"}, {1, "{"}};
  m.sparse_index_bytes = Bytes{7};
  // The values 0x105 and 0x210 do not fit the 8-bit settings they are read into. Only the low byte
  // is kept: 5 and 0x10.
  m.config = {{"muvera_repetitions", 0x105},
              {"muvera_partition_bits", 3},
              {"muvera_seed", 42},
              {"muvera_token_dim", 128},
              {"muvera_d_proj", 0x210}};
  write(base() + ".vorb", build_file(h, m, sections));
  auto snap = open()->load_persisted_snapshot_with_live_slots();
  // Four Vectors nodes give four slots, although two of them end up without a vector.
  ASSERT_EQ(snap.vectors.size(), 4u);
  EXPECT_EQ(snap.vectors[0], (std::vector<float>{1, 2}));
  EXPECT_EQ(snap.vectors[1], (std::vector<float>{5}));
  EXPECT_FALSE(snap.vectors[2]);
  EXPECT_FALSE(snap.vectors[3]);
  EXPECT_EQ(snap.multivec_bytes, multi);
  EXPECT_EQ(snap.sparse_index_bytes, Bytes{7});
  ASSERT_EQ(snap.metadata.size(), 1u);  // "{" is dropped
  // Kept as the compact text of the parsed value, whatever form the file's text has.
  EXPECT_EQ(snap.metadata.at(0), R"({"a":[1.5,0,2.0],"x":1})");
  ASSERT_TRUE(snap.multivec_config);
  EXPECT_EQ(snap.multivec_config->repetitions, 5);
  EXPECT_EQ(snap.multivec_config->d_proj, 0x10);
  // An optional key missing from the configuration leaves its setting unset; it does not become 0.
  EXPECT_FALSE(snap.multivec_config->pool_factor);
  EXPECT_EQ(snap.multivec_config->token_dim, 128u);
}

TEST_F(SnapshotTest, ReplayCutoffAndMultiVectorKeys) {
  // The epoch alone makes a cutoff, and the timestamp only adds to it. A timestamp without an
  // epoch gives no cutoff, as it cannot be tied to a log.
  const struct {
    ConfigMap config;
    std::optional<WalReplayCutoff> cutoff;
  } cases[] = {
      {{{"manifest_wal_epoch", 3}}, WalReplayCutoff{3, std::nullopt}},
      {{{"manifest_wal_epoch", 3}, {"manifest_wal_max_ts", 41}}, WalReplayCutoff{3, 41}},
      {{{"manifest_wal_max_ts", 41}}, std::nullopt},
  };
  for (const auto& c : cases) {
    VorbManifest m;
    m.config = c.config;
    write(base() + ".vorb", build_file(VorbHeader{}, m, {}));
    EXPECT_EQ(open()->manifest_wal_replay_cutoff(), c.cutoff);
  }
  // Holds all three optional keys but only three of the four required ones; the seed is missing.
  // The optional keys cannot make up for it, so nothing is read until the seed is added.
  ConfigMap three = {{"muvera_repetitions", 1}, {"muvera_partition_bits", 2},
                     {"muvera_token_dim", 3},   {"muvera_d_proj", 4},
                     {"muvera_pool_factor", 5}, {"muvera_max_tokens", 6}};
  EXPECT_FALSE(get_muvera_config(three));
  three.emplace("muvera_seed", 9);
  // The values follow the order of the struct's fields, where the seed comes third: repetitions 1,
  // partition bits 2, seed 9, token dimension 3, then the three optional settings.
  const PersistedMuveraConfig expect{1, 2, 9, 3, 4, 5, 6};
  EXPECT_EQ(get_muvera_config(three), expect);
  ConfigMap written;
  put_muvera_config(written, expect);
  // Whole maps are compared, so writing must give every key back and add none of its own.
  EXPECT_EQ(written, three);
}

TEST_F(SnapshotTest, RecordsSnapshotReaderTellsAbsentFromError) {
  // The storage file has to exist before `open()` can succeed, whatever the state of the records
  // file.
  ASSERT_TRUE(VorbFile::create(posix_, base(), 2));
  const std::string path = base() + ".records";
  // kAbsent is a successful call with no snapshot in it. kEof and kInvalid are failed calls that
  // differ in the kind of error.
  enum Expect { kLoads, kAbsent, kEof, kInvalid };
  RecordsBytes valid;
  // An id of 65536 bytes is the longest one accepted; `long_id` below is one byte longer and makes
  // the snapshot absent.
  valid.ids = {{std::string(65536, 'i'), 3}, {"b", 1}};
  valid.tombstones = util::Bitmap{2}.serialize();
  valid.metadata = {{1, R"({"a":1})"}, {2, "{"}, {3, "[1]"}};
  valid.changed = util::Bitmap{1, 3}.serialize();
  valid.epoch = 6;
  const Bytes good = valid.build();

  RecordsBytes no_epoch = valid;
  no_epoch.epoch.reset();
  // Magic, version 2 and an id count of 0: a complete start with nothing after it. The cases below
  // put further fields behind it.
  const Bytes twelve = {'V', 'R', 'E', 'C', 2, 0, 0, 0, 0, 0, 0, 0};
  RecordsBytes v1 = valid;
  v1.version = 1;
  RecordsBytes long_id = valid;
  long_id.ids[0].first = std::string(65537, 'i');
  RecordsBytes bad_utf8 = valid;
  bad_utf8.ids[1].first = "\xC3";
  RecordsBytes bad_bitmap = valid;
  // Container keys must ascend, so 5 before 3 makes the bitmap malformed although its length is
  // right.
  bad_bitmap.tombstones = roaring_arrays({{5, {1}}, {3, {1}}});
  RecordsBytes bad_changed = valid;
  bad_changed.changed = Bytes(8, 0);
  // Lengths above the limits, followed by nothing: the limit decides before the data runs out.
  Bytes huge_tombstones = twelve;
  util::write_u32(huge_tombstones, 16777217);
  Bytes huge_text = twelve;
  // An empty bitmap of 8 bytes, then one metadata entry for slot 0 whose text claims 16777217
  // bytes, one more than 2^24.
  util::write_u32(huge_text, 8);
  util::write_bytes(huge_text, util::Bitmap().serialize());
  util::write_u32(huge_text, 1);
  util::write_u32(huge_text, 0);
  util::write_u32(huge_text, 16777217);
  // As the writer ends it: with its checksum, which any changed byte fails.
  Bytes checked = good;
  testing::append_records_checksum(checked);
  Bytes flipped = checked;
  // The first id starts at byte 16, after the magic, version, id count and id length. Byte 20
  // therefore turns an 'i' into an 'h', which is still valid UTF-8 and the same length, so only
  // the checksum can notice.
  flipped[20] ^= 0x01;
  Bytes other_epoch = checked;
  // The low byte of the epoch, which goes from 6 to 7. The file stays well formed in every other
  // way.
  other_epoch[good.size() - 8] = 7;
  // One more than 100000000, the count that a later test shows getting past this limit.
  Bytes n_too_big = twelve;
  n_too_big[8] = 0x01;
  n_too_big[9] = 0xE1;
  n_too_big[10] = 0xF5;
  n_too_big[11] = 0x05;  // 100000001

  // A wrong magic or version, or a count or length above its limit, makes the snapshot absent.
  // Data that ends too early is an end-of-file error, and malformed content is invalid. Seven
  // bytes do not complete the version and count as absent, while eight do and then lack the id
  // count. The checksum may be missing altogether, but any bytes after the epoch must form a
  // complete and matching one.
  const struct {
    const char* name;
    std::optional<Bytes> file;
    Expect expect;
  } cases[] = {
      {"missing", std::nullopt, kAbsent},
      {"valid", good, kLoads},
      {"no epoch", no_epoch.build(), kLoads},
      {"8 bytes", Bytes(good.begin(), good.begin() + 8), kEof},
      {"12 bytes with n = 0", twelve, kEof},
      {"7 bytes", Bytes(good.begin(), good.begin() + 7), kAbsent},
      {"foreign magic", Bytes{'V', 'R', 'E', 'X', 2, 0, 0, 0}, kAbsent},
      {"version 1", v1.build(), kAbsent},
      {"n above the limit", n_too_big, kAbsent},
      {"id of 65537 bytes", long_id.build(), kAbsent},
      {"tombstones above the limit", huge_tombstones, kAbsent},
      {"metadata text above the limit", huge_text, kAbsent},
      {"id not UTF-8", bad_utf8.build(), kInvalid},
      {"tombstones malformed", bad_bitmap.build(), kInvalid},
      {"changed slots malformed", bad_changed.build(), kInvalid},
      {"cut inside an id", Bytes(good.begin(), good.begin() + 100), kEof},
      {"cut before the changed slots", Bytes(good.begin(), good.end() - 8 - 4 - 18), kEof},
      {"with its checksum", checked, kLoads},
      {"with its checksum, an id byte changed", flipped, kInvalid},
      {"with its checksum, its epoch changed", other_epoch, kInvalid},
      {"its checksum cut by a byte", Bytes(checked.begin(), checked.end() - 1), kInvalid},
      {"a byte after its epoch", [&] { Bytes b = good; b.push_back(0); return b; }(), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so that "missing" really finds none.
    ASSERT_TRUE(posix_.remove_all(path));
    if (c.file) write(path, *c.file);
    auto handle = open();
    auto r = handle->load_records_snapshot();
    switch (c.expect) {
      case kLoads:
        // The outer value says the read succeeded, the inner one that there was a snapshot.
        ASSERT_TRUE(r && *r);
        // The handle's own answer for the epoch must agree with the loaded one, also when the file
        // ends without an epoch.
        EXPECT_EQ(handle->records_snapshot_epoch(), (*r)->wal_truncation_epoch);
        break;
      case kAbsent:
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_FALSE(handle->records_snapshot_epoch());
        break;
      case kEof:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StorageErrorKind::kUnexpectedEof);
        EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
        break;
      case kInvalid:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StorageErrorKind::kInvalidData);
        break;
    }
  }
  write(path, good);
  // The handle is gone after this statement. The ids and texts stay valid because the snapshot
  // holds the map they view.
  auto loaded = open()->load_records_snapshot().value().value();
  EXPECT_EQ(loaded.id_to_slot.size(), 2u);
  EXPECT_EQ(loaded.deleted, std::vector<std::uint32_t>{2});
  EXPECT_EQ(loaded.metadata.size(), 2u);  // "{" skipped, the others kept
  EXPECT_EQ(loaded.dirty_since_flush, (util::Bitmap{1, 3}));
  EXPECT_EQ(loaded.wal_truncation_epoch, 6u);
  write(path, no_epoch.build());
  EXPECT_EQ(open()->load_records_snapshot().value().value().wal_truncation_epoch, 0u);
  write(path, flipped);
  EXPECT_EQ(open()->load_records_snapshot().error().message(), "it fails its checksum");
  // A file there that cannot be read is an error that names it, not an absent snapshot.
  ASSERT_TRUE(posix_.remove_all(path));
  // A FIFO exists but is not a regular file. A plain open for reading would wait for a writer, so
  // the reader has to turn it down with an error.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = open()->load_records_snapshot();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + path + ": Not a regular file or directory");
}

// Malformed bitmaps from files are refused wherever they appear: the manifest's tombstones
// and both bitmaps of the records snapshot.
TEST_F(SnapshotTest, DamagedBitmapsAreRefused) {
  // Container keys have 16 bits, so there can be at most 65536 containers. The count alone is
  // enough to refuse this one; no container follows.
  Bytes many;
  util::write_u32(many, 12346);
  util::write_u32(many, 65537);
  Bytes zero_runs = {0x3B, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes valid = roaring_arrays({{0, {1, 2}}});
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"foreign cookie", Bytes{0x39, 0x30, 0, 0, 0, 0, 0, 0}},
      {"65537 containers", many},
      {"keys out of order", roaring_arrays({{5, {1}}, {3, {1}}})},
      {"run container without runs", zero_runs},
      {"truncated", Bytes(valid.begin(), valid.end() - 1)},
  };
  ASSERT_TRUE(VorbFile::create(posix_, base(), 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte is enough for the length: the longest case, two containers of one value each, takes
    // 28 bytes.
    Bytes field4 = {static_cast<std::uint8_t>(c.bytes.size())};
    field4.insert(field4.end(), c.bytes.begin(), c.bytes.end());
    Bytes manifest = {0x00, 0x00, 0x00};
    manifest.insert(manifest.end(), field4.begin(), field4.end());
    for (int i = 0; i < 8; ++i) manifest.push_back(0);
    EXPECT_FALSE(VorbManifest::decode(manifest));

    // Each snapshot has one damaged bitmap and keeps the valid empty one in the other place, so
    // the refusal can only come from the damaged field.
    RecordsBytes tomb;
    tomb.tombstones = c.bytes;
    RecordsBytes changed;
    changed.changed = c.bytes;
    for (const RecordsBytes* r : {&tomb, &changed}) {
      write(base() + ".records", r->build());
      auto loaded = open()->load_records_snapshot();
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), StorageErrorKind::kInvalidData);
    }
  }
}

// Counts read from P.records size nothing beyond what the bytes allow: a 12-byte file claiming
// 100000000 ids fails at once in a child whose address space is capped.
TEST_F(SnapshotTest, HugeRecordCountFailsFastUnderAnAllocationCap) {
#if defined(__SANITIZE_ADDRESS__)
  // ASan reserves far more address space than the cap allows, so the child could not run under it.
  GTEST_SKIP() << "address-space caps do not combine with ASan";
#else
  ASSERT_TRUE(VorbFile::create(posix_, base(), 2));
  Bytes file = {'V', 'R', 'E', 'C', 2, 0, 0, 0};
  util::write_u32(file, 100000000);
  write(base() + ".records", file);
  // The limit holds for a whole process and, with the hard limit lowered too, cannot simply be
  // raised again. It is therefore set in a child, and the tests that follow run without it.
  const int status = testing::run_in_child([&] {
    // The cap is 768 MiB. Reserving even 16 bytes for each claimed id would take 1.6 GB and fail,
    // so the reader reaches its end-of-file error only if it does not trust the count.
    rlimit cap{768u << 20, 768u << 20};
    ::setrlimit(RLIMIT_AS, &cap);
    auto handle = VorbFile::open(posix_, base());
    if (!handle) return 3;
    auto r = (*handle)->load_records_snapshot();
    // Gives 0 only for the expected end-of-file error. A load that succeeds or fails in another
    // way gives 1, and 3 above means the storage file did not open.
    return !r && r.error().kind() == StorageErrorKind::kUnexpectedEof ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
#endif
}

TEST_F(SnapshotTest, RecordsSnapshotWriterRoundTrip) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  RecordTable t = testing::sample_records(4, 2);
  t.remove("r1");                         // tombstoned, keeps its metadata here
  t.update_metadata(2, std::nullopt);     // no metadata: not listed
  // Adds a slot without id or metadata. It must not show up in the snapshot, not even among the
  // deleted slots, where only slot 1 is expected.
  t.push_empty_slot();
  const util::Bitmap dirty{0, 3};
  ASSERT_TRUE(handle->write_records_snapshot(t, dirty, 9));
  // The snapshot is written under a temporary name and renamed into place; after a success nothing
  // of it may be left behind.
  EXPECT_FALSE(posix_.exists(base() + ".records.tmp").value());
  auto snap = handle->load_records_snapshot().value().value();
  EXPECT_EQ(IdMap(snap.id_to_slot.begin(), snap.id_to_slot.end()), t.id_to_slot());
  EXPECT_EQ(snap.deleted, std::vector<std::uint32_t>{1});
  // Slots 0, 1 and 3: slot 2 lost its metadata and the empty slot never had any, while the
  // tombstoned slot 1 still counts.
  EXPECT_EQ(snap.metadata.size(), 3u);
  EXPECT_EQ(snap.metadata.at(1), util::json_dump(*t.metadata(1)).value());
  EXPECT_EQ(snap.dirty_since_flush, dirty);
  EXPECT_EQ(snap.wal_truncation_epoch, 9u);

  // Metadata the JSON writer refuses ends the snapshot; P.records keeps its old content.
  const Bytes before = posix_.read_file(base() + ".records").value();
  // The byte 0xFF never occurs in UTF-8, so this text cannot be written as JSON.
  t.update_metadata(0, util::Json{{"bad", std::string("\xFF")}});
  auto refused = handle->write_records_snapshot(t, dirty, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::kInvalidData);
  // The refused write carried epoch 10, so even a partly replaced file would differ from the old
  // bytes.
  EXPECT_EQ(posix_.read_file(base() + ".records").value(), before);
}

// A table of many pieces (ids and texts encoded on the pool) gives the bytes of a field-by-field
// writer.
TEST_F(SnapshotTest, RecordsSnapshotOfManyPiecesIsWrittenFieldByField) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  RecordTable t = testing::sample_records(100'000, 2);
  // The steps of 7 and 11 spread removed ids and missing metadata over the whole table, so that
  // gaps fall into many pieces and not just at the ends.
  for (std::uint32_t i = 0; i < 100'000; i += 7) t.remove("r" + std::to_string(i));
  for (std::uint32_t i = 3; i < 100'000; i += 11) t.update_metadata(i, std::nullopt);
  const util::Bitmap dirty{5, 70'000};
  ASSERT_TRUE(handle->write_records_snapshot(t, dirty, 12));

  Bytes expected = {'V', 'R', 'E', 'C'};
  util::write_u32(expected, 2);
  util::write_u32(expected, static_cast<std::uint32_t>(t.id_count()));
  // The ids have no sorted order in the file; the writer must keep the order in which the table
  // visits them, even though pieces are encoded at the same time.
  t.for_each_id([&](std::string_view id, std::uint32_t slot) {
    util::write_u32(expected, static_cast<std::uint32_t>(id.size()));
    util::write_bytes(expected, id);
    util::write_u32(expected, slot);
  });
  const Bytes deleted = t.deleted().serialize();
  util::write_u32(expected, static_cast<std::uint32_t>(deleted.size()));
  util::write_bytes(expected, deleted);
  std::vector<std::uint32_t> slots;
  // Metadata is listed ascending by slot. Tombstones are not looked at here, so a removed slot
  // that still has its record and metadata is listed too.
  for (std::uint32_t s = 0; s < t.slot_count(); ++s) {
    if (t.has_record(s) && t.has_metadata(s)) slots.push_back(s);
  }
  util::write_u32(expected, static_cast<std::uint32_t>(slots.size()));
  for (std::uint32_t s : slots) {
    const std::string text = t.metadata_text(s).value();
    util::write_u32(expected, s);
    util::write_u32(expected, static_cast<std::uint32_t>(text.size()));
    util::write_bytes(expected, text);
  }
  const Bytes changed = dirty.serialize();
  util::write_u32(expected, static_cast<std::uint32_t>(changed.size()));
  util::write_bytes(expected, changed);
  util::write_u64(expected, 12);
  // The checksum comes last, after the epoch, so it can only be added once all other bytes are in
  // place.
  testing::append_records_checksum(expected);
  EXPECT_EQ(posix_.read_file(base() + ".records").value(), expected);
}

TEST_F(SnapshotTest, RecordsSnapshotDirectorySyncFailures) {
  util::FaultFileSystem fs(posix_);
  auto handle = VorbFile::create(fs, base(), 2).value();
  const RecordTable t = testing::sample_records(2, 2);
  // Each fault fires once and so meets exactly the write that follows it. EINVAL from a directory
  // sync is tolerated, as some file systems do not support the call; EIO is a real failure and is
  // reported.
  fs.add_fault(FaultRule::once(FsOp::kSyncDir, EINVAL));
  EXPECT_TRUE(handle->write_records_snapshot(t, {}, 1));
  fs.add_fault(FaultRule::once(FsOp::kSyncDir, EIO));
  auto r = handle->write_records_snapshot(t, {}, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errno_value(), EIO);
  fs.add_fault(FaultRule::once(FsOp::kRename, EIO));
  EXPECT_FALSE(handle->write_records_snapshot(t, {}, 3));
  // When the rename fails, the temporary file already exists and the writer has to remove it
  // itself.
  EXPECT_FALSE(posix_.exists(base() + ".records.tmp").value());
}

TEST_F(SnapshotTest, RecordsNewerThanVorbComparesModificationTimes) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  // Without a records file the answer is no; it is not an error.
  EXPECT_FALSE(handle->records_newer_than_vorb());
  write(base() + ".records", RecordsBytes().build());
  const auto set_time = [](const std::string& p, long sec, long nsec) {
    // Sets the access and the modification time to the same value.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  set_time(base() + ".vorb", 1000, 500);
  set_time(base() + ".records", 1000, 500);
  // Equal times count as newer, so a records file written within the same clock tick as the
  // storage file is not passed over.
  EXPECT_TRUE(handle->records_newer_than_vorb());
  // A single nanosecond earlier is enough for the answer to be no, so the comparison must not
  // round to seconds.
  set_time(base() + ".records", 1000, 499);
  EXPECT_FALSE(handle->records_newer_than_vorb());
  // The nanoseconds are smaller here (0 against 500) but the second is later: seconds are compared
  // first.
  set_time(base() + ".records", 1001, 0);
  EXPECT_TRUE(handle->records_newer_than_vorb());
}

// (mappings of files under `dir`, of which writable).
std::pair<int, int> family_mappings(const std::string& dir) {
  // Linux lists one mapping per line, starting with the address range and the permissions, such as
  // "r--s" or "rw-p", and ending with the path.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::pair<int, int> out;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    // Matches the directory anywhere in the line, so mappings of libraries and of the heap are
    // left out.
    if (line.find(dir) == std::string::npos) continue;
    ++out.first;
    if (perms.find('w') != std::string::npos) ++out.second;
  }
  return out;
}

// Rows are written with positional writes after allocation, never through a writable map:
// a full disk is an error value, not a signal.
TEST_F(SnapshotTest, FullDiskIsAnErrorAndNoMapIsWritable) {
  util::FaultFileSystem fs(posix_);
  auto handle = VorbFile::create(fs, base(), 2).value();
  RecordTable t = testing::sample_records(3, 2);
  ASSERT_TRUE(handle->ensure_vector_file(3 * 8));
  ASSERT_TRUE(handle->write_vector_rows(t, util::Bitmap{0, 1, 2}));
  ASSERT_TRUE(handle->sync_vector_file());
  EXPECT_EQ(handle->vec_row_count(), 3u);

  // Makes the next allocation fail as a full disk would, without filling one.
  fs.add_fault(FaultRule::once(FsOp::kAllocate, ENOSPC));
  auto full = handle->ensure_vector_file(1000 * 8);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().errno_value(), ENOSPC);
  // Still 24 bytes, three rows of 8, and not the 8000 that were asked for.
  EXPECT_EQ(posix_.stat(base() + ".vecs").value().size, 3u * 8);  // not left half-grown
  EXPECT_FALSE(handle->has_vec_map());  // so the next checkpoint is a full one

  // The fault is used up, so this call succeeds. It asks for the size the file already has and
  // brings back the map that the failed call dropped.
  ASSERT_TRUE(handle->ensure_vector_file(3 * 8));
  ASSERT_TRUE(handle->write_vorb_manifest(t, {}));
  auto reopened_snap = handle->load_persisted_snapshot_with_live_slots();
  EXPECT_EQ(reopened_snap.vectors.size(), 3u);
  EXPECT_TRUE(handle->has_vec_map());
  EXPECT_TRUE(handle->has_storage_map());
  const auto [mapped, writable] = family_mappings(dir_.path());
  // Exactly two also means that the load just before left no further map of either file open.
  EXPECT_EQ(mapped, 2);  // P.vorb and P.vecs
  EXPECT_EQ(writable, 0);

  // The row rule: a tombstone and a vector of another length give zero rows.
  t.remove("r1");
  // Takes slot 3 with three floats in a table of dimension 2, so there is no row of the right
  // length to store.
  t.set("odd", {1, 2, 3});
  ASSERT_TRUE(handle->ensure_vector_file(4 * 8));
  // Only slots 1 and 3 are written. Row 2 must keep the bytes of the first write, which the last
  // check of this test looks at.
  ASSERT_TRUE(handle->write_vector_rows(t, util::Bitmap{1, 3}));
  const Bytes rows = posix_.read_file(base() + ".vecs").value();
  ASSERT_EQ(rows.size(), 32u);
  // Row s covers bytes s * 8 to s * 8 + 8: bytes 8 to 16 belong to the tombstoned slot 1, 24 to 32
  // to the vector of the wrong length, and 16 to 24 to the untouched slot 2.
  EXPECT_EQ(Bytes(rows.begin() + 8, rows.begin() + 16), Bytes(8, 0));
  EXPECT_EQ(Bytes(rows.begin() + 24, rows.end()), Bytes(8, 0));
  EXPECT_EQ(Bytes(rows.begin() + 16, rows.begin() + 24), floats({2, 2.25f}));
}

// Lists in file order: ascending ones are kept as they are; others are sorted, and of two
// entries for one slot the later wins.
TEST(SlotMetadataTest, OrdersBySlotAndTheLaterEntryWins) {
  using E = SlotMetadata::Entry;
  const SlotMetadata ascending({E{1, "a"}, E{4, "b"}, E{9, "c"}});
  EXPECT_EQ(ascending.entries(), (std::vector<E>{{1, "a"}, {4, "b"}, {9, "c"}}));
  // Slot 4 appears three times, as x, y and w, and slot 1 as a and b. Sorting must keep entries of
  // one slot in their given order, or the last one could not be told from the others.
  SlotMetadata mixed({E{4, "x"}, E{1, "a"}, E{4, "y"}, E{0, "z"}, E{1, "b"}, E{4, "w"}});
  EXPECT_EQ(mixed.entries(), (std::vector<E>{{0, "z"}, {1, "b"}, {4, "w"}}));
  EXPECT_EQ(mixed.at(4), "w");
  EXPECT_FALSE(mixed.contains(2));
  // `at` throws for a slot without text, where `contains` answers false and `find` gives nothing.
  EXPECT_THROW((void)mixed.at(2), std::out_of_range);
  mixed.erase_if([](std::uint32_t slot) { return slot == 1; });
  EXPECT_EQ(mixed.entries(), (std::vector<E>{{0, "z"}, {4, "w"}}));
  EXPECT_TRUE(SlotMetadata().empty());
}

// A load's stored texts: compact ones stay views of the stored bytes, others are held in their
// compact form (also after a move), and one that does not parse is dropped.
TEST(SlotMetadataTest, StoredTextsAreViewedCheckedOrWrittenAnew) {
  using E = SlotMetadata::Entry;
  const std::vector<std::string_view> parts = {R"({"a":1})", R"({ "b" : [1.50] })", "{", "[1,2]",
                                               R"({"x":2})"};
  std::string stored;
  std::vector<std::size_t> at;
  for (const std::string_view part : parts) {
    // Only offsets are noted while the string grows, because appending may move its buffer. The
    // views are made afterwards, from the finished string.
    at.push_back(stored.size());
    stored += part;
  }
  const auto part = [&](std::size_t i) {
    return std::string_view(stored).substr(at[i], parts[i].size());
  };
  // The slots are out of order and slot 3 comes twice. Its second text wins, slot 2 is dropped
  // because "{" does not parse, and slot 1 is written anew, which leaves slots 1, 3 and 5.
  const std::vector<E> entries = {{3, part(0)}, {1, part(1)}, {2, part(2)}, {5, part(3)},
                                  {3, part(4)}};
  SlotMetadata loaded = SlotMetadata::from_stored(entries);
  // The rewritten text has 11 characters, short enough for common libraries to keep inside the
  // string object itself. Its view survives the move only if that object stays where it is, which
  // moving the deque ensures.
  const SlotMetadata moved = std::move(loaded);
  EXPECT_EQ(moved.entries(),
            (std::vector<E>{{1, R"({"b":[1.5]})"}, {3, R"({"x":2})"}, {5, "[1,2]"}}));
  EXPECT_EQ(moved.at(3).data(), stored.data() + at[4]);  // compact: the stored bytes themselves
  EXPECT_EQ(moved.at(5).data(), stored.data() + at[3]);
  const char* rewritten = moved.at(1).data();
  // The address lies outside the stored bytes, so this text is held by the metadata object and is
  // no view of the input.
  EXPECT_TRUE(rewritten < stored.data() || rewritten >= stored.data() + stored.size());
  EXPECT_TRUE(SlotMetadata::from_stored({}).empty());
}

}  // namespace
}  // namespace vorbix::vorb
