// The live records a metadata filter accepts, as counts and deletes by filter
// see them (records without metadata never match): found among the metadata
// index's candidates when the index can narrow the filter, reading no record
// when the index decides it alone, and by a scan of every slot otherwise.
// Only reads; records are tested on the worker pool, so the caller holds the
// store lock (shared or exclusive) for the call.
#pragma once

#include <cstdint>
#include <vector>

#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/store/record_store.h"

namespace vorbix {

// The slots, ascending, of the live records with metadata that
// MetadataFilter::matches accepts.
std::vector<uint32_t> slots_matching(const RecordStore& records, const MetadataIndex& index,
                                     const MetadataFilter& filter);

}  // namespace vorbix
