// The id arena and its linear-probing index (deletion by backward shift, so no tombstones).
#include "src/vector/store/id_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "src/util/error.h"
#include "src/util/pool.h"

namespace vorbix {

namespace {

// The index grows before it is more than three quarters full.
bool over_load(std::size_t entries, std::size_t buckets) { return entries * 4 > buckets * 3; }

}  // namespace

uint32_t IdTable::hash_tag(std::string_view id) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(id));
}

void IdTable::append(std::string_view id) {
  const char* base = chars_.data();
  if (!id.empty() && id.data() >= base && id.data() < base + chars_.size()) {
    // An id read back from this table: growing the arena would move it.
    const std::string copy(id);
    append(copy);
    return;
  }
  chars_.insert(chars_.end(), id.begin(), id.end());
  ends_.push_back(chars_.size());
}

void IdTable::append_all(std::size_t count, const IdOf& id_of) {
  const char* base = chars_.data();
  const std::size_t first = ends_.size();
  uint64_t end = chars_.size();
  ends_.reserve(first + count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view id = id_of(i);
    // Growing the arena would move an id read back from it.
    if (!id.empty() && id.data() >= base && id.data() < base + chars_.size()) [[unlikely]] {
      ends_.resize(first);
      VX_INVARIANT(false, "id table: a bulk append of ids the table holds");
    }
    end += id.size();
    ends_.push_back(end);
  }
  chars_.resize(end);
  util::parallel_for(0, count, 4096, [&](std::size_t i) {
    const std::string_view id = id_of(i);
    if (id.empty()) return;
    std::memcpy(chars_.data() + (ends_[first + i] - id.size()), id.data(), id.size());
  });
}

void IdTable::reserve(std::size_t slots, std::size_t chars, std::size_t mapped) {
  ends_.reserve(slots);
  chars_.reserve(chars);
  if (over_load(mapped, buckets_.size())) grow(mapped);
}

std::size_t IdTable::probe(std::string_view id, uint32_t tag) const {
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    const uint64_t e = buckets_[i];
    if (e == kEmpty) return i;
    if (tag_of(e) == tag && this->id(slot_of(e)) == id) return i;
  }
}

std::optional<uint32_t> IdTable::find(std::string_view id) const {
  if (mapped_ == 0) return std::nullopt;
  const uint64_t e = buckets_[probe(id, hash_tag(id))];
  if (e == kEmpty) return std::nullopt;
  return slot_of(e);
}

std::optional<uint32_t> IdTable::map(uint32_t slot) {
  VX_INVARIANT(slot < ends_.size() && slot != UINT32_MAX, "id table: slot out of range");
  if (over_load(mapped_ + 1, buckets_.size())) grow(mapped_ + 1);
  return place(slot, hash_tag(id(slot)));
}

std::vector<uint32_t> IdTable::map_all(std::span<const uint32_t> slots) {
  std::vector<uint32_t> replaced;
  if (slots.empty()) return replaced;
  for (const uint32_t slot : slots) {
    VX_INVARIANT(slot < ends_.size() && slot != UINT32_MAX, "id table: slot out of range");
  }
  if (over_load(mapped_ + slots.size(), buckets_.size())) grow(mapped_ + slots.size());
  std::vector<uint32_t> tags(slots.size());
  util::parallel_for(0, slots.size(), 4096,
                     [&](std::size_t i) { tags[i] = hash_tag(id(slots[i])); });
  // The entries land at random places of an index far larger than the caches: each one's home
  // is fetched a few placements ahead.
  constexpr std::size_t kAhead = 16;
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i + kAhead < slots.size()) __builtin_prefetch(&buckets_[tags[i + kAhead] & mask], 1);
    if (const auto previous = place(slots[i], tags[i])) replaced.push_back(*previous);
  }
  return replaced;
}

std::optional<uint32_t> IdTable::place(uint32_t slot, uint32_t tag) {
  const std::string_view key = id(slot);
  uint64_t& e = buckets_[probe(key, tag)];
  std::optional<uint32_t> previous;
  if (e == kEmpty) {
    ++mapped_;
  } else {
    previous = slot_of(e);
  }
  e = (uint64_t{tag} << 32) | slot;
  return previous;
}

std::optional<uint32_t> IdTable::unmap(std::string_view id) {
  if (mapped_ == 0) return std::nullopt;
  const std::size_t mask = buckets_.size() - 1;
  std::size_t hole = probe(id, hash_tag(id));
  if (buckets_[hole] == kEmpty) return std::nullopt;
  const uint32_t slot = slot_of(buckets_[hole]);
  // Entries after the hole move back into it when the hole lies on their probe path (between
  // their home position and where they are), so that every lookup still reaches them.
  for (std::size_t j = (hole + 1) & mask; buckets_[j] != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = tag_of(buckets_[j]) & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      buckets_[hole] = buckets_[j];
      hole = j;
    }
  }
  buckets_[hole] = kEmpty;
  --mapped_;
  return slot;
}

void IdTable::grow(std::size_t at_least) {
  std::size_t size = std::max<std::size_t>(16, buckets_.size() * 2);
  while (over_load(at_least, size)) size *= 2;
  std::vector<uint64_t> old(size, kEmpty);
  old.swap(buckets_);
  const std::size_t mask = size - 1;
  for (const uint64_t e : old) {
    if (e == kEmpty) continue;
    std::size_t i = tag_of(e) & mask;
    while (buckets_[i] != kEmpty) i = (i + 1) & mask;
    buckets_[i] = e;
  }
}

std::size_t IdTable::memory_bytes() const {
  return chars_.capacity() + ends_.capacity() * sizeof(uint64_t) +
         buckets_.capacity() * sizeof(uint64_t);
}

}  // namespace vorbix
