// Tests of the storage file's codecs: header, manifest prefix, footer and manifest, including
// the damaged-input tables. Single-threaded.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/vorb/footer.h"
#include "src/vorb/header.h"
#include "src/vorb/manifest.h"

namespace vorbix::vorb {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kEmptyBitmap = {0x3A, 0x30, 0, 0, 0, 0, 0, 0};

// The empty manifest with `field` bytes replaced: fields are nodes, prev, max_node_id,
// deleted, id_to_index, index_to_id, metadata, metadata_index, config, the last three blobs.
Bytes manifest_with(std::vector<Bytes> fields) {
  Bytes out;
  for (const Bytes& f : fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<Bytes> empty_fields() {
  Bytes deleted = {0x08};
  deleted.insert(deleted.end(), kEmptyBitmap.begin(), kEmptyBitmap.end());
  return {{0x00}, {0x00}, {0x00}, deleted, {0x00}, {0x00}, {0x00}, {0x00}, {0x00}, {0x00},
          {0x00}, {0x00}};
}

TEST(HeaderTest, RoundTripAndLenientCodes) {
  VorbHeader h;
  h.dimensions = 3;
  h.count = 0x0102030405060708;
  h.hnsw_m = 70000;
  h.metric = Metric::InnerProduct;
  h.quantization = QuantizationCode::Sq8;
  auto bytes = h.to_bytes();
  EXPECT_EQ(std::memcmp(bytes.data(), "VORB", 4), 0);
  EXPECT_EQ(bytes[12], 0x08);  // count: unaligned little-endian u64 at 12
  EXPECT_EQ(bytes[19], 0x01);
  EXPECT_EQ(VorbHeader::from_bytes(bytes).value(), h);

  // Unknown codes fall back; versions are never compared.
  bytes[21] = 3;
  bytes[20] = 7;
  bytes[4] = 9;
  bytes[6] = 9;
  const VorbHeader read = VorbHeader::from_bytes(bytes).value();
  EXPECT_EQ(read.metric, Metric::L2);
  EXPECT_EQ(read.quantization, QuantizationCode::F32);
  EXPECT_EQ(read.version_major, 9);
  EXPECT_EQ(read.count, h.count);

  bytes[0] = 'X';
  auto bad = VorbHeader::from_bytes(bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid magic bytes");
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::kInvalidData);
}

TEST(FooterTest, CrcCoversTheStoredBytes) {
  const VorbFooter f = VorbFooter::make(4096, 4124);
  auto bytes = f.to_bytes();
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 8)),
            (Bytes{0x02, 0xB0, 0xED, 0x0D, 0x01, 0, 0, 0}));
  EXPECT_EQ(f.crc, util::crc32(std::span<const std::uint8_t>(bytes.data(), 60)));
  EXPECT_TRUE(VorbFooter::from_bytes(bytes).verify());

  // Reserved bytes count as stored: a footer whose CRC covers them still verifies.
  bytes[30] = 0x55;
  const std::uint32_t crc = util::crc32(std::span<const std::uint8_t>(bytes.data(), 60));
  std::memcpy(bytes.data() + 60, &crc, 4);
  EXPECT_TRUE(VorbFooter::from_bytes(bytes).verify());
  bytes[63] ^= 1;
  EXPECT_FALSE(VorbFooter::from_bytes(bytes).verify());
  // A different version is covered by the CRC but not compared.
  VorbFooter other = VorbFooter::make(1, 2);
  other.version = 7;
  auto ob = other.to_bytes();
  other.crc = util::crc32(std::span<const std::uint8_t>(ob.data(), 60));
  EXPECT_TRUE(other.verify());
}

TEST(ManifestTest, EmptyManifestBytesAndPrefix) {
  const Bytes encoded = VorbManifest().encode();
  const Bytes expected = manifest_with(empty_fields());
  EXPECT_EQ(encoded, expected);
  ASSERT_EQ(encoded.size(), 20u);
  const ManifestHeader prefix = ManifestHeader::make(encoded);
  EXPECT_EQ(prefix.length, 20u);
  EXPECT_TRUE(prefix.verify(encoded));
  EXPECT_FALSE(prefix.verify(std::span(encoded).first(19)));
  // Large manifests are checksummed in pieces; the result is the plain CRC of the whole.
  Bytes big(9 * (1 << 20) + 123);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  EXPECT_EQ(ManifestHeader::make(big).crc, util::crc32(big));
  EXPECT_TRUE(ManifestHeader::make(big).verify(big));
  EXPECT_EQ(align_to_page(0), 0u);
  EXPECT_EQ(align_to_page(1), 8192u);
  EXPECT_EQ(align_to_page(8192), 8192u);
  EXPECT_EQ(align_to_page(8192 + 8193), 24576u);
}

TEST(ManifestTest, FullyPopulatedManifestRoundTripsByteForByte) {
  VorbManifest m;
  m.nodes = {{8192, 10, SegmentType::IndexMetadata},
             {16384, 8193, SegmentType::MultiVectors},
             {1ull << 40, 0xFFFFFFFFu, SegmentType::SparseVectors}};
  m.deleted = util::Bitmap{1, 7, 70000};
  const std::string long_id(300, 'x');  // the manifest views its ids
  m.id_to_index = {{"a", 0}, {"é", 2}, {"b", 3}, {long_id, 1u << 31}};
  m.metadata = {{0, R"({"k":1})"}, {3, "[]"}, {9, ""}};
  m.metadata_index = Bytes{1, 2, 3};
  m.config = {{"count", 4}, {"hnsw_m", 70000}, {"manifest_wal_max_ts", UINT64_MAX}};
  m.multivec_offsets = Bytes{};
  m.edge_store_bytes = Bytes(200, 0xEE);
  const Bytes encoded = m.encode();
  auto decoded = VorbManifest::decode(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->encode(), encoded);
  EXPECT_EQ(decoded->nodes, m.nodes);
  EXPECT_EQ(decoded->deleted, m.deleted);
  EXPECT_EQ(decoded->id_map(), m.id_map());
  EXPECT_EQ(decoded->metadata, m.metadata);
  EXPECT_EQ(decoded->config, m.config);
  EXPECT_EQ(decoded->metadata_index, m.metadata_index);
  EXPECT_EQ(decoded->multivec_offsets, m.multivec_offsets);
  EXPECT_FALSE(decoded->sparse_index_bytes);
  EXPECT_EQ(decoded->edge_store_bytes, m.edge_store_bytes);
  EXPECT_EQ(decoded->max_node_id(), 1u << 31);
  // Trailing bytes are not examined.
  Bytes longer = encoded;
  longer.push_back(0xFF);
  EXPECT_TRUE(VorbManifest::decode(longer));
}

// The field-by-field serial writer the manifest format was first written with.
Bytes reference_encoding(const VorbManifest& m) {
  Bytes out;
  const auto bytes = [&](std::span<const std::uint8_t> b) {
    util::write_varint_u64(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
  };
  const auto text = [&](std::string_view t) {
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
  };
  const auto optional = [&](const std::optional<Blob>& b) {
    out.push_back(b ? 1 : 0);
    if (b) bytes(*b);
  };
  util::write_varint_u64(out, m.nodes.size());
  for (const auto& n : m.nodes) {
    util::write_varint_u64(out, n.offset);
    util::write_varint_u32(out, n.length);
    util::write_varint_u32(out, static_cast<std::uint8_t>(n.segment_type) - 1u);
  }
  out.push_back(0);
  util::write_varint_u32(out, m.max_node_id());
  bytes(m.deleted.serialize());
  util::write_varint_u64(out, m.id_to_index.size());
  for (const auto& [id, slot] : m.id_to_index) {
    text(id);
    util::write_varint_u32(out, slot);
  }
  util::write_varint_u64(out, m.id_to_index.size());
  for (const auto& [id, slot] : m.id_to_index) {
    util::write_varint_u32(out, slot);
    text(id);
  }
  util::write_varint_u64(out, m.metadata.size());
  for (const auto& [slot, t] : m.metadata) {
    util::write_varint_u32(out, slot);
    text(t);
  }
  optional(m.metadata_index);
  util::write_varint_u64(out, m.config.size());
  for (const auto& [key, value] : m.config) {
    text(key);
    util::write_varint_u64(out, value);
  }
  optional(m.multivec_offsets);
  optional(m.sparse_index_bytes);
  optional(m.edge_store_bytes);
  return out;
}

// Lists of several encoding chunks and blobs of several pieces, with ids, texts and slots of
// every varint width, written on the pool: the same bytes as the serial writer.
TEST(ManifestTest, PooledEncodingMatchesTheSerialWriter) {
  VorbManifest m;
  m.nodes = {{8192, 10, SegmentType::IndexMetadata}};
  for (std::uint32_t i = 0; i < 50'000; i += 3) m.deleted.add(i * 7);
  std::deque<std::string> strings;  // the manifest views its ids and texts
  for (std::uint32_t i = 0; i < 40'000; ++i) {
    const std::uint32_t slot = i < 39'990 ? i * 97 : UINT32_MAX - i;
    m.id_to_index.emplace_back(
        strings.emplace_back(std::string(i % 300, 'a' + char(i % 26)) + std::to_string(i)), slot);
    if (i % 5 != 0) m.metadata.emplace_back(i, strings.emplace_back(i % 200, '{'));
  }
  Bytes blob(9 * (1 << 20) + 5);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31);
  m.metadata_index = blob;
  m.sparse_index_bytes = Bytes(3, 0x22);
  m.edge_store_bytes = Bytes();
  m.config = {{"count", 40'000}, {"manifest_wal_max_ts", UINT64_MAX}};
  const Bytes expected = reference_encoding(m);
  EXPECT_EQ(m.encode(), expected);
  Bytes appended = {7, 7};
  EXPECT_EQ(m.encode_into(appended), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), appended.begin() + 2));
  EXPECT_EQ(VorbManifest().encode(), reference_encoding(VorbManifest()));

  // Window by window, and with the blob handed in pieces, the same bytes again.
  ManifestContent content = ManifestContent::of(m);
  const std::span<const std::uint8_t> whole(blob);
  util::ByteChain pieces;
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{5 << 20}}) {
    const std::size_t end = at == 0 ? 1 : at == 1 ? 5 << 20 : blob.size();
    pieces.append(whole.subspan(at, end - at));
  }
  content.metadata_index = pieces;
  const ManifestEncoder encoder(content);
  for (std::size_t window : {std::size_t{1}, std::size_t{64 << 10}, std::size_t{1} << 40}) {
    SCOPED_TRACE(window);
    const std::vector<std::size_t> starts = encoder.windows(window);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts.front(), 0u);
    EXPECT_EQ(starts.back(), expected.size());
    Bytes joined;
    for (std::size_t w = 0; w + 1 < starts.size(); ++w) {
      ASSERT_LT(starts[w], starts[w + 1]);
      if (w + 2 < starts.size()) EXPECT_GE(starts[w + 1] - starts[w], window);
      Bytes part(starts[w + 1] - starts[w]);
      encoder.write_range(starts[w], starts[w + 1], part);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, expected);
  }
}

TEST(ManifestTest, DecodingLeniencyAndRefusals) {
  // Accepted: a longer varint form (80 00 is 0) and a fifth u32 byte of 0x0F.
  auto fields = empty_fields();
  fields[0] = {0x80, 0x00};
  fields[2] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_TRUE(VorbManifest::decode(manifest_with(fields)));

  // The later of two entries with one key wins: config, metadata and ids.
  fields = empty_fields();
  fields[6] = {0x02, 0x04, 0x01, 'A', 0x04, 0x01, 'B'};
  fields[8] = {0x02, 0x01, 'k', 0x05, 0x01, 'k', 0x07};
  fields[4] = {0x02, 0x01, 'i', 0x03, 0x01, 'i', 0x09};
  const Bytes dup_bytes = manifest_with(fields);  // the decoded ids and texts view it
  auto dup = VorbManifest::decode(dup_bytes);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->config.at("k"), 7u);
  ASSERT_EQ(dup->metadata.size(), 1u);
  EXPECT_EQ(dup->metadata[0].second, "B");
  EXPECT_EQ(dup->id_map(), (IdMap{{"i", 9}}));
  EXPECT_EQ(dup->max_node_id(), 9u);

  const struct {
    const char* name;
    std::size_t field;
    Bytes bytes;
  } refused[] = {
      {"kind index 8", 0, {0x01, 0x00, 0x00, 0x08}},
      {"option byte 2", 1, {0x02}},
      {"u32 fifth byte 0x10", 2, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}},
      {"u64 of 11 bytes", 0, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"u64 tenth byte 2", 0, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}},
      {"invalid UTF-8 id", 4, {0x01, 0x01, 0xFF, 0x00}},
      {"invalid UTF-8 key", 8, {0x01, 0x01, 0xC0, 0x00}},
      {"bitmap length past the end", 3, {0x7F}},
      {"section count beyond the bytes", 0, {0x80, 0x80, 0x80, 0x80, 0x80, 0x20}},
      {"id count beyond the bytes", 4, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : refused) {
    fields = empty_fields();
    fields[c.field] = c.bytes;
    auto r = VorbManifest::decode(manifest_with(fields));
    EXPECT_FALSE(r) << c.name;
  }
  const Bytes whole = manifest_with(empty_fields());
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_FALSE(VorbManifest::decode(std::span(whole).first(cut))) << "cut at " << cut;
  }
}

// A section count of 2^40 in a 20-byte manifest is refused before anything is reserved: the
// decode runs in a child whose address space cannot hold such a reservation.
TEST(ManifestTest, HugeCountsFailFastUnderAnAllocationCap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space caps do not combine with ASan";
#else
  auto fields = empty_fields();
  fields[0] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20};  // 2^40
  const Bytes bytes = manifest_with(fields);
  ASSERT_LE(bytes.size(), 25u);
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit cap{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &cap);
    ::_exit(VorbManifest::decode(bytes) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace vorbix::vorb
