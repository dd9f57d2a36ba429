// The parallel batch build: a link store with one lock per node in which
// lists may grow past their final size, a sequential prefix on the caller,
// concurrent inserts on the shared pool, one pruning pass, then the records.
// One builder per build; its methods are called concurrently from pool tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/search_buffers.h"
#include "src/vector/hnsw/zeroed_block.h"

namespace vorbix::hnsw {

// The first nodes are linked on the calling thread, in order, so that the
// graph's core is deterministic.
inline constexpr uint64_t kSequentialPrefix = 512;

// Which insert routine ran how often, for tests (process-wide).
struct ParallelBuildCounters {
  std::atomic<uint64_t> sequential{0};
  std::atomic<uint64_t> parallel{0};
};
ParallelBuildCounters& parallel_build_counters();

class AtomicBitVec {
 public:
  explicit AtomicBitVec(uint64_t capacity = 0);
  void set(uint64_t i);
  bool is_ready(uint64_t i) const;
  // As is_ready, for i below the capacity: 0 or 1, without a branch.
  uint32_t bit_unchecked(uint64_t i) const {
    return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1;
  }
  uint64_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  uint64_t capacity_ = 0;
};

// Links under construction. Level-0 lists hold up to 32 * M ids in one flat
// array; upper lists up to 8 * M per level. Writers take the node's mutex;
// readers load counts (acquire) and entries without locks. Counts are 32-bit:
// 16 bits would wrap past M = 2047.
//
// A level-0 slot is the node's count followed by its entries, padded to an odd
// number of cache lines: the count arrives with the first entries, and the
// slots' first lines (most lists are far shorter than their capacity) spread
// over every cache set instead of the few a power-of-two stride would leave.
//
// A build that extends a finished graph gives that graph's nodes (the first `base_nodes`)
// level-0 slots of kBaseLevel0Factor * 2M entries instead: a finished list already holds its
// final links, and the whole slot of 32 * M for each of a large graph's nodes would cost far
// more memory than the few back-links a small batch adds.
class NeighborStorage {
 public:
  static constexpr uint64_t kBaseLevel0Factor = 2;

  NeighborStorage(uint64_t m, uint8_t max_levels);
  // Sizes the store for nodes with these levels (all links empty); the first `base_nodes` get
  // the finished graph's narrower level-0 slots.
  void allocate(std::span<const uint8_t> levels, uint64_t base_nodes = 0);

  // The entries a list of a node added by the build can hold.
  uint64_t capacity(uint8_t level) const { return level == 0 ? max_m0_ : max_m_upper_; }
  // The same for any node.
  uint64_t capacity(uint32_t node, uint8_t level) const {
    return level == 0 && node < base_nodes_ ? base_m0_ : capacity(level);
  }
  // A copy of the valid entries (empty beyond the store or above the node's levels).
  void get_neighbors(uint32_t node, uint8_t level, std::vector<uint32_t>& out) const;
  std::vector<uint32_t> get_neighbors(uint32_t node, uint8_t level) const {
    std::vector<uint32_t> out;
    get_neighbors(node, level, out);
    return out;
  }
  // Takes the node's lock.
  void set_neighbors(uint32_t node, uint8_t level, std::span<const uint32_t> ids);
  bool add_neighbor(uint32_t node, uint8_t level, uint32_t id);
  bool contains_neighbor(uint32_t node, uint8_t level, uint32_t id) const;
  uint64_t neighbor_count(uint32_t node, uint8_t level) const;
  bool has_level(uint32_t node, uint8_t level) const;
  // Writes to out[0, count) the entries of the node's list that are below
  // `limit` and not visited, marking each visited, and returns count; with
  // `ready`, entries whose ready bit is clear are then dropped (they stay
  // marked). `out` may keep a longer size. Lock-free; the list may grow meanwhile.
  size_t collect_unvisited(uint32_t node, uint8_t level, uint64_t limit, VisitedList& visited,
                           const AtomicBitVec* ready, std::vector<uint32_t>& out) const;
  // Warms the start of a node's list (a hint; nothing is read).
  void prefetch_list(uint32_t node, uint8_t level) const;

  std::mutex& lock_of(uint32_t node) { return locks_[node]; }
  // As the public writers, for callers that hold the node's lock.
  void set_neighbors_locked(uint32_t node, uint8_t level, std::span<const uint32_t> ids);
  bool add_neighbor_locked(uint32_t node, uint8_t level, uint32_t id);

 private:
  struct UpperNodeLinks {
    std::unique_ptr<std::atomic<uint32_t>[]> data;  // level * capacity entries
    std::unique_ptr<uint32_t[]> counts;             // one per level, atomic_ref access
    uint8_t max_level = 0;
  };
  std::byte* level0_slot(uint32_t node) const {
    if (node < base_nodes_) {
      return base_level0_data_.data() + static_cast<uint64_t>(node) * base_level0_stride_;
    }
    return level0_data_.data() + static_cast<uint64_t>(node - base_nodes_) * level0_stride_;
  }
  uint32_t* level0_list(uint32_t node) const {
    return reinterpret_cast<uint32_t*>(level0_slot(node) + sizeof(uint32_t));
  }
  // The list's count (read and written through std::atomic_ref), or null when
  // the node has no such list.
  uint32_t* count_of(uint32_t node, uint8_t level) const;
  bool entry_at(uint32_t node, uint8_t level, uint64_t i, uint32_t& out) const;
  void store_entry(uint32_t node, uint8_t level, uint64_t i, uint32_t id);

  uint64_t max_m_;
  uint64_t max_m0_;
  uint64_t max_m_upper_;
  uint8_t max_levels_;
  uint64_t nodes_ = 0;
  uint64_t level0_stride_;  // bytes per level-0 slot: count, entries, padding
  // Fresh zero pages: lists that are never written stay untouched.
  ZeroedBlock level0_data_;
  // The finished graph's nodes, when the build extends one.
  uint64_t base_nodes_ = 0;
  uint64_t base_m0_ = 0;
  uint64_t base_level0_stride_ = 0;
  ZeroedBlock base_level0_data_;
  std::vector<std::unique_ptr<UpperNodeLinks>> upper_;
  std::unique_ptr<std::mutex[]> locks_;  // one per node, for every level
};

class ParallelBuilder {
 public:
  // Validates the params (and L2 for SQ8) before anything is allocated.
  [[nodiscard]] static std::expected<ParallelBuilder, HNSWError> create(
      uint64_t dimensions, const HNSWParams& params, Metric distance_fn, bool use_quantization);

  [[nodiscard]] std::expected<HNSWIndex, HNSWError> build(
      std::vector<std::vector<float>> vectors) &&;
  // `base` (a finished full-precision graph whose records hold record slots) with `vectors`
  // inserted concurrently, vector i with record slot slots[i]. The base's nodes keep their ids,
  // levels, vectors and slots; their lists change only where new nodes link in. New levels
  // continue the base's level sequence.
  [[nodiscard]] std::expected<HNSWIndex, HNSWError> extend(
      const HNSWIndex& base, std::vector<std::vector<float>> vectors,
      std::span<const uint32_t> slots) &&;

  const NeighborStorage& neighbors() const { return *neighbors_; }

 private:
  ParallelBuilder(uint64_t dimensions, const HNSWParams& params, Metric distance_fn,
                  bool use_quantization);

  // The first vector of the wrong length or with a non-finite value fails the build.
  [[nodiscard]] std::expected<void, HNSWError> check_vectors(
      const std::vector<std::vector<float>>& vectors) const;
  void allocate_all_nodes(std::vector<std::vector<float>> vectors);
  void take_base_graph(const HNSWIndex& base, std::vector<std::vector<float>> vectors);
  [[nodiscard]] std::expected<HNSWIndex, HNSWError> into_extended_index(
      const HNSWIndex& base, std::span<const uint32_t> slots) &&;
  // Draws one level per node from the shared generator, in node order.
  void draw_levels(uint64_t from, uint64_t to);
  void insert_sequential(uint32_t node);
  [[nodiscard]] std::expected<void, HNSWError> insert_parallel(uint32_t node);
  [[nodiscard]] std::expected<void, HNSWError> insert_into_graph(uint32_t node, bool ready_checks);
  void search_layer_with_distances(const float* query, float query_norm,
                                   std::span<const uint32_t> entries, uint64_t ef, uint8_t layer,
                                   bool ready_checks, std::vector<Candidate>& out) const;
  std::vector<uint32_t> select_neighbors_heuristic_with_distances(
      std::span<const Candidate> candidates, uint64_t m) const;
  std::vector<uint32_t> select_neighbors_heuristic(uint32_t base, std::span<const uint32_t> ids,
                                                   uint64_t m) const;
  void connect_with_locks(uint32_t node, std::span<const uint32_t> links, uint8_t layer);
  void maybe_update_entry_point(uint32_t node, uint8_t level);
  void prune_all_overflows();
  [[nodiscard]] std::expected<HNSWIndex, HNSWError> into_index() &&;
  // The index of `storage`, whose level-0 records are written: the upper lists (of the first
  // `base_nodes` only those the build touched), the entry point and the generator's state.
  HNSWIndex finish_index(NodeStorage storage, uint64_t base_nodes) const;
  [[nodiscard]] std::expected<void, HNSWError> write_vector(NodeStorage& storage,
                                                            uint32_t id) const;

  const float* vector(uint32_t node) const {
    return reinterpret_cast<const float*>(vectors_.data()) + node * dimensions_;
  }
  void prefetch_vector(uint32_t node) const;
  float node_distance(uint32_t a, uint32_t b) const;
  float query_distance(const float* query, float query_norm, uint32_t node) const;
  // out[i] = query_distance(query, query_norm, ids[i]) for i < count, in groups
  // with the vectors prefetched ahead (bit-identical to one call per id).
  void scan_distances(const float* query, float query_norm, const uint32_t* ids, size_t count,
                      float* out) const;
  // out[i] = query_distance(query, query_norm, ids[i]) for i < count <= kDistanceGroup.
  void query_distances(const float* query, float query_norm, const uint32_t* ids, size_t count,
                       float* out) const;

  // Vectors are prefetched this many positions ahead of their distance.
  static constexpr size_t kPrefetchAhead = 4;

  uint64_t dimensions_;
  uint64_t vector_bytes_;
  uint64_t count_ = 0;
  ZeroedBlock vectors_;        // floats; node i at i * dimensions_
  std::vector<float> norms_;    // cosine only: sqrt(v . v) by the kernel
  std::unique_ptr<NeighborStorage> neighbors_;
  std::vector<uint8_t> levels_;
  std::unique_ptr<AtomicBitVec> ready_bitmap_;
  std::unique_ptr<AtomicBitVec> needs_pruning_;
  // Base nodes whose lists the extension changed; null when not extending.
  std::unique_ptr<AtomicBitVec> touched_;
  uint64_t base_count_ = 0;
  std::unique_ptr<std::atomic<uint32_t>> entry_point_;
  HNSWParams params_;
  Metric distance_fn_;
  std::unique_ptr<std::atomic<uint64_t>> rng_state_;
  bool use_quantization_;
};

}  // namespace vorbix::hnsw
