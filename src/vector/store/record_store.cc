// The record table: slots, tombstones, the id map and the vector arena.
#include "src/vector/store/record_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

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
    const SlotTexts* metadata_texts,
    const SnapshotRows& rows) {
  RecordSlots records{slots};
  return restore(records, std::move(deleted), dimensions, metadata_texts, rows);
}

RecordStore RecordStore::from_ids(
    std::span<const std::string_view> ids, std::span<const uint8_t> present,
    util::Bitmap deleted, uint32_t dimensions,
    const SlotTexts* metadata_texts,
    const SnapshotRows& rows) {
  VX_INVARIANT(ids.size() == present.size(), "record table: ids and flags differ in length");
  IdSlots records{ids, present};
  return restore(records, std::move(deleted), dimensions, metadata_texts, rows);
}

template <typename Slots>
RecordStore RecordStore::restore(Slots& slots, util::Bitmap deleted, uint32_t dimensions,
                                 const SlotTexts* metadata_texts, const SnapshotRows& rows) {
  RecordStore table(dimensions);
  table.deleted_ = std::move(deleted);
  const std::size_t n = slots.size();
  // The full-length vector of slot s, held by its record or by `rows`.
  const auto full_vector = [&](std::size_t s) -> std::span<const float> {
    if (!slots.present(s) || dimensions == 0) return {};
    const std::span<const float> own = slots.vector(s);
    if (own.size() == dimensions) return own;
    if (own.empty()) return rows.row(s, dimensions);
    return {};
  };
  // Per slot, decided before any record is moved out: whether its vector goes into the arena (a
  // record without a full-length vector keeps its own, and is taken out of `slots`), which entry
  // of `metadata_texts` is its text, and its tree.
  std::vector<uint8_t> in_arena(n, 0);
  util::parallel_for(0, n, 4096, [&](std::size_t s) {
    in_arena[s] = full_vector(s).empty() ? 0 : 1;
  });
  // The full-length vectors are copied on the pool, one arena chunk per task, each written once
  // (never zero-filled first); each task frees the vectors it copied, so the copies never pile
  // up. The copy touches only the vectors of arena slots, so it runs beside the ids and texts
  // below: most of its time is the first touch of fresh pages, which the kernel does while the
  // other side computes.
  const auto copy_arena = [&] {
    if (dimensions == 0) return;
    const std::size_t chunks = (n + kChunkSlots - 1) / kChunkSlots;
    if (table.chunks_.size() < chunks) table.chunks_.resize(chunks);
    util::parallel_for(0, chunks, 1, [&](std::size_t c) {
      const std::size_t begin = c * kChunkSlots;
      const std::size_t end = std::min(n, begin + kChunkSlots);
      if (std::find(in_arena.begin() + begin, in_arena.begin() + end, 1) ==
          in_arena.begin() + end) {
        return;
      }
      std::vector<float>& arena = table.chunks_[c];
      arena.reserve(std::size_t{kChunkSlots} * dimensions);
      for (std::size_t s = begin; s < end; ++s) {
        if (in_arena[s] == 0) {
          arena.resize(arena.size() + dimensions);
          continue;
        }
        const std::span<const float> vector = full_vector(s);
        arena.insert(arena.end(), vector.begin(), vector.end());
        slots.copied(s);
      }
    });
  };
  // The records taken out, ascending by slot; a deque never moves them, so their ids and trees
  // can be pointed at. Only slots outside the arena are taken.
  std::deque<std::pair<uint32_t, std::optional<Record>>> own_vectors;
  std::size_t records = 0;
  const auto fill_names = [&] {
    constexpr uint32_t kNoText = UINT32_MAX;
    std::vector<uint32_t> text_entry;
    if (metadata_texts != nullptr && !metadata_texts->empty()) {
      text_entry.assign(n, kNoText);
      // A slot listed more than once takes its first text.
      for (std::size_t i = metadata_texts->size(); i-- > 0;) {
        const uint32_t s = (*metadata_texts)[i].first;
        if (s < n && slots.present(s) && slots.metadata(s) == nullptr) {
          text_entry[s] = static_cast<uint32_t>(i);
        }
      }
    }
    std::vector<std::pair<uint32_t, const util::Json*>> trees;
    table.flags_.reserve(n);
    for (std::size_t s = 0; s < n; ++s) {
      const auto slot = static_cast<uint32_t>(s);
      if (!slots.present(s)) {
        table.flags_.push_back(0);
        continue;
      }
      table.flags_.push_back(kHasRecord);
      ++records;
      if (in_arena[s] == 0) {
        own_vectors.emplace_back(slot, slots.take(s));
        if (const auto& m = own_vectors.back().second->metadata) trees.emplace_back(slot, &*m);
      } else if (const util::Json* tree = slots.metadata(s)) {
        trees.emplace_back(slot, tree);
      }
    }
    const auto id_of = [&](std::size_t s) -> std::string_view {
      if (!slots.present(s)) return {};
      if (in_arena[s] != 0) return slots.id(s);
      const auto it = std::lower_bound(
          own_vectors.begin(), own_vectors.end(), s,
          [](const auto& taken, std::size_t slot) { return taken.first < slot; });
      return it->second->id;
    };
    table.ids_.reserve(n, 0, records);
    table.ids_.append_all(n, id_of);
    table.metadata_.append_texts(n, [&](std::size_t s) -> std::optional<std::string_view> {
      if (text_entry.empty() || text_entry[s] == kNoText) return std::nullopt;
      return (*metadata_texts)[text_entry[s]].second;
    });
    for (const auto& [slot, tree] : trees) table.metadata_.assign(slot, tree);
  };
  util::fork_join(2, [&](std::size_t task) { task == 0 ? copy_arena() : fill_names(); });
  // Only now: a vector outside the arena marks its slot's flags, which fill_names wrote.
  for (auto& [slot, record] : own_vectors) table.store_vector(slot, record->vector);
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
  for (const auto& [slot, vector] : table.odd_vectors_) {
    if (table.is_live(slot)) table.count_odd_live(slot, true);
  }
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
  // The whole chunk is reserved at once, so that it never moves, but only the slots written so
  // far are used: a table that stays small touches a few pages of it, not all.
  const std::size_t chunk_floats = static_cast<std::size_t>(kChunkSlots) * dimensions_;
  if (arena.capacity() < chunk_floats) arena.reserve(chunk_floats);  // a copy holds no reserve
  const std::size_t offset = static_cast<std::size_t>(slot % kChunkSlots) * dimensions_;
  if (arena.size() < offset + dimensions_) arena.resize(offset + dimensions_);
  std::copy(vector.begin(), vector.end(), arena.begin() + static_cast<std::ptrdiff_t>(offset));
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
    if (is_live(slot)) count_odd_live(slot, false);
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

void RecordStore::count_odd_live(uint32_t slot, bool add) {
  if ((flags_[slot] & kOddVector) == 0) return;
  const auto it = odd_vectors_.find(slot);
  const uint64_t floats = it == odd_vectors_.end() ? 0 : it->second.size();
  if (add) {
    ++odd_live_count_;
    odd_live_floats_ += floats;
  } else {
    --odd_live_count_;
    odd_live_floats_ -= floats;
  }
}

void RecordStore::tombstone(uint32_t slot) {
  if (is_live(slot)) count_odd_live(slot, false);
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
  count_odd_live(slot, true);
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
