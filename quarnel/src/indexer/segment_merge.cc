// merge_segment_entries: deletes first (on the copies), then the merger.
#include "quarnel/src/indexer/segment_merge.h"

#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/delete_application.h"
#include "quarnel/src/indexer/index_merger.h"
#include "quarnel/src/indexer/segment_serializer.h"

namespace quarnel {

Result<std::optional<SegmentEntry>> merge_segment_entries(const Index& index,
                                                          std::vector<SegmentEntry> entries,
                                                          Opstamp target_opstamp,
                                                          bool excludes_target) {
  // An empty entries vector also sums to zero and returns here, so entries.front() further down
  // has an element to refer to.
  std::uint64_t live_docs = 0;
  for (const SegmentEntry& entry : entries) live_docs += entry.meta().num_docs();
  if (live_docs == 0) return std::nullopt;

  const Segment merged = index.new_segment();
  // Each entry is passed by reference and can come back with a newer meta, which is why the live
  // count is taken again after this loop.
  for (SegmentEntry& entry : entries) {
    VX_RETURN_IF_ERROR(
        advance_deletes(index.segment(entry.meta()), entry, target_opstamp, excludes_target));
  }
  // Deletes up to the target may have emptied every source: then nothing is written either.
  std::uint64_t live_after_deletes = 0;
  for (const SegmentEntry& entry : entries) live_after_deletes += entry.meta().num_docs();
  if (live_after_deletes == 0) return std::nullopt;
  // Copied only after the loop, so that the merged segment resumes in the delete queue where its
  // first source stopped, not before deletes that its documents have already been through.
  DeleteCursor cursor = entries.front().delete_cursor();
  std::vector<Segment> sources;
  // Opened from the advanced metas, so the merger reads the sources with the deletes just applied.
  for (const SegmentEntry& entry : entries) sources.push_back(index.segment(entry.meta()));
  VX_ASSIGN_OR_RETURN(IndexMerger merger, IndexMerger::open(index.schema(), sources));
  VX_ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(merged));
  VX_ASSIGN_OR_RETURN(const std::uint32_t max_doc, std::move(merger).write(std::move(serializer)));
  // No alive set is passed on, because the merged segment holds live documents only.
  return SegmentEntry(merged.meta().with_max_doc(max_doc), std::move(cursor), std::nullopt);
}

}  // namespace quarnel
