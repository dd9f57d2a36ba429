// The segment manager: one mutable segment, a list of shared frozen segments,
// background merges, the search fan-out over every segment, and the segment
// directory (save, memory-mapped load). No lock of its own: search, len,
// is_empty, generation and total_memory may run concurrently under the
// caller's shared lock; everything else needs exclusive access.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/types/metric.h"
#include "src/util/fs.h"
#include "src/util/json.h"
#include "src/util/pool.h"
#include "src/vector/hnsw/candidate.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/exact_vectors.h"
#include "src/vector/hnsw/merge_policy.h"
#include "src/vector/hnsw/params.h"
#include "src/vector/hnsw/search_buffers.h"
#include "src/vector/hnsw/segment.h"

namespace vorbix::hnsw {

// Settings shared by every segment of one manager; copied into merges.
struct SegmentConfig {
  uint64_t dimensions = 0;
  HNSWParams params;
  Metric distance_fn = Metric::L2;
  uint64_t segment_capacity = kDefaultSegmentCapacity;
  bool quantization = false;

  // `new`: the given dimensions, capacity 100000, the rest default.
  static SegmentConfig create(uint64_t dimensions) {
    SegmentConfig c;
    c.dimensions = dimensions;
    return c;
  }
  SegmentConfig with_params(const HNSWParams& p) const {
    SegmentConfig c = *this;
    c.params = p;
    return c;
  }
  SegmentConfig with_distance(Metric m) const {
    SegmentConfig c = *this;
    c.distance_fn = m;
    return c;
  }
  SegmentConfig with_quantization(bool q) const {
    SegmentConfig c = *this;
    c.quantization = q;
    return c;
  }
  SegmentConfig with_capacity(uint64_t capacity) const {
    SegmentConfig c = *this;
    c.segment_capacity = capacity;
    return c;
  }

  friend bool operator==(const SegmentConfig&, const SegmentConfig&) = default;
};

// What a synchronous merge did; of these only `vectors_merged` is looked at
// by callers.
struct MergeStats {
  uint64_t vectors_merged = 0;
  uint64_t fast_path_inserts = 0;
  uint64_t join_set_size = 0;
  uint64_t fallback_inserts = 0;
  std::chrono::nanoseconds join_set_duration{0};
  std::chrono::nanoseconds remaining_insert_duration{0};
  std::chrono::nanoseconds join_set_insert_duration{0};
  std::chrono::nanoseconds total_duration{0};
};

// Counts of background merges over a manager's life, for measurements.
struct MergeCounters {
  uint64_t started = 0;
  uint64_t applied = 0;
  uint64_t dropped = 0;  // failed, empty or ended abnormally
  std::chrono::nanoseconds build_time{0};
};

// The two counters that must never go back within one segment directory.
struct SegmentIds {
  uint64_t next_segment_id = 0;
  uint64_t generation = 0;
};

// "segment_{id}.bin".
std::string segment_file_name(uint64_t id);

// Removes the segments whose ids are in `sources` from `frozen` and puts `merged` where the
// first of them stood (at the front when none of them is there).
void replace_sources(std::vector<SharedFrozenSegment>& frozen, std::span<const uint64_t> sources,
                     SharedFrozenSegment merged);

class MergeHandle;  // a running background merge (background_merge.h)

// Every node's vector and record slot of some segments, in merge order.
using CollectedNodes = std::pair<std::vector<std::vector<float>>, std::vector<uint32_t>>;

class SegmentManager {
 public:
  // `new`: the default merge policy.
  [[nodiscard]] static std::expected<SegmentManager, HNSWError> create(
      const SegmentConfig& config);
  [[nodiscard]] static std::expected<SegmentManager, HNSWError> with_merge_policy(
      const SegmentConfig& config, const MergePolicy& merge_policy);
  // One graph from the whole batch (one slot per vector, in vector order) as
  // the mutable segment, capacity max(n, 100000), generation 0.
  [[nodiscard]] static std::expected<SegmentManager, HNSWError> build_parallel_with_slots(
      const SegmentConfig& config, std::vector<std::vector<float>> vectors,
      std::vector<uint32_t> slots);
  // Reads the manifest, maps every listed segment, applies or discards a merge
  // left in the directory. The directory's own ids are continued (see
  // continue_ids); the generation is the manifest's.
  [[nodiscard]] static std::expected<SegmentManager, HNSWError> load_mmap(
      const std::string& dir,
      std::shared_ptr<util::FileSystem> fs = util::default_file_system_ptr());

  SegmentManager(SegmentManager&&) noexcept;
  SegmentManager& operator=(SegmentManager&&) noexcept;
  // A merge still running is left to finish on its own (see background_merge.h).
  ~SegmentManager();

  // Every file operation of save, load and merges goes through this seam.
  void set_file_system(std::shared_ptr<util::FileSystem> fs) { fs_ = std::move(fs); }
  void set_pending_merge_dir(std::string dir);
  // The vectors this manager's records were given, which SQ8 merges and searches read (see
  // exact_vectors.h); null: none (the segments' codes are all there is). Not owned: it must
  // outlive every call of this manager, or be unset first.
  void set_exact_vectors(const ExactVectors* exact) { exact_ = exact; }
  const ExactVectors* exact_vectors() const { return exact_; }
  const std::optional<std::string>& pending_merge_dir() const { return pending_merge_dir_; }

  // Raises next_segment_id and generation so that nothing this manager writes
  // into `dir` can be taken for a file, manifest or pending merge of an
  // earlier manager of that directory: to at least `previous` (the replaced
  // manager's ids, when there was one), the manifest's counters, one past
  // every id named by a segment file or temporary, by a pending merge, and by
  // a merge of this process still writing there. Fails only when the
  // directory exists but cannot be listed.
  [[nodiscard]] std::expected<void, HNSWError> continue_ids(
      const std::string& dir, std::optional<SegmentIds> previous = std::nullopt);
  SegmentIds ids() const { return {next_segment_id_, generation_}; }

  // ---- writes (exclusive access) ----
  [[nodiscard]] std::expected<uint32_t, HNSWError> insert_with_slot(std::span<const float> vector,
                                                                    uint32_t slot);
  // As insert_with_slot for each vector in order (freezing the mutable segment whenever it is
  // full), except that a run of more than kSequentialPrefix vectors into an empty mutable
  // segment is built at once on the pool: the same segments, slots and node levels as the
  // single inserts, links that may differ. The first error ends the batch; the vectors before
  // the failing one (or before its parallel run) stay inserted.
  [[nodiscard]] std::expected<void, HNSWError> insert_batch_with_slots(
      std::vector<std::vector<float>> vectors, std::span<const uint32_t> slots);
  [[nodiscard]] std::expected<void, HNSWError> freeze_mutable();
  [[nodiscard]] std::expected<void, HNSWError> flush();
  // A finished graph (node i has record slot slots[i]) as a new frozen segment.
  // Internal when a merge thread could not be started.
  [[nodiscard]] std::expected<void, HNSWError> add_frozen_from_index(
      HNSWIndex index, std::span<const uint32_t> slots);

  // ---- merges (exclusive access) ----
  // The positions of the frozen segments the policy would merge now (see select_merge).
  std::vector<size_t> merge_selection() const;
  bool should_merge() const;
  // Internal when the thread cannot be started; nothing is pending then.
  [[nodiscard]] std::expected<void, HNSWError> try_start_background_merge();
  void apply_pending_merge_if_ready();
  void drain_pending_merge();
  // Synchronous; writes nothing; restores the list when the build fails.
  [[nodiscard]] std::expected<std::optional<MergeStats>, HNSWError> merge_all_frozen();
  const std::optional<MergeStats>& last_merge_stats() const { return last_merge_stats_; }
  // Rebuilds every frozen SQ8 segment whose quantizer is not the one a sample across its
  // records' exact vectors trains (one grown by single inserts, whose first vectors trained it
  // and whose later links were made between clipped codes): a graph of the same nodes and slots
  // built from the exact vectors, under a new id (saved by the next save), in the same place of
  // the list. Nothing without exact vectors or quantization. Applies a pending merge first.
  // Exclusive access.
  [[nodiscard]] std::expected<void, HNSWError> retrain_frozen();
  bool has_pending_merge() const { return pending_merge_ != nullptr; }
  // True when a merge is pending and its thread has ended.
  bool pending_merge_finished() const;
  // The number of frozen segments the pending merge replaces, and their ids in list order.
  uint64_t pending_merge_count() const { return pending_merge_sources_.size(); }
  const std::vector<uint64_t>& pending_merge_sources() const { return pending_merge_sources_; }
  const MergeCounters& merge_counters() const { return merge_counters_; }

  // Every node's vector and record slot, segment by segment in list order, node by node. An
  // SQ8 node's vector is its record's from `exact` when that has one of the segment's width,
  // else its dequantized codes. VectorNotFound for an SQ8 node with neither: merging without
  // it would lose the record.
  [[nodiscard]] static std::expected<CollectedNodes, HNSWError> collect_from_segments(
      std::span<const SharedFrozenSegment> segments, const ExactVectors* exact = nullptr);
  [[nodiscard]] static std::expected<std::pair<HNSWIndex, std::chrono::nanoseconds>, HNSWError>
  build_merged_index(const SegmentConfig& config, std::vector<std::vector<float>> vectors,
                     std::span<const uint32_t> slots);

  // ---- searches (shared access) ----
  // The mutable segment first (its error fails the search), then the frozen
  // segments (on the pool from four on; a failing one adds nothing), merged
  // by a stable sort on distance with NaN last, first k kept. A quantized
  // manager with exact vectors and more than one segment to search takes
  // max(k, ef) hits of each (its whole beam) and merges them by the exact
  // (Euclidean) distances of their records instead, which the hits then carry;
  // a hit whose record has no vector of the query's width is dropped.
  [[nodiscard]] std::expected<std::vector<SegmentSearchResult>, HNSWError> search(
      std::span<const float> query, uint64_t k, uint64_t ef) const;
  // As search; every hit's slot passes `predicate`, which is called from
  // several threads at once.
  template <SlotPredicate P>
  [[nodiscard]] std::expected<std::vector<SegmentSearchResult>, HNSWError> search_with_filter(
      std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const;

  // As search, but only slots that pass `predicate` (called from several
  // threads at once) are hits; the nodes of the others are walked through.
  template <SlotPredicate P>
  [[nodiscard]] std::expected<std::vector<SegmentSearchResult>, HNSWError> search_among(
      std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const;

  // Benchmarks compare the pool fan-out with the sequential one.
  static void set_sequential_fanout_for_benchmark(bool sequential);

  // ---- segment directory (exclusive access) ----
  // Freezes, raises the generation, writes the segment files this manager
  // has not written or loaded there, then the manifest, then cleans up.
  [[nodiscard]] std::expected<void, HNSWError> save(const std::string& dir);
  util::Json build_manifest(std::span<const uint64_t> frozen_ids) const;
  static SegmentConfig parse_config(const util::Json& manifest);
  static MergePolicy parse_merge_policy(const util::Json& manifest);
  void apply_pending_merge_from_disk(const std::string& dir);

  // ---- reads ----
  uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  uint64_t generation() const { return generation_; }
  uint64_t next_segment_id() const { return next_segment_id_; }
  uint64_t total_memory() const;
  const SegmentConfig& config() const { return config_; }
  const MergePolicy& merge_policy() const { return merge_policy_; }
  const MutableSegment& mutable_segment() const { return mutable_; }
  const std::vector<SharedFrozenSegment>& frozen_segments() const { return frozen_; }
  uint64_t frozen_count() const { return frozen_.size(); }

 private:
  SegmentManager(SegmentConfig config, MutableSegment mutable_segment, MergePolicy merge_policy);

  // An empty mutable segment of `config`: the first of a manager, and each after a freeze.
  [[nodiscard]] static std::expected<MutableSegment, HNSWError> fresh_mutable(
      const SegmentConfig& config);
  // Joins a finished (or, with wait, any) merge and applies its result.
  void apply_pending_merge(bool wait);
  // Drains the running merge when `max_segments` frozen segments are already waiting for it.
  void wait_for_merge_if_backlogged();
  template <typename SearchOne>
  void fan_out(std::vector<SegmentSearchResult>& hits, const SearchOne& search_one) const;
  // Whether a search merges its segments' hits by exact distance (see search).
  bool ranks_exactly() const;
  // How many hits a search of k with beam ef takes from each segment.
  uint64_t per_segment_k(uint64_t k, uint64_t ef) const;
  // The merge of search's last step.
  void rank_and_truncate(std::span<const float> query, std::vector<SegmentSearchResult>& hits,
                         uint64_t k) const;
  [[nodiscard]] std::expected<void, HNSWError> write_manifest(const std::string& dir,
                                                              std::span<const uint64_t> ids);
  void clean_up(const std::string& dir, std::span<const uint64_t> ids);

  SegmentConfig config_;
  MutableSegment mutable_;
  std::vector<SharedFrozenSegment> frozen_;
  uint64_t next_segment_id_ = 0;
  MergePolicy merge_policy_;
  uint64_t generation_ = 0;
  std::unique_ptr<MergeHandle> pending_merge_;
  // Ids of the frozen segments the pending merge replaces; segments are only appended while
  // it runs, so each of them is still in the list when it is applied.
  std::vector<uint64_t> pending_merge_sources_;
  std::optional<std::string> pending_merge_dir_;
  std::optional<MergeStats> last_merge_stats_;
  MergeCounters merge_counters_;
  std::shared_ptr<util::FileSystem> fs_ = util::default_file_system_ptr();
  const ExactVectors* exact_ = nullptr;
};

// ---- templates ----

namespace detail {
bool sequential_fanout_forced();
}  // namespace detail

template <typename SearchOne>
void SegmentManager::fan_out(std::vector<SegmentSearchResult>& hits,
                             const SearchOne& search_one) const {
  const size_t n = frozen_.size();
  if (n == 0) return;
  if (n < 4 || detail::sequential_fanout_forced()) {
    for (const SharedFrozenSegment& s : frozen_) {
      std::vector<SegmentSearchResult> part = search_one(*s);
      hits.insert(hits.end(), part.begin(), part.end());
    }
    return;
  }
  // The waiting caller must hold no search scratch: while it waits the pool
  // may run another search on this very thread.
  VX_INVARIANT(!thread_query_buffers().borrowed, "search buffers held across the fan-out");
  std::vector<std::vector<SegmentSearchResult>> parts(n);
  util::fork_join(n, [&](size_t i) { parts[i] = search_one(*frozen_[i]); });
  for (const auto& part : parts) hits.insert(hits.end(), part.begin(), part.end());
}

template <SlotPredicate P>
std::expected<std::vector<SegmentSearchResult>, HNSWError> SegmentManager::search_with_filter(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const {
  const uint64_t each = per_segment_k(k, ef);
  VX_ASSIGN_OR_RETURN(std::vector<SegmentSearchResult> hits,
                      mutable_.search_with_filter(query, each, ef, predicate));
  fan_out(hits, [&](const FrozenSegment& s) {
    return s.search_with_filter(query, each, ef, predicate);
  });
  rank_and_truncate(query, hits, k);
  return hits;
}

template <SlotPredicate P>
std::expected<std::vector<SegmentSearchResult>, HNSWError> SegmentManager::search_among(
    std::span<const float> query, uint64_t k, uint64_t ef, const P& predicate) const {
  const uint64_t each = per_segment_k(k, ef);
  VX_ASSIGN_OR_RETURN(std::vector<SegmentSearchResult> hits,
                      mutable_.search_among(query, each, ef, predicate));
  fan_out(hits,
          [&](const FrozenSegment& s) { return s.search_among(query, each, ef, predicate); });
  rank_and_truncate(query, hits, k);
  return hits;
}

}  // namespace vorbix::hnsw
