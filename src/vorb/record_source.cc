// The record source's id range walk and the plain record table. RecordTable is not
// thread-safe for writes; its const methods are safe for concurrent readers.
#include "src/vorb/record_source.h"

namespace vorbix::vorb {

// Gives the text "null" both when the slot has no record and when its record has no metadata.
std::expected<std::string, util::JsonError> RecordTable::metadata_text(
    std::uint32_t slot) const {
  const util::Json* value = metadata(slot);
  if (value == nullptr) return std::string("null");
  return util::json_dump(*value);
}

void RecordSource::for_each_id_in(
    std::uint32_t begin, std::uint32_t end,
    const std::function<void(std::string_view id, std::uint32_t slot)>& f) const {
  // Walks every id and filters by slot, so a narrow range costs as much as the full walk. `end` is
  // excluded.
  for_each_id([&](std::string_view id, std::uint32_t slot) {
    if (slot >= begin && slot < end) f(id, slot);
  });
}

// Records are appended, never overwritten. Setting "a" twice on an empty table fills slots 0 and
// 1, marks slot 0 deleted and maps "a" to 1.
std::uint32_t RecordTable::set(std::string id, std::vector<float> vector,
                               std::optional<util::Json> metadata) {
  // The first non-empty vector fixes the table's dimensions.
  if (dimensions_ == 0 && !vector.empty()) dimensions_ = static_cast<std::uint32_t>(vector.size());
  const auto slot = static_cast<std::uint32_t>(slots_.size());
  if (auto it = id_to_slot_.find(id); it != id_to_slot_.end()) {
    deleted_.add(it->second);
    it->second = slot;
  } else {
    // The id is copied here because it is moved into the record below.
    id_to_slot_.emplace(id, slot);
  }
  slots_.push_back(PersistRecord{std::move(id), std::move(vector), std::move(metadata)});
  return slot;
}

std::optional<std::uint32_t> RecordTable::remove(const std::string& id) {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  // The slot is copied out before erase invalidates the iterator. The record itself stays in
  // slots_, so other slots keep their numbers.
  const std::uint32_t slot = it->second;
  deleted_.add(slot);
  id_to_slot_.erase(it);
  return slot;
}

void RecordTable::update_metadata(std::uint32_t slot, std::optional<util::Json> metadata) {
  if (has_record(slot)) slots_[slot]->metadata = std::move(metadata);
}

void RecordTable::for_each_id(
    const std::function<void(std::string_view, std::uint32_t)>& f) const {
  for (const auto& [id, slot] : id_to_slot_) f(id, slot);
}

std::span<const float> RecordTable::vector(std::uint32_t slot) const {
  if (!has_record(slot)) return {};
  return slots_[slot]->vector;
}

const util::Json* RecordTable::metadata(std::uint32_t slot) const {
  // Null covers both a missing record and a record without metadata.
  if (!has_record(slot) || !slots_[slot]->metadata) return nullptr;
  return &*slots_[slot]->metadata;
}

}  // namespace vorbix::vorb
