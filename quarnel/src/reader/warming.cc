// Warming and the generation collector thread. The collector holds only a weak reference to the
// warming state, lives as long as the process and is never joined.
#include "quarnel/src/reader/warming.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "quarnel/common/thread_registry.h"
#include "src/util/error.h"

namespace quarnel {

// Runs the registered warmers on a new searcher and later tells them which generations are still
// live. Warming prunes dead warmers, makes sure the collector thread exists, records the
// generation id and then runs the warmers. The collector wakes each second and compares the
// recorded ids with the inventory's live list. Both paths take the same mutex, so a collection
// pass waits until a warming run has ended.
WarmingState::WarmingState(std::size_t num_warming_threads,
                           std::vector<std::weak_ptr<Warmer>> warmers,
                           SearcherGenerationInventory inventory)
    : num_warming_threads_(num_warming_threads),
      warmers_(std::move(warmers)),
      searcher_generation_inventory_(std::move(inventory)) {}

// Locks each weak reference once and rebuilds the list from those that succeed. The returned
// strong references keep the warmers alive while the caller uses them.
std::vector<std::shared_ptr<Warmer>> WarmingState::pruned_warmers() {
  std::vector<std::shared_ptr<Warmer>> alive;
  std::vector<std::weak_ptr<Warmer>> kept;
  for (const std::weak_ptr<Warmer>& weak : warmers_) {
    if (std::shared_ptr<Warmer> warmer = weak.lock()) {
      kept.push_back(warmer);
      alive.push_back(std::move(warmer));
    }
  }
  warmers_ = std::move(kept);
  return alive;
}

Result<void> WarmingState::start_gc_thread_maybe(const std::shared_ptr<WarmingState>& state) {
  if (gc_thread_started_) return {};
  try {
    // The thread captures a weak reference, so it does not keep the state alive by itself.
    std::thread([weak = std::weak_ptr<WarmingState>(state)] {
      try {
        const EngineThreadName named(kWarmGcThreadName);
        while (true) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          // The strong reference lasts for one pass and is dropped before the next sleep.
          std::shared_ptr<WarmingState> live = weak.lock();
          // The readers that shared the state are gone: nothing is left to collect.
          if (!live) return;
          try {
            live->gc_maybe();
          } catch (...) {
            // A failed pass is retried at the next tick.
          }
        }
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(QuarnelError::system_error("Failed to spawn warmer GC thread"));
  }
  // Set only after the launch succeeded, so a failed spawn is tried again on the next warming.
  gc_thread_started_ = true;
  return {};
}

Result<void> WarmingState::warm_new_searcher_generation(const std::shared_ptr<WarmingState>& state,
                                                        const Searcher& searcher) {
  // Held until the warmers finish, so a warmer must not re-enter this function on the same state.
  std::lock_guard lock(state->mutex_);
  std::vector<std::shared_ptr<Warmer>> warmers = state->pruned_warmers();
  if (warmers.empty()) return {};
  VX_RETURN_IF_ERROR(state->start_gc_thread_maybe(state));
  // Recorded before warming, so a generation whose warming fails still triggers a collection once
  // it is gone.
  state->warmed_generation_ids_.insert(searcher.generation().generation_id);
  // With 8 threads allowed and 3 warmers the pool gets 3; a single warmer needs no pool.
  const std::size_t num_threads = std::min(state->num_warming_threads_, warmers.size());
  std::optional<Executor> pool;
  if (num_threads >= 2) {
    VX_ASSIGN_OR_RETURN(pool, Executor::multi_thread(num_threads, kWarmerThreadPrefix));
  }
  const Executor executor = pool ? *pool : Executor::single_thread();
  auto warmed = executor.map(
      [&searcher](std::shared_ptr<Warmer> warmer) -> Result<bool> {
        VX_RETURN_IF_ERROR(warmer->warm(searcher));
        return true;
      },
      std::move(warmers));
  if (!warmed) return std::unexpected(std::move(warmed).error());
  return {};
}

void WarmingState::gc_maybe() {
  std::lock_guard lock(mutex_);
  const std::vector<std::shared_ptr<const SearcherGeneration>> live =
      searcher_generation_inventory_.list();
  std::set<std::uint64_t> live_ids;
  for (const auto& generation : live) live_ids.insert(generation->generation_id);
  bool all_live = true;
  for (const std::uint64_t id : warmed_generation_ids_)
    all_live = all_live && live_ids.contains(id);
  if (all_live) return;
  for (const std::shared_ptr<Warmer>& warmer : pruned_warmers()) warmer->garbage_collect(live);
  // Warmed ids {1, 2} with live ids {2, 3} cause a pass and leave {2, 3}. If a warmer throws, the
  // old set stays and the next tick repeats the pass.
  warmed_generation_ids_ = std::move(live_ids);
}

}  // namespace quarnel
