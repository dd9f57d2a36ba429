// Replacements of the global allocation functions for a benchmark program that counts what it
// allocates: while `g_count_allocations` is on, each allocation of n bytes calls
// count_allocation(n), which the program defines (as a count of calls or of bytes). The
// replacements are the program's own, so include this header in one file of the program
// only. The flag may be switched from any thread; count_allocation must be thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorbix::bench {

inline std::atomic<bool> g_count_allocations{false};

// Defined by the program that includes this header.
void count_allocation(std::size_t bytes);

}  // namespace vorbix::bench

// The replacements pair malloc with free themselves; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (vorbix::bench::g_count_allocations.load(std::memory_order_relaxed)) {
    vorbix::bench::count_allocation(n);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (vorbix::bench::g_count_allocations.load(std::memory_order_relaxed)) {
    vorbix::bench::count_allocation(n);
  }
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
