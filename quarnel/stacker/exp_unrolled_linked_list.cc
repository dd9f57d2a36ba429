// ExpUnrolledLinkedList. See exp_unrolled_linked_list.h.
#include "quarnel/stacker/exp_unrolled_linked_list.h"

#include <algorithm>

namespace quarnel::stacker {

// Opens the next block and makes it the write position. The number is raised first, so a new list,
// which starts at kFirstBlockNum (2), gets block 3 with 1 << 3 = 8 bytes.
void ExpUnrolledLinkedListWriter::increment_num_blocks() {
  ExpUnrolledLinkedList& list = *list_;
  list.block_num_ = static_cast<std::uint16_t>(list.block_num_ + 1);
  const std::uint32_t capacity = ExpUnrolledLinkedList::block_capacity(list.block_num_);
  // Data and link come from one allocation, so they are contiguous in one page. The link's four
  // bytes are left out of remaining_cap_.
  const Addr block = arena_->allocate_space(capacity + sizeof(std::uint32_t));
  if (list.head_.is_null()) {
    list.head_ = block;
  } else {
    // The tail of a full block is exactly its link slot.
    const std::uint32_t link = block.as_u32();
    // Least significant byte first, the order in which read_to_end rebuilds the address.
    std::uint8_t le[4] = {static_cast<std::uint8_t>(link), static_cast<std::uint8_t>(link >> 8),
                          static_cast<std::uint8_t>(link >> 16),
                          static_cast<std::uint8_t>(link >> 24)};
    std::memcpy(arena_->get_mut_ptr(list.tail_), le, 4);
  }
  list.tail_ = block;
  list.remaining_cap_ = static_cast<std::uint16_t>(capacity);
}

void ExpUnrolledLinkedListWriter::extend_from_slice(std::span<const std::uint8_t> bytes) {
  ExpUnrolledLinkedList& list = *list_;
  while (!bytes.empty()) {
    // A block is opened only when a byte is waiting for it, so an exactly filled last block has no
    // successor and its link stays unwritten.
    if (list.remaining_cap_ == 0) increment_num_blocks();
    const std::size_t n = std::min<std::size_t>(list.remaining_cap_, bytes.size());
    std::memcpy(arena_->get_mut_ptr(list.tail_), bytes.data(), n);
    list.remaining_cap_ = static_cast<std::uint16_t>(list.remaining_cap_ - n);
    list.tail_ = list.tail_.offset(static_cast<std::uint32_t>(n));
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena,
                                        std::vector<std::uint8_t>& output) const {
  if (head_.is_null()) return;
  Addr addr = head_;
  // Every block before the last is full, so its length follows from its number alone.
  for (std::uint32_t n = kFirstBlockNum + 1; n < block_num_; ++n) {
    const std::uint32_t capacity = block_capacity(n);
    const std::uint8_t* data = arena.get_ptr(addr);
    output.insert(output.end(), data, data + capacity);
    const std::uint8_t* link = data + capacity;
    addr = Addr::from_u32(static_cast<std::uint32_t>(link[0]) |
                          (static_cast<std::uint32_t>(link[1]) << 8) |
                          (static_cast<std::uint32_t>(link[2]) << 16) |
                          (static_cast<std::uint32_t>(link[3]) << 24));
  }
  // The last block may be partly filled: block 4 with 15 bytes remaining holds 16 - 15 = 1 byte.
  const std::uint32_t last_len = block_capacity(block_num_) - remaining_cap_;
  const std::uint8_t* data = arena.get_ptr(addr);
  output.insert(output.end(), data, data + last_len);
}

}  // namespace quarnel::stacker
