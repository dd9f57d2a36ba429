// Delete application: a weight's matches, filtered by opstamp, cleared word by word; the new
// alive set intersected with the segment's current delete file before it is written.
#include "quarnel/src/indexer/delete_application.h"

#include <fmt/format.h>

#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/reader/segment_reader.h"
#include "src/util/error.h"

namespace quarnel {

// Turns queued deletes into cleared bits and, when the count of deleted documents grows, into a
// new delete file. advance_deletes starts from the entry's alive set or a full one and hands it,
// with the entry's cursor, to compute_deleted_bitset, which runs each delete's weight and asks the
// mapping about each match. A mapping without opstamps accepts every document; one with opstamps
// wants a strictly smaller stamp, so a document stamped 11 survives a delete stamped 11.
bool DocToOpstampMapping::is_deleted(std::uint32_t doc, Opstamp delete_opstamp) const {
  if (!doc_opstamps_) return true;
  VX_INVARIANT(
      doc < doc_opstamps_->size(),
      fmt::format("document {} beyond the {} opstamps of its segment", doc, doc_opstamps_->size()));
  return (*doc_opstamps_)[doc] < delete_opstamp;
}

Result<bool> compute_deleted_bitset(BitSet& alive, const SegmentReader& reader,
                                    DeleteCursor& cursor, const DocToOpstampMapping& mapping,
                                    Opstamp target) {
  bool changed = false;
  while (const DeleteOperation* operation = cursor.get()) {
    // Stopping here relies on the queue being in opstamp order: a lower stamp behind this one
    // would not be reached.
    if (operation->opstamp > target) break;
    const Opstamp delete_opstamp = operation->opstamp;
    auto matched = operation->target->for_each_no_score(reader, [&](std::span<const DocId> docs) {
      for (const DocId doc : docs) {
        if (!mapping.is_deleted(doc, delete_opstamp)) continue;
        alive.remove(doc);
        changed = true;
      }
    });
    // Returns before the cursor moves, but bits already cleared for earlier buffers stay cleared
    // in `alive`.
    if (!matched) return std::unexpected(reader.naming_searched_files(std::move(matched).error()));
    cursor.advance();
  }
  return changed;
}

Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target,
                             bool excludes_target) {
  if (entry.meta().delete_opstamp() == target) return {};
  // An alive set alone is reason to go on, since it may hold deletes that no file records yet.
  if (!entry.alive_bitset() && entry.delete_cursor().get() == nullptr) return {};
  VX_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(segment));
  const std::uint32_t max_doc = reader.max_doc();
  // A copy, so the entry's own set is untouched whatever happens below.
  BitSet alive =
      entry.alive_bitset() ? *entry.alive_bitset() : BitSet::with_max_value_and_full(max_doc);
  const std::uint32_t before = entry.meta().num_deleted_docs();
  // The count below decides whether a file is written, not the result.
  if (!excludes_target) {
    VX_RETURN_IF_ERROR(compute_deleted_bitset(alive, reader, entry.delete_cursor(),
                                              DocToOpstampMapping(), target));
  } else if (target > 0) {
    // The bound is inclusive, so `target - 1` leaves deletes stamped `target` on the cursor. At
    // target 0 nothing can be stamped lower, and the subtraction is skipped.
    VX_RETURN_IF_ERROR(compute_deleted_bitset(alive, reader, entry.delete_cursor(),
                                              DocToOpstampMapping(), target - 1));
  }
  if (const AliveBitSet* current = reader.alive_bitset()) {
    // A full starting set knows nothing of earlier deletes; without this step, documents the
    // current file has cleared would come back to life.
    alive.intersect_update(current->bitset().words().as_slice());
  }
  const auto deleted = static_cast<std::uint32_t>(max_doc - alive.len());
  // `deleted` is the total, not the increase. When it has not grown, the meta keeps its old
  // opstamp too, and so still matches the file on disk.
  if (deleted > before) {
    const Segment updated = segment.with_delete_meta(deleted, target);
    VX_ASSIGN_OR_RETURN(WritePtr file, updated.open_write(SegmentComponent::kDelete));
    if (auto written = write_alive_bitset(alive, *file); !written) {
      return std::unexpected(QuarnelError::from(std::move(written).error()));
    }
    if (auto finished = file->terminate(); !finished) {
      return std::unexpected(QuarnelError::from(std::move(finished).error()));
    }
    // Set only after the file is terminated, so a failed write leaves the entry on its previous
    // delete file.
    entry.set_meta(updated.meta());
  }
  return {};
}

}  // namespace quarnel
