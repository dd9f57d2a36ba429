// SharedArenaHashMap. See shared_arena_hashmap.h.
#include "quarnel/stacker/shared_arena_hashmap.h"

#include <algorithm>

#include "src/util/error.h"

namespace quarnel::stacker {

// A power of two makes `probe & mask_` equal to probe modulo the table size; for 8 buckets the
// mask is 7.
SharedArenaHashMap::SharedArenaHashMap(std::size_t table_size)
    : table_(table_size), mask_(table_size - 1) {
  VX_INVARIANT(table_size > 0 && (table_size & (table_size - 1)) == 0,
               "the term map's table size must be a power of two");
}

void SharedArenaHashMap::resize() {
  const std::size_t new_len = std::max<std::size_t>(table_.size() * 2, 8);
  std::vector<KeyValue> old = std::exchange(table_, std::vector<KeyValue>(new_len));
  mask_ = new_len - 1;
  // Buckets keep their hash: entries are re-placed, never re-hashed, and stay where they are in
  // the arena.
  for (const KeyValue& bucket : old) {
    if (!bucket.is_not_empty_ref()) continue;
    std::uint32_t probe = bucket.hash;
    while (true) {
      // Stepping before the first look matches mutate_or_create, which otherwise could miss moved
      // entries. Keys are already distinct, so the first empty slot will do.
      ++probe;
      KeyValue& slot = table_[probe & mask_];
      if (!slot.is_not_empty_ref()) {
        slot = bucket;
        break;
      }
    }
  }
}

// Skips empty buckets and decodes the entry: a two-byte length, low byte first, the key, then the
// value. For a three-byte key the value lies 5 bytes in. The returned span points into the arena
// and copies nothing.
std::optional<std::pair<std::span<const std::uint8_t>, Addr>> SharedArenaHashMap::Iter::next() {
  while (pos_ < table_->size()) {
    const KeyValue& bucket = (*table_)[pos_++];
    if (!bucket.is_not_empty_ref()) continue;
    const std::uint8_t* stored = arena_->get_ptr(bucket.key_value_addr);
    const std::size_t key_len = static_cast<std::size_t>(stored[0]) |
                                (static_cast<std::size_t>(stored[1]) << 8);
    return std::pair{std::span<const std::uint8_t>(stored + 2, key_len),
                     bucket.key_value_addr.offset(static_cast<std::uint32_t>(2 + key_len))};
  }
  return std::nullopt;
}

}  // namespace quarnel::stacker
