// The (id, slot) entries a store open takes from the storage file or the records snapshot, kept
// flat: of several entries with one id the last wins, as it would in a map, without building
// one (the record table hashes the ids itself). The entries stay views of the ids they were
// given. Plain functions; safe from any thread that may wait on the worker pool.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/util/pool.h"
#include "src/vorb/manifest.h"

namespace vorbix::vorb {

// Marks every entry that a later entry with the same id replaces. `id_of(i)` gives the id of
// entry i of `count`.
template <typename IdOf>
std::vector<bool> superseded_entries(std::size_t count, IdOf&& id_of) {
  std::vector<bool> superseded(count, false);
  if (count < 2) return superseded;
  // The ids are hashed on the pool; an entry's string is read again only when its hash meets
  // an equal one.
  const std::hash<std::string_view> hash;
  std::vector<std::size_t> hashes(count);
  util::parallel_for(0, count, 4096, [&](std::size_t i) { hashes[i] = hash(id_of(i)); });
  // Open addressing over entry positions, at most half full; each entry's home is fetched a
  // few entries ahead, since the table is far larger than the caches.
  const std::size_t capacity = std::bit_ceil(count * 2);
  const std::size_t mask = capacity - 1;
  constexpr std::size_t kEmpty = SIZE_MAX;
  constexpr std::size_t kAhead = 16;
  std::vector<std::size_t> table(capacity, kEmpty);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(&table[hashes[i + kAhead] & mask], 1);
    for (std::size_t at = hashes[i] & mask;; at = (at + 1) & mask) {
      std::size_t& held = table[at];
      if (held == kEmpty) {
        held = i;
        break;
      }
      if (hashes[held] == hashes[i] && id_of(held) == id_of(i)) {
        superseded[held] = true;
        held = i;
        break;
      }
    }
  }
  return superseded;
}

// The entries that name each id last, in their order, as views of the ids of `entries`.
inline IdViews last_entry_per_id(const IdViews& entries) {
  const std::vector<bool> superseded =
      superseded_entries(entries.size(), [&](std::size_t i) { return entries[i].first; });
  IdViews out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!superseded[i]) out.push_back(entries[i]);
  }
  return out;
}

}  // namespace vorbix::vorb
