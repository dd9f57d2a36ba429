// ExpUnrolledLinkedList: an append-only byte stream kept in a MemoryArena as a chain of blocks
// of growing capacity (8, 16, ... 32,768 bytes, then 32,768 each), each followed by a 4-byte
// link to the next block. Its 12-byte head is stored inside other arena values (the
// recorders). ExpUnrolledLinkedListWriter pairs a list with its arena for appending. Not
// thread-safe: the list belongs to its arena's owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "quarnel/stacker/memory_arena.h"

namespace quarnel::stacker {

class ExpUnrolledLinkedListWriter;

class ExpUnrolledLinkedList {
 public:
  static constexpr std::uint16_t kFirstBlockNum = 2;
  static constexpr std::uint16_t kMaxBlockNum = 15;

  // The data capacity of block number n.
  static constexpr std::uint32_t block_capacity(std::uint32_t n) {
    return 1u << (n < kMaxBlockNum ? n : kMaxBlockNum);
  }

  ExpUnrolledLinkedListWriter writer(MemoryArena& arena);
  // Appends the list's whole byte stream to `output`.
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& output) const;

  Addr head() const { return head_; }
  Addr tail() const { return tail_; }
  std::uint16_t remaining_cap() const { return remaining_cap_; }
  std::uint16_t block_num() const { return block_num_; }

 private:
  friend class ExpUnrolledLinkedListWriter;

  Addr head_ = Addr::null_pointer();
  Addr tail_ = Addr::null_pointer();
  std::uint16_t remaining_cap_ = 0;
  std::uint16_t block_num_ = kFirstBlockNum;
};
static_assert(sizeof(ExpUnrolledLinkedList) == 12 &&
              std::is_trivially_copyable_v<ExpUnrolledLinkedList> &&
              std::is_standard_layout_v<ExpUnrolledLinkedList>);

// Appends to a list through the 12 bytes of its head, wherever they are: a list value, or a
// list inside an arena entry at any alignment, updated in place (head at 0, tail at 4,
// remaining_cap at 8, block_num at 10).
class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(reinterpret_cast<std::uint8_t*>(&list)), arena_(&arena) {}
  ExpUnrolledLinkedListWriter(std::uint8_t* list_bytes, MemoryArena& arena)
      : list_(list_bytes), arena_(&arena) {}

  void extend_from_slice(std::span<const std::uint8_t> bytes);
  // The value's engine VInt (1 to 5 bytes, high bit on the last).
  void write_u32_vint(std::uint32_t value) {
    std::uint8_t buffer[5];
    std::size_t n = 0;
    while (value >= 128) {
      buffer[n++] = static_cast<std::uint8_t>(value & 0x7f);
      value >>= 7;
    }
    buffer[n++] = static_cast<std::uint8_t>(value | 0x80);
    const std::uint16_t remaining = remaining_cap();
    if (n <= remaining) [[likely]] {
      const Addr tail = this->tail();
      std::uint8_t* out = arena_->get_mut_ptr(tail);
      for (std::size_t i = 0; i < n; ++i) out[i] = buffer[i];
      set_remaining_cap(static_cast<std::uint16_t>(remaining - n));
      set_tail(tail.offset(static_cast<std::uint32_t>(n)));
      return;
    }
    extend_from_slice(std::span<const std::uint8_t>(buffer, n));
  }

 private:
  static constexpr std::size_t kHead = 0;
  static constexpr std::size_t kTail = 4;
  static constexpr std::size_t kRemainingCap = 8;
  static constexpr std::size_t kBlockNum = 10;

  template <typename T>
  T load(std::size_t offset) const {
    T value;
    std::memcpy(&value, list_ + offset, sizeof(T));
    return value;
  }
  template <typename T>
  void store(std::size_t offset, T value) {
    std::memcpy(list_ + offset, &value, sizeof(T));
  }
  Addr head() const { return Addr::from_u32(load<std::uint32_t>(kHead)); }
  Addr tail() const { return Addr::from_u32(load<std::uint32_t>(kTail)); }
  std::uint16_t remaining_cap() const { return load<std::uint16_t>(kRemainingCap); }
  std::uint16_t block_num() const { return load<std::uint16_t>(kBlockNum); }
  void set_head(Addr a) { store<std::uint32_t>(kHead, a.as_u32()); }
  void set_tail(Addr a) { store<std::uint32_t>(kTail, a.as_u32()); }
  void set_remaining_cap(std::uint16_t v) { store<std::uint16_t>(kRemainingCap, v); }
  void set_block_num(std::uint16_t v) { store<std::uint16_t>(kBlockNum, v); }

  void increment_num_blocks();

  std::uint8_t* list_;
  MemoryArena* arena_;
};

inline ExpUnrolledLinkedListWriter ExpUnrolledLinkedList::writer(MemoryArena& arena) {
  return ExpUnrolledLinkedListWriter(*this, arena);
}

}  // namespace quarnel::stacker
