// Zeroed blocks: heap blocks for small sizes, huge-page-hinted anonymous
// mappings for large ones. Each block is owned by one object.
#include "src/vector/hnsw/zeroed_block.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

namespace vorbix::hnsw {
namespace {

constexpr uint64_t kHugePage = uint64_t{2} << 20;
constexpr uint64_t kHeapAlignment = 64;

}  // namespace

ZeroedBlock ZeroedBlock::allocate(uint64_t bytes) {
  ZeroedBlock block;
  if (bytes == 0) return block;
  if (bytes < kHugePage) {
    block.data_ = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kHeapAlignment}));
    std::memset(block.data_, 0, bytes);
    block.size_ = bytes;
    return block;
  }
  // Map one huge page more than needed and trim both ends, so that the block
  // starts on a 2 MiB boundary. Fresh anonymous pages read as zero.
  if (bytes > UINT64_MAX - 2 * kHugePage) throw std::bad_alloc();
  const uint64_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + length;
  const uintptr_t end = start + length + kHugePage;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  // Only a hint: a kernel without transparent huge pages keeps small pages.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  block.data_ = reinterpret_cast<std::byte*>(aligned);
  block.size_ = bytes;
  block.mapped_length_ = length;
  return block;
}

ZeroedBlock::ZeroedBlock(ZeroedBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_length_(std::exchange(other.mapped_length_, 0)) {}

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_length_ = std::exchange(other.mapped_length_, 0);
  }
  return *this;
}

void ZeroedBlock::release() {
  if (data_ == nullptr) return;
  if (mapped_length_ != 0) {
    ::munmap(data_, mapped_length_);
  } else {
    ::operator delete(data_, std::align_val_t{kHeapAlignment});
  }
  data_ = nullptr;
  size_ = 0;
  mapped_length_ = 0;
}

}  // namespace vorbix::hnsw
