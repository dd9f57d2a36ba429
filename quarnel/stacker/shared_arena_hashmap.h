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
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    mutate_or_create_hashed<V>(key, murmurhash2(key), arena, std::forward<F>(updater));
  }
  // The same for a key of at most 65,535 bytes whose murmurhash2 the caller computed.
  template <typename V, typename F>
  void mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash,
                               MemoryArena& arena, F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (table_.size() <= 2 * len_) resize();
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
        if (const Addr value_addr = matching_value_addr(bucket.key_value_addr, key, arena);
            !value_addr.is_null()) {
          V value = arena.read<V>(value_addr);
          value = updater(std::optional<V>(value));
          arena.write_at(value_addr, value);
          return;
        }
      }
    }
  }

  // mutate_or_create for values updated in place: a new key's entry gets `initial`, then
  // `update` (std::uint8_t* value bytes, bool new) changes the stored bytes where they are,
  // at whatever alignment the entry gives them. `key` has at most 65,535 bytes and `hash` is
  // its murmurhash2.
  template <typename V, typename F>
  void mutate_or_create_in_place(std::span<const std::uint8_t> key, std::uint32_t hash,
                                 MemoryArena& arena, const V& initial, F&& update) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (table_.size() <= 2 * len_) resize();
    std::uint32_t probe = hash;
    while (true) {
      ++probe;
      KeyValue& bucket = table_[probe & mask_];
      if (!bucket.is_not_empty_ref()) {
        const std::size_t entry_len = 2 + key.size() + sizeof(V);
        const Addr addr = arena.allocate_space(entry_len);
        std::uint8_t* out = arena.get_mut_ptr(addr);
        out[0] = static_cast<std::uint8_t>(key.size());
        out[1] = static_cast<std::uint8_t>(key.size() >> 8);
        if (!key.empty()) std::memcpy(out + 2, key.data(), key.size());
        std::memcpy(out + 2 + key.size(), &initial, sizeof(V));
        bucket = KeyValue{addr, hash};
        ++len_;
        update(out + 2 + key.size(), true);
        return;
      }
      if (bucket.hash == hash) {
        if (const Addr value_addr = matching_value_addr(bucket.key_value_addr, key, arena);
            !value_addr.is_null()) {
          update(arena.get_mut_ptr(value_addr), false);
          return;
        }
      }
    }
  }

  // A hint that a key of this hash comes next: its first bucket is fetched into the cache.
  void prefetch_bucket(std::uint32_t hash) const {
    __builtin_prefetch(&table_[(hash + 1) & mask_]);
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
  // The value address of the entry at `entry` when its key is `key`, else the null address.
  // (A plain Addr, not an optional: its flag byte, stored apart and read back with the
  // address, would stall the store-to-load forwarding of every lookup.)
  static Addr matching_value_addr(Addr entry, std::span<const std::uint8_t> key,
                                  const MemoryArena& arena) {
    const std::uint8_t* stored = arena.get_ptr(entry);
    const std::size_t stored_len = static_cast<std::size_t>(stored[0]) |
                                   (static_cast<std::size_t>(stored[1]) << 8);
    if (stored_len != key.size() || !same_bytes(stored + 2, key.data(), stored_len)) {
      return Addr::null_pointer();
    }
    return entry.offset(static_cast<std::uint32_t>(2 + stored_len));
  }
  // Most keys are short: two overlapping 8-byte compares instead of a call.
  static bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    if (n >= 8 && n <= 16) {
      std::uint64_t a0, b0, a1, b1;
      std::memcpy(&a0, a, 8);
      std::memcpy(&b0, b, 8);
      std::memcpy(&a1, a + n - 8, 8);
      std::memcpy(&b1, b + n - 8, 8);
      return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    return n == 0 || std::memcmp(a, b, n) == 0;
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
  template <typename V, typename F>
  void mutate_or_create_hashed(std::span<const std::uint8_t> key, std::uint32_t hash, F&& updater) {
    shared_.mutate_or_create_hashed<V>(key, hash, memory_arena_, std::forward<F>(updater));
  }
  template <typename V, typename F>
  void mutate_or_create_in_place(std::span<const std::uint8_t> key, std::uint32_t hash,
                                 const V& initial, F&& update) {
    shared_.mutate_or_create_in_place(key, hash, memory_arena_, initial, std::forward<F>(update));
  }
  void prefetch_bucket(std::uint32_t hash) const { shared_.prefetch_bucket(hash); }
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
