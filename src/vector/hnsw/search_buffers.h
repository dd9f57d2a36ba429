// Per-thread scratch of the layer searches: generation-stamped visited set,
// heaps and lists, lent to one layer search at a time.
// Each thread has its own; a lease is only used on the thread that took it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "src/util/pool.h"
#include "src/vector/hnsw/candidate.h"

namespace vorbix::hnsw {

class VisitedList {
 public:
  bool contains(uint32_t id) const { return id < stamps_.size() && stamps_[id] == generation_; }
  void insert(uint32_t id) {
    if (id >= stamps_.size()) stamps_.resize(static_cast<size_t>(id) + 1, 0);
    stamps_[id] = generation_;
  }
  // A new generation invalidates every stamp at once; only a wrap to 0 wipes.
  void clear() {
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0u);
      generation_ = 1;
    }
  }
  // Marks id visited and reports whether it was not yet; id must be below the
  // reserved node count. No branch on the stamp: whether a neighbour was seen
  // is close to a coin toss, and a mispredicted branch costs more than the store.
  bool mark_unchecked(uint32_t id) {
    uint32_t& stamp = stamps_[id];
    const bool fresh = stamp != generation_;
    stamp = generation_;
    return fresh;
  }
  void prefetch(uint32_t id) const {
    if (id < stamps_.size()) __builtin_prefetch(&stamps_[id], 1, 3);
  }
  // Grows the stamps up front so that inserts below n never reallocate.
  void reserve_nodes(uint64_t n) {
    if (stamps_.size() < n) stamps_.resize(n, 0);
  }
  uint32_t generation() const { return generation_; }
  size_t size() const { return stamps_.size(); }
  // Tests drive the wrap-around without four billion searches.
  void set_generation_for_testing(uint32_t generation) { generation_ = generation; }

 private:
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 1;
};

struct QueryBuffers {
  VisitedList visited;
  std::vector<Candidate> candidates;  // min-heap (CandidateGreater)
  std::vector<Candidate> working;     // max-heap (CandidateLess)
  std::vector<uint32_t> entry_points;
  std::vector<uint32_t> unvisited;
  std::vector<Candidate> results;
  std::vector<float> batch_distances;
  std::vector<uint32_t> expansion;  // matching neighbours of one filtered entry point
  std::vector<float> dequantized;   // one dequantized vector
  // The build's heaps, of candidate_key values: a min-heap and a max-heap.
  std::vector<uint64_t> keyed_candidates;
  std::vector<uint64_t> keyed_working;
  bool borrowed = false;

  void clear() {
    visited.clear();
    candidates.clear();
    working.clear();
    entry_points.clear();
    unvisited.clear();
    results.clear();
    keyed_candidates.clear();
    keyed_working.clear();
  }
};

// Exclusive loan of this thread's QueryBuffers for one layer search. A second
// loan on the same thread throws InvariantViolation. While a loan is alive the
// thread must not wait on the pool (the wait could run a task that borrows).
class QueryBuffersLease {
 public:
  QueryBuffersLease();
  ~QueryBuffersLease();
  QueryBuffersLease(const QueryBuffersLease&) = delete;
  QueryBuffersLease& operator=(const QueryBuffersLease&) = delete;

  QueryBuffers& get() { return *buffers_; }

 private:
  QueryBuffers* buffers_;
  util::ScratchHold hold_;
};

// This thread's buffers, for tests that look at their state between searches.
QueryBuffers& thread_query_buffers();

}  // namespace vorbix::hnsw
