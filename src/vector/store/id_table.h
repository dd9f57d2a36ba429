// Record ids by slot, packed into one character arena, with an open-addressing index from id to
// slot. The index holds slots (and a hash tag) only and reads ids back from the arena, so an id
// costs its characters, one offset and a few bytes of index, not a string object plus a map
// node with a second copy. Not thread-safe for writes; concurrent const use is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorbix {

class IdTable {
 public:
  // Appends the id of the next slot (empty for a slot without a record). The new id is not
  // indexed until `map` is called for its slot.
  void append(std::string_view id);
  // Appends the ids of the next `count` slots, id_of(i) for the i-th, as many appends would,
  // copying them on the worker pool. `id_of` is called from several threads at once and must
  // answer the same each time; the ids must not lie in this table.
  using IdOf = std::function<std::string_view(std::size_t)>;
  void append_all(std::size_t count, const IdOf& id_of);
  // Room for `slots` slots holding `chars` characters of ids in all, and an index of `mapped`.
  void reserve(std::size_t slots, std::size_t chars, std::size_t mapped);

  std::size_t slot_count() const { return ends_.size(); }
  // The id appended for `slot` (< slot_count()); valid until the next append.
  std::string_view id(uint32_t slot) const {
    const uint64_t begin = slot == 0 ? 0 : ends_[slot - 1];
    return {chars_.data() + begin, static_cast<std::size_t>(ends_[slot] - begin)};
  }

  // The slot the index maps `id` to.
  std::optional<uint32_t> find(std::string_view id) const;
  // Maps the id of `slot` to `slot`, replacing the mapping of an equal id; returns the slot it
  // was mapped to before, if any. `slot` must be below slot_count() and below 4294967295.
  std::optional<uint32_t> map(uint32_t slot);
  // What `map` does for each slot of `slots` in turn; returns the slots that mappings were taken
  // from (map's results that hold one), in that order. The ids are hashed on the worker pool.
  std::vector<uint32_t> map_all(std::span<const uint32_t> slots);
  // Removes the mapping of `id`; returns the slot it had, if any.
  std::optional<uint32_t> unmap(std::string_view id);

  std::size_t mapped_count() const { return mapped_; }
  // Bytes held: the arena, the offsets and the index, at their capacities.
  std::size_t memory_bytes() const;

 private:
  // An index entry: the low 32 bits of the id's hash above the slot; all ones when empty.
  static constexpr uint64_t kEmpty = UINT64_MAX;

  static uint32_t hash_tag(std::string_view id);
  static uint32_t slot_of(uint64_t entry) { return static_cast<uint32_t>(entry); }
  static uint32_t tag_of(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
  // The index position of `id` (tag `tag`), or of the empty entry where it would go.
  std::size_t probe(std::string_view id, uint32_t tag) const;
  // Maps the id of `slot`, whose tag is `tag`, into an index with room for it.
  std::optional<uint32_t> place(uint32_t slot, uint32_t tag);
  // Doubles the index (at least 16 entries) and places every entry again.
  void grow(std::size_t at_least);

  std::vector<char> chars_;
  std::vector<uint64_t> ends_;     // per slot: one past its id's last character in chars_
  std::vector<uint64_t> buckets_;  // a power of two entries, or none
  std::size_t mapped_ = 0;
};

}  // namespace vorbix
