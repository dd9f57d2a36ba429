// Node records of one HNSW graph: fixed-size, 64-byte-aligned records (level-0
// list, vector or SQ8 codes, slot, level) in an owned buffer or a read-only
// mapping, plus the upper-level lists and the per-node side arrays.
// No lock: any number of readers, or one writer with exclusive access.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/compression/scalar.h"
#include "src/vector/hnsw/zeroed_block.h"

namespace vorbix::hnsw {

static_assert(std::endian::native == std::endian::little,
              "node records are little-endian and read in place");

// The builder's "no node"; also the one id a storage never hands out.
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;

// A borrowed, read-only neighbour list: level-0 ids inside a record, or an
// upper-level list. Ids are read with memcpy, never through a typed pointer
// into record bytes.
class NeighborView {
 public:
  NeighborView() = default;
  NeighborView(const std::byte* bytes, uint32_t count) : bytes_(bytes), count_(count) {}
  explicit NeighborView(std::span<const uint32_t> ids)
      : bytes_(reinterpret_cast<const std::byte*>(ids.data())),
        count_(static_cast<uint32_t>(ids.size())) {}

  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint32_t operator[](size_t i) const {
    uint32_t v;
    std::memcpy(&v, bytes_ + 4 * i, sizeof v);
    return v;
  }
  const std::byte* bytes() const { return bytes_; }
  std::vector<uint32_t> to_vector() const;
  bool contains(uint32_t id) const;

  class Iterator {
   public:
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const std::byte* p) : p_(p) {}
    uint32_t operator*() const {
      uint32_t v;
      std::memcpy(&v, p_, sizeof v);
      return v;
    }
    Iterator& operator++() {
      p_ += 4;
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      p_ += 4;
      return t;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const std::byte* p_ = nullptr;
  };
  Iterator begin() const { return Iterator(bytes_); }
  Iterator end() const { return Iterator(bytes_ + 4 * static_cast<size_t>(count_)); }

 private:
  const std::byte* bytes_ = nullptr;
  uint32_t count_ = 0;
};

// Record layout as stored in a segment file header.
struct RecordGeometry {
  uint64_t len = 0;
  uint64_t node_size = 0;
  uint64_t neighbors_offset = 0;
  uint64_t vector_offset = 0;
  uint64_t metadata_offset = 0;
  uint64_t dimensions = 0;
  uint64_t max_neighbors = 0;
};

class NodeStorage {
 public:
  using UpperLists = std::vector<std::vector<uint32_t>>;
  using UpperMap = std::unordered_map<uint32_t, UpperLists>;

  // An empty owned storage. Full precision keeps `max_level` 8 whatever is
  // passed (the value is informational); SQ8 keeps the graph's value.
  static NodeStorage create(uint64_t dimensions, uint64_t m, uint8_t max_level, bool sq8);

  // A read-only storage whose records are `bytes` (len * node_size of them at
  // least); `owner` keeps the mapping alive. Full precision until the
  // auxiliary block says otherwise. Refuses geometry that would read outside a
  // record.
  [[nodiscard]] static std::expected<NodeStorage, std::string> from_mapping(
      std::shared_ptr<const void> owner, std::span<const std::byte> bytes,
      const RecordGeometry& geometry);

  NodeStorage(NodeStorage&&) noexcept = default;
  NodeStorage& operator=(NodeStorage&&) noexcept = default;

  // An owned copy of this storage (owned or mapped): the same geometry, records, upper lists
  // and side arrays, with room for `extra` more nodes before it grows.
  NodeStorage owned_copy(uint64_t extra) const;
  // Whether both lay out their records alike (the same offsets, sizes and list budgets).
  bool same_geometry(const NodeStorage& other) const;
  NodeStorage(const NodeStorage&) = delete;
  NodeStorage& operator=(const NodeStorage&) = delete;
  ~NodeStorage() = default;

  // ---- geometry ----
  uint64_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  uint64_t dimensions() const { return dimensions_; }
  uint64_t node_size() const { return node_size_; }
  uint64_t neighbors_offset() const { return neighbors_offset_; }
  uint64_t vector_offset() const { return vector_offset_; }
  uint64_t metadata_offset() const { return metadata_offset_; }
  uint64_t max_neighbors() const { return max_neighbors_; }
  uint64_t max_neighbors_upper() const { return max_neighbors_upper_; }
  uint64_t max_level() const { return max_level_; }
  uint64_t capacity() const;
  bool is_mapped() const { return is_mapped_; }

  // ---- node lifecycle and metadata ----
  // The next id; grows an owned buffer first. Throws InvariantViolation on a
  // mapped storage or past 2^32 - 1 nodes.
  uint32_t allocate_node();
  // `count` more ids at once; returns the first. Records and capacity end as
  // `count` allocate_node calls would leave them, from one allocation. Full
  // precision also sizes `norms` for the new ids, so that set_vector,
  // set_slot, set_level and set_neighbors may then run concurrently on
  // distinct new ids (SQ8 set_vector stays sequential: it buffers for training).
  uint32_t allocate_nodes(uint64_t count);
  uint32_t slot(uint32_t id) const;
  void set_slot(uint32_t id, uint32_t slot);
  uint8_t level(uint32_t id) const;
  void set_level(uint32_t id, uint8_t level);

  // ---- neighbours ----
  // Level-0 ids; the stored count is clamped to max_neighbors (a mapped file may hold any count).
  NeighborView neighbors(uint32_t id) const {
    const std::byte* rec = record(id);
    uint16_t count;
    std::memcpy(&count, rec, sizeof count);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, max_neighbors_));
    return NeighborView(rec + neighbors_offset_, n);
  }
  // Throws InvariantViolation for more than max_neighbors ids.
  void set_neighbors(uint32_t id, std::span<const uint32_t> ids);
  // Level 0: the record's list; above: the upper list, or empty.
  NeighborView neighbors_at_level_cow(uint32_t id, uint8_t level) const {
    if (level == 0) return neighbors(id);
    const UpperLists* lists = upper_lists(id);
    if (lists == nullptr || lists->size() < level) return {};
    return NeighborView((*lists)[level - 1]);
  }
  void allocate_upper_levels(uint32_t id, uint64_t count);
  void set_neighbors_at_level(uint32_t id, uint8_t level, std::span<const uint32_t> ids);
  // The node's upper-level lists (level 1 first), or nullptr when it has none.
  const UpperLists* upper_lists(uint32_t id) const {
    if (id >= upper_at_.size() || upper_at_[id] == kNoNode) return nullptr;
    return &upper_lists_[upper_at_[id]];
  }
  // The nodes that have upper-level lists, in ascending order.
  std::vector<uint32_t> upper_nodes() const;
  // Every node's upper-level lists as a map: a copy, for comparisons.
  UpperMap upper_neighbors() const;
  bool has_upper_neighbors() const { return !upper_lists_.empty(); }

  // ---- vectors ----
  // "Vector dimension mismatch" leaves the record untouched. On SQ8 storage
  // this buffers or quantizes, and the 256th buffered vector trains.
  [[nodiscard]] std::expected<void, std::string> set_vector(uint32_t id,
                                                            std::span<const float> vector);
  // The stored floats; refused on SQ8 storage, whose area holds codes.
  [[nodiscard]] std::expected<std::span<const float>, std::string> vector(uint32_t id) const;
  [[nodiscard]] std::expected<std::span<const float>, std::string> get_vector_ref(
      uint32_t id) const {
    return vector(id);
  }
  // A copy of the vector (SQ8: buffered floats before training, dequantized
  // codes after).
  std::optional<std::vector<float>> get_dequantized(uint32_t id) const;
  // The same into caller scratch of `dimensions` floats; false when absent.
  bool get_dequantized_into(uint32_t id, std::span<float> out) const;
  [[nodiscard]] std::expected<std::span<const uint8_t>, std::string> quantized_vector(
      uint32_t id) const;

  // Full-precision floats without the SQ8 refusal, for the search loops,
  // which have already branched on the mode.
  const float* float_vector_unchecked(uint32_t id) const {
    return reinterpret_cast<const float*>(record(id) + vector_offset_);
  }
  const uint8_t* codes_unchecked(uint32_t id) const {
    return reinterpret_cast<const uint8_t*>(record(id) + vector_offset_);
  }

  // ---- SQ8 ----
  bool sq8() const { return sq8_; }
  bool sq8_trained() const { return sq8_trained_; }
  const std::optional<compression::ScalarParams>& sq8_params() const { return sq8_params_; }
  const std::vector<float>& norms() const { return norms_; }
  const std::vector<int32_t>& sq8_sums() const { return sq8_sums_; }
  const std::vector<float>& training_buffer() const { return training_buffer_; }
  [[nodiscard]] std::expected<void, std::string> train_quantization();
  // Trains untrained SQ8 storage with `params` instead of its buffer: the buffered vectors are
  // quantized now, later ones on arrival (a graph built from a whole set, whose quantizer was
  // trained across the set).
  void set_sq8_params(const compression::ScalarParams& params);
  // Trains on whatever is buffered (a frozen segment with fewer than 256
  // vectors); a training error is dropped and leaves the storage untrained.
  void flush_sq8_training();
  std::optional<compression::QueryPrep> prepare_query(std::span<const float> query) const;
  std::optional<float> distance_sq8(const compression::QueryPrep& prep, uint32_t id) const;
  void distance_sq8_batch(const compression::QueryPrep& prep, std::span<const uint32_t> ids,
                          std::span<float> out) const;

  // Restores what a segment file's auxiliary block carries. Fails when the
  // mode does not fit the record geometry.
  [[nodiscard]] std::expected<void, std::string> restore_auxiliary(
      bool sq8, bool sq8_trained, std::optional<compression::ScalarParams> params,
      std::vector<float> norms, std::vector<int32_t> sums, UpperMap upper);

  // ---- other ----
  void prefetch(uint32_t id) const {
    if (id < len_) __builtin_prefetch(base() + static_cast<uint64_t>(id) * node_size_, 0, 3);
  }
  // Every cache line of the record's vector area (floats or codes), and of
  // its level-0 list; hints only, ids at or beyond len are ignored.
  void prefetch_vector(uint32_t id) const {
    if (id >= len_) return;
    const std::byte* start = base() + static_cast<uint64_t>(id) * node_size_ + vector_offset_;
    prefetch_lines(start, sq8_ ? dimensions_ : 4 * dimensions_);
  }
  void prefetch_list(uint32_t id) const {
    if (id >= len_) return;
    prefetch_lines(base() + static_cast<uint64_t>(id) * node_size_,
                   neighbors_offset_ + 4 * max_neighbors_);
  }
  uint64_t memory_usage() const;
  // The first len * node_size record bytes, for the segment writer.
  std::span<const std::byte> as_bytes() const;

 private:
  NodeStorage() = default;

  // The node's upper-level entry, made empty when it has none.
  UpperLists& upper_entry(uint32_t id);

  const std::byte* base() const { return owned_ ? owned_.data() : mapped_.data(); }
  // From the line holding `start` to the one holding its last byte.
  static void prefetch_lines(const std::byte* start, uint64_t bytes) {
    const auto first = reinterpret_cast<uintptr_t>(start) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(start) + bytes;
    for (uintptr_t p = first; p < end; p += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(p), 0, 3);
    }
  }
  // Locates a record for reading. Inline: every vector the search loops read
  // goes through it. An id below len_ lies inside storage that holds len_
  // records, so the offset cannot overflow.
  const std::byte* record(uint32_t id) const {
    if (id >= len_) [[unlikely]]
      out_of_bounds(id, len_);
    return base() + static_cast<uint64_t>(id) * node_size_;
  }
  [[noreturn]] static void out_of_bounds(uint32_t id, uint64_t len);
  // Locates a record for writing: id, then the mapped refusal, then offset.
  std::byte* record_mut(uint32_t id);
  void grow_to(uint64_t new_capacity);
  void write_norm(uint32_t id, float norm);
  void write_sq8_entry(uint32_t id, float norm, int32_t sum);
  // The vector's codes into the record and its norm and sum beside it; the storage is trained.
  void write_codes(uint32_t id, std::span<const float> vector);
  [[nodiscard]] std::expected<void, std::string> set_vector_sq8(uint32_t id,
                                                                std::span<const float> vector);

  // Owned backing: capacity_ records of node_size_ bytes at owned_.
  ZeroedBlock owned_;
  uint64_t capacity_ = 0;
  // Mapped backing: read-only bytes kept alive by mapped_owner_.
  std::shared_ptr<const void> mapped_owner_;
  std::span<const std::byte> mapped_;
  bool is_mapped_ = false;

  uint64_t len_ = 0;
  uint64_t node_size_ = 0;
  uint64_t neighbors_offset_ = 4;
  uint64_t vector_offset_ = 0;
  uint64_t metadata_offset_ = 0;
  uint64_t dimensions_ = 0;
  uint64_t max_neighbors_ = 0;
  uint64_t max_neighbors_upper_ = 0;
  uint64_t max_level_ = 8;
  // Upper-level lists, looked up by node id through a dense index rather than a hash map: the
  // descent through the upper layers reads them on every search. upper_at_[id] is the node's
  // entry in upper_lists_ (kNoNode: none); upper_ids_ names each entry's node.
  std::vector<uint32_t> upper_at_;
  std::vector<UpperLists> upper_lists_;
  std::vector<uint32_t> upper_ids_;
  // What memory_usage counts for the upper lists, kept as they change: each list's bytes
  // beside its ids.
  static constexpr uint64_t kUpperListBytes = 24;
  uint64_t upper_bytes_ = 0;
  bool sq8_ = false;
  std::optional<compression::ScalarParams> sq8_params_;
  std::vector<float> norms_;
  std::vector<int32_t> sq8_sums_;
  std::vector<float> training_buffer_;
  bool sq8_trained_ = false;
};

}  // namespace vorbix::hnsw
