// IndexingContext: the in-memory index of the segment being written: one term map for every
// field's terms (each term's recorder stored inline), the arena of the recorders' streams and
// the JSON path interning. Dropped with all its pages once the segment is serialized. Not
// thread-safe: one indexing worker owns it.
#pragma once

#include <cstddef>

#include "quarnel/src/indexer/json_paths/path_to_unordered_id.h"
#include "quarnel/stacker/memory_arena.h"
#include "quarnel/stacker/shared_arena_hashmap.h"

namespace quarnel {

struct IndexingContext {
  // A term map of `table_size` buckets (a power of two).
  explicit IndexingContext(std::size_t table_size) : term_index(table_size) {}

  // The term map's table and pages plus the recorder pages.
  std::size_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }

  stacker::ArenaHashMap term_index;
  stacker::MemoryArena arena;
  PathToUnorderedId path_to_unordered_id;
};

}  // namespace quarnel
