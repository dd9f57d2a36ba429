// Mutable and frozen segments: creation, slot mapping, freezing, plain search.
// A mutable segment needs exclusive access; frozen segments only read.
#include "src/vector/hnsw/segment.h"

#include <algorithm>

namespace vorbix::hnsw {

// Takes over a graph and derives the slot set and both shortcut flags from it. With an empty index
// and no slots neither loop runs, so the flags keep their initial true and the set is the empty
// range.
MutableSegment::MutableSegment(HNSWIndex index, std::vector<uint32_t> slots, uint64_t capacity)
    : index_(std::move(index)), capacity_(capacity), slots_(std::move(slots)) {
  const NodeStorage& storage = index_.storage();
  for (uint64_t i = 0; i < storage.len() && records_hold_ids_; ++i) {
    records_hold_ids_ = storage.slot(static_cast<uint32_t>(i)) == i;
  }
  // The flag is also the loop condition, so the scan ends at the first mismatch. Slots {0, 1, 2}
  // keep it true and the set becomes the range 0 to 3, end exclusive; {0, 1, 5} clears it at i = 2
  // and the set is built from the list.
  for (uint64_t i = 0; i < slots_.size() && slots_are_ids_; ++i) slots_are_ids_ = slots_[i] == i;
  slot_set_ = slots_are_ids_ ? util::Bitmap::from_range(0, slots_.size())
                             : util::Bitmap::of_unsorted(slots_);
}

// The capacity is only what is_full() compares the length with; insert_with_slot does not check
// it, so callers have to ask is_full() themselves.
std::expected<MutableSegment, HNSWError> MutableSegment::with_capacity(uint64_t dimensions,
                                                                       const HNSWParams& params,
                                                                       Metric distance_fn,
                                                                       uint64_t capacity) {
  VX_ASSIGN_OR_RETURN(HNSWIndex index,
                      HNSWIndex::create(dimensions, params, distance_fn, /*use_quantization=*/false));
  // The slot list grows with the segment: a store that stays small keeps a small one.
  return MutableSegment(std::move(index), {}, capacity);
}

std::expected<MutableSegment, HNSWError> MutableSegment::new_quantized(uint64_t dimensions,
                                                                       const HNSWParams& params,
                                                                       Metric distance_fn) {
  VX_ASSIGN_OR_RETURN(HNSWIndex index,
                      HNSWIndex::create(dimensions, params, distance_fn, /*use_quantization=*/true));
  return MutableSegment(std::move(index), {}, kDefaultSegmentCapacity);
}

std::expected<uint32_t, HNSWError> MutableSegment::insert_with_slot(std::span<const float> vector,
                                                                    uint32_t slot) {
  // Must come first: on an error this returns before the slot list, the slot set or the flags have
  // changed, which keeps them in step with the graph.
  VX_ASSIGN_OR_RETURN(uint32_t local, index_.insert(vector));
  slots_.push_back(slot);
  slot_set_.add(slot);
  // The slot was just pushed, so size() - 1 is its position: after {0, 1}, slot 2 gives 2 == 3 - 1
  // and keeps the flag, slot 7 clears it. Once cleared it is never tested again, as one mismatch
  // rules out the identity for good.
  if (slots_are_ids_) slots_are_ids_ = slot == slots_.size() - 1;
  if (records_hold_ids_) records_hold_ids_ = index_.storage().slot(local) == local;
  return local;
}

std::expected<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search(
    std::span<const float> query, uint64_t k, uint64_t ef) const {
  VX_ASSIGN_OR_RETURN(std::vector<SearchResult> hits, index_.search(query, k, ef));
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const SearchResult& h : hits) out.push_back({h.id, h.distance, slot_of(h.id)});
  return out;
}

FrozenSegment FrozenSegment::from_mutable(MutableSegment segment, uint64_t id) {
  HNSWIndex index = std::move(segment.index_);
  VX_INVARIANT(!index.storage().is_mapped(), "Cannot mutate mmap-backed storage");
  index.mutable_storage().flush_sq8_training();
  // From here on the records carry record slots instead of local ids, which is why a frozen search
  // can report a hit's id as its slot.
  index.remap_slots(segment.slots_);
  return FrozenSegment(std::move(index), id);
}

FrozenSegment FrozenSegment::from_index(HNSWIndex index, std::span<const uint32_t> slots,
                                        uint64_t id) {
  VX_INVARIANT(!index.storage().is_mapped(), "Cannot mutate mmap-backed storage");
  // The training buffer is not part of a segment file: an untrained SQ8
  // segment would be saved without its vectors.
  index.mutable_storage().flush_sq8_training();
  index.remap_slots(slots);
  return FrozenSegment(std::move(index), id);
}

// Written by hand because mutexes and atomics cannot be moved. The node slot table is not carried
// over; the new object builds its own on first use.
FrozenSegment::FrozenSegment(FrozenSegment&& other) noexcept
    : index_(std::move(other.index_)), id_(other.id_), persisted_dir_(other.persisted_dir()) {}

std::span<const uint32_t> FrozenSegment::node_slots() const {
  if (!node_slots_ready_.load(std::memory_order_acquire)) {
    std::lock_guard lock(node_slots_mu_);
    // Tested again under the lock, since another thread may have filled the table while this one
    // waited; the mutex already orders the data, so a relaxed load is enough.
    if (!node_slots_ready_.load(std::memory_order_relaxed)) {
      const NodeStorage& storage = index_.storage();
      node_slots_.resize(storage.len());
      bool ids = true;
      for (uint64_t i = 0; i < storage.len(); ++i) {
        node_slots_[i] = storage.slot(static_cast<uint32_t>(i));
        ids = ids && node_slots_[i] == i;
      }
      node_slots_are_ids_ = ids;
      node_slot_set_ = ids ? util::Bitmap::from_range(0, node_slots_.size())
                           : util::Bitmap::of_unsorted(node_slots_);
      // Stored last, with release: a reader whose acquire load sees true also sees the finished
      // table, set and flag without locking.
      node_slots_ready_.store(true, std::memory_order_release);
    }
  }
  return node_slots_;
}

const util::Bitmap& FrozenSegment::node_slot_set() const {
  (void)node_slots();
  return node_slot_set_;
}

SlotFields FrozenSegment::slot_fields() const {
  const std::span<const uint32_t> slots = node_slots();
  SlotFields fields;
  // Valid only after the node_slots() call above, which sets this flag.
  if (node_slots_are_ids_) {
    fields.node_ids = true;
  } else {
    fields.table = slots.data();
  }
  return fields;
}

std::vector<SegmentSearchResult> FrozenSegment::search(std::span<const float> query, uint64_t k,
                                                       uint64_t ef) const {
  std::vector<SegmentSearchResult> out;
  auto hits = index_.search(query, k, ef);
  if (!hits) return out;
  out.reserve(hits->size());
  for (const SearchResult& h : *hits) out.push_back({h.id, h.distance, h.id});
  return out;
}

// Returns a copy made under the lock, so a concurrent set_persisted_dir cannot change the string
// while the caller reads it.
std::string FrozenSegment::persisted_dir() const {
  std::lock_guard lock(dir_mu_);
  return persisted_dir_;
}

void FrozenSegment::set_persisted_dir(std::string dir) const {
  std::lock_guard lock(dir_mu_);
  persisted_dir_ = std::move(dir);
}

}  // namespace vorbix::hnsw
