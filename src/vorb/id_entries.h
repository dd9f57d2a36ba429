// The (id, slot) entries a store open takes from the storage file or the records snapshot, kept
// flat: of several entries with one id the last wins, as it would in a map, without building
// one (the record table hashes the ids itself). Plain functions; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vorb/manifest.h"

namespace vorbix::vorb {

// Marks every entry that a later entry with the same id replaces. `id_of(i)` gives the id of
// entry i of `count`.
template <typename IdOf>
std::vector<bool> superseded_entries(std::size_t count, IdOf&& id_of) {
  std::vector<bool> superseded(count, false);
  if (count < 2) return superseded;
  // Open addressing over entry positions, at most half full.
  const std::size_t capacity = std::bit_ceil(count * 2);
  const std::size_t mask = capacity - 1;
  constexpr std::size_t kEmpty = SIZE_MAX;
  std::vector<std::size_t> table(capacity, kEmpty);
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view id = id_of(i);
    for (std::size_t at = hash(id) & mask;; at = (at + 1) & mask) {
      std::size_t& held = table[at];
      if (held == kEmpty) {
        held = i;
        break;
      }
      if (id_of(held) == id) {
        superseded[held] = true;
        held = i;
        break;
      }
    }
  }
  return superseded;
}

// The entries that name each id last, in their order; `entries` holds pairs whose first member
// converts to std::string_view.
template <typename Entries>
IdEntries last_entry_per_id(const Entries& entries) {
  const std::vector<bool> superseded = superseded_entries(
      entries.size(), [&](std::size_t i) { return std::string_view(entries[i].first); });
  IdEntries out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!superseded[i]) out.emplace_back(std::string(entries[i].first), entries[i].second);
  }
  return out;
}

}  // namespace vorbix::vorb
