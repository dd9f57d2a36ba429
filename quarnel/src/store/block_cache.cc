// BlockCache: the LRU list and its index.
#include "quarnel/src/store/block_cache.h"

namespace quarnel {

// Blocks sit in a list ordered by recency, and an index maps each block start to its list node. A
// hit or a replacement moves the node by splice, which keeps iterators valid, so the index needs
// no update. List and index must hold the same keys, so both change under one lock.
std::optional<OwnedBytes> BlockCache::get_from_cache(std::uint64_t block_start) {
  if (capacity_ > 0) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(block_start); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      OwnedBytes block = it->second->second;
      hits_.fetch_add(1, std::memory_order_relaxed);
      return block;
    }
  }
  // A zero-capacity cache also counts its lookups here, without taking the lock.
  misses_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void BlockCache::put_into_cache(std::uint64_t block_start, OwnedBytes block) {
  if (capacity_ == 0) return;
  std::list<Entry> evicted;  // released after the lock
  std::lock_guard lock(mu_);
  if (auto it = index_.find(block_start); it != index_.end()) {
    it->second->second = std::move(block);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) {
    // The index entry goes first, while the key can still be read from the last node.
    index_.erase(lru_.back().first);
    evicted.splice(evicted.begin(), lru_, std::prev(lru_.end()));
  }
  lru_.emplace_front(block_start, std::move(block));
  index_.emplace(block_start, lru_.begin());
}

std::size_t BlockCache::len() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace quarnel
