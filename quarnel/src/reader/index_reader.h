// IndexReader: holds the current Searcher of an index and replaces it on `reload` (and, with
// OnCommitWithDelay, whenever the directory reports that "meta.json" changed). The searcher slot
// holds a shared pointer behind a mutex held only to copy or swap that pointer: `searcher` never
// waits for a reload's work, and a reload never waits for queries that hold an older searcher.
// IndexReaderBuilder sets it up. Safe to share between threads; concurrent reloads each build a
// whole searcher and the last one stored wins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/watch.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/reader/searcher.h"
#include "quarnel/src/reader/warming.h"

namespace quarnel {

enum class ReloadPolicy : std::uint8_t {
  kManual = 0,
  kOnCommitWithDelay = 1,
};

class InnerIndexReader;

class IndexReader {
 public:
  // The searcher in the slot now (a shared copy).
  Searcher searcher() const;
  // Builds a searcher from the current "meta.json" and stores it; on failure the previous one
  // stays and the error is returned.
  [[nodiscard]] Result<void> reload() const;

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<InnerIndexReader> inner, std::optional<WatchHandle> watch_handle)
      : inner_(std::move(inner)), watch_handle_(std::move(watch_handle)) {}

  std::shared_ptr<InnerIndexReader> inner_;
  // Present with OnCommitWithDelay: the subscription lives as long as the reader.
  std::optional<WatchHandle> watch_handle_;
};

class IndexReaderBuilder {
 public:
  // OnCommitWithDelay, no warmers, one warming thread, 100 cached store blocks.
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) {
    reload_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(std::size_t num_threads) {
    num_warming_threads_ = num_threads;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(std::size_t num_blocks) {
    doc_store_cache_num_blocks_ = num_blocks;
    return *this;
  }

  // Builds the first searcher (its error is returned) and, with OnCommitWithDelay, subscribes
  // to changes of "meta.json" (a failed subscription is returned).
  [[nodiscard]] Result<IndexReader> try_into() const;

 private:
  ReloadPolicy reload_policy_ = ReloadPolicy::kOnCommitWithDelay;
  Index index_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  std::size_t num_warming_threads_ = 1;
  std::size_t doc_store_cache_num_blocks_ = 100;
};

// The current searcher. g++ 12's std::atomic<std::shared_ptr> reads the pointer under a lock it
// then releases with a relaxed store, which races with the next swap in the memory model (and
// ThreadSanitizer says so); a mutex around the pointer copy costs the same.
class SearcherSlot {
 public:
  explicit SearcherSlot(std::shared_ptr<const Searcher> searcher)
      : searcher_(std::move(searcher)) {}
  std::shared_ptr<const Searcher> load() const {
    std::lock_guard lock(mutex_);
    return searcher_;
  }
  // The replaced searcher is released after the lock, by whoever holds it last.
  void store(std::shared_ptr<const Searcher> searcher) {
    {
      std::lock_guard lock(mutex_);
      searcher_.swap(searcher);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Searcher> searcher_;  // guarded by mutex_
};

// The shared part of a reader, also held by its change callback.
class InnerIndexReader {
 public:
  InnerIndexReader(std::size_t doc_store_cache_num_blocks, Index index,
                   std::shared_ptr<WarmingState> warming_state,
                   SearcherGenerationInventory inventory, Searcher first);

  // Opens the committed segments under META_LOCK (reusing the readers of `previous`, when
  // given, for segments with the same id and delete opstamp), tracks their generation, opens
  // the store readers and warms the searcher.
  [[nodiscard]] static Result<Searcher> create_searcher(
      const Index& index, std::size_t doc_store_cache_num_blocks,
      const std::shared_ptr<WarmingState>& warming_state, std::atomic<std::uint64_t>& counter,
      const SearcherGenerationInventory& inventory, const Searcher* previous);

  [[nodiscard]] Result<void> reload();
  Searcher searcher() const { return Searcher(*searcher_.load()); }

  std::atomic<std::uint64_t>& generation_counter() { return *searcher_generation_counter_; }

 private:
  std::size_t doc_store_cache_num_blocks_;
  Index index_;
  std::shared_ptr<WarmingState> warming_state_;
  SearcherSlot searcher_;
  // Reloads run one at a time: a watcher's reload that read an older "meta.json" could
  // otherwise store its searcher after a caller's reload of a newer commit.
  std::mutex reload_mu_;
  std::shared_ptr<std::atomic<std::uint64_t>> searcher_generation_counter_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  SearcherGenerationInventory searcher_generation_inventory_;
};

}  // namespace quarnel
