// The record table: record ids mapped to append-only slots, each slot holding
// the record's vector, id and metadata, with tombstones and the dirty set.
// Not thread-safe for writes; concurrent const use is safe (the store lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/util/bitmap.h"
#include "src/util/json.h"
#include "src/vector/hnsw/exact_vectors.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/store/metadata_texts.h"
#include "src/vector/store/id_table.h"
#include "src/vector/store/store_error.h"

namespace vorbix {

// One record as it enters or leaves the table by value.
struct Record {
  std::string id;
  std::vector<float> vector;
  std::optional<util::Json> metadata;
};

// A read view of the record held in one slot; valid until the table changes.
struct RecordView {
  std::string_view id;
  std::span<const float> vector;
  StoredMetadata metadata;  // empty: the record has no metadata

  Record to_record() const;
};

// Bytes held by the table, for memory reports.
struct RecordStoreMemory {
  std::size_t vector_bytes = 0;  // the vector arena, chunks at full size
  std::size_t id_bytes = 0;      // ids and the id map
  std::size_t metadata_bytes = 0;
  std::size_t slot_bytes = 0;  // per-slot flags and bitmaps
};

// Vectors a restored table copies straight from a mapped file: `floats` holds a row of the
// table's dimensions per slot, and slot s has one where present[s] is nonzero.
struct SnapshotRows {
  std::span<const float> floats;
  std::span<const uint8_t> present;

  std::span<const float> row(std::size_t slot, uint32_t dimensions) const {
    if (dimensions == 0 || slot >= present.size() || present[slot] == 0 ||
        (slot + 1) * dimensions > floats.size()) {
      return {};
    }
    return floats.subspan(slot * dimensions, dimensions);
  }
};

// (slot, compact JSON text) entries, ascending by slot, borrowed for one call.
using SlotTexts = std::vector<std::pair<uint32_t, std::string_view>>;

// The table is the graph's source of exact vectors (hnsw::ExactVectors): its segments' SQ8 codes
// clip, the vectors here do not.
class RecordStore final : public hnsw::ExactVectors {
 public:
  // The first slot value a new record may not take: slots stay u32 values
  // and 4294967295 is kept free.
  static constexpr uint64_t kSlotLimit = 4294967295ull;

  explicit RecordStore(uint32_t dimensions = 0);

  // A table restored from disk: slots and tombstones as given. The id of every
  // live slot is mapped in ascending slot order; when an id is live in several
  // slots, the earlier ones are tombstoned (and dirtied) so that each id is
  // counted once and the latest slot holds it.
  // A slot whose record has no metadata takes its text from `metadata_texts` when given and
  // listed there (compact JSON text, as json_dump writes it; ascending by slot, one per slot).
  // A record whose vector is empty takes row s of `rows` instead when `rows` has it. The ids,
  // texts and vectors are copied on the worker pool.
  static RecordStore from_snapshot(
      std::vector<std::optional<Record>> slots, util::Bitmap deleted, uint32_t dimensions,
      const SlotTexts* metadata_texts = nullptr,
      const SnapshotRows& rows = {});
  // The same table from ids alone, for a load whose vectors lie in `rows`: slot s holds a
  // record when present[s] is nonzero, with id ids[s] (read during the call only), no metadata
  // of its own and row s of `rows` as its vector (none when `rows` lacks it).
  static RecordStore from_ids(std::span<const std::string_view> ids,
                              std::span<const uint8_t> present, util::Bitmap deleted,
                              uint32_t dimensions, const SlotTexts* metadata_texts,
                              const SnapshotRows& rows);

  RecordStore(const RecordStore&) = default;
  RecordStore& operator=(const RecordStore&) = default;
  RecordStore(RecordStore&&) noexcept = default;
  RecordStore& operator=(RecordStore&&) noexcept = default;

  // Upsert by append. The first vector fixes `dimensions` while it is 0; a
  // vector of another length fails with "Vector dimension mismatch: expected
  // {}, got {}"; a slot at kSlotLimit fails with "slot index exceeds
  // u32::MAX". Either failure changes nothing.
  [[nodiscard]] StoreResult<uint32_t> set(std::string_view id, std::span<const float> vector,
                                          const std::optional<util::Json>& metadata) {
    return set(id, vector, metadata ? &*metadata : nullptr);
  }
  // The same; the table keeps a compact copy, `metadata` stays the caller's.
  [[nodiscard]] StoreResult<uint32_t> set(std::string_view id, std::span<const float> vector,
                                          const util::Json& metadata) {
    return set(id, vector, &metadata);
  }
  [[nodiscard]] StoreResult<uint32_t> set(std::string_view id, std::span<const float> vector,
                                          const util::Json* metadata);

  // Tombstones the id's live slot and unmaps the id; returns the slot, or
  // nothing (and no change) for an id without a live slot. (`delete`.)
  std::optional<uint32_t> remove(std::string_view id);

  // The id's live record.
  std::optional<RecordView> get(std::string_view id) const;
  // The slot's record unless the slot is tombstoned, out of range or empty.
  std::optional<RecordView> get_by_slot(uint32_t slot) const;
  // The slot's record, tombstoned or not; nothing when out of range or empty.
  std::optional<RecordView> get_any(uint32_t slot) const;
  // Plain map lookup.
  std::optional<uint32_t> get_slot(std::string_view id) const;
  bool contains(std::string_view id) const { return get(id).has_value(); }

  bool is_live(uint32_t slot) const {
    return slot < flags_.size() && (flags_[slot] & (kHasRecord | kDeleted)) == kHasRecord;
  }
  bool has_record(uint32_t slot) const {
    return slot < flags_.size() && (flags_[slot] & kHasRecord) != 0;
  }
  // Tombstoned or not.
  std::optional<std::span<const float>> get_vector(uint32_t slot) const;
  // get_vector, empty for a slot without a record.
  std::span<const float> exact_vector(uint32_t slot) const override {
    return get_vector(slot).value_or(std::span<const float>());
  }
  std::optional<std::string_view> get_id(uint32_t slot) const;
  // The slot's metadata (tombstoned or not); empty when the slot holds no record or the record
  // has none.
  StoredMetadata get_metadata(uint32_t slot) const;
  bool has_metadata(uint32_t slot) const { return has_record(slot) && metadata_.has_value(slot); }

  // While the dimensions are 0 they become `dimensions`, and every record
  // stored without a vector gets a zero vector of that length (a sparse-only
  // or restored record must not be lost or read past); otherwise nothing.
  void fix_dimensions(uint32_t dimensions);

  // Replaces the metadata of the record in `slot` (tombstoned or not) and
  // dirties the slot; "Slot {} not found" when the slot holds no record.
  [[nodiscard]] StoreResult<void> update_metadata(uint32_t slot, const util::Json& metadata);

  uint64_t len() const { return live_count_; }
  // Floats in the vectors of all live records, kept as the table changes.
  uint64_t live_vector_floats() const {
    return (uint64_t{live_count_} - odd_live_count_) * dimensions_ + odd_live_floats_;
  }
  bool is_empty() const { return live_count_ == 0; }
  uint64_t slot_count() const { return flags_.size(); }
  uint64_t deleted_count() const { return deleted_.cardinality(); }
  uint64_t dimensions() const { return dimensions_; }
  const util::Bitmap& deleted() const { return deleted_; }
  const util::Bitmap& dirty_slots() const { return dirty_slots_; }
  // The id map has at least one id.
  bool has_ids() const { return ids_.mapped_count() != 0; }

  // Hands the dirty set to a checkpoint and starts a new one.
  util::Bitmap take_dirty_slots();
  // Puts slots back after a failed checkpoint (union with what is dirty now).
  void restore_dirty_slots(const util::Bitmap& slots);

  // (slot, RecordView) of every live slot, ascending.
  auto iter_live() const {
    return std::views::iota(uint32_t{0}, static_cast<uint32_t>(flags_.size())) |
           std::views::filter([this](uint32_t s) { return is_live(s); }) |
           std::views::transform([this](uint32_t s) {
             return std::pair{s, view(s)};
           });
  }
  // (slot, parsed metadata) of every slot holding a record with metadata,
  // tombstoned slots included, ascending.
  auto iter_metadata() const {
    return std::views::iota(uint32_t{0}, static_cast<uint32_t>(flags_.size())) |
           std::views::filter([this](uint32_t s) { return has_metadata(s); }) |
           std::views::transform([this](uint32_t s) {
             return std::pair<uint32_t, util::Json>{s, metadata_.get(s).value()};
           });
  }
  // (slot, parsed metadata) of every live slot with metadata: what a fresh
  // metadata index is built from.
  auto iter_live_metadata() const {
    return std::views::iota(uint32_t{0}, static_cast<uint32_t>(flags_.size())) |
           std::views::filter([this](uint32_t s) { return is_live(s) && metadata_.has_value(s); }) |
           std::views::transform([this](uint32_t s) {
             return std::pair<uint32_t, util::Json>{s, metadata_.get(s).value()};
           });
  }

  RecordStoreMemory memory_usage() const;

  // Lowers the slot limit so that the refusal can be exercised without four
  // billion records.
  void set_slot_limit_for_testing(uint64_t limit) { slot_limit_ = limit; }
  // The slot count at which set refuses.
  uint64_t slot_limit() const { return slot_limit_; }

 private:
  static constexpr uint8_t kHasRecord = 1;
  static constexpr uint8_t kDeleted = 2;
  // The vector lives in odd_vectors_, not in the arena: its length is not the
  // table's dimensions (only records restored from disk, or stored while the
  // dimensions were still 0).
  static constexpr uint8_t kOddVector = 4;
  // Slots per arena chunk; a chunk never moves once allocated.
  static constexpr uint32_t kChunkSlots = 1024;

  RecordView view(uint32_t slot) const;
  std::span<const float> vector_of(uint32_t slot) const;
  // Appends one slot (record or empty) and its vector.
  void append_slot(std::optional<Record> record);
  // The body of from_snapshot and from_ids over the slots' accessor (record_store.cc).
  template <typename Slots>
  static RecordStore restore(Slots& slots, util::Bitmap deleted, uint32_t dimensions,
                             const SlotTexts* metadata_texts, const SnapshotRows& rows);
  void store_vector(uint32_t slot, std::span<const float> vector);
  void tombstone(uint32_t slot);
  // Adds (or takes away) a live slot's odd vector from the counts.
  void count_odd_live(uint32_t slot, bool add);

  std::vector<uint8_t> flags_;  // one per slot; its length is the slot count
  // Every slot's id, and each live id mapped to its slot (tombstoned slots are never the
  // target of a mapping made by this table).
  IdTable ids_;
  // One entry per slot, held as compact text and parsed when read.
  MetadataTexts metadata_;
  // Arena of dimensions_ floats per slot, kChunkSlots slots per chunk; each chunk reserved
  // whole once dimensions_ is known (so it never moves) and used up to its last stored slot.
  std::vector<std::vector<float>> chunks_;
  std::unordered_map<uint32_t, std::vector<float>> odd_vectors_;
  util::Bitmap deleted_;
  uint32_t live_count_ = 0;
  // Live slots whose vector lies in odd_vectors_, and their floats; every
  // other live slot holds dimensions_ floats in the arena.
  uint32_t odd_live_count_ = 0;
  uint64_t odd_live_floats_ = 0;
  uint32_t dimensions_ = 0;
  util::Bitmap dirty_slots_;
  uint64_t slot_limit_ = kSlotLimit;
};

// A fresh metadata index of the table's live records, built on the worker pool; the same index
// as MetadataIndex::rebuild_from_records over iter_live_metadata.
MetadataIndex rebuild_metadata_index(const RecordStore& records);

}  // namespace vorbix
