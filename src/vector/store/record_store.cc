// The record table: slots, tombstones, the id map and the vector arena.
#include "src/vector/store/record_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "src/util/error.h"
#include "src/util/pool.h"

namespace vorbix {

Record RecordView::to_record() const {
  Record r;
  r.id = std::string(id);
  r.vector.assign(vector.begin(), vector.end());
  if (metadata) r.metadata = metadata.value();
  return r;
}

RecordStore::RecordStore(uint32_t dimensions) : dimensions_(dimensions) {}

namespace {

// The records from_snapshot restores, as `restore` reads them.
struct RecordSlots {
  std::vector<std::optional<Record>>& slots;

  std::size_t size() const { return slots.size(); }
  bool present(std::size_t s) const { return slots[s].has_value(); }
  std::string_view id(std::size_t s) const { return slots[s]->id; }
  const util::Json* metadata(std::size_t s) const {
    return slots[s]->metadata ? &*slots[s]->metadata : nullptr;
  }
  std::span<const float> vector(std::size_t s) const { return slots[s]->vector; }
  std::optional<Record> take(std::size_t s) { return std::move(slots[s]); }
  // Called once the vector is copied, from any thread (each slot from one).
  void copied(std::size_t s) { std::vector<float>().swap(slots[s]->vector); }
};

// The ids from_ids restores.
struct IdSlots {
  std::span<const std::string_view> ids;
  std::span<const uint8_t> present_flags;

  std::size_t size() const { return ids.size(); }
  bool present(std::size_t s) const { return present_flags[s] != 0; }
  std::string_view id(std::size_t s) const { return ids[s]; }
  const util::Json* metadata(std::size_t) const { return nullptr; }
  std::span<const float> vector(std::size_t) const { return {}; }
  std::optional<Record> take(std::size_t s) {
    if (!present(s)) return std::nullopt;
    return Record{std::string(ids[s]), {}, std::nullopt};
  }
  void copied(std::size_t) {}
};

}  // namespace

RecordStore RecordStore::from_snapshot(
    std::vector<std::optional<Record>> slots, util::Bitmap deleted, uint32_t dimensions,
    const std::vector<std::pair<uint32_t, std::string>>* metadata_texts,
    const SnapshotRows& rows) {
  RecordSlots records{slots};
  return restore(records, std::move(deleted), dimensions, metadata_texts, rows);
}

RecordStore RecordStore::from_ids(
    std::span<const std::string_view> ids, std::span<const uint8_t> present,
    util::Bitmap deleted, uint32_t dimensions,
    const std::vector<std::pair<uint32_t, std::string>>* metadata_texts,
    const SnapshotRows& rows) {
  VX_INVARIANT(ids.size() == present.size(), "record table: ids and flags differ in length");
  IdSlots records{ids, present};
  return restore(records, std::move(deleted), dimensions, metadata_texts, rows);
}

template <typename Slots>
RecordStore RecordStore::restore(
    Slots& slots, util::Bitmap deleted, uint32_t dimensions,
    const std::vector<std::pair<uint32_t, std::string>>* metadata_texts,
    const SnapshotRows& rows) {
  RecordStore table(dimensions);
  table.deleted_ = std::move(deleted);
  std::size_t id_chars = 0;
  std::size_t records = 0;
  const std::size_t n = slots.size();
  for (std::size_t s = 0; s < n; ++s) {
    if (!slots.present(s)) continue;
    id_chars += slots.id(s).size();
    ++records;
  }
  table.flags_.reserve(n);
  table.ids_.reserve(n, id_chars, records);
  table.metadata_.reserve(n);
  // The full-length vector of slot s, held by its record or by `rows`.
  const auto full_vector = [&](std::size_t s) -> std::span<const float> {
    if (!slots.present(s) || dimensions == 0) return {};
    const std::span<const float> own = slots.vector(s);
    if (own.size() == dimensions) return own;
    if (own.empty()) return rows.row(s, dimensions);
    return {};
  };
  // Each slot's stored text, found by a cursor that walks the ascending list beside the slots.
  std::size_t next_text = 0;
  const auto text_of = [&](std::size_t s) -> const std::string* {
    if (metadata_texts == nullptr) return nullptr;
    const auto& texts = *metadata_texts;
    while (next_text < texts.size() && texts[next_text].first < s) ++next_text;
    if (next_text < texts.size() && texts[next_text].first == s) return &texts[next_text].second;
    return nullptr;
  };
  // Decided before any record is moved out.
  std::vector<uint8_t> in_arena(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    const bool text_wanted =
        metadata_texts != nullptr && slots.present(s) && slots.metadata(s) == nullptr;
    if (!full_vector(s).empty()) {
      // Its vector goes into the arena below.
      in_arena[s] = 1;
      table.flags_.push_back(kHasRecord);
      table.ids_.append(slots.id(s));
      table.metadata_.push_back(slots.metadata(s));
    } else {
      table.append_slot(slots.take(s));
    }
    if (const std::string* text = text_of(s); text_wanted && text != nullptr) {
      table.metadata_.set_text(static_cast<uint32_t>(s), *text);
    }
  }
  // The full-length vectors are copied on the pool, one arena chunk per task; each task frees
  // the vectors it copied, so the copies never pile up.
  if (dimensions != 0) {
    const std::size_t chunks = (n + kChunkSlots - 1) / kChunkSlots;
    if (table.chunks_.size() < chunks) table.chunks_.resize(chunks);
    util::parallel_for(0, chunks, 1, [&](std::size_t c) {
      std::vector<float>& arena = table.chunks_[c];
      const std::size_t begin = c * kChunkSlots;
      for (std::size_t s = begin; s < std::min(n, begin + kChunkSlots); ++s) {
        if (in_arena[s] == 0) continue;
        const std::span<const float> vector = full_vector(s);
        if (arena.empty()) arena.resize(std::size_t{kChunkSlots} * dimensions);
        std::copy(vector.begin(), vector.end(),
                  arena.begin() + static_cast<std::ptrdiff_t>((s - begin) * dimensions));
        slots.copied(s);
      }
    });
  }
  std::vector<uint32_t> live;
  live.reserve(records);
  for (uint32_t slot = 0; slot < table.flags_.size(); ++slot) {
    if ((table.flags_[slot] & kHasRecord) == 0) continue;
    if (table.deleted_.contains(slot)) {
      table.flags_[slot] |= kDeleted;
      continue;
    }
    live.push_back(slot);
  }
  table.live_count_ += static_cast<uint32_t>(live.size());
  // A repeated id (a salvaged record can carry a user's id): the later slot holds it, the
  // earlier one becomes a tombstone, so the id counts once.
  for (const uint32_t earlier : table.ids_.map_all(live)) {
    table.tombstone(earlier);
    table.dirty_slots_.add(earlier);
  }
  return table;
}

void RecordStore::append_slot(std::optional<Record> record) {
  const uint32_t slot = static_cast<uint32_t>(flags_.size());
  if (!record) {
    flags_.push_back(0);
    ids_.append({});
    metadata_.push_back_none();
    return;
  }
  flags_.push_back(kHasRecord);
  ids_.append(record->id);
  metadata_.push_back(record->metadata ? &*record->metadata : nullptr);
  store_vector(slot, record->vector);
}

void RecordStore::store_vector(uint32_t slot, std::span<const float> vector) {
  if (dimensions_ == 0 || vector.size() != dimensions_) {
    flags_[slot] |= kOddVector;
    odd_vectors_[slot].assign(vector.begin(), vector.end());
    return;
  }
  const std::size_t chunk = slot / kChunkSlots;
  if (chunks_.size() <= chunk) chunks_.resize(chunk + 1);
  std::vector<float>& arena = chunks_[chunk];
  if (arena.empty()) arena.resize(static_cast<std::size_t>(kChunkSlots) * dimensions_);
  std::copy(vector.begin(), vector.end(),
            arena.begin() + static_cast<std::ptrdiff_t>(slot % kChunkSlots) * dimensions_);
}

void RecordStore::fix_dimensions(uint32_t dimensions) {
  if (dimensions_ != 0 || dimensions == 0) return;
  dimensions_ = dimensions;
  const std::vector<float> zeros(dimensions, 0.0f);
  for (auto it = odd_vectors_.begin(); it != odd_vectors_.end();) {
    if (!it->second.empty()) {
      ++it;
      continue;
    }
    const uint32_t slot = it->first;
    it = odd_vectors_.erase(it);
    flags_[slot] &= static_cast<uint8_t>(~kOddVector);
    store_vector(slot, zeros);
  }
}

std::span<const float> RecordStore::vector_of(uint32_t slot) const {
  if (flags_[slot] & kOddVector) {
    const auto it = odd_vectors_.find(slot);
    return it == odd_vectors_.end() ? std::span<const float>() : std::span<const float>(it->second);
  }
  const std::vector<float>& arena = chunks_[slot / kChunkSlots];
  return std::span<const float>(arena).subspan(
      static_cast<std::size_t>(slot % kChunkSlots) * dimensions_, dimensions_);
}

RecordView RecordStore::view(uint32_t slot) const {
  return RecordView{ids_.id(slot), vector_of(slot), metadata_.get(slot)};
}

void RecordStore::tombstone(uint32_t slot) {
  deleted_.add(slot);
  flags_[slot] |= kDeleted;
  dirty_slots_.add(slot);
  if (live_count_ > 0) --live_count_;
}

StoreResult<uint32_t> RecordStore::set(std::string_view id, std::span<const float> vector,
                                       const util::Json* metadata) {
  if (dimensions_ != 0 && vector.size() != dimensions_) {
    return store_error(
        fmt::format("Vector dimension mismatch: expected {}, got {}", dimensions_, vector.size()));
  }
  if (flags_.size() >= slot_limit_) return store_error("slot index exceeds u32::MAX");
  fix_dimensions(static_cast<uint32_t>(vector.size()));

  const uint32_t slot = static_cast<uint32_t>(flags_.size());
  const std::optional<uint32_t> old = ids_.find(id);
  if (old && is_live(*old)) tombstone(*old);
  flags_.push_back(kHasRecord);
  ids_.append(id);
  metadata_.push_back(metadata);
  store_vector(slot, vector);
  (void)ids_.map(slot);
  ++live_count_;
  dirty_slots_.add(slot);
  return slot;
}

std::optional<uint32_t> RecordStore::remove(std::string_view id) {
  const std::optional<uint32_t> slot = ids_.find(id);
  if (!slot || !is_live(*slot)) return std::nullopt;
  tombstone(*slot);
  (void)ids_.unmap(id);
  return slot;
}

std::optional<RecordView> RecordStore::get(std::string_view id) const {
  const std::optional<uint32_t> slot = ids_.find(id);
  if (!slot) return std::nullopt;
  return get_by_slot(*slot);
}

std::optional<RecordView> RecordStore::get_by_slot(uint32_t slot) const {
  if (!is_live(slot)) return std::nullopt;
  return view(slot);
}

std::optional<RecordView> RecordStore::get_any(uint32_t slot) const {
  if (!has_record(slot)) return std::nullopt;
  return view(slot);
}

std::optional<uint32_t> RecordStore::get_slot(std::string_view id) const { return ids_.find(id); }

std::optional<std::span<const float>> RecordStore::get_vector(uint32_t slot) const {
  if (!has_record(slot)) return std::nullopt;
  return vector_of(slot);
}

std::optional<std::string_view> RecordStore::get_id(uint32_t slot) const {
  if (!has_record(slot)) return std::nullopt;
  return ids_.id(slot);
}

StoredMetadata RecordStore::get_metadata(uint32_t slot) const {
  if (!has_record(slot)) return {};
  return metadata_.get(slot);
}

StoreResult<void> RecordStore::update_metadata(uint32_t slot, const util::Json& metadata) {
  if (!has_record(slot)) return store_error(fmt::format("Slot {} not found", slot));
  metadata_.assign(slot, &metadata);
  dirty_slots_.add(slot);
  return {};
}

util::Bitmap RecordStore::take_dirty_slots() { return std::exchange(dirty_slots_, util::Bitmap()); }

void RecordStore::restore_dirty_slots(const util::Bitmap& slots) { dirty_slots_ |= slots; }

RecordStoreMemory RecordStore::memory_usage() const {
  RecordStoreMemory m;
  for (const std::vector<float>& chunk : chunks_)
    m.vector_bytes += chunk.capacity() * sizeof(float);
  for (const auto& [slot, vector] : odd_vectors_) {
    m.vector_bytes += 4 * sizeof(void*) + vector.capacity() * sizeof(float);
  }
  m.id_bytes = ids_.memory_bytes();
  m.metadata_bytes = metadata_.memory_bytes();
  m.slot_bytes = flags_.capacity() + deleted_.serialized_size() + dirty_slots_.serialized_size();
  return m;
}

MetadataIndex rebuild_metadata_index(const RecordStore& records) {
  // Each call parses into its thread's tree, which the rebuild has read before the thread's
  // next call.
  return MetadataIndex::rebuild_parallel(
      static_cast<uint32_t>(records.slot_count()), [&](uint32_t slot) -> const util::Json* {
        const StoredMetadata metadata = records.get_metadata(slot);
        if (!records.is_live(slot) || !metadata) return nullptr;
        if (metadata.tree() != nullptr) return metadata.tree();
        thread_local util::Json parsed;
        parsed = metadata.value();
        return &parsed;
      });
}

}  // namespace vorbix
