// BlockCache: a document store reader's LRU of decompressed blocks, keyed by the byte offset at
// which a block starts in the data area, with hit and miss counters. Thread-safe: the map is
// guarded by one mutex, held only around a lookup or an insertion; the counters are atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "quarnel/common/owned_bytes.h"

namespace quarnel {

class BlockCache {
 public:
  // Holds at most `num_blocks` blocks; 0 keeps no map, and every lookup is a miss.
  explicit BlockCache(std::size_t num_blocks) : capacity_(num_blocks) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // A hit becomes the most recently used entry; the block is shared, not copied.
  std::optional<OwnedBytes> get_from_cache(std::uint64_t block_start);
  // Replaces an entry with the same key; a full map evicts its least recently used entry.
  void put_into_cache(std::uint64_t block_start, OwnedBytes block);

  std::uint64_t cache_hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t cache_misses() const { return misses_.load(std::memory_order_relaxed); }
  std::size_t len() const;

 private:
  using Entry = std::pair<std::uint64_t, OwnedBytes>;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // guarded by mu_; most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;  // guarded by mu_
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace quarnel
