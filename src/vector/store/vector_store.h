// VectorStore: the one object behind every database handle. Its parts (StoreParts, in
// store_parts.h: the record table, the graph segments, the metadata index and the optional side
// indexes) are its own, held behind a pointer and kept in step by the writes; reads, statistics
// and k-nearest-neighbour searches. This header names the side indexes without including them:
// a caller that reads a part includes store_parts.h, one that uses the search building blocks
// store_search.h.
// No lock of its own: the owner holds a readers-writer lock, shared for reads
// and searches, exclusive for every call that changes a field.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/types/metric.h"
#include "src/util/error.h"
#include "src/util/json.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/sparse/vector.h"
#include "src/vector/store/edges.h"
#include "src/vector/store/search_order.h"
#include "src/vector/store/store_error.h"
#include "src/vector/store/text_index.h"

namespace vorbix {

namespace util {
class Bitmap;
class FileSystem;
}  // namespace util
namespace hnsw {
class SegmentManager;
struct SegmentConfig;
struct SegmentIds;
}  // namespace hnsw
class StorageFile;
class StoredMetadata;
struct SideIndexBytes;
struct StoreParts;
class VectorStore;

// The mutable segment's capacity when the store sets none.
inline constexpr uint64_t kStoreSegmentCapacity = 100'000;
// A write that leaves more log entries than this checkpoints.
inline constexpr uint64_t kCheckpointAfterEntries = 9'999;
// The lazy graph build runs from this many live records on.
inline constexpr uint64_t kIndexRebuildMinLive = 101;

// A record or query vector (batch input).
struct Vector {
  std::vector<float> data;
};

// One item of set_batch.
struct BatchItem {
  std::string id;
  Vector vector;
  util::Json metadata;
};

// One item of set_list: a record, and the text the caller has queued for it in the text index.
struct ListItem {
  std::string id;
  std::vector<float> vector;
  util::Json metadata;
  std::optional<std::string> indexed_text;
};

// Vectors a write gathers for one graph build once its records are in: node i is vectors[i],
// with record slot slots[i].
struct GatheredVectors {
  std::vector<std::vector<float>> vectors;
  std::vector<uint32_t> slots;
};

// Where a written record's vector goes into the graph: with nothing gathered, into the mutable
// segment at once; otherwise into `gathered`, taking `owned` (the caller's copy of the vector,
// when given) instead of a copy.
struct GraphStep {
  GatheredVectors* gathered = nullptr;
  std::vector<float>* owned = nullptr;
};

// The first of a run of sets that `set` would refuse, and its message.
struct RefusedSet {
  std::size_t position = 0;
  StoreError error;
};

// One record as `items` reports it: metadata null when the record has none.
struct StoreItem {
  std::string id;
  std::vector<float> vector;
  util::Json metadata;
};

struct VectorStoreOptions {
  uint64_t dimensions = 0;  // 0: the first stored vector fixes it
  std::optional<uint64_t> m = std::nullopt;
  std::optional<uint64_t> ef_construction = std::nullopt;
  std::optional<uint64_t> ef_search = std::nullopt;
  bool quantization = false;
  std::optional<Metric> metric = std::nullopt;
  std::optional<TextSearchConfig> text_search_config = std::nullopt;
  std::optional<bool> rescore = std::nullopt;
  std::optional<float> oversample = std::nullopt;
  std::optional<uint64_t> max_memory_bytes = std::nullopt;

  // An empty in-memory store. A given m outside 4..64 fails with "m must be
  // between 4 and 64, got {}", a given m with a given smaller ef_construction
  // with "ef_construction ({}) must be >= m ({})", dimensions beyond 32 bits
  // with "dimensions {} exceeds u32::MAX"; with a text configuration the
  // text index is created and its failure is returned.
  [[nodiscard]] static StoreResult<VectorStore> build(const VectorStoreOptions& options);
};

// The statistics record of `info()`.
struct StoreInfo {
  uint64_t vector_count = 0;
  uint64_t deleted_count = 0;
  uint64_t dimensions = 0;
  Metric metric = Metric::L2;
  uint64_t frozen_segment_count = 0;
  uint64_t mutable_segment_vectors = 0;
  uint64_t vector_bytes = 0;
  uint64_t graph_bytes = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t wal_entries = 0;
  bool is_persistent = false;
  uint64_t hnsw_m = 0;
  uint64_t hnsw_ef_construction = 0;
  uint64_t hnsw_ef_search = 0;
  bool quantization = false;
  uint64_t segment_capacity = 0;

  friend bool operator==(const StoreInfo&, const StoreInfo&) = default;
};

// One search hit: metadata is a copy, an empty object for a record without.
struct SearchResult {
  std::string id;
  float distance = 0.0f;
  util::Json metadata;
};

// How a multi-vector query is reranked.
struct Rerank {
  enum class Mode : uint8_t { Off, On, Factor };
  Mode mode = Mode::Off;
  uint64_t factor = 0;  // Factor only

  static Rerank off() { return {}; }
  static Rerank on() { return {Mode::On, 0}; }
  static Rerank with_factor(uint64_t n) { return {Mode::Factor, n}; }
  friend bool operator==(const Rerank&, const Rerank&) = default;
};

// Per-query options; each builder step replaces one field.
struct SearchOptions {
  std::optional<uint64_t> ef;
  std::optional<MetadataFilter> filter;
  std::optional<float> max_distance;
  Rerank rerank;

  SearchOptions& with_ef(uint64_t n) {
    ef = n;
    return *this;
  }
  SearchOptions& with_filter(MetadataFilter f) {
    filter = std::move(f);
    return *this;
  }
  SearchOptions& with_max_distance(float d) {
    max_distance = d;
    return *this;
  }
  SearchOptions& with_rerank(Rerank r) {
    rerank = r;
    return *this;
  }
};

// A query: one vector, or the token vectors of a multi-vector query. Views
// only; the caller keeps the floats alive for the call.
struct QueryData {
  std::variant<std::span<const float>, std::span<const TokenView>> value;

  static QueryData single(std::span<const float> vector) { return {vector}; }
  static QueryData multi(std::span<const TokenView> tokens) { return {tokens}; }
};

// Which road a write's vectors take, for validate_write_vectors.
enum class WriteRoad : uint8_t {
  kSet,       // set and update: one vector
  kSetBatch,  // set_batch: the vectors of existing ids, then those of new ids
};

// What the searches of this thread did; tests and benchmarks read it.
struct StoreSearchCounters {
  uint64_t exact_scans = 0;           // unfiltered exact scans
  uint64_t filtered_exact_scans = 0;  // filtered exact scans
  uint64_t graph_searches = 0;        // manager searches, filtered or not
  uint64_t rescored = 0;
  uint64_t last_fetch = 0;  // k handed to the manager's unfiltered search
  uint64_t last_ef = 0;     // its beam width
};
StoreSearchCounters& store_search_counters();

// The run-time options an open applies to an existing store.
struct RunTimeOptions {
  std::optional<uint64_t> ef_search;
  std::optional<bool> rescore;
  std::optional<float> oversample;
  std::optional<uint64_t> max_memory_bytes;
};

class VectorStore {
 public:
  // An empty store of default settings.
  VectorStore();
  // A moved-from store may only be destroyed or assigned to.
  VectorStore(VectorStore&&) noexcept;
  VectorStore& operator=(VectorStore&&) noexcept;
  ~VectorStore();

  // ---- parts ----
  // A store of these parts. They must move in step: a graph needs the dimensions fixed, and
  // the multi-vector tokens name no slot beyond the record table. Parts that do not fail the
  // call, as an invariant violation, and are dropped.
  [[nodiscard]] static StoreResult<VectorStore> from_parts(StoreParts parts);
  // The parts back, for a caller that rebuilds them and hands them in again.
  [[nodiscard]] StoreParts into_parts() &&;
  // What the store holds, to read.
  const StoreParts& parts() const { return *parts_; }
  bool has_text_index() const;
  // The text index, for the text operations' writes; null when text search is off.
  TextIndex* writable_text_index();
  // The storage file; null for an in-memory store.
  StorageFile* storage_file();
  const StorageFile* storage_file() const;

  // ---- steps of the store's owners (persistence, text bridge, binding; exclusive lock) ----
  // The dimensions fixed on a store that has none (a change).
  void fix_dimensions(uint32_t dimensions);
  // Applied without noting a change: of these only ef_search is stored, and a flush finds a
  // value that differs from the storage file's by itself.
  void apply_run_time_options(const RunTimeOptions& options);
  // The text index the owner opened for this store; it replaces none.
  void adopt_text_index(std::unique_ptr<TextIndex> index);
  // Ends the text index: its threads and writer lock are gone on return.
  void close_text_index();
  // Attaches the storage file on `path` to this in-memory store; the segments, when there are
  // any, write through `fs` and into `segments_dir` from now on, their file ids continuing those
  // of that folder.
  [[nodiscard]] StoreResult<void> attach_storage(std::unique_ptr<StorageFile> storage_file,
                                                 std::string path,
                                                 std::shared_ptr<util::FileSystem> fs,
                                                 const std::string& segments_dir);
  // Waits for the background merge and applies it; nothing without segments.
  void drain_pending_merge();
  // The segments saved into `dir` (through `fs` when given), which merges aim at from now on;
  // returns their generation, nothing when the store has no segments.
  [[nodiscard]] std::expected<std::optional<uint64_t>, hnsw::HNSWError> save_segments(
      const std::string& dir, const std::shared_ptr<util::FileSystem>* fs);
  // Takes the record table's dirty slots (those a flush writes), and hands them back after a
  // failed write.
  util::Bitmap take_dirty_slots();
  void restore_dirty_slots(const util::Bitmap& slots);
  // The byte forms a flush writes of the metadata index and, when the store has them, of the
  // sparse index and the edges; each re-encodes only what changed since its last encode. The
  // first failure is returned.
  [[nodiscard]] util::Result<SideIndexBytes> encode_side_indexes();
  // The lost texts restored (restore_lost_texts), then the text index committed; nothing
  // without one.
  [[nodiscard]] StoreResult<void> commit_text_index();

  // ---- configuration ----
  // The configuration of every manager and graph this store builds.
  hnsw::SegmentConfig segment_config(uint64_t dimensions) const;
  Metric metric() const;
  uint64_t ef_search() const;
  void set_ef_search(uint64_t value);

  // ---- change tracking ----
  // Raised by every call that may change what a flush writes (records, graph, indexes, edges,
  // sparse and multi-vector data, settings), before it changes anything, failed calls included:
  // a flush that finds the count where the last durable write left it has nothing to write.
  uint64_t change_count() const { return change_count_; }
  void note_change() { ++change_count_; }

  // ---- writes (exclusive lock) ----
  // Refuses, before anything changes, the vectors that a write would refuse
  // part-way: lengths against the store's dimensions (as the write would fix
  // them), non-finite components and (kSet) the slot limit, with the message that write would give
  // at that point. kSet takes its one vector in `fresh`; kSetBatch takes the
  // vectors of the ids already in the store in `existing` and the others in
  // `fresh`, each in input order.
  [[nodiscard]] StoreResult<void> validate_write_vectors(
      WriteRoad road, std::span<const std::span<const float>> existing,
      std::span<const std::span<const float>> fresh) const;

  // Refuses, on a persistent store, a record that the log or the storage files could not read
  // back (vector length, id or metadata bytes, the whole entry with its text), with the error
  // that names the limit; an in-memory store takes any. `indexed_text`: the text queued for the
  // record in the text index. Changes nothing.
  [[nodiscard]] StoreResult<void> check_record_fits(
      std::string_view id, std::size_t dimensions, const util::Json* metadata,
      std::optional<std::string_view> indexed_text = {}) const;
  // The same for a record as another table holds it.
  [[nodiscard]] StoreResult<void> check_record_fits(std::string_view id, std::size_t dimensions,
                                                    const StoredMetadata& metadata) const;
  // The same for an edge.
  [[nodiscard]] StoreResult<void> check_edge_fits(std::string_view from_id, std::string_view to_id,
                                                  std::string_view edge_type,
                                                  const std::optional<util::Json>& metadata) const;

  // The first of these vectors that `set` would refuse if the sets of the ones before it had
  // been made (the first fixing the dimensions, each taking a slot), with set's message.
  std::optional<RefusedSet> first_refused_set(
      std::span<const std::span<const float>> vectors) const;
  // What `set` of each item in list order would leave (item by item: a new slot, the old one a
  // tombstone, the metadata indexed, the log entry with its text mark), with the vectors built
  // on the pool and, on a persistent store, one log append and one sync for the whole list,
  // then the checkpoint when the log holds more than 9,999 entries. A list that starts a fresh
  // mutable segment (or is short) fills the mutable segment as single inserts would, with the
  // same segments and node levels; a longer one into a non-empty mutable segment becomes one
  // frozen segment, as set_batch's new ids. The caller has refused what first_refused_set
  // refuses; a failure here (the graph build, the log) keeps what was done before it.
  [[nodiscard]] StoreResult<void> set_list(std::vector<ListItem> items);
  // Inserts or replaces one record; returns its new slot. Logged and synced
  // on a persistent store. Failures after validation keep the steps before.
  // `indexed_text`: the text the caller has queued for the record in the text
  // index; the log entry then says so, so that an open after a crash indexes
  // it again.
  [[nodiscard]] StoreResult<uint32_t> set(std::string_view id, std::span<const float> vector,
                                          util::Json metadata,
                                          std::optional<std::string_view> indexed_text = {});
  // Existing ids one by one into the mutable segment, new ids built into one
  // graph. Returns the slots of the existing ids, then those of the new ones,
  // each in input order. Writes no log entries.
  [[nodiscard]] StoreResult<std::vector<uint64_t>> set_batch(std::vector<BatchItem> items);
  // A new vector (through set) or new metadata in place; neither: nothing.
  [[nodiscard]] StoreResult<void> update(std::string_view id,
                                         std::optional<std::span<const float>> vector,
                                         std::optional<util::Json> metadata);
  // Deletes the live ids among `ids`; returns how many. One log sync.
  [[nodiscard]] StoreResult<uint64_t> delete_batch(std::span<const std::string> ids);
  // Deletes live records whose metadata matches (records without never do).
  [[nodiscard]] StoreResult<uint64_t> delete_by_filter(const MetadataFilter& filter);
  // Replaces the segments by one graph over every live record in slot order, the sparse-only
  // ones excepted (an empty graph when no other is left).
  [[nodiscard]] StoreResult<void> rebuild_index();
  bool needs_index_rebuild() const;
  // Builds the graph first when the store has none and 101 or more live records.
  [[nodiscard]] StoreResult<void> ensure_index_ready();
  // Through the storage file; nothing for an in-memory store.
  [[nodiscard]] StoreResult<void> checkpoint_wal();
  // When the text index may have dropped changes since its last commit, restarts it over that
  // commit and queues the log's text changes again, in log order: every acknowledged text
  // write is logged, and the log outlives the text commit that takes it in. Nothing for an
  // index that lost nothing; an in-memory store has no log, so its index keeps refusing to
  // commit what it lost.
  [[nodiscard]] StoreResult<void> restore_lost_texts();

  // ---- edges (store_edges.cc; writes exclusive, queries shared) ----
  // The edge store is made by the first write; until then queries answer as
  // for an empty graph (has_path and shortest_path still know a == a).
  void enable_edges();
  // Logged and synced before the edge is applied; a failed log step leaves
  // no entry behind and the edge unapplied.
  [[nodiscard]] StoreResult<void> add_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type, float weight,
                                           std::optional<util::Json> metadata);
  // All entries, one sync, then the edges in list order; returns how many
  // triples are new. A failure leaves neither entries nor edges. An empty
  // list returns 0 and makes no edge store.
  [[nodiscard]] StoreResult<uint64_t> add_edges(std::vector<Edge> edges);
  // Logged and synced, then removed in memory; a failed log step leaves no
  // entry behind and the edge in place. False (nothing logged) when the edge
  // does not exist.
  [[nodiscard]] StoreResult<bool> remove_edge(std::string_view from_id, std::string_view to_id,
                                              std::string_view edge_type);
  std::optional<Edge> get_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type) const;
  std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                              EdgeTypeFilter filter = {}) const;
  std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                     EdgeTypeFilter filter = {}) const;
  uint64_t node_degree(std::string_view id, EdgeDirection direction,
                       EdgeTypeFilter filter = {}) const;
  std::vector<std::string> node_ids() const;
  std::vector<std::string> edge_types() const;
  uint64_t edge_count() const;
  std::vector<std::string> traverse(std::string_view start_id, EdgeDirection direction,
                                    uint64_t max_depth, EdgeTypeFilter filter = {}) const;
  std::vector<TraversalHit> traverse_edges(std::string_view start_id, EdgeDirection direction,
                                           uint64_t max_depth, EdgeTypeFilter filter = {}) const;
  // Without an edge store: the given ids unchanged, duplicates kept.
  std::vector<std::string> expand(std::span<const std::string> ids, EdgeDirection direction,
                                  EdgeTypeFilter filter = {}) const;
  bool has_path(std::string_view from_id, std::string_view to_id, EdgeDirection direction,
                uint64_t max_depth, EdgeTypeFilter filter = {}) const;
  std::optional<std::vector<std::string>> shortest_path(std::string_view from_id,
                                                        std::string_view to_id,
                                                        EdgeDirection direction,
                                                        uint64_t max_depth,
                                                        EdgeTypeFilter filter = {}) const;
  Subgraph subgraph(std::string_view id, uint64_t max_depth, EdgeDirection direction,
                    EdgeTypeFilter filter = {}) const;

  // ---- sparse vectors (sparse_ops.cc; writes exclusive, searches shared) ----
  void enable_sparse();
  bool has_sparse() const;
  // A known id takes the metadata in place (a live record of a persistent
  // store is logged with its dense vector); a new id becomes a record with an
  // all-zero dense vector outside the graph, logged. The sparse vector itself
  // is never logged. A new id while the dimensions are 0 is refused.
  [[nodiscard]] StoreResult<void> set_sparse(std::string_view id, const SparseVector& vector,
                                             util::Json metadata);
  // set of the dense vector (into the graph, zeros too), with the sparse vector at the new
  // slot.
  [[nodiscard]] StoreResult<void> set_hybrid_sparse(std::string_view id,
                                                    std::span<const float> dense,
                                                    const SparseVector& sparse,
                                                    util::Json metadata);
  // Dot-product search; distance = -score. A filter the metadata index
  // answers restricts scoring to its slots; any other filter tests the 4 x k
  // best candidates and may return fewer than k.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> sparse_search(
      const SparseVector& query, uint64_t k, const MetadataFilter* filter) const;
  // Weighted reciprocal-rank fusion of the dense (alpha) and sparse
  // (1 - alpha) rankings of 4 x k hits each; alpha clamped to [0, 1].
  [[nodiscard]] StoreResult<std::vector<SearchResult>> hybrid_sparse_search(
      std::span<const float> dense_query, const SparseVector& sparse_query, uint64_t k,
      float alpha, const MetadataFilter* filter) const;

  // ---- multi-vector records (store_multivector.cc) ----
  // An in-memory store whose records are token sets, indexed by their
  // encodings under inner product.
  [[nodiscard]] static StoreResult<VectorStore> multi_vector_with(uint64_t token_dim,
                                                                  const MultiVectorConfig& config);
  bool is_multi_vector() const;
  // One record from its token vectors (pooled when configured), its encoding
  // through set. Every refusal comes before any change (exclusive lock).
  [[nodiscard]] StoreResult<void> store(std::string_view id, std::span<const TokenView> tokens,
                                        util::Json metadata);
  // A single vector on a plain store, token vectors on a multi-vector store
  // (approximate, MaxSim-reranked or exact by the options and the live
  // count). Shared lock.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> query_with_options(
      const QueryData& query, uint64_t k, const SearchOptions& options) const;
  // The k x factor best graph candidates rescored by exact MaxSim.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> search_multi_rerank(
      std::span<const TokenView> tokens, uint64_t k, uint64_t factor) const;

  // ---- compaction and merge (compaction.cc; exclusive lock) ----
  // Drops the tombstoned slots and renumbers every slot-keyed structure
  // densely; returns how many slots were dropped. All or nothing: a failed
  // graph build leaves the store as it was. Writes nothing to the log.
  [[nodiscard]] StoreResult<uint64_t> compact();
  // The flush's trigger: tombstones / slots, in f32, strictly above
  // auto_compact_threshold.
  bool should_auto_compact() const;
  // Copies the live records of `other` (held shared by the caller) whose
  // prefixed ids this store does not map, with their sparse vectors (and
  // tokens between equal multi-vector stores), then rebuilds the graph.
  // Returns how many were copied. Nothing is logged.
  [[nodiscard]] StoreResult<uint64_t> merge_from_with_prefix(
      const VectorStore& other, std::optional<std::string_view> key_prefix);
  // Compacts when there are tombstones, freezes and merges the segments;
  // returns the number of vectors merged (0 when nothing was merged).
  [[nodiscard]] StoreResult<uint64_t> optimize();
  // The index error's text alone.
  static StoreError optimize_error(const hnsw::HNSWError& error);

  // ---- reads (shared lock) ----
  // Copies of the live record's vector and metadata ({} when it has none).
  std::optional<std::pair<std::vector<float>, util::Json>> get(std::string_view id) const;
  std::vector<std::string> ids() const;
  std::vector<StoreItem> items() const;
  bool contains(std::string_view id) const;
  uint64_t len() const;
  bool is_empty() const;
  uint64_t dimensions() const;
  // Live records with metadata that the filter accepts, found as
  // slots_matching finds them (filter_matches.h): records are tested on the pool.
  uint64_t count_by_filter(const MetadataFilter& filter) const;
  StoreInfo info() const;

  // ---- searches (shared lock; store_search.cc, the graph walk store_graph_search.cc, the filtered
  // road store_filtered_search.cc) ----
  // Validates, then the filtered search with a filter, otherwise the plain one
  // with the exact-scan fallback; hits beyond max_distance are dropped.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> search_with_options(
      std::span<const float> query, uint64_t k, const MetadataFilter* filter,
      std::optional<uint64_t> ef, std::optional<float> max_distance) const;
  // The unfiltered search_with_options as (slot, distance) pairs: the same
  // hits in the same order, every slot live, without copying any record.
  [[nodiscard]] StoreResult<std::vector<CandidatePair>> search_live_slots(
      std::span<const float> query, uint64_t k, std::optional<uint64_t> ef,
      std::optional<float> max_distance) const;
  // search_with_options as (slot, distance) pairs, with or without a filter: the same hits in
  // the same order, every slot live.
  [[nodiscard]] StoreResult<std::vector<CandidatePair>> search_live_slots(
      std::span<const float> query, uint64_t k, const MetadataFilter* filter,
      std::optional<uint64_t> ef, std::optional<float> max_distance) const;
  // One pool task per query; one outcome per query, in query order.
  std::vector<StoreResult<std::vector<SearchResult>>> search_batch_with_filter(
      std::span<const Vector> queries, uint64_t k, const MetadataFilter* filter,
      std::optional<uint64_t> ef, std::optional<float> max_distance) const;
  // Candidate pairs of the unfiltered search, rescored when quantized: live slots only, at
  // least min(k, live records) of them (the exact scan answers when the graph finds fewer).
  [[nodiscard]] StoreResult<std::vector<CandidatePair>> knn_search_ef(std::span<const float> query,
                                                                      uint64_t k,
                                                                      uint64_t ef) const;
  // The filtered search. Hybrid callers pass saturating_mul(4, k) as k.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_with_filter(
      std::span<const float> query, uint64_t k, const MetadataFilter& filter) const;
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_with_filter_ef(
      std::span<const float> query, uint64_t k, std::optional<uint64_t> ef,
      const MetadataFilter& filter) const;

 private:
  explicit VectorStore(std::unique_ptr<StoreParts> parts);
  // The graph's k nearest live slots with beam ef; tombstoned nodes are walked through.
  [[nodiscard]] StoreResult<std::vector<CandidatePair>> graph_candidates(
      std::span<const float> query, uint64_t k, uint64_t ef) const;
  // The filtered search's pairs (beam ef), oversampled and rescored as knn_search_ef's on a
  // store that rescores. The query is valid.
  [[nodiscard]] StoreResult<std::vector<CandidatePair>> filtered_candidates(
      std::span<const float> query, uint64_t k, uint64_t ef, const MetadataFilter& filter) const;
  // A manager for this store's first vectors; the merge directory set and,
  // for a persistent store, the directory's ids continued.
  [[nodiscard]] StoreResult<void> attach_segment_dir(
      hnsw::SegmentManager& manager, std::optional<hnsw::SegmentIds> previous) const;
  // The metadata index leaves `slot` (indexed with the slot's own metadata).
  void unindex_slot(uint32_t slot);
  // The step of every write road for one record: the record table gives it a new slot (the
  // id's old one becomes a tombstone), the old slot leaves the metadata index and hands its
  // sparse vector on (or takes `sparse`, when given, into the enabled sparse index), the
  // metadata is indexed, then the vector goes to the graph as `graph` says, whatever it holds.
  // Returns the new slot; a failure keeps the steps before it. A manager exists unless the
  // vector is gathered.
  [[nodiscard]] StoreResult<uint32_t> write_record(std::string_view id,
                                                   std::span<const float> vector,
                                                   const util::Json& metadata, GraphStep graph,
                                                   const SparseVector* sparse = nullptr);
  // set, with `sparse` (when given) stored by write_record.
  [[nodiscard]] StoreResult<uint32_t> set_record(std::string_view id,
                                                 std::span<const float> vector,
                                                 util::Json metadata,
                                                 std::optional<std::string_view> indexed_text,
                                                 const SparseVector* sparse);
  // rebuild_index with these live slots kept out of the graph.
  [[nodiscard]] StoreResult<void> rebuild_index_without(const util::Bitmap& kept_out);
  void check_memory_pressure();
  // The store's graph from now on, reading its records' exact vectors from the record table.
  void install_segment_manager(std::unique_ptr<hnsw::SegmentManager> manager);
  // A new manager made the store's, its segment folder attached; `failure` opens the message.
  [[nodiscard]] StoreResult<void> adopt_segment_manager(hnsw::SegmentManager manager,
                                                        std::string_view failure);
  // The manager of the store's first vectors, the dimensions fixed (see set).
  [[nodiscard]] StoreResult<void> ensure_segment_manager(uint64_t dims);
  // A graph built on the pool from the vectors (node i with record slot slots[i]) as a new
  // frozen segment.
  [[nodiscard]] StoreResult<void> add_batch_segment(std::vector<std::vector<float>> vectors,
                                                    std::span<const uint32_t> slots);
  // set_list's graph step and its log step (the entries of set's log_insert, one sync).
  [[nodiscard]] StoreResult<void> index_list_vectors(std::vector<std::vector<float>> vectors,
                                                     std::span<const uint32_t> slots);
  [[nodiscard]] StoreResult<void> log_list(std::span<const ListItem> items,
                                           std::span<const uint32_t> slots);
  // Whether the record at `slot` keeps `text` as its metadata's "text" string.
  bool text_is_metadata_text(uint32_t slot, const util::Json& metadata,
                             std::string_view text) const;
  [[nodiscard]] StoreResult<void> log_insert(std::string_view id, std::span<const float> vector,
                                             const util::Json& metadata);
  // The same with the record table's stored form, whose text needs no writing, and with the
  // mark of a record written with its text (the text repeated unless `text_in_metadata`).
  [[nodiscard]] StoreResult<void> log_insert(std::string_view id, std::span<const float> vector,
                                             const StoredMetadata& metadata,
                                             std::optional<std::string_view> indexed_text = {},
                                             bool text_in_metadata = false);

  std::unique_ptr<StoreParts> parts_;
  uint64_t change_count_ = 0;

  // Tests set up states no write road reaches through it (store_test_support.h).
  friend struct StoreTestAccess;
};

}  // namespace vorbix
