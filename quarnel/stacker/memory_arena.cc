// MemoryArena. Pages come from anonymous mappings: they are zero until touched, cost nothing
// to clear, and go back to the system as soon as the arena ends with its segment.
#include "quarnel/stacker/memory_arena.h"

#include <sys/mman.h>

#include <new>
#include <utility>

#include "src/util/error.h"

namespace quarnel::stacker {

namespace {

std::uint8_t* map_page() {
  void* data = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(data);
}

}  // namespace

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  pages_.push_back(Page{map_page(), 0});
}

MemoryArena::~MemoryArena() { release(); }

MemoryArena::MemoryArena(MemoryArena&& other) noexcept : pages_(std::move(other.pages_)) {
  other.pages_.clear();
}

MemoryArena& MemoryArena::operator=(MemoryArena&& other) noexcept {
  if (this != &other) {
    release();
    pages_ = std::move(other.pages_);
    other.pages_.clear();
  }
  return *this;
}

void MemoryArena::release() {
  for (const Page& page : pages_) ::munmap(page.data, kPageSize);
  pages_.clear();
}

Addr MemoryArena::allocate_in_new_page(std::size_t len) {
  VX_INVARIANT(len <= kPageSize, "an arena allocation cannot exceed one page of 1 MiB");
  VX_INVARIANT(pages_.size() < kMaxNumPages,
               "the memory arena is full: all 4096 pages of 1 MiB are in use");
  const auto page_id = static_cast<std::uint32_t>(pages_.size());
  pages_.push_back(Page{map_page(), len});
  return Addr::new_addr(page_id, 0);
}

}  // namespace quarnel::stacker
