// The storage file's manifest: the section list, tombstones, ids, per-slot metadata, side-index
// blobs and the configuration map, in the compact varint serialisation described in
// doc/storage-file.md. A decoded manifest borrows its ids and metadata texts from the bytes it
// was decoded from; otherwise plain values, safe to use from any thread once built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/util/bitmap.h"
#include "src/util/byte_chain.h"
#include "src/util/coding.h"

namespace vorbix::vorb {

// The manifest's variable-length integer: LEB128, 7 bits per byte, least significant group
// first, the high bit on every byte but the last. A u32 takes at most 5 bytes (fifth at most
// 0x0F), a u64, count or length at most 10 (tenth 0 or 1); the writer emits the shortest form
// and the reader accepts longer ones. Not the text engine's VInt, which marks the last byte.
struct Varint {
  static void write_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    util::write_varint_u32(out, v);
  }
  static void write_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    util::write_varint_u64(out, v);
  }
  static std::size_t length(std::uint64_t v) { return util::varint_length(v); }
  [[nodiscard]] static util::CodingResult<std::uint32_t> read_u32(util::ByteReader& r) {
    return r.read_varint_u32();
  }
  [[nodiscard]] static util::CodingResult<std::uint64_t> read_u64(util::ByteReader& r) {
    return r.read_varint_u64();
  }
};

// Section kinds, with their codes; on the wire a kind is its code minus one.
enum class SegmentType : std::uint8_t {
  Vectors = 1,
  Neighbors = 2,
  InterleavedNode = 3,
  Metadata = 4,
  IndexMetadata = 5,
  Manifest = 6,
  MultiVectors = 7,
  SparseVectors = 8,
};

struct NodeLocation {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  SegmentType segment_type = SegmentType::Vectors;

  // Whether offset + length lies within a file of `file_len` bytes.
  bool within(std::uint64_t file_len) const {
    return offset <= file_len && length <= file_len - offset;
  }
  friend bool operator==(const NodeLocation&, const NodeLocation&) = default;
};

// Configuration keys.
inline constexpr std::string_view kConfigCount = "count";
inline constexpr std::string_view kConfigDimensions = "dimensions";
inline constexpr std::string_view kConfigHnswM = "hnsw_m";
inline constexpr std::string_view kConfigHnswEfConstruction = "hnsw_ef_construction";
inline constexpr std::string_view kConfigHnswEfSearch = "hnsw_ef_search";
inline constexpr std::string_view kConfigMetric = "metric";
inline constexpr std::string_view kConfigWalEpoch = "manifest_wal_epoch";
inline constexpr std::string_view kConfigWalMaxTs = "manifest_wal_max_ts";
inline constexpr std::string_view kConfigVecFile = "vec_file";
inline constexpr std::string_view kConfigSegmentsGeneration = "segments_generation";
inline constexpr std::string_view kConfigQuantization = "quantization";
inline constexpr std::string_view kConfigMuveraRepetitions = "muvera_repetitions";
inline constexpr std::string_view kConfigMuveraPartitionBits = "muvera_partition_bits";
inline constexpr std::string_view kConfigMuveraSeed = "muvera_seed";
inline constexpr std::string_view kConfigMuveraTokenDim = "muvera_token_dim";
inline constexpr std::string_view kConfigMuveraDProj = "muvera_d_proj";
inline constexpr std::string_view kConfigMuveraPoolFactor = "muvera_pool_factor";
inline constexpr std::string_view kConfigMuveraMaxTokens = "muvera_max_tokens";

using ConfigMap = std::map<std::string, std::uint64_t, std::less<>>;
using IdMap = std::unordered_map<std::string, std::uint32_t>;
// (id, slot) entries borrowed from wherever the ids live (the bytes a manifest or records
// snapshot was decoded from, or the record table); of two entries with one id the later wins.
using IdViews = std::vector<std::pair<std::string_view, std::uint32_t>>;
// (slot, compact JSON text) entries borrowed from wherever the texts live.
using MetadataViews = std::vector<std::pair<std::uint32_t, std::string_view>>;
using Blob = std::vector<std::uint8_t>;

// The decoded manifest. `prev_manifest`, `max_node_id` and `index_to_id` are checked when read
// but not kept: the encoder writes them from the other fields (absent, the largest live slot,
// the inverse of `id_to_index`).
// The ids and metadata texts are views of the decoded bytes, which must outlive them: a store
// open reads them once, straight out of the storage file's map, and copies each only into the
// record table. Whoever builds a manifest by hand keeps its strings alive the same way.
struct VorbManifest {
  std::vector<NodeLocation> nodes;
  util::Bitmap deleted;
  // Kept in wire order rather than hashed: the one map a store open needs is built from it
  // (`id_map`), so decoding never builds a map that is thrown away.
  IdViews id_to_index;
  // Compact JSON text per slot, ascending by slot, one entry per slot.
  MetadataViews metadata;
  std::optional<Blob> metadata_index;
  ConfigMap config;
  std::optional<Blob> multivec_offsets;
  std::optional<Blob> sparse_index_bytes;
  std::optional<Blob> edge_store_bytes;

  // The largest slot of the id entries (which a rewrite writes without duplicates); 0 when
  // there is none.
  std::uint32_t max_node_id() const;
  // `id_to_index` as a map, the later of two entries with one id winning.
  IdMap id_map() const;

  // The wire form, entries in the order they are held (so a decoded manifest re-encodes to its
  // own bytes). `encode_into` appends it to `out` and returns its length.
  std::vector<std::uint8_t> encode() const;
  std::size_t encode_into(std::vector<std::uint8_t>& out) const;
  // Decodes the wire form; the error is a description of the first fault. Bytes after the last
  // field are not examined; of two entries with one key the later wins.
  [[nodiscard]] static util::CodingResult<VorbManifest> decode(std::span<const std::uint8_t> bytes);

  // Moves out the ids, metadata texts and side-index blobs: what only a store open reads, and
  // what the record table and side indexes hold once the store is open. Sections, tombstones
  // and the configuration stay. The result holds nothing else.
  VorbManifest take_contents();
};

// Orders (slot, text) entries by slot, keeping of several entries for one slot the later one;
// entries already strictly ascending are left as they are.
void keep_last_entry_per_slot(MetadataViews& entries);

// Everything a manifest's wire form is written from, borrowed: a decoded manifest's own
// fields (`ManifestContent::of`), or the pieces a rewrite gathers, whose ids point into the
// record table.
struct ManifestContent {
  std::span<const NodeLocation> nodes;
  const util::Bitmap* deleted = nullptr;
  std::span<const std::pair<std::string_view, std::uint32_t>> ids;
  std::span<const std::pair<std::uint32_t, std::string_view>> metadata;
  // Side-index blobs, each possibly in pieces (an index that keeps its encoded form in parts).
  std::optional<util::ByteChain> metadata_index;
  const ConfigMap* config = nullptr;
  std::optional<util::ByteChain> multivec_offsets;
  std::optional<util::ByteChain> sparse_index_bytes;
  std::optional<util::ByteChain> edge_store_bytes;

  // Views of the manifest's fields.
  static ManifestContent of(const VorbManifest& manifest);
};

// The wire form of one manifest, measured once and written on the worker pool: its long lists
// in chunks of entries and its blobs in pieces, each straight to its final place, so the
// output may be memory that nothing has touched yet. Borrows the content, which must stay
// unchanged until the last write. Const methods are safe from any thread.
class ManifestEncoder {
 public:
  explicit ManifestEncoder(const ManifestContent& content);
  // Its tasks point into its own blob of tombstones.
  ManifestEncoder(const ManifestEncoder&) = delete;
  ManifestEncoder& operator=(const ManifestEncoder&) = delete;
  std::size_t size() const { return size_; }
  // Writes the size() bytes of the wire form to `out`, which holds exactly that many.
  void write(std::span<std::uint8_t> out) const;

  // The wire form in consecutive windows of at least `bytes` each (the last may be shorter,
  // none is empty): the offsets where windows begin, then size(). Writing window by window
  // into a few reused buffers keeps the whole form out of memory.
  std::vector<std::size_t> windows(std::size_t bytes) const;
  // Writes the bytes [begin, end) of the wire form, a range of whole windows, to `out`, which
  // holds exactly that many; on the calling thread.
  void write_range(std::size_t begin, std::size_t end, std::span<std::uint8_t> out) const;

 private:
  enum class Part : std::uint8_t { kIds, kInverse, kMetadata, kSmall, kBytes };
  // One pool task at `offset`: entries [begin, end) of a list, small_[begin], or the blob
  // pieces_[begin, end).
  struct Task {
    Part part;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t offset = 0;
  };

  // Writes task t at p; returns the end of its bytes.
  std::uint8_t* write_task(std::size_t t, std::uint8_t* p) const;

  ManifestContent content_;
  std::vector<std::uint8_t> deleted_bytes_;
  std::vector<std::vector<std::uint8_t>> small_;  // counts, tags, nodes, config
  std::vector<std::span<const std::uint8_t>> pieces_;  // of the blobs, in wire order
  std::vector<Task> tasks_;
  std::size_t size_ = 0;
};

}  // namespace vorbix::vorb
