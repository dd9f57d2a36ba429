// ExpUnrolledLinkedList. See exp_unrolled_linked_list.h.
#include "quarnel/stacker/exp_unrolled_linked_list.h"

#include <algorithm>

namespace quarnel::stacker {

void ExpUnrolledLinkedListWriter::increment_num_blocks() {
  const auto block_num = static_cast<std::uint16_t>(this->block_num() + 1);
  set_block_num(block_num);
  const std::uint32_t capacity = ExpUnrolledLinkedList::block_capacity(block_num);
  const Addr block = arena_->allocate_space(capacity + sizeof(std::uint32_t));
  if (head().is_null()) {
    set_head(block);
  } else {
    // The tail of a full block is exactly its link slot.
    const std::uint32_t link = block.as_u32();
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(link), static_cast<std::uint8_t>(link >> 8),
                                static_cast<std::uint8_t>(link >> 16),
                                static_cast<std::uint8_t>(link >> 24)};
    std::memcpy(arena_->get_mut_ptr(tail()), le, 4);
  }
  set_tail(block);
  set_remaining_cap(static_cast<std::uint16_t>(capacity));
}

void ExpUnrolledLinkedListWriter::extend_from_slice(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining_cap() == 0) increment_num_blocks();
    const std::uint16_t remaining = remaining_cap();
    const std::size_t n = std::min<std::size_t>(remaining, bytes.size());
    const Addr tail = this->tail();
    std::memcpy(arena_->get_mut_ptr(tail), bytes.data(), n);
    set_remaining_cap(static_cast<std::uint16_t>(remaining - n));
    set_tail(tail.offset(static_cast<std::uint32_t>(n)));
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena,
                                        std::vector<std::uint8_t>& output) const {
  if (head_.is_null()) return;
  Addr addr = head_;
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
  const std::uint32_t last_len = block_capacity(block_num_) - remaining_cap_;
  const std::uint8_t* data = arena.get_ptr(addr);
  output.insert(output.end(), data, data + last_len);
}

}  // namespace quarnel::stacker
