// The restore of a store's indexes after the load and the replay: the graph, the text index,
// the metadata index, the multi-vector state, the sparse index and the edges, each brought up
// to the replayed records; and what an in-memory store's parts follow after a replay. Runs on
// the opening thread before the store is shared (the graph work uses the worker pool).
#pragma once

#include <cstdint>
#include <string_view>

#include "src/vector/store/store_parts.h"
#include "src/vorb/store/loaded_state.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix {

// Steps 9 to 15 on a store whose records, settings and storage are in place.
// `unchanged` drops when anything had to be made anew (the graph, the metadata index, the
// tokens), which the first flush must then write.
StoreResult<void> restore_indexes(StoreParts& store, LoadedState& st, VorbStorage& storage,
                                  std::string_view path, bool& unchanged);

// What a replay into the record table of an in-memory store's parts leaves the other parts to
// follow: sparse vectors and tokens move with their records and go with the deleted ones (of the
// slots below `first_slot`, those the store had), the logged edges apply, the metadata index is
// rebuilt and the graph dropped, for a rebuild.
void follow_replay(StoreParts& parts, LoadedState& st, uint64_t first_slot);

}  // namespace vorbix
