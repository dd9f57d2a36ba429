// Warming: optional Warmer objects that prepare every new searcher before it is published, and
// the "quarnel-warm-gc" thread that tells them, once a second, which searcher generations are
// gone. With no warmer nothing runs and no thread starts. The warming state is one mutex
// around its list; it is held while warmers work and during one collection pass.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/reader/searcher.h"

namespace quarnel {

inline constexpr const char* kWarmGcThreadName = "quarnel-warm-gc";
inline constexpr const char* kWarmerThreadPrefix = "quarnel-warm-";

// Shared between threads: warm and garbage_collect may be called from the reader's threads.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Called once for every new searcher before it is published; an error keeps it unpublished.
  [[nodiscard]] virtual Result<void> warm(const Searcher& searcher) = 0;
  // The generations still alive: what was prepared for any other may be dropped.
  virtual void garbage_collect(
      const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

class WarmingState {
 public:
  WarmingState(std::size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               SearcherGenerationInventory inventory);

  // Prunes the warmers that are gone; with any left, starts the collector thread once, records
  // the generation and runs every warmer on the searcher (in parallel on "quarnel-warm-{i}"
  // threads when there are two or more and the reader allows it). The first error is returned.
  [[nodiscard]] static Result<void> warm_new_searcher_generation(
      const std::shared_ptr<WarmingState>& state, const Searcher& searcher);

  // One collection pass: when a warmed generation is gone, every warmer gets the live ones.
  void gc_maybe();

 private:
  // Both with mutex_ held. The warmers still alive; the list keeps only those.
  std::vector<std::shared_ptr<Warmer>> pruned_warmers();
  Result<void> start_gc_thread_maybe(const std::shared_ptr<WarmingState>& state);

  std::mutex mutex_;
  std::size_t num_warming_threads_;
  std::vector<std::weak_ptr<Warmer>> warmers_;     // guarded by mutex_
  bool gc_thread_started_ = false;                 // guarded by mutex_
  std::set<std::uint64_t> warmed_generation_ids_;  // guarded by mutex_
  SearcherGenerationInventory searcher_generation_inventory_;
};

}  // namespace quarnel
