// MemoryArena: a paged bump allocator addressed by 32-bit `Addr`s (page id in bits 20..31,
// offset in bits 0..19). Pages are 1 MiB of zeroed memory taken lazily from the operating
// system, at most 4,096 of them; nothing is freed before the arena goes away, so an address
// stays valid for the arena's whole life. Not thread-safe: one indexing worker owns an arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace quarnel::stacker {

inline constexpr std::size_t kPageSize = 1 << 20;
inline constexpr std::uint32_t kNumBitsPageAddr = 20;
inline constexpr std::size_t kMaxNumPages = 4096;

class Addr {
 public:
  constexpr Addr() = default;
  static constexpr Addr from_u32(std::uint32_t raw) { return Addr(raw); }
  static constexpr Addr new_addr(std::uint32_t page_id, std::uint32_t local) {
    return Addr((page_id << kNumBitsPageAddr) | local);
  }
  static constexpr Addr null_pointer() { return Addr(0xFFFFFFFFu); }

  constexpr bool is_null() const { return raw_ == 0xFFFFFFFFu; }
  constexpr std::uint32_t page_id() const { return raw_ >> kNumBitsPageAddr; }
  constexpr std::uint32_t page_local_addr() const { return raw_ & ((1u << kNumBitsPageAddr) - 1); }
  // The address `n` bytes further; callers never cross a page end.
  constexpr Addr offset(std::uint32_t n) const { return Addr(raw_ + n); }
  constexpr std::uint32_t as_u32() const { return raw_; }

  friend constexpr bool operator==(Addr, Addr) = default;

 private:
  constexpr explicit Addr(std::uint32_t raw) : raw_(raw) {}

  std::uint32_t raw_ = 0xFFFFFFFFu;
};
static_assert(sizeof(Addr) == 4 && std::is_trivially_copyable_v<Addr>);

class MemoryArena {
 public:
  // An arena holding one empty page (id 0).
  MemoryArena();
  ~MemoryArena();
  MemoryArena(MemoryArena&& other) noexcept;
  MemoryArena& operator=(MemoryArena&& other) noexcept;
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // Whole pages: num_pages() * 1,048,576.
  std::size_t mem_usage() const { return pages_.size() * kPageSize; }
  std::size_t num_pages() const { return pages_.size(); }

  // The address of `len` fresh zeroed bytes (len <= 1 MiB), in the last page when they fit
  // there, else at the start of a new page. A 4,097th page is never made: the request throws
  // InvariantViolation, which abandons the indexing worker.
  Addr allocate_space(std::size_t len) {
    Page& page = pages_.back();
    if (page.len + len <= kPageSize) [[likely]] {
      const Addr addr = Addr::new_addr(static_cast<std::uint32_t>(pages_.size() - 1),
                                       static_cast<std::uint32_t>(page.len));
      page.len += len;
      return addr;
    }
    return allocate_in_new_page(len);
  }

  std::uint8_t* get_mut_ptr(Addr addr) {
    return pages_[addr.page_id()].data + addr.page_local_addr();
  }
  const std::uint8_t* get_ptr(Addr addr) const {
    return pages_[addr.page_id()].data + addr.page_local_addr();
  }
  std::span<const std::uint8_t> slice(Addr addr, std::size_t len) const { return {get_ptr(addr), len}; }
  std::span<std::uint8_t> slice_mut(Addr addr, std::size_t len) { return {get_mut_ptr(addr), len}; }
  // From `addr` to the end of its page.
  std::span<const std::uint8_t> slice_from(Addr addr) const {
    return {get_ptr(addr), kPageSize - addr.page_local_addr()};
  }

  // Copies a fixed-size value into or out of the arena at an unaligned address.
  template <typename T>
  void write_at(Addr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(get_mut_ptr(addr), &value, sizeof(T));
  }
  template <typename T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, get_ptr(addr), sizeof(T));
    return value;
  }

 private:
  struct Page {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
  };

  Addr allocate_in_new_page(std::size_t len);
  void release();

  std::vector<Page> pages_;
};

}  // namespace quarnel::stacker
