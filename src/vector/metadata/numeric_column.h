// NumericColumn: every (key, slot) pair of one numeric field in key order, the
// form a range over many distinct values is answered from. Built on first use
// after a change and dropped by the next change. Building is safe from
// concurrent readers (the store lock, shared); dropping needs exclusive access
// (the store lock, exclusive), as every change of the field does.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "src/util/bitmap.h"

namespace vorbix {

class NumericColumn {
 public:
  // The pairs, ascending by key; slots of one key ascending.
  struct Pairs {
    std::vector<double> keys;
    std::vector<uint32_t> slots;
  };

  NumericColumn() = default;
  // A copy or a move starts without pairs: they are rebuilt on demand.
  NumericColumn(const NumericColumn&) {}
  NumericColumn& operator=(const NumericColumn&) {
    reset();
    return *this;
  }
  NumericColumn(NumericColumn&&) noexcept {}
  NumericColumn& operator=(NumericColumn&&) noexcept {
    reset();
    return *this;
  }

  // The pairs of `entries` (key to slots, in the order of `Less`), built by
  // the first caller since the last reset; the others wait for it.
  template <typename Less>
  const Pairs& pairs(const std::map<double, util::Bitmap, Less>& entries) const {
    if (const Pairs* built = built_.load(std::memory_order_acquire)) return *built;
    std::lock_guard lock(mu_);
    if (pairs_ == nullptr) {
      auto fresh = std::make_unique<Pairs>();
      for (const auto& [key, slots] : entries) {
        for (uint32_t slot : slots) {
          fresh->keys.push_back(key);
          fresh->slots.push_back(slot);
        }
      }
      pairs_ = std::move(fresh);
      built_.store(pairs_.get(), std::memory_order_release);
    }
    return *pairs_;
  }

  // Forgets the pairs. Exclusive access only.
  void reset() {
    built_.store(nullptr, std::memory_order_relaxed);
    pairs_.reset();
  }

  // The column is a cache: it never makes two fields differ.
  friend bool operator==(const NumericColumn&, const NumericColumn&) { return true; }

 private:
  mutable std::mutex mu_;
  mutable std::unique_ptr<Pairs> pairs_;          // guarded by mu_
  mutable std::atomic<const Pairs*> built_{nullptr};  // pairs_ once built
};

}  // namespace vorbix
