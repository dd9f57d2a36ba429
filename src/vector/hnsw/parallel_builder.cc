// The parallel batch build of one HNSW graph on the shared worker pool.
// Link writes take the owning node's mutex (one lock held at a time); reads
// are lock-free atomic loads; ready bits keep half-inserted nodes out of
// concurrent layer searches.
#include "src/vector/hnsw/parallel_builder.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "src/distance/ops.h"
#include "src/util/error.h"
#include "src/util/pool.h"
#include "src/vector/hnsw/grouped_distance.h"
#include "src/vector/hnsw/search_buffers.h"

namespace vorbix::hnsw {
namespace {

// A single NaN or infinity fails the whole vector; an empty span passes. check_vectors runs this
// on every input before its components are copied into the shared block.
bool all_components_finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Relaxed is enough for list entries because readers first load the count with acquire, and that
// load orders the entries below it. The const_cast is there because atomic_ref is taken over a
// non-const type; nothing is written through it.
uint32_t load_relaxed(const uint32_t* p) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).load(std::memory_order_relaxed);
}

// Acquire pairs with the writer's release: the entries below the count were
// stored before it.
uint32_t load_acquire(const uint32_t* p) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).load(std::memory_order_acquire);
}

// The writer's half of the count protocol: entries go in first with relaxed stores, then the count
// is released. Reversing that order would let a reader see a count that covers entries not yet
// written.
void store_release(uint32_t* p, uint32_t v) {
  std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_release);
}

}  // namespace

// One instance for the whole process, constructed on first use, which C++ makes thread-safe for a
// local static. The counts therefore add up over all builders, not per build.
ParallelBuildCounters& parallel_build_counters() {
  static ParallelBuildCounters counters;
  return counters;
}

// ---- AtomicBitVec ----

AtomicBitVec::AtomicBitVec(uint64_t capacity)
    : words_(std::make_unique<std::atomic<uint64_t>[]>((capacity + 63) / 64)),
      capacity_(capacity) {}

// Bits past the capacity are dropped silently, and connect_with_locks relies on this when it marks
// new nodes in a bit vector sized for the base alone. 64 nodes share a word, so the update must be
// a fetch_or: a plain store could erase a neighbour's bit. Index 70 is bit 6 of word 1.
void AtomicBitVec::set(uint64_t i) {
  if (i >= capacity_) return;
  words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_release);
}

// Acquire pairs with the release in set: a thread that sees the bit also sees the links written
// before it was set. An index out of range reads as not ready.
bool AtomicBitVec::is_ready(uint64_t i) const {
  if (i >= capacity_) return false;
  return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1;
}

// ---- NeighborStorage ----

namespace {

// Count and entries in whole cache lines, made odd.
uint64_t level0_stride_for(uint64_t max_m0) {
  // The 4 is the count's bytes, and each entry takes 4 more. For 30 entries, (4 + 120 + 63) / 64
  // gives 2 lines, which is even, so the stride becomes 3 lines or 192 bytes. An odd number of
  // lines shares no factor with a power-of-two number of cache sets, so the starts of successive
  // nodes spread over the sets.
  const uint64_t lines = (4 + 4 * max_m0 + 63) / 64;
  return 64 * (lines % 2 == 0 ? lines + 1 : lines);
}

}  // namespace

// Only the sizes are fixed here; no list exists until allocate runs. With m = 16, a level-0 list
// has room for 512 ids and an upper list for 128.
NeighborStorage::NeighborStorage(uint64_t m, uint8_t max_levels)
    : max_m_(m),
      max_m0_(32 * m),
      max_m_upper_(8 * m),
      max_levels_(max_levels),
      level0_stride_(level0_stride_for(32 * m)) {}

// Node ids index `levels`, and the first `base_nodes` of them get level-0 slots with a stride of
// their own. The call replaces every block and all the locks, so it has to finish before other
// threads use the storage.
void NeighborStorage::allocate(std::span<const uint8_t> levels, uint64_t base_nodes) {
  nodes_ = levels.size();
  base_nodes_ = std::min<uint64_t>(base_nodes, nodes_);
  base_m0_ = kBaseLevel0Factor * 2 * max_m_;
  base_level0_stride_ = level0_stride_for(base_m0_);
  // Zero bytes are zero counts: a fresh block needs no constructor run.
  level0_data_ = ZeroedBlock::allocate((nodes_ - base_nodes_) * level0_stride_);
  base_level0_data_ = ZeroedBlock::allocate(base_nodes_ * base_level0_stride_);
  locks_ = std::make_unique<std::mutex[]>(nodes_);
  // Clearing first drops the lists of an earlier call, so that every pointer starts out null. A
  // node at level 0 keeps its null pointer, and has_level reads that as having no upper layers.
  upper_.clear();
  upper_.resize(nodes_);
  for (uint64_t i = 0; i < nodes_; ++i) {
    const uint8_t level = levels[i];
    if (level == 0) continue;
    auto links = std::make_unique<UpperNodeLinks>();
    // All upper layers of a node share one flat array, with layer L starting at (L - 1) *
    // max_m_upper_. With m = 16, a node of level 3 gets 384 entries and its layer 2 starts at
    // entry 128. make_unique zeroes the counts, so each list begins empty.
    links->data = std::make_unique<std::atomic<uint32_t>[]>(level * max_m_upper_);
    links->counts = std::make_unique<uint32_t[]>(level);
    links->max_level = level;
    upper_[i] = std::move(links);
  }
}

// This is the bounds test for the other accessors: count_of goes through it, so a null count
// stands both for an id out of range and for a layer above the node's own level.
bool NeighborStorage::has_level(uint32_t node, uint8_t level) const {
  if (node >= nodes_) return false;
  if (level == 0) return true;
  const auto& links = upper_[node];
  return links && level <= links->max_level;
}

// Only hints, so a stale or wrong guess costs time but not correctness. At level 0 two lines are
// fetched, the first of which starts with the count. For upper layers just the start of the
// entries is fetched; their counts are in a separate array.
void NeighborStorage::prefetch_list(uint32_t node, uint8_t level) const {
  if (node >= nodes_) return;
  if (level == 0) {
    const char* p = reinterpret_cast<const char*>(level0_slot(node));
    __builtin_prefetch(p, 0, 3);
    __builtin_prefetch(p + 64, 0, 3);
    return;
  }
  const auto& links = upper_[node];
  if (links && level <= links->max_level) {
    __builtin_prefetch(&links->data[(level - 1) * max_m_upper_], 0, 3);
  }
}

uint32_t* NeighborStorage::count_of(uint32_t node, uint8_t level) const {
  if (!has_level(node, level)) return nullptr;
  if (level == 0) return reinterpret_cast<uint32_t*>(level0_slot(node));
  return &upper_[node]->counts[level - 1];
}

// Checks neither the layer nor the index: callers must already have a non-null count and an `i`
// below the capacity. The entry becomes visible to readers through the count released after it.
void NeighborStorage::store_entry(uint32_t node, uint8_t level, uint64_t i, uint32_t id) {
  if (level == 0) {
    std::atomic_ref<uint32_t>(level0_list(node)[i]).store(id, std::memory_order_relaxed);
  } else {
    upper_[node]->data[(level - 1) * max_m_upper_ + i].store(id, std::memory_order_relaxed);
  }
}

// Takes no lock, so it may also be called by a thread that holds the node's lock. Rewrites happen
// in place, so a copy taken during one can mix old and new ids, though each id is read whole. A
// missing node or layer gives an empty list.
void NeighborStorage::get_neighbors(uint32_t node, uint8_t level,
                                    std::vector<uint32_t>& out) const {
  out.clear();
  const uint32_t* count = count_of(node, level);
  if (count == nullptr) return;
  const uint64_t n = std::min<uint64_t>(load_acquire(count), capacity(node, level));
  out.resize(n);
  if (level == 0) {
    const uint32_t* list = level0_list(node);
    for (uint64_t i = 0; i < n; ++i) out[i] = load_relaxed(list + i);
  } else {
    const std::atomic<uint32_t>* list = &upper_[node]->data[(level - 1) * max_m_upper_];
    for (uint64_t i = 0; i < n; ++i) out[i] = list[i].load(std::memory_order_relaxed);
  }
}

// The return value, not out.size(), says how many ids are valid: `out` only grows here, and what
// lies past that number is left over. An id that is fresh but not ready is still marked visited,
// so the same search does not look at it again.
size_t NeighborStorage::collect_unvisited(uint32_t node, uint8_t level, uint64_t limit,
                                          VisitedList& visited, const AtomicBitVec* ready,
                                          std::vector<uint32_t>& out) const {
  const uint32_t* count = count_of(node, level);
  if (count == nullptr) {
    out.clear();
    return 0;
  }
  const uint64_t n = std::min<uint64_t>(load_acquire(count), capacity(node, level));
  if (out.size() < n) out.resize(n);
  // Ids at or past `limit` never reach the stamps, so marks need no bounds
  // test (the caller reserved `limit` of them). Every id is written to out
  // and kept only when fresh (and ready): no branch on either outcome.
  visited.reserve_nodes(limit);
  uint32_t* kept_ids = out.data();
  size_t kept = 0;
  const auto take = [&](uint32_t id) {
    if (id >= limit) [[unlikely]]
      return;
    uint32_t keep = visited.mark_unchecked(id) ? 1 : 0;
    if (ready != nullptr) keep &= ready->bit_unchecked(id);
    // The write is unconditional and the next id overwrites a rejected one. For the list 5, 9, 5,
    // 7 with 9 not ready, 9 lands in place 1, the second 5 overwrites it, then 7 does, leaving 5,
    // 7 and kept = 2. `kept` cannot pass the number of ids already read, so the write stays inside
    // the resized buffer.
    kept_ids[kept] = id;
    kept += keep;
  };
  if (level == 0) {
    const uint32_t* list = level0_list(node);
    for (uint64_t i = 0; i < n; ++i) take(load_relaxed(list + i));
  } else {
    const std::atomic<uint32_t>* list = &upper_[node]->data[(level - 1) * max_m_upper_];
    for (uint64_t i = 0; i < n; ++i) take(list[i].load(std::memory_order_relaxed));
  }
  return kept;
}

// The caller must hold the node's lock. Ids past the capacity are cut off, and a layer the node
// lacks is ignored. The old count stays in place until the new entries are written, so readers
// working without the lock can meet both during the rewrite.
void NeighborStorage::set_neighbors_locked(uint32_t node, uint8_t level,
                                           std::span<const uint32_t> ids) {
  uint32_t* count = count_of(node, level);
  if (count == nullptr) return;
  const uint64_t n = std::min<uint64_t>(ids.size(), capacity(node, level));
  for (uint64_t i = 0; i < n; ++i) store_entry(node, level, i, ids[i]);
  store_release(count, static_cast<uint32_t>(n));
}

// The range test has to come before the lock, since locks_ is indexed by node. Do not call this
// with the same node's lock held: std::mutex is not recursive, and set_neighbors_locked exists for
// that case.
void NeighborStorage::set_neighbors(uint32_t node, uint8_t level, std::span<const uint32_t> ids) {
  if (node >= nodes_) return;
  std::lock_guard lock(locks_[node]);
  set_neighbors_locked(node, level, ids);
}

// The caller must hold the node's lock, which is why a relaxed load of the count is enough: other
// writers are kept out. False means either a full list or a missing layer, and connect_with_locks
// tells them apart with has_level. Duplicates are not looked for.
bool NeighborStorage::add_neighbor_locked(uint32_t node, uint8_t level, uint32_t id) {
  uint32_t* count = count_of(node, level);
  if (count == nullptr) return false;
  const uint32_t n = load_relaxed(count);
  if (n >= capacity(node, level)) return false;
  store_entry(node, level, n, id);
  store_release(count, n + 1);
  return true;
}

bool NeighborStorage::add_neighbor(uint32_t node, uint8_t level, uint32_t id) {
  if (node >= nodes_) return false;
  std::lock_guard lock(locks_[node]);
  return add_neighbor_locked(node, level, id);
}

// Scans without the lock, so the answer describes the list at the time of the scan, and another
// thread may change it before the caller acts on it.
bool NeighborStorage::contains_neighbor(uint32_t node, uint8_t level, uint32_t id) const {
  const uint32_t* count = count_of(node, level);
  if (count == nullptr) return false;
  const uint64_t n = std::min<uint64_t>(load_acquire(count), capacity(node, level));
  if (level == 0) {
    const uint32_t* list = level0_list(node);
    for (uint64_t i = 0; i < n; ++i) {
      if (load_relaxed(list + i) == id) return true;
    }
    return false;
  }
  const std::atomic<uint32_t>* list = &upper_[node]->data[(level - 1) * max_m_upper_];
  for (uint64_t i = 0; i < n; ++i) {
    if (list[i].load(std::memory_order_relaxed) == id) return true;
  }
  return false;
}

uint64_t NeighborStorage::neighbor_count(uint32_t node, uint8_t level) const {
  const uint32_t* count = count_of(node, level);
  if (count == nullptr) return 0;
  return std::min<uint64_t>(load_acquire(count), capacity(node, level));
}

// ---- ParallelBuilder ----

ParallelBuilder::ParallelBuilder(uint64_t dimensions, const HNSWParams& params, Metric distance_fn,
                                 bool use_quantization)
    : dimensions_(dimensions),
      vector_bytes_(4 * dimensions),
      neighbors_(std::make_unique<NeighborStorage>(params.m, params.max_level)),
      ready_bitmap_(std::make_unique<AtomicBitVec>()),
      needs_pruning_(std::make_unique<AtomicBitVec>()),
      entry_point_(std::make_unique<std::atomic<uint32_t>>(kNoNode)),
      params_(params),
      distance_fn_(distance_fn),
      rng_state_(std::make_unique<std::atomic<uint64_t>>(params.seed)),
      use_quantization_(use_quantization) {}

// Parameters are validated before the constructor runs because the constructor already derives
// list capacities from them. The builder is returned by value, which works because its atomics sit
// behind unique_ptr: an atomic itself cannot be moved.
std::expected<ParallelBuilder, HNSWError> ParallelBuilder::create(uint64_t dimensions,
                                                                  const HNSWParams& params,
                                                                  Metric distance_fn,
                                                                  bool use_quantization) {
  if (auto valid = params.validate(); !valid) {
    return std::unexpected(HNSWError::InvalidParams{valid.error()});
  }
  if (use_quantization && distance_fn != Metric::L2) {
    return std::unexpected(
        HNSWError::InvalidParams{"SQ8 quantization only supports L2 distance function"});
  }
  return ParallelBuilder(dimensions, params, distance_fn, use_quantization);
}

// Smaller means nearer for each metric, so the searches need no knowledge of which one is in use.
// The inner product is negated for that reason, and L2 stays squared because the square root would
// not change the order. For cosine, a dot product of 3 with norms 2 and 3 gives 1 - 3/6 = 0.5.
// `query_norm` is read for cosine only.
float ParallelBuilder::query_distance(const float* query, float query_norm, uint32_t node) const {
  const float* v = vector(node);
  switch (distance_fn_) {
    case Metric::Cosine: {
      const float dot = distance::dot_product(query, v, dimensions_);
      const float norm = norms_[node];
      // As cosine_distance_precomputed, with the node's norm cached.
      if (query_norm == 0.0f || norm == 0.0f) return std::numeric_limits<float>::quiet_NaN();
      return 1.0f - dot / (norm * query_norm);
    }
    case Metric::InnerProduct:
      return -distance::dot_product(query, v, dimensions_);
    case Metric::L2:
      break;
  }
  return distance::l2_distance_squared(query, v, dimensions_);
}

// The grouped form of query_distance, with the same formula for each metric. `count` must not
// exceed kDistanceGroup, the size of the pointer array. For cosine and inner product, `out` first
// receives the raw dot products and is then converted in place.
void ParallelBuilder::query_distances(const float* query, float query_norm, const uint32_t* ids,
                                      size_t count, float* out) const {
  const float* vectors[kDistanceGroup] = {};
  for (size_t i = 0; i < count; ++i) vectors[i] = vector(ids[i]);
  switch (distance_fn_) {
    case Metric::Cosine:
      dot_product_group(query, vectors, count, dimensions_, out);
      for (size_t i = 0; i < count; ++i) {
        const float norm = norms_[ids[i]];
        out[i] = query_norm == 0.0f || norm == 0.0f ? std::numeric_limits<float>::quiet_NaN()
                                                    : 1.0f - out[i] / (norm * query_norm);
      }
      return;
    case Metric::InnerProduct:
      dot_product_group(query, vectors, count, dimensions_, out);
      for (size_t i = 0; i < count; ++i) out[i] = -out[i];
      return;
    case Metric::L2:
      break;
  }
  l2_squared_group(query, vectors, count, dimensions_, out);
}

// Works in groups of kDistanceGroup and requests vectors kPrefetchAhead places before they are
// needed. The first loop covers the opening window, and each group then requests just the part
// that enters it, so no position is requested twice. With a group of 4 and a lead of 8, ten ids
// would request 0 to 7 up front, 8 and 9 at i = 0, and nothing after that.
void ParallelBuilder::scan_distances(const float* query, float query_norm, const uint32_t* ids,
                                     size_t count, float* out) const {
  for (size_t i = 0; i < std::min<size_t>(count, kPrefetchAhead); ++i) prefetch_vector(ids[i]);
  for (size_t i = 0; i < count; i += kDistanceGroup) {
    const size_t group = std::min<size_t>(kDistanceGroup, count - i);
    for (size_t j = i + kPrefetchAhead; j < std::min(count, i + group + kPrefetchAhead); ++j) {
      prefetch_vector(ids[j]);
    }
    query_distances(query, query_norm, ids + i, group, out + i);
  }
}

// The norm is looked up for cosine only, because norms_ is left empty for the other metrics.
float ParallelBuilder::node_distance(uint32_t a, uint32_t b) const {
  return query_distance(vector(a), distance_fn_ == Metric::Cosine ? norms_[a] : 0.0f, b);
}

// Takes the vectors by value so that each can be freed as soon as it is copied. The order matters:
// the block and count_ must exist before vector() is used, and the levels must be drawn before the
// neighbor storage is sized from them. All ready and pruning bits start clear.
void ParallelBuilder::allocate_all_nodes(std::vector<std::vector<float>> vectors) {
  count_ = vectors.size();
  vectors_ = ZeroedBlock::allocate(vector_bytes_ * count_);
  float* block = reinterpret_cast<float*>(vectors_.data());
  const bool cosine = distance_fn_ == Metric::Cosine;
  if (cosine) norms_.resize(count_);
  // On the pool: the copy is the first touch of the block's pages.
  util::parallel_for(0, count_, 512, [&](size_t i) {
    // The copy trusts the width of each vector. check_vectors has already rejected other lengths;
    // a longer one would spill into the next node's place, which another task may be writing.
    std::copy(vectors[i].begin(), vectors[i].end(), block + i * dimensions_);
    std::vector<float>().swap(vectors[i]);  // keep the peak near one copy
    if (cosine) {
      const float* v = vector(static_cast<uint32_t>(i));
      norms_[i] = std::sqrt(distance::dot_product(v, v, dimensions_));
    }
  });
  // Levels in node order: the same sequence as single inserts would draw.
  levels_.resize(count_);
  draw_levels(0, count_);
  neighbors_->allocate(levels_);
  ready_bitmap_ = std::make_unique<AtomicBitVec>(count_);
  needs_pruning_ = std::make_unique<AtomicBitVec>(count_);
}

// Each level consumes one step of the generator. When the exchange fails, `state` is reloaded with
// the current value and the step is computed again, so two callers cannot use the same state.
// Drawing in id order on one thread is what ties a given level to a given node.
void ParallelBuilder::draw_levels(uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) {
    uint64_t state = rng_state_->load(std::memory_order_relaxed);
    uint64_t next;
    do {
      next = next_rng_state(state);
    } while (!rng_state_->compare_exchange_weak(state, next, std::memory_order_relaxed));
    levels_[i] = level_from_state(next, params_.ml, params_.max_level);
  }
}

// Lays out base and new nodes in one id space: base nodes keep their ids and new ones follow. With
// 1000 base nodes and 50 vectors, vectors[0] becomes node 1000 and the last one node 1049. The
// base itself is only read.
void ParallelBuilder::take_base_graph(const HNSWIndex& base,
                                      std::vector<std::vector<float>> vectors) {
  const NodeStorage& storage = base.storage();
  base_count_ = storage.len();
  count_ = base_count_ + vectors.size();
  vectors_ = ZeroedBlock::allocate(vector_bytes_ * count_);
  float* block = reinterpret_cast<float*>(vectors_.data());
  const bool cosine = distance_fn_ == Metric::Cosine;
  if (cosine) norms_.resize(count_);
  util::parallel_for(0, count_, 512, [&](size_t i) {
    if (i < base_count_) {
      const float* v = storage.float_vector_unchecked(static_cast<uint32_t>(i));
      std::copy(v, v + dimensions_, block + i * dimensions_);
    } else {
      std::vector<float>& v = vectors[i - base_count_];
      std::copy(v.begin(), v.end(), block + i * dimensions_);
      std::vector<float>().swap(v);
    }
    if (cosine) {
      const float* v = vector(static_cast<uint32_t>(i));
      norms_[i] = std::sqrt(distance::dot_product(v, v, dimensions_));
    }
  });
  levels_.resize(count_);
  for (uint64_t i = 0; i < base_count_; ++i) levels_[i] = storage.level(static_cast<uint32_t>(i));
  // The base drew one level per node from the seed; the new nodes continue that sequence.
  rng_state_->store(rng_state_after(params_.seed, base_count_), std::memory_order_relaxed);
  draw_levels(base_count_, count_);
  neighbors_->allocate(levels_, base_count_);
  ready_bitmap_ = std::make_unique<AtomicBitVec>(count_);
  needs_pruning_ = std::make_unique<AtomicBitVec>(count_);
  // Records which base nodes had a list changed, so the finished index rewrites just those. The
  // pointer also tells the two modes apart: it stays null in a fresh build, hence the null tests
  // before its use elsewhere.
  touched_ = std::make_unique<AtomicBitVec>(base_count_);
  util::parallel_for(0, base_count_, 256, [&](size_t i) {
    const uint32_t id = static_cast<uint32_t>(i);
    neighbors_->set_neighbors(id, 0, storage.neighbors(id).to_vector());
    if (const NodeStorage::UpperLists* upper = storage.upper_lists(id)) {
      // Index 0 of the stored lists is layer 1, since layer 0 is kept apart. A base node of level
      // 2 copies indices 0 and 1 into layers 1 and 2.
      for (size_t l = 0; l < upper->size() && l < levels_[id]; ++l) {
        neighbors_->set_neighbors(id, static_cast<uint8_t>(l + 1), (*upper)[l]);
      }
    }
    // Set after all layers are copied, so base nodes count as complete and can be found by the
    // first parallel insert.
    ready_bitmap_->set(id);
  });
  // An empty base has no entry point, and the value stays kNoNode. extend handles that by
  // inserting the first new node sequentially.
  if (const std::optional<uint32_t> ep = base.entry_point()) {
    entry_point_->store(*ep, std::memory_order_release);
  }
}

void ParallelBuilder::prefetch_vector(uint32_t node) const {
  const auto* p = reinterpret_cast<const char*>(vector(node));
  // Into the second-level cache, as the search's prefetch: a build reads far
  // more lines per distance scan than the first level's fill buffers hold.
  for (uint64_t off = 0; off < vector_bytes_; off += 64) __builtin_prefetch(p + off, 0, 2);
}

// Best-first search of one layer, returning at most `ef` candidates, nearest first. `candidates`
// holds nodes still to expand and `working` the best found so far. Entries are pushed without
// applying the `ef` limit; the callers pass either a single entry point or the results of the
// layer above, which are already within it. With ready_checks, an entry that is not ready is
// skipped, so the result can be empty.
void ParallelBuilder::search_layer_with_distances(const float* query, float query_norm,
                                                  std::span<const uint32_t> entries, uint64_t ef,
                                                  uint8_t layer, bool ready_checks,
                                                  std::vector<Candidate>& out) const {
  QueryBuffersLease lease;
  QueryBuffers& b = lease.get();
  b.clear();
  b.visited.reserve_nodes(count_);

  // The heaps hold candidate keys: one integer comparison per step, in the
  // same order as the candidates' own, so every heap moves as it would.
  std::vector<uint64_t>& candidates = b.keyed_candidates;  // nearest on top
  std::vector<uint64_t>& working = b.keyed_working;        // farthest on top
  const auto push = [&](float d, uint32_t n) {
    // The low 32 bits of the key are the node id, which the casts to uint32_t below recover. The
    // same key goes into both heaps.
    const uint64_t key = candidate_key(d, n);
    candidates.push_back(key);
    std::push_heap(candidates.begin(), candidates.end(), std::greater<>{});
    working.push_back(key);
    std::push_heap(working.begin(), working.end(), std::less<>{});
  };
  for (uint32_t e : entries) {
    if (ready_checks && !ready_bitmap_->is_ready(e)) continue;
    if (b.visited.contains(e)) continue;
    b.visited.insert(e);
    push(query_distance(query, query_norm, e), e);
  }
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), std::greater<>{});
    const uint64_t c = candidates.back();
    candidates.pop_back();
    // Once the nearest open candidate is farther than the worst result kept, expanding it is not
    // worthwhile and the search ends; a tie is still expanded. This cannot trigger before
    // `working` has filled up, because until then nothing has been evicted and the candidate
    // itself is among the results.
    if (!working.empty() && key_of(c) > key_of(working.front())) break;
    // The likely next candidate's list is read while this one's distances run.
    if (!candidates.empty()) {
      neighbors_->prefetch_list(static_cast<uint32_t>(candidates.front()), layer);
    }
    // The unvisited part of the list, copied: other threads may be appending
    // to it. Visited and ready tests come first and distances after: a
    // distance does not depend on the heaps, so admitting in list order
    // afterwards changes nothing, and only vectors that will be read get
    // prefetched.
    const size_t count = neighbors_->collect_unvisited(
        static_cast<uint32_t>(c), layer, count_, b.visited,
        ready_checks ? ready_bitmap_.get() : nullptr, b.unvisited);
    if (count == 0) continue;
    const uint32_t* ids = b.unvisited.data();
    // All distances first, then the admissions in list order.
    b.batch_distances.resize(count);
    float* dist = b.batch_distances.data();
    scan_distances(query, query_norm, ids, count, dist);
    for (size_t i = 0; i < count; ++i) {
      const float d = dist[i];
      // With ef = 2 and results at 0.1 and 0.4, a node at 0.3 is pushed and the one at 0.4
      // evicted. A node at exactly 0.4 would be turned away, as the test is strict. An evicted
      // node stays in `candidates`, where the stop test above deals with it.
      if (working.size() < ef || distance_key(d) < key_of(working.front())) {
        push(d, ids[i]);
        if (working.size() > ef) {
          std::pop_heap(working.begin(), working.end(), std::less<>{});
          working.pop_back();
        }
      }
    }
  }
  // Ascending keys put the nearest first, the order that select_neighbors_heuristic_with_distances
  // depends on. The heap order is destroyed, which is fine because the search is over.
  std::sort(working.begin(), working.end());
  out.resize(working.size());
  for (size_t i = 0; i < working.size(); ++i) out[i] = candidate_of(working[i]);
}

// Expects candidates sorted nearest first, with distances measured from the node being linked. A
// candidate is set aside when it lies closer to an already selected neighbor than to that node: at
// 0.5 from the node and 0.3 from a selected one it is dropped, while at 0.3 and 0.5 it stays. This
// spreads the links over different directions. With `m` candidates or fewer, all are returned
// untested.
std::vector<uint32_t> ParallelBuilder::select_neighbors_heuristic_with_distances(
    std::span<const Candidate> candidates, uint64_t m) const {
  std::vector<uint32_t> selected;
  if (candidates.size() <= m) {
    for (const Candidate& c : candidates) selected.push_back(c.node_id);
    return selected;
  }
  selected.reserve(m);
  std::vector<uint32_t> discarded;
  for (const Candidate& c : candidates) {
    if (selected.size() >= m) {
      discarded.push_back(c.node_id);
      continue;
    }
    bool keep = true;
    for (uint32_t s : selected) {
      // Strict, and false whenever a NaN is involved.
      if (c.distance > node_distance(c.node_id, s)) {
        keep = false;
        break;
      }
    }
    (keep ? selected : discarded).push_back(c.node_id);
  }
  // Free places are filled with the nearest of the set-aside candidates, so whenever there were
  // more than `m` candidates, exactly `m` ids come back.
  for (size_t i = 0; i < discarded.size() && selected.size() < m; ++i) {
    selected.push_back(discarded[i]);
  }
  return selected;
}

// Stored lists hold ids without distances, so they are measured again from `base` and sorted
// before the selection. A list that already fits within `m` is returned in its stored order, with
// no distance computed.
std::vector<uint32_t> ParallelBuilder::select_neighbors_heuristic(uint32_t base,
                                                                  std::span<const uint32_t> ids,
                                                                  uint64_t m) const {
  if (ids.size() <= m) return std::vector<uint32_t>(ids.begin(), ids.end());
  const float base_norm = distance_fn_ == Metric::Cosine ? norms_[base] : 0.0f;
  std::vector<float> dist(ids.size());
  scan_distances(vector(base), base_norm, ids.data(), ids.size(), dist.data());
  std::vector<Candidate> scored;
  scored.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) scored.push_back({dist[i], ids[i]});
  std::sort(scored.begin(), scored.end(), DistanceOnlyLess{});
  return select_neighbors_heuristic_with_distances(scored, m);
}

// Adds the back-links from each chosen neighbor to `node`. Lists have room beyond the target, so
// the usual case is a cheap append, with a mark for prune_all_overflows once the target is
// exceeded. Only a full list is reduced on the spot: with m = 16, an upper list takes 128 ids and
// the next one triggers the selection.
void ParallelBuilder::connect_with_locks(uint32_t node, std::span<const uint32_t> links,
                                         uint8_t layer) {
  const uint64_t target = params_.m_for_level(layer);
  std::vector<uint32_t> list;
  for (uint32_t b : links) {
    // The append does not look for duplicates, so a neighbor that already lists `node` is skipped
    // here, before its lock is taken.
    if (neighbors_->contains_neighbor(b, layer, node)) continue;
    // b's lock spans the append or the whole read-merge-write: released in
    // between, a concurrent append (and its back-link) would be lost.
    std::lock_guard lock(neighbors_->lock_of(b));
    if (touched_) touched_->set(b);  // beyond the base, the bit is not kept
    if (neighbors_->add_neighbor_locked(b, layer, node)) {
      if (neighbors_->neighbor_count(b, layer) > target) needs_pruning_->set(b);
      continue;
    }
    if (!neighbors_->has_level(b, layer)) continue;  // takes nothing at this layer
    neighbors_->get_neighbors(b, layer, list);
    list.push_back(node);
    // The new node competes with the existing neighbors and may itself be dropped. In that case
    // `node` keeps its link to b, but b has none back.
    const std::vector<uint32_t> merged = select_neighbors_heuristic(b, list, target);
    // b's lock is already held here, so the locked variant is required; set_neighbors would try to
    // take the same mutex again.
    neighbors_->set_neighbors_locked(b, layer, merged);
  }
}

// The entry point only moves to a strictly higher level. A failed exchange reloads `current`, so
// the comparison is repeated against the latest value: if a node of level 3 tries to replace one
// of level 2 but another thread installs one of level 4 first, the loop ends without a change.
// With no entry point at all nothing happens, since insert_sequential sets the first one.
void ParallelBuilder::maybe_update_entry_point(uint32_t node, uint8_t level) {
  uint32_t current = entry_point_->load(std::memory_order_acquire);
  while (current != kNoNode && level > levels_[current]) {
    if (entry_point_->compare_exchange_weak(current, node, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      return;
    }
  }
}

// Works in two phases. From the entry point down to just above the node's own level it follows the
// single nearest node; from its own level down to 0 it searches with ef_construction and writes
// links. With an entry point of level 3 and a node of level 1, layers 3 and 2 are only passed
// through, and 1 and 0 are linked.
std::expected<void, HNSWError> ParallelBuilder::insert_into_graph(uint32_t node,
                                                                  bool ready_checks) {
  const uint32_t ep = entry_point_->load(std::memory_order_acquire);
  if (ep == kNoNode) return std::unexpected(HNSWError::EmptyIndex{});
  const uint8_t ep_level = levels_[ep];
  const uint8_t level = levels_[node];
  const float* query = vector(node);
  const float query_norm = distance_fn_ == Metric::Cosine ? norms_[node] : 0.0f;

  std::vector<uint32_t> entries = {ep};
  std::vector<Candidate> found;
  for (int layer = ep_level; layer > level; --layer) {
    search_layer_with_distances(query, query_norm, entries, 1, static_cast<uint8_t>(layer),
                                ready_checks, found);
    entries.clear();
    for (const Candidate& c : found) entries.push_back(c.node_id);
  }
  // `layer` is a signed int because the loop ends by going below 0, which a uint8_t would never
  // do. If the node is higher than the entry point, the first rounds run on layers where the entry
  // point has no list, and the search returns just the entry point itself.
  for (int layer = level; layer >= 0; --layer) {
    const uint8_t l = static_cast<uint8_t>(layer);
    search_layer_with_distances(query, query_norm, entries, params_.ef_construction, l,
                                ready_checks, found);
    const std::vector<uint32_t> links =
        select_neighbors_heuristic_with_distances(found, params_.m_for_level(l));
    // Replaces the whole list, yet loses no back-link: parallel searches pass over a node whose
    // ready bit is unset, so no other insert has chosen this one and appended to it.
    neighbors_->set_neighbors(node, l, links);
    connect_with_locks(node, links, l);
    entries.clear();
    for (const Candidate& c : found) entries.push_back(c.node_id);
  }
  return {};
}

// For use by one thread at a time, which is why the search runs without ready checks. The very
// first node becomes the entry point and gets no links; later nodes add the links to it.
void ParallelBuilder::insert_sequential(uint32_t node) {
  parallel_build_counters().sequential.fetch_add(1, std::memory_order_relaxed);
  uint32_t none = kNoNode;
  if (entry_point_->load(std::memory_order_acquire) == kNoNode &&
      entry_point_->compare_exchange_strong(none, node, std::memory_order_acq_rel)) {
    ready_bitmap_->set(node);
    return;
  }
  // Only EmptyIndex can fail, and the entry point exists here.
  (void)insert_into_graph(node, false);
  ready_bitmap_->set(node);
  maybe_update_entry_point(node, levels_[node]);
}

// May run on many threads at once, but needs an entry point to exist, otherwise it returns
// EmptyIndex. Ready checks are on, so it links just to nodes whose insertion is complete.
std::expected<void, HNSWError> ParallelBuilder::insert_parallel(uint32_t node) {
  parallel_build_counters().parallel.fetch_add(1, std::memory_order_relaxed);
  VX_RETURN_IF_ERROR(insert_into_graph(node, true));
  // Set only after the node's own links and its back-links are written.
  ready_bitmap_->set(node);
  // Must follow the ready bit. A search with ready checks skips an entry that is not ready, so
  // publishing this node as the entry point earlier would leave other inserts with nowhere to
  // start.
  maybe_update_entry_point(node, levels_[node]);
  return {};
}

// Run this after all inserts are done: a list is read and later replaced without holding the lock
// in between, so an append made meanwhile would be lost. Each task rewrites the lists of its own
// nodes and otherwise reads just vectors and norms, so tasks do not affect each other. Pruning
// removes one direction of a link; the other node's list is left alone.
void ParallelBuilder::prune_all_overflows() {
  std::vector<uint32_t> nodes;
  for (uint64_t i = 0; i < count_; ++i) {
    if (needs_pruning_->is_ready(i)) nodes.push_back(static_cast<uint32_t>(i));
  }
  util::parallel_for(0, nodes.size(), 16, [&](size_t i) {
    const uint32_t node = nodes[i];
    if (touched_) touched_->set(node);
    std::vector<uint32_t> list;
    // The mark is per node, not per layer, so every layer is examined and those within their
    // target are skipped.
    for (int layer = 0; layer <= levels_[node]; ++layer) {
      const uint8_t l = static_cast<uint8_t>(layer);
      const uint64_t target = params_.m_for_level(l);
      neighbors_->get_neighbors(node, l, list);
      if (list.size() <= target) continue;
      neighbors_->set_neighbors(node, l, select_neighbors_heuristic(node, list, target));
    }
  });
}

std::expected<void, HNSWError> ParallelBuilder::write_vector(NodeStorage& storage,
                                                             uint32_t id) const {
  auto stored = storage.set_vector(id, std::span<const float>(vector(id), dimensions_));
  if (!stored) return std::unexpected(HNSWError::storage(stored.error()));
  return {};
}

HNSWIndex ParallelBuilder::finish_index(NodeStorage storage, uint64_t base_nodes) const {
  // The upper lists live in one table: filled on this thread. A base node's lists are copied
  // only where the build changed them.
  std::vector<uint32_t> list;
  for (uint64_t i = 0; i < count_; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    // Level-0 nodes have no upper lists to copy. A fresh build passes base_nodes = 0, so the range
    // test fails first and touched_, which is null there, is not dereferenced.
    if (levels_[id] == 0 || (i < base_nodes && !touched_->is_ready(i))) continue;
    storage.allocate_upper_levels(id, levels_[id]);
    for (int layer = 1; layer <= levels_[id]; ++layer) {
      neighbors_->get_neighbors(id, static_cast<uint8_t>(layer), list);
      storage.set_neighbors_at_level(id, static_cast<uint8_t>(layer), list);
    }
  }
  const uint32_t ep = entry_point_->load(std::memory_order_acquire);
  std::optional<uint32_t> entry;
  if (ep != kNoNode) entry = ep;
  // The generator state goes along with the index, as it stood after the last level was drawn.
  return HNSWIndex(std::move(storage), params_, distance_fn_, entry,
                   rng_state_->load(std::memory_order_relaxed));
}

// Callable on an rvalue only, to mark the builder as used up. With no nodes the loops do nothing,
// and the result is an index without an entry point.
std::expected<HNSWIndex, HNSWError> ParallelBuilder::into_index() && {
  NodeStorage storage =
      NodeStorage::create(dimensions_, params_.m, params_.max_level, use_quantization_);
  if (count_ != 0) storage.allocate_nodes(count_);
  // SQ8 vectors go in id order on this thread. A build of enough vectors to train on trains
  // across all of them first; fewer are buffered, as single inserts would leave them.
  if (use_quantization_) {
    if (count_ >= compression::kSq8TrainingVectors) {
      // The spans point into the builder's own block, so training reads the vectors without a
      // second copy of them.
      std::vector<std::span<const float>> all;
      all.reserve(count_);
      for (uint64_t i = 0; i < count_; ++i) {
        all.emplace_back(vector(static_cast<uint32_t>(i)), dimensions_);
      }
      auto trained = compression::ScalarParams::train_across(all);
      if (!trained) return std::unexpected(HNSWError::storage(trained.error()));
      storage.set_sq8_params(*trained);
    }
    for (uint64_t i = 0; i < count_; ++i) {
      const uint32_t id = static_cast<uint32_t>(i);
      VX_RETURN_IF_ERROR(write_vector(storage, id));
    }
  }
  // Everything else is per record, and records are disjoint.
  VX_RETURN_IF_ERROR(
      util::parallel_for(0, count_, 256, [&](size_t i) -> std::expected<void, HNSWError> {
        const uint32_t id = static_cast<uint32_t>(i);
        // Quantized vectors were already written above in id order; only full-precision ones are
        // written from the pool.
        if (!use_quantization_) VX_RETURN_IF_ERROR(write_vector(storage, id));
        // In a fresh build a node's slot equals its id, whereas an extension takes the slots from
        // the caller.
        storage.set_slot(id, id);
        storage.set_level(id, levels_[id]);
        storage.set_neighbors(id, neighbors_->get_neighbors(id, 0));
        return {};
      }));
  return finish_index(std::move(storage), 0);
}

// Writes into an owned copy of the base's storage, so the base stays as it was. New nodes take
// their slots by offset: with 1000 base nodes, id 1003 gets slots[3].
std::expected<HNSWIndex, HNSWError> ParallelBuilder::into_extended_index(
    const HNSWIndex& base, std::span<const uint32_t> slots) && {
  NodeStorage storage = base.storage().owned_copy(count_ - base_count_);
  if (count_ > base_count_) storage.allocate_nodes(count_ - base_count_);
  // New records whole; base records only where their level-0 list changed. Records are
  // disjoint, so both run on the pool.
  VX_RETURN_IF_ERROR(
      util::parallel_for(0, count_, 256, [&](size_t i) -> std::expected<void, HNSWError> {
        const uint32_t id = static_cast<uint32_t>(i);
        if (i < base_count_) {
          // The bit is set for a change at any layer, so a base node changed only higher up has
          // its level-0 list written again as well.
          if (touched_->is_ready(i)) storage.set_neighbors(id, neighbors_->get_neighbors(id, 0));
          return {};
        }
        VX_RETURN_IF_ERROR(write_vector(storage, id));
        storage.set_slot(id, slots[i - base_count_]);
        storage.set_level(id, levels_[id]);
        storage.set_neighbors(id, neighbors_->get_neighbors(id, 0));
        return {};
      }));
  return finish_index(std::move(storage), base_count_);
}

// Extends a copy of `base` by inserting only the new vectors; the base nodes start out ready and
// linked. `base` is read at the start and again when the result is assembled, so it must stay
// alive and unchanged throughout the call.
std::expected<HNSWIndex, HNSWError> ParallelBuilder::extend(
    const HNSWIndex& base, std::vector<std::vector<float>> vectors,
    std::span<const uint32_t> slots) && {
  VX_INVARIANT(vectors.size() == slots.size(), "one slot per vector");
  VX_INVARIANT(!base.storage().sq8() && !use_quantization_,
               "only full-precision graphs are extended in parallel");
  VX_INVARIANT(base.dimensions() == dimensions_, "extension of a graph of another width");
  // Has to precede take_base_graph, which moves the vectors away and copies them without testing
  // their width.
  VX_RETURN_IF_ERROR(check_vectors(vectors));
  take_base_graph(base, std::move(vectors));
  uint64_t first = base_count_;
  if (first == 0 && count_ > 0) {
    insert_sequential(0);  // an empty base: the first node becomes the entry point
    first = 1;
  }
  VX_RETURN_IF_ERROR(util::parallel_for(first, count_, 4, [&](size_t i) {
    return insert_parallel(static_cast<uint32_t>(i));
  }));
  prune_all_overflows();
  return std::move(*this).into_extended_index(base, slots);
}

// Stops at the first bad vector and reports a wrong width before looking at the values. Since it
// runs before anything is allocated, a rejected batch costs no build work.
std::expected<void, HNSWError> ParallelBuilder::check_vectors(
    const std::vector<std::vector<float>>& vectors) const {
  for (const std::vector<float>& v : vectors) {
    if (v.size() != dimensions_) {
      return std::unexpected(HNSWError::DimensionMismatch{dimensions_, v.size()});
    }
    if (!all_components_finite(v)) return std::unexpected(HNSWError::InvalidVector{});
  }
  return {};
}

std::expected<HNSWIndex, HNSWError> ParallelBuilder::build(
    std::vector<std::vector<float>> vectors) && {
  VX_RETURN_IF_ERROR(check_vectors(vectors));
  if (vectors.empty()) return std::move(*this).into_index();
  allocate_all_nodes(std::move(vectors));

  // Nodes inserted in parallel see only ready ones, so a batch started from nothing would find
  // hardly any neighbors. The sequential prefix gives them a linked graph to search. An input no
  // larger than the prefix is inserted entirely on this thread.
  const uint64_t prefix = std::min(count_, kSequentialPrefix);
  for (uint64_t i = 0; i < prefix; ++i) insert_sequential(static_cast<uint32_t>(i));
  if (count_ > prefix) {
    // Which nodes are ready when another is inserted depends on thread timing, so links can differ
    // from run to run. The levels do not, as they were drawn beforehand.
    VX_RETURN_IF_ERROR(util::parallel_for(prefix, count_, 4, [&](size_t i) {
      return insert_parallel(static_cast<uint32_t>(i));
    }));
  }
  prune_all_overflows();
  return std::move(*this).into_index();
}

// Uses a new builder for each call. Invalid parameters are reported before the vectors are
// examined.
std::expected<HNSWIndex, HNSWError> HNSWIndex::build_parallel(
    uint64_t dimensions, const HNSWParams& params, Metric distance_fn, bool use_quantization,
    std::vector<std::vector<float>> vectors) {
  VX_ASSIGN_OR_RETURN(ParallelBuilder builder,
                      ParallelBuilder::create(dimensions, params, distance_fn, use_quantization));
  return std::move(builder).build(std::move(vectors));
}

}  // namespace vorbix::hnsw
