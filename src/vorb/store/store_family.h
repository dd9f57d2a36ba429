// The files of a store's family as an open reads them: the records, loaded from the records
// snapshot or from the storage file, and the errors that name the file at fault. Runs on the
// opening thread before the store is shared (the record table is filled on the worker pool).
#pragma once

#include "src/vector/store/store_error.h"
#include "src/vorb/storage_error.h"
#include "src/vorb/store/loaded_state.h"
#include "src/vorb/vorb_file.h"

namespace vorbix {

// The open's failures name the file: the system's text alone ("Is a directory") would not say
// which of the family's files is the wrong kind or refused.
StoreError storage_error(const vorb::StorageError& e);

// Steps 2 to 6: the records of the records snapshot when it is the state to load, otherwise of
// the storage file, in a record table; the log is not read yet. Fails the open when the records
// snapshot that must be used is missing, damaged or older than the log, or when the vector file
// lacks rows of live records.
StoreResult<LoadedState> load_records(vorb::VorbFile& file);

}  // namespace vorbix
