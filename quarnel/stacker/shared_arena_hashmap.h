// SharedArenaHashMap: an open-addressing map from byte keys to small fixed-size values whose
// entries (u16 key length, key, value) live in a MemoryArena the caller passes to every call,
// so several maps may share one arena. ArenaHashMap is one with an arena of its own. Keys
// longer than 65,535 bytes are cut to that length everywhere, so two keys agreeing on their
// first 65,535 bytes are one key. Not thread-safe: a map belongs to one indexing worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnel/stacker/memory_arena.h"
#include "quarnel/stacker/murmurhash2.h"

namespace quarnel::stacker {

inline constexpr std::size_t kMaxKeyLen = 65535;

// One 8-byte bucket: the entry's address (null when empty) and the key's hash.
struct KeyValue {
  Addr key_value_addr = Addr::null_pointer();
  std::uint32_t hash = 0;

  bool is_not_empty_ref() const { return !key_value_addr.is_null(); }
};
static_assert(sizeof(KeyValue) == 8);

class SharedArenaHashMap {
 public:
  // Four buckets.
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // `table_size` empty buckets; a power of two.
  explicit SharedArenaHashMap(std::size_t table_size);
  static SharedArenaHashMap with_capacity(std::size_t table_size) {
    return SharedArenaHashMap(table_size);
  }

  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::size_t capacity() const { return table_.size(); }
  // The table alone: 8 bytes per bucket.
  std::size_t mem_usage() const { return table_.size() * sizeof(KeyValue); }

  // Calls `updater` with the value stored under `key` (none when the key is new) and stores
  // the V it returns, in place for a known key. The table doubles first when it is at least
  // half full.
  template <typename V, typename F>
  void mutate_or_create(std::span<const std::uint8_t> key, MemoryArena& arena, F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (table_.size() <= 2 * len_) resize();
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    const std::uint32_t hash = murmurhash2(key);
    std::uint32_t probe = hash;
    while (true) {
      ++probe;
      KeyValue& bucket = table_[probe & mask_];
      if (!bucket.is_not_empty_ref()) {
        const V value = updater(std::optional<V>());
        const std::size_t entry_len = 2 + key.size() + sizeof(V);
        const Addr addr = arena.allocate_space(entry_len);
        std::uint8_t* out = arena.get_mut_ptr(addr);
        out[0] = static_cast<std::uint8_t>(key.size());
        out[1] = static_cast<std::uint8_t>(key.size() >> 8);
        if (!key.empty()) std::memcpy(out + 2, key.data(), key.size());
        std::memcpy(out + 2 + key.size(), &value, sizeof(V));
        bucket = KeyValue{addr, hash};
        ++len_;
        return;
      }
      if (bucket.hash == hash) {
        if (const auto value_addr = matching_value_addr(bucket.key_value_addr, key, arena)) {
          V value = arena.read<V>(*value_addr);
          value = updater(std::optional<V>(value));
          arena.write_at(*value_addr, value);
          return;
        }
      }
    }
  }

  // The value stored at a value address given by `iter`.
  template <typename V>
  V read(Addr value_addr, const MemoryArena& arena) const {
    return arena.read<V>(value_addr);
  }

  // Every occupied bucket in bucket order, as (key bytes, value address).
  class Iter {
   public:
    Iter(const std::vector<KeyValue>& table, const MemoryArena& arena)
        : table_(&table), arena_(&arena) {}
    std::optional<std::pair<std::span<const std::uint8_t>, Addr>> next();

   private:
    const std::vector<KeyValue>* table_;
    const MemoryArena* arena_;
    std::size_t pos_ = 0;
  };
  Iter iter(const MemoryArena& arena) const { return Iter(table_, arena); }

 private:
  // The value address of the entry at `entry` when its key is `key`.
  static std::optional<Addr> matching_value_addr(Addr entry, std::span<const std::uint8_t> key,
                                                 const MemoryArena& arena) {
    const std::uint8_t* stored = arena.get_ptr(entry);
    const std::size_t stored_len = static_cast<std::size_t>(stored[0]) |
                                   (static_cast<std::size_t>(stored[1]) << 8);
    if (stored_len != key.size() ||
        (stored_len != 0 && std::memcmp(stored + 2, key.data(), stored_len) != 0)) {
      return std::nullopt;
    }
    return entry.offset(static_cast<std::uint32_t>(2 + stored_len));
  }
  void resize();

  std::vector<KeyValue> table_;
  std::size_t mask_ = 0;
  std::size_t len_ = 0;
};

class ArenaHashMap {
 public:
  // Four buckets and a new arena.
  ArenaHashMap() = default;
  explicit ArenaHashMap(std::size_t table_size) : shared_(table_size) {}
  static ArenaHashMap with_capacity(std::size_t table_size) { return ArenaHashMap(table_size); }

  std::size_t len() const { return shared_.len(); }
  bool is_empty() const { return shared_.is_empty(); }
  std::size_t capacity() const { return shared_.capacity(); }
  // The table's 8 bytes per bucket plus the arena's pages.
  std::size_t mem_usage() const { return shared_.mem_usage() + memory_arena_.mem_usage(); }

  template <typename V, typename F>
  void mutate_or_create(std::span<const std::uint8_t> key, F&& updater) {
    shared_.mutate_or_create<V>(key, memory_arena_, std::forward<F>(updater));
  }
  template <typename V>
  V read(Addr value_addr) const {
    return memory_arena_.read<V>(value_addr);
  }
  SharedArenaHashMap::Iter iter() const { return shared_.iter(memory_arena_); }

  const MemoryArena& memory_arena() const { return memory_arena_; }

 private:
  SharedArenaHashMap shared_;
  MemoryArena memory_arena_;
};

}  // namespace quarnel::stacker
