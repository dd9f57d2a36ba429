// Values exchanged with the store: what a store open reads from the storage file, the vector
// file and the records snapshot, the replay cutoff, and the side data a rewrite takes along.
// Loaded ids and metadata texts are views of the bytes they were read from (each type says
// whose). Safe to use from any thread once built.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/util/bitmap.h"
#include "src/util/mmap.h"
#include "src/util/json.h"
#include "src/vorb/manifest.h"

namespace vorbix::vorb {

using ByteView = std::span<const std::uint8_t>;
// Each slot's metadata as its compact JSON text (json_dump's form of the parsed value), held
// ascending by slot with one entry per slot: a load builds it from lists that are in that
// order already, without a hash node per entry. The texts are views of the bytes the load read
// (which must outlive this object), except those it had to write anew, which it holds itself.
// Moves keep every view valid; it is not copied.
class SlotMetadata {
 public:
  using Entry = std::pair<std::uint32_t, std::string_view>;

  SlotMetadata() = default;
  // From entries in any order whose texts outlive it; of two entries for one slot the later
  // wins.
  explicit SlotMetadata(MetadataViews entries) : entries_(std::move(entries)) {
    keep_last_entry_per_slot(entries_);
  }
  // A load's stored (slot, text) entries, checked on the pool: a compact text is kept as a
  // view, any other that parses is held in its compact form, one that does not parse is
  // dropped (metadata is optional). Of two entries for one slot the later wins.
  static SlotMetadata from_stored(std::span<const Entry> stored);

  SlotMetadata(SlotMetadata&&) = default;
  SlotMetadata& operator=(SlotMetadata&&) = default;
  SlotMetadata(const SlotMetadata&) = delete;
  SlotMetadata& operator=(const SlotMetadata&) = delete;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The text of `slot`, or nothing.
  std::optional<std::string_view> find(std::uint32_t slot) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), slot,
                                     [](const Entry& e, std::uint32_t s) { return e.first < s; });
    if (it == entries_.end() || it->first != slot) return std::nullopt;
    return it->second;
  }
  bool contains(std::uint32_t slot) const { return find(slot).has_value(); }
  // The text of `slot`; throws std::out_of_range when it has none.
  std::string_view at(std::uint32_t slot) const {
    const std::optional<std::string_view> text = find(slot);
    if (!text) throw std::out_of_range("slot metadata");
    return *text;
  }
  // Drops the entries whose slot `drop(slot)` answers true for.
  template <typename Drop>
  void erase_if(Drop&& drop) {
    std::erase_if(entries_, [&](const Entry& e) { return drop(e.first); });
  }
  // Ascending by slot.
  const MetadataViews& entries() const { return entries_; }
  MetadataViews::const_iterator begin() const { return entries_.begin(); }
  MetadataViews::const_iterator end() const { return entries_.end(); }
  // The same slots and texts.
  friend bool operator==(const SlotMetadata& a, const SlotMetadata& b) {
    return a.entries_ == b.entries_;
  }

 private:
  MetadataViews entries_;
  // Texts written anew; a deque never moves what it holds, and moving it moves no string.
  std::deque<std::string> rewritten_;
};

// The compact text of the value a stored metadata text holds, or nothing when it does not parse.
// The texts this system writes are compact already and are only checked; any other is parsed and
// written again (the tree is built and dropped on the calling thread).
inline std::optional<std::string> compact_metadata_text(std::string_view text) {
  if (util::json_is_compact(text)) return std::string(text);
  auto value = util::json_parse(text);
  if (!value) return std::nullopt;
  auto compact = util::json_dump(*value);
  if (!compact) return std::nullopt;
  return std::move(*compact);
}

// The multi-vector encoder settings, kept under the "muvera_" configuration keys.
struct PersistedMuveraConfig {
  std::uint8_t repetitions = 0;
  std::uint8_t partition_bits = 0;
  std::uint64_t seed = 0;
  std::uint64_t token_dim = 0;
  std::optional<std::uint8_t> d_proj;
  std::optional<std::uint8_t> pool_factor;
  std::optional<std::uint64_t> max_tokens;

  friend bool operator==(const PersistedMuveraConfig&, const PersistedMuveraConfig&) = default;
};

// What the store open takes from P.vorb and P.vecs.
struct VorbSnapshot {
  std::vector<std::optional<std::vector<float>>> vectors;  // by slot
  // Set instead of `vectors` when the rows of P.vecs were left in its map (see
  // VorbFile::load_persisted_snapshot_rows_in_place): the mapped rows, slot s at s * dimensions
  // floats, valid while the handle's map is, and per slot whether its row is a vector (1) or
  // absent (0).
  std::span<const float> mapped_rows;
  std::vector<std::uint8_t> row_is_vector;
  // The map `mapped_rows` views when the load made one of its own (the handle's stays
  // untouched): dropping it frees what the load faulted in, wherever the drop runs.
  util::Mmap rows_map;
  // Each id once, with the slot of its last entry: views of the storage file's map, or of what
  // replaced its naming (a records snapshot).
  IdViews id_to_slot;
  std::vector<std::uint32_t> deleted;  // ascending
  SlotMetadata metadata;
  std::uint32_t dimensions = 0;
  std::optional<Blob> hnsw_bytes;
  std::optional<Blob> metadata_index_bytes;
  std::optional<Blob> multivec_bytes;
  std::optional<Blob> multivec_offsets;
  std::optional<Blob> sparse_index_bytes;
  std::optional<Blob> edge_store_bytes;
  std::optional<PersistedMuveraConfig> multivec_config;
};

// What the store open takes from P.records. The ids and texts are views of `map`, the file's
// bytes, which it holds (moving the snapshot keeps them valid).
struct SlimRecordsSnapshot {
  util::Mmap map;
  IdViews id_to_slot;  // each id once, with the slot of its last entry
  std::vector<std::uint32_t> deleted;  // ascending
  SlotMetadata metadata;
  util::Bitmap dirty_since_flush;
  std::uint64_t wal_truncation_epoch = 0;
};

// The log position a storage file covers: the log epoch when it was written and, when the log
// held entries then, the last timestamp it covers.
struct WalReplayCutoff {
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> max_ts;

  friend bool operator==(const WalReplayCutoff&, const WalReplayCutoff&) = default;
};

// The side data one rewrite of the storage file takes along. Every blob is borrowed and must
// outlive the call; absent blobs are not written.
struct CheckpointOptions {
  std::optional<ByteView> hnsw_bytes;
  // The manifest's blobs may come in pieces (util::ByteChain converts from a ByteView).
  std::optional<util::ByteChain> metadata_index_bytes;
  std::optional<ByteView> multivec_bytes;
  std::optional<util::ByteChain> multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  std::optional<util::ByteChain> sparse_index_bytes;
  std::optional<util::ByteChain> edge_store_bytes;
};

// Writes `config` into the "muvera_" keys of a configuration map.
void put_muvera_config(ConfigMap& config, const PersistedMuveraConfig& muvera);
// Reads the "muvera_" keys: present only when all four required keys are.
std::optional<PersistedMuveraConfig> get_muvera_config(const ConfigMap& config);

}  // namespace vorbix::vorb
