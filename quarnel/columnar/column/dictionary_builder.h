// DictionaryBuilder: the distinct keys of one bytes or string column being written, each with
// its UnorderedId (0, 1, 2... by first appearance), kept in the column writer's shared arena;
// serialize writes them sorted as a sorted-string table without values and returns the mapping
// from unordered ids to ordinals. Used by the one thread that writes the segment.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarnel/columnar/column/column_operation.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"
#include "quarnel/stacker/memory_arena.h"
#include "quarnel/stacker/shared_arena_hashmap.h"

namespace quarnel::columnar {

// The sorted position (OrderedId) of every UnorderedId.
class TermIdMapping {
 public:
  explicit TermIdMapping(std::vector<std::uint32_t> unordered_to_ord)
      : unordered_to_ord_(std::move(unordered_to_ord)) {}
  std::uint32_t to_ord(UnorderedId id) const { return unordered_to_ord_[id]; }
  std::size_t len() const { return unordered_to_ord_.size(); }

 private:
  std::vector<std::uint32_t> unordered_to_ord_;
};

class DictionaryBuilder {
 public:
  // The id of `key` (at most its first 65,535 bytes count), a new one for a new key.
  UnorderedId get_or_allocate_id(std::span<const std::uint8_t> key, stacker::MemoryArena& arena);
  std::size_t num_keys() const { return dict_.len(); }
  // The bucket table.
  std::size_t mem_usage() const { return dict_.mem_usage(); }

  // Writes the keys in bytewise order into a sorted-string table without values; entry i gets
  // ordinal i. The writer's errors are returned.
  [[nodiscard]] io::Result<TermIdMapping> serialize(const stacker::MemoryArena& arena,
                                                    Write& writer) const;

 private:
  stacker::SharedArenaHashMap dict_;
};

}  // namespace quarnel::columnar
