// ExpUnrolledLinkedList: an append-only byte stream kept in a MemoryArena as a chain of blocks
// of growing capacity (8, 16, ... 32,768 bytes, then 32,768 each), each followed by a 4-byte
// link to the next block. Its 12-byte head is stored inside other arena values (the
// recorders). ExpUnrolledLinkedListWriter pairs a list with its arena for appending. Not
// thread-safe: the list belongs to its arena's owner.
#pragma once

#include <cstdint>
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
              std::is_trivially_copyable_v<ExpUnrolledLinkedList>);

class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(&list), arena_(&arena) {}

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
    if (n <= list_->remaining_cap_) [[likely]] {
      std::memcpy(arena_->get_mut_ptr(list_->tail_), buffer, n);
      list_->remaining_cap_ = static_cast<std::uint16_t>(list_->remaining_cap_ - n);
      list_->tail_ = list_->tail_.offset(static_cast<std::uint32_t>(n));
      return;
    }
    extend_from_slice(std::span<const std::uint8_t>(buffer, n));
  }

 private:
  void increment_num_blocks();

  ExpUnrolledLinkedList* list_;
  MemoryArena* arena_;
};

inline ExpUnrolledLinkedListWriter ExpUnrolledLinkedList::writer(MemoryArena& arena) {
  return ExpUnrolledLinkedListWriter(*this, arena);
}

}  // namespace quarnel::stacker
