// What the rewrite, the records snapshot writer and the vector-file row writer read from the
// store's record table, as an interface the store implements with a thin adapter, plus a plain
// `RecordTable` that implements it for tools and tests. A source is only read; concurrent const
// calls must be safe and must take no lock the caller holds (ids and metadata texts are
// gathered on the worker pool while the caller waits).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/util/bitmap.h"
#include "src/util/json.h"

namespace vorbix::vorb {

class RecordSource {
 public:
  virtual ~RecordSource() = default;

  // Length of the slot table.
  virtual std::uint32_t slot_count() const = 0;
  // Number of live records.
  virtual std::uint32_t live_count() const = 0;
  // 0 until the first vector fixes it.
  virtual std::uint32_t dimensions() const = 0;
  // Tombstoned slots.
  virtual const util::Bitmap& deleted() const = 0;
  // Number of entries of the live id map, and each (id, slot) of it in any order. The views
  // stay valid while the source is unchanged (the rewrite encodes them after gathering).
  virtual std::size_t id_count() const = 0;
  virtual void for_each_id(const std::function<void(std::string_view id, std::uint32_t slot)>& f)
      const = 0;
  // Whether for_each_id visits ids in ascending slot order. Then the ids of disjoint slot ranges
  // may be gathered at once: for_each_id_in visits, in for_each_id's order, the ids whose slot
  // lies in [begin, end), and may run on several threads at once.
  virtual bool ids_in_slot_order() const { return false; }
  virtual void for_each_id_in(
      std::uint32_t begin, std::uint32_t end,
      const std::function<void(std::string_view id, std::uint32_t slot)>& f) const;
  // Whether the slot holds a record (tombstoned slots may still hold one).
  virtual bool has_record(std::uint32_t slot) const = 0;
  // The record's vector; empty for a slot without a record.
  virtual std::span<const float> vector(std::uint32_t slot) const = 0;
  // Whether the slot holds a record with metadata.
  virtual bool has_metadata(std::uint32_t slot) const = 0;
  // The compact JSON text of the slot's metadata (json_dump's form; only asked for slots with
  // metadata).
  virtual std::expected<std::string, util::JsonError> metadata_text(std::uint32_t slot) const = 0;
  // The same text when the source holds it already, as a view valid while the source is
  // unchanged; nothing otherwise (then metadata_text is asked).
  virtual std::optional<std::string_view> stored_metadata_text(std::uint32_t /*slot*/) const {
    return std::nullopt;
  }
};

// One record of a `RecordTable`.
struct PersistRecord {
  std::string id;
  std::vector<float> vector;
  std::optional<util::Json> metadata;
};

// A plain record table with the store's upsert-by-append semantics: `set` tombstones the id's
// previous slot and appends; `remove` tombstones. Not thread-safe for writes.
class RecordTable final : public RecordSource {
 public:
  RecordTable() = default;
  explicit RecordTable(std::uint32_t dimensions) : dimensions_(dimensions) {}

  // Returns the new slot. The first vector fixes the dimensions when they are 0.
  std::uint32_t set(std::string id, std::vector<float> vector,
                    std::optional<util::Json> metadata = std::nullopt);
  // Tombstones the id's live slot; returns it, or nothing.
  std::optional<std::uint32_t> remove(const std::string& id);
  // Replaces the record's metadata in place.
  void update_metadata(std::uint32_t slot, std::optional<util::Json> metadata);
  // Appends a slot without a record.
  void push_empty_slot() { slots_.emplace_back(); }

  const std::vector<std::optional<PersistRecord>>& slots() const { return slots_; }
  const std::unordered_map<std::string, std::uint32_t>& id_to_slot() const { return id_to_slot_; }

  std::uint32_t slot_count() const override { return static_cast<std::uint32_t>(slots_.size()); }
  std::uint32_t live_count() const override {
    return static_cast<std::uint32_t>(id_to_slot_.size());
  }
  std::uint32_t dimensions() const override { return dimensions_; }
  const util::Bitmap& deleted() const override { return deleted_; }
  std::size_t id_count() const override { return id_to_slot_.size(); }
  void for_each_id(
      const std::function<void(std::string_view, std::uint32_t)>& f) const override;
  bool has_record(std::uint32_t slot) const override {
    return slot < slots_.size() && slots_[slot].has_value();
  }
  std::span<const float> vector(std::uint32_t slot) const override;
  // The record's metadata, or null when the slot holds no record or the record has none.
  const util::Json* metadata(std::uint32_t slot) const;
  bool has_metadata(std::uint32_t slot) const override { return metadata(slot) != nullptr; }
  std::expected<std::string, util::JsonError> metadata_text(std::uint32_t slot) const override;

 private:
  std::vector<std::optional<PersistRecord>> slots_;
  util::Bitmap deleted_;
  std::unordered_map<std::string, std::uint32_t> id_to_slot_;
  std::uint32_t dimensions_ = 0;
};

}  // namespace vorbix::vorb
