// Segment manager: construction, inserts, freezes, merges and the search
// fan-out. The directory save and load are in segment_directory.cc.
// No lock of its own; see the header for what may run concurrently.
#include "src/vector/hnsw/segment_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "src/distance/ops.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/parallel_builder.h"

namespace vorbix::hnsw {

namespace {
// One flag for the whole process, so it switches the fan-out of every manager. Relaxed order is
// enough, because no other data is published through it.
std::atomic<bool> g_sequential_fanout{false};

// SQ8 cannot serve wider vectors: training fails at the 256th vector, and a
// segment frozen before training would lose its vectors on save.
constexpr uint64_t kMaxQuantizedDimensions = 65'535;

// The quantizer a build of these vectors trains (the parallel builder's, also below 256).
std::expected<compression::ScalarParams, HNSWError> quantizer_across(
    std::span<const std::vector<float>> vectors) {
  // The views borrow the floats instead of copying them, so `vectors` must stay unmoved until
  // training has returned.
  const std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
  auto trained = compression::ScalarParams::train_across(views);
  if (!trained) return std::unexpected(HNSWError::storage(trained.error()));
  return *trained;
}

// Both ways of building a manager in this file call this before they create a segment, so the
// refusal costs no work. With quantization, 65,535 dimensions pass and 65,536 are refused; without
// it the width is not checked here.
std::expected<void, HNSWError> check_quantized_dimensions(const SegmentConfig& config) {
  if (config.quantization && config.dimensions > kMaxQuantizedDimensions) {
    return std::unexpected(
        HNSWError::invalid_params("SQ8 quantization supports at most 65,535 dimensions"));
  }
  return {};
}
}  // namespace

// With frozen ids [3, 5, 7, 8] and sources {5, 8}, the first source stands at position 1, erasing
// leaves [3, 7], and the result is [3, merged, 7].
void replace_sources(std::vector<SharedFrozenSegment>& frozen, std::span<const uint64_t> sources,
                     SharedFrozenSegment merged) {
  const auto is_source = [&](const SharedFrozenSegment& s) {
    return std::find(sources.begin(), sources.end(), s->id()) != sources.end();
  };
  const auto first = std::find_if(frozen.begin(), frozen.end(), is_source);
  // Kept as an index because the erase below invalidates iterators. It stays right afterwards,
  // since nothing in front of the first source is erased.
  const ptrdiff_t at = first == frozen.end() ? 0 : first - frozen.begin();
  std::erase_if(frozen, is_source);
  frozen.insert(frozen.begin() + at, std::move(merged));
}

namespace detail {
bool sequential_fanout_forced() { return g_sequential_fanout.load(std::memory_order_relaxed); }
}  // namespace detail

void SegmentManager::set_sequential_fanout_for_benchmark(bool sequential) {
  g_sequential_fanout.store(sequential, std::memory_order_relaxed);
}

// Ids are not padded, so names do not sort by id: segment_10.bin comes before segment_9.bin.
std::string segment_file_name(uint64_t id) { return fmt::format("segment_{}.bin", id); }

SegmentManager::SegmentManager(SegmentConfig config, MutableSegment mutable_segment,
                               MergePolicy merge_policy)
    : config_(config), mutable_(std::move(mutable_segment)), merge_policy_(merge_policy) {}

// Defaulted here because the header only declares MergeHandle, and a unique_ptr needs the complete
// type to destroy what it holds.
SegmentManager::SegmentManager(SegmentManager&&) noexcept = default;
SegmentManager& SegmentManager::operator=(SegmentManager&&) noexcept = default;
SegmentManager::~SegmentManager() = default;

std::expected<MutableSegment, HNSWError> SegmentManager::fresh_mutable(
    const SegmentConfig& config) {
  // Only the unquantized path passes on segment_capacity. Code that needs the real limit therefore
  // asks the segment for its capacity() and does not read the config.
  if (config.quantization) {
    return MutableSegment::new_quantized(config.dimensions, config.params, config.distance_fn);
  }
  return MutableSegment::with_capacity(config.dimensions, config.params, config.distance_fn,
                                       config.segment_capacity);
}

std::expected<SegmentManager, HNSWError> SegmentManager::create(const SegmentConfig& config) {
  return with_merge_policy(config, MergePolicy{});
}

std::expected<SegmentManager, HNSWError> SegmentManager::with_merge_policy(
    const SegmentConfig& config, const MergePolicy& merge_policy) {
  VX_RETURN_IF_ERROR(check_quantized_dimensions(config));
  VX_ASSIGN_OR_RETURN(MutableSegment first, fresh_mutable(config));
  return SegmentManager(config, std::move(first), merge_policy);
}

std::expected<SegmentManager, HNSWError> SegmentManager::build_parallel_with_slots(
    const SegmentConfig& config, std::vector<std::vector<float>> vectors,
    std::vector<uint32_t> slots) {
  VX_INVARIANT(vectors.size() == slots.size(), "one slot per vector");
  VX_RETURN_IF_ERROR(check_quantized_dimensions(config));
  VX_ASSIGN_OR_RETURN(HNSWIndex index,
                      HNSWIndex::build_parallel(config.dimensions, config.params,
                                                config.distance_fn, config.quantization,
                                                std::move(vectors)));
  // A batch larger than the default capacity gets a capacity of exactly its own size, which leaves
  // no room: the next insert goes into a new segment. A smaller batch can keep growing up to the
  // default.
  const uint64_t capacity = std::max<uint64_t>(index.len(), kDefaultSegmentCapacity);
  MutableSegment segment(std::move(index), std::move(slots), capacity);
  return SegmentManager(config, std::move(segment), MergePolicy{});
}

// Read when a merge starts and copied into its snapshot, so a change here does not redirect a
// merge that is already running.
void SegmentManager::set_pending_merge_dir(std::string dir) { pending_merge_dir_ = std::move(dir); }

// ---- writes ----

std::expected<uint32_t, HNSWError> SegmentManager::insert_with_slot(std::span<const float> vector,
                                                                    uint32_t slot) {
  // The freeze happens on the insert after the one that filled the segment, so a full segment
  // stays the mutable one until more data comes. When the freeze returns an error, this vector is
  // not inserted.
  if (mutable_.is_full()) VX_RETURN_IF_ERROR(freeze_mutable());
  return mutable_.insert_with_slot(vector, slot);
}

std::expected<void, HNSWError> SegmentManager::insert_batch_with_slots(
    std::vector<std::vector<float>> vectors, std::span<const uint32_t> slots) {
  VX_INVARIANT(vectors.size() == slots.size(), "one slot per vector");
  size_t next = 0;
  while (next < vectors.size()) {
    if (mutable_.is_full()) VX_RETURN_IF_ERROR(freeze_mutable());
    // Worked out anew on each pass. With capacity 1000, 900 nodes held and 2,500 vectors given,
    // the first 100 go in one at a time; after the freeze the runs are 1000, 1000 and 400, each
    // built in parallel if it exceeds kSequentialPrefix.
    const uint64_t room = mutable_.capacity() - mutable_.len();
    const uint64_t run = std::min<uint64_t>(room, vectors.size() - next);
    // A fresh segment draws its levels from the seed, as the parallel builder does.
    if (mutable_.is_empty() && mutable_.index().rng_state() == config_.params.seed &&
        run > kSequentialPrefix) {
      // This empties vectors [next, next + run). They are not read again: success moves `next`
      // past them, and an error ends the batch.
      std::vector<std::vector<float>> part(std::make_move_iterator(vectors.begin() + next),
                                           std::make_move_iterator(vectors.begin() + next + run));
      VX_ASSIGN_OR_RETURN(HNSWIndex index,
                          HNSWIndex::build_parallel(config_.dimensions, config_.params,
                                                    config_.distance_fn, config_.quantization,
                                                    std::move(part)));
      std::vector<uint32_t> part_slots(slots.begin() + next, slots.begin() + next + run);
      // Capacity and id are read before the assignment below overwrites the segment that holds
      // them. Carrying the capacity over keeps the next freeze at the same vector count as single
      // inserts would give.
      const uint64_t capacity = mutable_.capacity();
      const uint64_t id = mutable_.id();
      mutable_ = MutableSegment(std::move(index), std::move(part_slots), capacity);
      mutable_.set_id(id);
      next += run;
      continue;
    }
    // Calls the segment directly, since the loop head has already made room.
    VX_RETURN_IF_ERROR(mutable_.insert_with_slot(vectors[next], slots[next]));
    ++next;
  }
  return {};
}

// The floor of 2 is the fewest segments a merge can take, so a max_segments of 0 or 1 does not
// make the writer wait on a single frozen segment.
void SegmentManager::wait_for_merge_if_backlogged() {
  // One merge runs at a time and takes every segment there was when it started; segments that
  // arrive faster than merges finish would pile up without bound, each costing every search a
  // graph of its own. Past the policy's ceiling the writer waits for the running merge.
  if (pending_merge_ && merge_policy_.enabled &&
      frozen_.size() >= std::max<uint64_t>(merge_policy_.max_segments, 2)) {
    // Applying the merge puts one segment in place of its sources: of 10 listed segments with 8
    // being merged, 3 remain.
    drain_pending_merge();
  }
}

std::expected<void, HNSWError> SegmentManager::freeze_mutable() {
  // Made before anything is changed, so a failure here leaves the mutable segment and its vectors
  // where they were.
  VX_ASSIGN_OR_RETURN(MutableSegment replacement, fresh_mutable(config_));
  MutableSegment old = std::exchange(mutable_, std::move(replacement));
  // An empty segment takes no id and adds nothing to the list, but the merge steps below still
  // run.
  if (!old.is_empty()) {
    wait_for_merge_if_backlogged();
    const uint64_t id = next_segment_id_++;
    old.set_id(id);
    frozen_.push_back(std::make_shared<const FrozenSegment>(
        FrozenSegment::from_mutable(std::move(old), id)));
  }
  // Must come before the start: try_start_background_merge does nothing while a merge is pending,
  // so a finished but unapplied one would hold up the next.
  apply_pending_merge_if_ready();
  // An error from here comes after the old segment was listed, so its vectors are still held and
  // searched, and the mutable segment is already the new one.
  return try_start_background_merge();
}

std::expected<void, HNSWError> SegmentManager::flush() {
  // With nothing to freeze this returns without looking at a pending merge, unlike freeze_mutable.
  if (mutable_.is_empty()) return {};
  return freeze_mutable();
}

std::expected<void, HNSWError> SegmentManager::add_frozen_from_index(
    HNSWIndex index, std::span<const uint32_t> slots) {
  VX_INVARIANT(!index.storage().is_mapped(), "Cannot mutate mmap-backed storage");
  // Once a finished merge is applied none is pending, so the next call blocks only for a merge
  // that is still running.
  apply_pending_merge_if_ready();
  wait_for_merge_if_backlogged();
  FrozenSegment segment = FrozenSegment::from_index(std::move(index), slots, next_segment_id_);
  ++next_segment_id_;
  frozen_.push_back(std::make_shared<const FrozenSegment>(std::move(segment)));
  return try_start_background_merge();
}

// ---- merges ----

std::vector<size_t> SegmentManager::merge_selection() const {
  // One size per frozen segment in list order, empty ones included, so the positions the policy
  // returns index frozen_ directly.
  std::vector<uint64_t> sizes;
  sizes.reserve(frozen_.size());
  for (const auto& s : frozen_) sizes.push_back(s->len());
  return merge_policy_.select_merge(sizes);
}

bool SegmentManager::should_merge() const { return !merge_selection().empty(); }

std::expected<void, HNSWError> SegmentManager::try_start_background_merge() {
  if (pending_merge_ || frozen_.size() < 2) return {};
  const std::vector<size_t> chosen = merge_selection();
  // Fewer than two segments would only be rebuilt into themselves.
  if (chosen.size() < 2) return {};
  MergeSnapshot snapshot;
  for (size_t position : chosen) {
    const SharedFrozenSegment& s = frozen_[position];
    // The snapshot shares ownership, so the sources stay alive for the merge thread whatever
    // happens to the list meanwhile.
    snapshot.segments.push_back(s);
    snapshot.source_ids.push_back(s->id());
    snapshot.total_vectors += s->len();
  }
  // Taken even when the thread never starts: ids are never handed out twice.
  snapshot.segment_id = next_segment_id_++;
  snapshot.config = config_;
  snapshot.segments_dir = pending_merge_dir_;
  snapshot.fs = fs_;
  // SQ8 sources are rebuilt from their records' exact vectors, read now: the record table may
  // change while the merge runs. Where they cannot be read, the merge reads the codes itself.
  if (config_.quantization && exact_ != nullptr) {
    // Runs on the calling thread and holds full floats for every source node: 100,000 vectors of
    // 768 dimensions take 307,200,000 bytes. A failure is not returned; `nodes` is just left
    // unset.
    if (auto nodes = collect_from_segments(snapshot.segments, exact_)) {
      snapshot.nodes = std::move(*nodes);
    }
  }
  // Copied out first, because the snapshot is moved into the merge thread. The member is set only
  // after the start succeeds, so it never names sources of a merge that is not pending.
  std::vector<uint64_t> sources = snapshot.source_ids;
  VX_ASSIGN_OR_RETURN(pending_merge_, MergeHandle::start(std::move(snapshot)));
  pending_merge_sources_ = std::move(sources);
  ++merge_counters_.started;
  return {};
}

bool SegmentManager::pending_merge_finished() const {
  return pending_merge_ && pending_merge_->finished();
}

void SegmentManager::apply_pending_merge_if_ready() { apply_pending_merge(/*wait=*/false); }

void SegmentManager::drain_pending_merge() { apply_pending_merge(/*wait=*/true); }

void SegmentManager::apply_pending_merge(bool wait) {
  if (!pending_merge_) return;
  if (!wait && !pending_merge_->finished()) return;
  // The handle and the source ids are taken out before the join, so on each path below nothing is
  // pending any more and a new merge may start.
  std::unique_ptr<MergeHandle> handle = std::move(pending_merge_);
  const std::vector<uint64_t> sources = std::exchange(pending_merge_sources_, {});
  std::optional<MergeOutcome> outcome = handle->join();
  // The sources were never taken off the list, so a dropped merge loses no vectors and the policy
  // can choose them again.
  if (!outcome || !outcome->result) {
    ++merge_counters_.dropped;
    return;
  }
  replace_sources(frozen_, sources, std::move(*outcome->result));
  ++merge_counters_.applied;
  merge_counters_.build_time += outcome->build_time;
  // The directory is the one this merge was started with, which may differ from pending_merge_dir_
  // by now. Its meta file goes only after the result is in the list; a failed unlink is ignored.
  if (!handle->dir().empty()) {
    (void)fs_->unlink(util::join_path(handle->dir(), kPendingMergeMeta));
  }
}

std::expected<std::optional<MergeStats>, HNSWError> SegmentManager::merge_all_frozen() {
  // Must come first: a merge applied after its sources had been merged here would find none of
  // them in the list and add their vectors a second time.
  drain_pending_merge();
  // Tested after the drain, which may itself have reduced the list to one segment.
  if (frozen_.size() < 2) return std::nullopt;
  // `taken` keeps the segments until the new graph exists, so the early exits below can put the
  // list back unchanged.
  std::vector<SharedFrozenSegment> taken = std::move(frozen_);
  frozen_.clear();
  auto collected = collect_from_segments(taken, exact_);
  if (!collected) {
    frozen_ = std::move(taken);
    return std::unexpected(collected.error());
  }
  auto& [vectors, slots] = *collected;
  if (vectors.empty()) {
    frozen_ = std::move(taken);
    return std::nullopt;
  }
  auto built = build_merged_index(config_, std::move(vectors), slots);
  if (!built) {
    frozen_ = std::move(taken);
    return std::unexpected(built.error());
  }
  // Read before the index is moved into its frozen segment.
  const uint64_t n = built->first.len();
  if (n != 0) {
    frozen_.push_back(
        std::make_shared<const FrozenSegment>(std::move(built->first), next_segment_id_++));
  }
  MergeStats stats;
  stats.vectors_merged = n;
  stats.fast_path_inserts = n;
  // Both durations are the build time alone; collecting the vectors is not in them.
  stats.join_set_insert_duration = built->second;
  stats.total_duration = built->second;
  last_merge_stats_ = stats;
  return stats;
}

std::expected<CollectedNodes, HNSWError> SegmentManager::collect_from_segments(
    std::span<const SharedFrozenSegment> segments, const ExactVectors* exact) {
  uint64_t total = 0;
  for (const auto& s : segments) total += s->len();
  std::vector<std::vector<float>> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(total);
  slots.reserve(total);
  for (const auto& s : segments) {
    const NodeStorage& storage = s->index().storage();
    // Only SQ8 segments consult the exact vectors; the others are read from their own storage.
    const ExactVectors* source = storage.sq8() ? exact : nullptr;
    for (uint64_t i = 0; i < storage.len(); ++i) {
      const uint32_t id = static_cast<uint32_t>(i);
      const uint32_t slot = storage.slot(id);
      const std::span<const float> given =
          source != nullptr ? source->exact_vector(slot) : std::span<const float>();
      // Decided node by node, so one segment may yield both exact and dequantized vectors. The
      // width test keeps a record of another size out of the graph.
      if (!given.empty() && given.size() == storage.dimensions()) {
        vectors.emplace_back(given.begin(), given.end());
      } else {
        std::vector<float> v(storage.dimensions());
        if (!storage.get_dequantized_into(id, v)) {
          return std::unexpected(HNSWError::VectorNotFound{id});
        }
        vectors.push_back(std::move(v));
      }
      // Pushed once per vector, so vectors[i] and slots[i] describe the same node.
      // build_merged_index relies on this pairing.
      slots.push_back(slot);
    }
  }
  return CollectedNodes(std::move(vectors), std::move(slots));
}

std::expected<void, HNSWError> SegmentManager::retrain_frozen() {
  if (!config_.quantization || exact_ == nullptr) return {};
  // A pending merge names its sources by id, which a rebuilt segment no longer has.
  drain_pending_merge();
  // Taken by reference so that a rebuilt segment replaces the old one in its place. If a later
  // segment fails, those already rebuilt stay, and each entry is still a complete segment.
  for (SharedFrozenSegment& segment : frozen_) {
    const NodeStorage& storage = segment->index().storage();
    if (!storage.sq8() || storage.is_empty()) continue;
    VX_ASSIGN_OR_RETURN(CollectedNodes nodes,
                        collect_from_segments(std::span(&segment, 1), exact_));
    VX_ASSIGN_OR_RETURN(const compression::ScalarParams trained, quantizer_across(nodes.first));
    // An equal quantizer means a rebuild would train the same one, so the segment keeps its graph
    // and its id.
    if (storage.sq8_params() == trained) continue;
    // Its links were made between the codes too, so the graph is built anew, not only its codes.
    VX_ASSIGN_OR_RETURN(auto built,
                        build_merged_index(config_, std::move(nodes.first), nodes.second));
    segment = std::make_shared<const FrozenSegment>(std::move(built.first), next_segment_id_++);
  }
  return {};
}

std::expected<std::pair<HNSWIndex, std::chrono::nanoseconds>, HNSWError>
SegmentManager::build_merged_index(const SegmentConfig& config,
                                   std::vector<std::vector<float>> vectors,
                                   std::span<const uint32_t> slots) {
  const auto start = std::chrono::steady_clock::now();
  // A merged segment is frozen at once, and a segment file holds no training buffer: fewer
  // vectors than a build trains on are given the quantizer it would train.
  std::optional<compression::ScalarParams> small;
  if (config.quantization && !vectors.empty() &&
      vectors.size() < compression::kSq8TrainingVectors) {
    // Has to happen before the build, which takes the vectors away.
    VX_ASSIGN_OR_RETURN(small, quantizer_across(vectors));
  }
  VX_ASSIGN_OR_RETURN(HNSWIndex index,
                      HNSWIndex::build_parallel(config.dimensions, config.params,
                                                config.distance_fn, config.quantization,
                                                std::move(vectors)));
  // Larger builds have trained their own quantizer by now and leave `small` unset.
  if (small) index.mutable_storage().set_sq8_params(*small);
  // The graph numbers its nodes in vector order; this gives node i the record slot slots[i], which
  // is what hits report.
  index.remap_slots(slots);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::pair(std::move(index),
                   std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                            std::chrono::nanoseconds{0}));
}

// ---- searches ----

bool SegmentManager::ranks_exactly() const {
  // Each segment's codes come from a quantizer of its own: one that clips the query far from its
  // range estimates distances that no other segment's can be compared with, and ranks its own
  // nodes poorly too, so its whole beam is ranked, not its first k.
  const uint64_t searched = (mutable_.is_empty() ? 0 : 1) + frozen_.size();
  // An empty mutable segment yields no hits and is not counted. With it empty and one frozen
  // segment the count is 1 and that segment's own order stands; a single vector in the mutable
  // segment makes it 2.
  return config_.quantization && exact_ != nullptr && searched > 1;
}

uint64_t SegmentManager::per_segment_k(uint64_t k, uint64_t ef) const {
  // With k = 10 and ef = 200, each segment gives up to 200 hits, so five segments leave up to 1000
  // to rank. With k = 100 and ef = 50 it is 100 each.
  return ranks_exactly() ? std::max(k, ef) : k;
}

void SegmentManager::rank_and_truncate(std::span<const float> query,
                                       std::vector<SegmentSearchResult>& hits, uint64_t k) const {
  if (ranks_exactly()) {
    // The records lie far apart in the table: a block of them is fetched together before their
    // distances are taken.
    constexpr size_t kBlock = 16;
    // Keeps the looked-up spans, so the second pass does not go through the record table again.
    std::array<std::span<const float>, kBlock> vectors;
    size_t kept = 0;
    for (size_t start = 0; start < hits.size(); start += kBlock) {
      const size_t end = std::min(hits.size(), start + kBlock);
      for (size_t i = start; i < end; ++i) {
        const std::span<const float> v = exact_->exact_vector(hits[i].slot);
        vectors[i - start] = v;
        const auto* bytes = reinterpret_cast<const char*>(v.data());
        // Steps by 64 bytes, a common cache line size: 768 floats are 3072 bytes, or 48
        // prefetches. An empty span has size 0 and skips the loop, so its pointer is not used.
        for (size_t line = 0; line < v.size_bytes(); line += 64) {
          __builtin_prefetch(bytes + line, 0, 0);
        }
      }
      for (size_t i = start; i < end; ++i) {
        const std::span<const float> v = vectors[i - start];
        if (v.empty() || v.size() != query.size()) continue;
        // Compacts in place: `kept` never passes i, so no unread hit is overwritten. If hit 1 of 0
        // to 3 is dropped, hit 2 moves to position 1 and hit 3 to position 2.
        hits[kept] = hits[i];
        hits[kept++].distance = distance::l2_distance(query, v);
      }
    }
    hits.resize(kept);
  }
  // NaN sorts after +inf; ties keep the mutable-first, list-order sequence.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SegmentSearchResult& a, const SegmentSearchResult& b) {
                     return distance_less(a.distance, b.distance);
                   });
  // The test matters because resize would otherwise pad a short list with default hits.
  if (hits.size() > k) hits.resize(static_cast<size_t>(k));
}

std::expected<std::vector<SegmentSearchResult>, HNSWError> SegmentManager::search(
    std::span<const float> query, uint64_t k, uint64_t ef) const {
  const uint64_t each = per_segment_k(k, ef);
  // The mutable segment's hits open the list, and the stable sort relies on that for the order of
  // ties.
  VX_ASSIGN_OR_RETURN(std::vector<SegmentSearchResult> hits, mutable_.search(query, each, ef));
  // From four segments on this lambda runs on several threads at once, so it only reads what it
  // captures.
  fan_out(hits, [&](const FrozenSegment& s) { return s.search(query, each, ef); });
  // Cuts to the caller's k, not to `each`, which may be larger.
  rank_and_truncate(query, hits, k);
  return hits;
}

// ---- reads ----

uint64_t SegmentManager::len() const {
  uint64_t n = mutable_.len();
  // The sources of a running merge are counted until its result replaces them, so starting a merge
  // does not change the total.
  for (const auto& s : frozen_) n += s->len();
  return n;
}

uint64_t SegmentManager::total_memory() const {
  // Sums the listed segments' node storage only; the vectors and graph held by a running merge are
  // not in it.
  uint64_t bytes = mutable_.index().storage().memory_usage();
  for (const auto& s : frozen_) bytes += s->index().storage().memory_usage();
  return bytes;
}

}  // namespace vorbix::hnsw
