// The two kinds of segment a segment manager holds: the one growing mutable
// segment (local node ids mapped to record slots through `slots`) and
// immutable frozen segments (node records carry the record slots), shared by
// reference count. A mutable segment needs exclusive access; a frozen segment
// is safe for any number of concurrent readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/types/metric.h"
#include "src/util/bitmap.h"
#include "src/util/fs.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/filtered_search.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/params.h"

namespace vorbix::hnsw {

// The capacity of every quantized mutable segment and the floor of a
// batch-built one.
inline constexpr uint64_t kDefaultSegmentCapacity = 100000;

// One hit of one segment. `id` is the value in the hit's node record: the
// local node id in the mutable segment, the record slot in a frozen one.
struct SegmentSearchResult {
  uint32_t id = 0;
  float distance = 0.0f;
  uint32_t slot = 0;

  friend bool operator==(const SegmentSearchResult&, const SegmentSearchResult&) = default;
};

// The node predicate of a mutable segment: a node's slot-field value is its
// local id, mapped to the record slot through `slots` (an id beyond them is
// passed on unchanged).
template <SlotPredicate P>
struct LocalSlotPredicate {
  static constexpr bool kCheapTest = CheapSlotPredicate<P>;
  const std::vector<uint32_t>* slots;
  const P* predicate;
  bool operator()(uint32_t local) const {
    return (*predicate)(local < slots->size() ? (*slots)[local] : local);
  }
};

// The number of nodes, whose record slots are `node_slots`, that `predicate` accepts, when the
// predicate names the slots it accepts.
template <SlotPredicate P>
std::optional<uint64_t> accepted_nodes(const P& predicate, const util::Bitmap& node_slots) {
  if constexpr (SlotSetPredicate<P>) {
    if (const util::Bitmap* accepted = predicate.accepted_slots()) {
      return accepted->and_cardinality(node_slots);
    }
  }
  return std::nullopt;
}

class MutableSegment {
 public:
  // An empty float32 segment that counts as full at `capacity` nodes.
  [[nodiscard]] static std::expected<MutableSegment, HNSWError> with_capacity(
      uint64_t dimensions, const HNSWParams& params, Metric distance_fn, uint64_t capacity);
  // An empty SQ8 segment; its capacity is always kDefaultSegmentCapacity.
  [[nodiscard]] static std::expected<MutableSegment, HNSWError> new_quantized(
      uint64_t dimensions, const HNSWParams& params, Metric distance_fn);
  // A finished graph whose node i has record slot slots[i].
  MutableSegment(HNSWIndex index, std::vector<uint32_t> slots, uint64_t capacity);

  MutableSegment(MutableSegment&&) noexcept = default;
  MutableSegment& operator=(MutableSegment&&) noexcept = default;

  // Inserts the vector and records its slot; an insert error leaves `slots`
  // as it was.
  [[nodiscard]] std::expected<uint32_t, HNSWError> insert_with_slot(std::span<const float> vector,
                                                                    uint32_t slot);

  [[nodiscard]] std::expected<std::vector<SegmentSearchResult>, HNSWError> search(
      std::span<const float> query, uint64_t k, uint64_t ef) const;
  // The predicate sees record slots; node values are mapped through `slots`.
  template <SlotPredicate P>
  [[nodiscard]] std::expected<std::vector<SegmentSearchResult>, HNSWError> search_with_filter(
      std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const;
  // HNSWIndex::search_among with the predicate over record slots, mapped as above.
  template <SlotPredicate P>
  [[nodiscard]] std::expected<std::vector<SegmentSearchResult>, HNSWError> search_among(
      std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const;

  uint64_t len() const { return index_.len(); }
  bool is_empty() const { return index_.is_empty(); }
  bool is_full() const { return index_.len() >= capacity_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t id() const { return id_; }
  void set_id(uint64_t id) { id_ = id; }
  const std::vector<uint32_t>& slots() const { return slots_; }
  const HNSWIndex& index() const { return index_; }

 private:
  friend class FrozenSegment;
  uint32_t slot_of(uint32_t local) const { return local < slots_.size() ? slots_[local] : local; }
  // search(test, fields), an index search over node values, with `predicate` seen through
  // record slots; its hits as segment hits.
  template <SlotPredicate P, typename Search>
  std::expected<std::vector<SegmentSearchResult>, HNSWError> search_mapped(
      const P& predicate, const Search& search) const;

  HNSWIndex index_;
  uint64_t id_ = 0;
  uint64_t capacity_ = 0;
  std::vector<uint32_t> slots_;
  // The entries of slots_ as a set: what a filtered search counts its passing nodes in.
  util::Bitmap slot_set_;
  // Every node record holds its own id, as the index's inserts and builds
  // write it: a filtered walk then needs no record to learn a node's value.
  // Checked when a graph is taken over and at each insert.
  bool records_hold_ids_ = true;
  // slots_[i] == i for every i (a store built in slot order): the predicate
  // then sees node values unmapped, with no lookup in `slots` per test.
  bool slots_are_ids_ = true;
};

class FrozenSegment;
using SharedFrozenSegment = std::shared_ptr<const FrozenSegment>;

class FrozenSegment {
 public:
  // Trains pending SQ8 storage, writes slots[i] into node record i and takes
  // the index over without copying records. Throws InvariantViolation when the
  // storage is mapped.
  static FrozenSegment from_mutable(MutableSegment segment, uint64_t id);
  // A finished graph with record slots `slots` (one per node); pending SQ8
  // storage is trained as at a freeze.
  static FrozenSegment from_index(HNSWIndex index, std::span<const uint32_t> slots, uint64_t id);
  // A graph whose node records already hold record slots (a merge, a file).
  FrozenSegment(HNSWIndex index, uint64_t id) : index_(std::move(index)), id_(id) {}

  FrozenSegment(FrozenSegment&& other) noexcept;
  FrozenSegment& operator=(FrozenSegment&&) = delete;

  // Never an error: a failing index search gives no hits.
  std::vector<SegmentSearchResult> search(std::span<const float> query, uint64_t k,
                                          uint64_t ef) const;
  template <SlotPredicate P>
  std::vector<SegmentSearchResult> search_with_filter(std::span<const float> query, uint64_t k,
                                                      uint64_t ef, const P& predicate) const;
  template <SlotPredicate P>
  std::vector<SegmentSearchResult> search_among(std::span<const float> query, uint64_t k,
                                                uint64_t ef, const P& predicate) const;

  // Writes the segment file at `path` through "<path>.tmp": fsync, rename,
  // directory sync (a directory-sync failure other than "not supported" is
  // Io). Only reads the segment; safe beside searches.
  [[nodiscard]] std::expected<void, HNSWError> save(const std::string& path,
                                                    util::FileSystem& fs) const;
  // Opens, checks and maps one segment file; its records are used in place.
  [[nodiscard]] static std::expected<FrozenSegment, HNSWError> load_mmap(const std::string& path,
                                                                         util::FileSystem& fs);

  uint64_t id() const { return id_; }
  uint64_t len() const { return index_.len(); }
  bool is_empty() const { return index_.is_empty(); }
  std::optional<uint32_t> entry_point() const { return index_.entry_point(); }
  Metric distance_function() const { return index_.distance_function(); }
  const HNSWIndex& index() const { return index_; }

  // The normalised directory whose "segment_{id}.bin" this segment was last
  // written to or read from; empty when none. A file of that name elsewhere,
  // or written by another manager, is not this segment.
  std::string persisted_dir() const;
  void set_persisted_dir(std::string dir) const;

  // The record slot of every node, in node order: copied out of the records
  // by the first call (a filtered search), so that opening a mapped segment
  // reads none of them. Safe from concurrent searches.
  std::span<const uint32_t> node_slots() const;
  // The same slots as a set, made with them.
  const util::Bitmap& node_slot_set() const;

 private:
  // Where a filtered walk reads node values: node_ids when every node's
  // slot is its own id, else the node_slots() table.
  SlotFields slot_fields() const;
  // The hits of search(slot_fields()), an index search; none when it fails.
  template <typename Search>
  std::vector<SegmentSearchResult> segment_hits(const Search& search) const;

  HNSWIndex index_;
  uint64_t id_ = 0;
  mutable std::mutex dir_mu_;
  mutable std::string persisted_dir_;  // guarded by dir_mu_
  mutable std::mutex node_slots_mu_;
  mutable std::vector<uint32_t> node_slots_;  // written once under node_slots_mu_
  mutable util::Bitmap node_slot_set_;        // written with node_slots_
  mutable bool node_slots_are_ids_ = false;   // written with node_slots_
  mutable std::atomic<bool> node_slots_ready_{false};
};

// ---- templates ----

template <SlotPredicate P, typename Search>
std::expected<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search_mapped(
    const P& predicate, const Search& search) const {
  SlotFields fields;
  fields.node_ids = records_hold_ids_;
  // With every slot its own node id the mapping is the identity: the same
  // verdicts, without a lookup in `slots` per test.
  const LocalSlotPredicate<P> mapped{&slots_, &predicate};
  auto hits = slots_are_ids_ ? search(predicate, fields) : search(mapped, fields);
  if (!hits) return std::unexpected(std::move(hits.error()));
  std::vector<SegmentSearchResult> out;
  out.reserve(hits->size());
  for (const SearchResult& h : *hits) out.push_back({h.id, h.distance, slot_of(h.id)});
  return out;
}

template <SlotPredicate P>
std::expected<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search_with_filter(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const {
  // Counted only when every node has its slot listed; a node beyond the list stands for itself.
  const std::optional<uint64_t> passing =
      slots_.size() == index_.len() ? accepted_nodes(predicate, slot_set_) : std::nullopt;
  return search_mapped(predicate, [&](const auto& test, SlotFields fields) {
    return index_.search_with_filter(query, k, ef, test, fields, passing);
  });
}

template <SlotPredicate P>
std::expected<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search_among(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const {
  return search_mapped(predicate, [&](const auto& test, SlotFields fields) {
    return index_.search_among(query, k, ef, test, fields);
  });
}

template <typename Search>
std::vector<SegmentSearchResult> FrozenSegment::segment_hits(const Search& search) const {
  std::vector<SegmentSearchResult> out;
  auto hits = search(slot_fields());
  if (!hits) return out;
  out.reserve(hits->size());
  for (const SearchResult& h : *hits) out.push_back({h.id, h.distance, h.id});
  return out;
}

template <SlotPredicate P>
std::vector<SegmentSearchResult> FrozenSegment::search_with_filter(std::span<const float> query,
                                                                   uint64_t k, uint64_t ef,
                                                                   const P& predicate) const {
  return segment_hits([&](SlotFields fields) {
    return index_.search_with_filter(query, k, ef, predicate, fields,
                                     accepted_nodes(predicate, node_slot_set()));
  });
}

template <SlotPredicate P>
std::vector<SegmentSearchResult> FrozenSegment::search_among(std::span<const float> query,
                                                             uint64_t k, uint64_t ef,
                                                             const P& predicate) const {
  return segment_hits([&](SlotFields fields) {
    return index_.search_among(query, k, ef, predicate, fields);
  });
}

}  // namespace vorbix::hnsw
