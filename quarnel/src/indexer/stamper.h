// Opstamp and Stamper: the one counter that orders every add, delete, commit and merge look of an
// index writer. Copies of a Stamper share the counter; stamp is one atomic fetch-and-add, safe
// from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarnel {

using Opstamp = std::uint64_t;

class Stamper {
 public:
  explicit Stamper(Opstamp first) : counter_(std::make_shared<std::atomic<Opstamp>>(first)) {}

  // The counter's value before the call; each call gets a distinct, increasing value.
  Opstamp stamp() const { return counter_->fetch_add(1, std::memory_order_relaxed); }
  // The value the next stamp will return.
  Opstamp peek() const { return counter_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> counter_;
};

}  // namespace quarnel
