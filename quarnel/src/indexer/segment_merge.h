// The body of a background merge: the sources' deletes brought up to the merge's target, then
// one new segment written with their live documents. Runs on a merge thread over copies of the
// registers' entries; the registers themselves are not touched here.
#pragma once

#include <optional>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/indexer/segment_entry.h"
#include "quarnel/src/indexer/stamper.h"

namespace quarnel {

// The merged segment's entry: a fresh id, the written document count, no deletes, and the first
// source's cursor after its deletes were advanced. None, with nothing written, when the sources
// hold no live document. The new segment's meta is in the index's inventory from before its
// first file is written, so the collector keeps those files while the merge runs; on failure
// they stay unreferenced for a later collection.
[[nodiscard]] Result<std::optional<SegmentEntry>> merge_segment_entries(
    const Index& index, std::vector<SegmentEntry> entries, Opstamp target_opstamp,
    bool excludes_target);

}  // namespace quarnel
