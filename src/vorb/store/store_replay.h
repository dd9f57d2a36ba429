// The replay of the log at an open: the entries the loaded state lacks, verified, decoded and
// applied to the record table in log order, with what the other indexes must follow noted in
// the loaded state. Runs on the opening thread (inserts are decoded on the worker pool).
#pragma once

#include <optional>
#include <span>

#include "src/vector/store/record_store.h"
#include "src/vorb/store/loaded_state.h"
#include "src/vorb/vorb_file.h"

namespace vorbix {

// Bit for bit: a logged metadata update repeats the stored vector exactly.
bool same_floats(std::optional<std::span<const float>> stored, std::span<const float> logged);

// Steps 7 and 8: the entries the loaded state lacks, replayed into `records` in log order.
// An entry that fails its checksum or does not decode fails the open, naming the log and the
// entry: skipping it would open the store as less.
StoreResult<void> replay_log(vorb::VorbFile& file, RecordStore& records, LoadedState& st);

}  // namespace vorbix
