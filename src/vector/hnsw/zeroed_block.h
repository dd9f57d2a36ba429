// Zeroed byte blocks for the big arrays of a graph (node records, the
// builder's vectors and link lists). Blocks of 2 MiB or more are anonymous
// mappings aligned to 2 MiB with a transparent-huge-page hint: a search or a
// build reads nodes at random, and with 4 KiB pages almost every node read
// would also miss the TLB. Smaller blocks come from the heap, 64-byte aligned.
// A block is owned by one object; allocation is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorbix::hnsw {

class ZeroedBlock {
 public:
  ZeroedBlock() = default;
  // A block of `bytes` zero bytes, at least 64-byte aligned. Allocation
  // failure throws std::bad_alloc, like any allocation.
  static ZeroedBlock allocate(uint64_t bytes);

  ZeroedBlock(ZeroedBlock&& other) noexcept;
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;
  ~ZeroedBlock() { release(); }

  std::byte* data() const { return data_; }
  uint64_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void release();

  std::byte* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_length_ = 0;  // 0 for a heap block
};

}  // namespace vorbix::hnsw
