// Helpers shared by the segment tests: seeded random vectors, small configs
// and finished graphs. Test-only; not thread-safe beyond what gtest needs.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/segment_manager.h"

namespace vorbix::hnsw::testing {

inline constexpr uint64_t kDims = 8;

inline std::vector<std::vector<float>> random_vectors(size_t n, uint64_t seed,
                                                      uint64_t dims = kDims) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    for (float& x : v) x = dist(rng);
  }
  return out;
}

inline SegmentConfig small_config(uint64_t dims = kDims) {
  return SegmentConfig::create(dims)
      .with_params(HNSWParams::for_store(16, 100))
      .with_distance(Metric::L2);
}

inline MergePolicy no_merges() {
  MergePolicy p;
  p.enabled = false;
  return p;
}

// A finished graph of the vectors (node i = vectors[i]).
inline HNSWIndex graph_of(const std::vector<std::vector<float>>& vectors,
                          const SegmentConfig& config) {
  auto index = HNSWIndex::create(config.dimensions, config.params, config.distance_fn,
                                 config.quantization);
  EXPECT_TRUE(index.has_value());
  for (const auto& v : vectors) EXPECT_TRUE(index->insert(v).has_value());
  return std::move(*index);
}

inline std::vector<uint32_t> slot_range(uint32_t first, size_t n) {
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = first + static_cast<uint32_t>(i);
  return out;
}

// Adds a frozen segment of n random vectors with slots first, first+1, ...
inline void add_frozen(SegmentManager& m, size_t n, uint32_t first_slot, uint64_t seed) {
  const auto vectors = random_vectors(n, seed, m.config().dimensions);
  const auto slots = slot_range(first_slot, n);
  ASSERT_TRUE(m.add_frozen_from_index(graph_of(vectors, m.config()), slots).has_value());
}

inline std::vector<uint32_t> slots_of(const std::vector<SegmentSearchResult>& hits) {
  std::vector<uint32_t> out;
  for (const auto& h : hits) out.push_back(h.slot);
  return out;
}

// A latch the merge thread waits on, so a test can act while a merge runs.
class MergeGate {
 public:
  MergeGate() {
    MergeTestHooks hooks;
    hooks.before_build = [this](uint64_t) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    };
    set_merge_test_hooks(std::move(hooks));
  }
  ~MergeGate() {
    open();
    clear_merge_test_hooks();
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

}  // namespace vorbix::hnsw::testing
