// Applying queued deletes to a segment: DocToOpstampMapping (which documents a delete may
// touch), compute_deleted_bitset (clear the documents each delete matches) and advance_deletes
// (bring a registered segment up to an opstamp and write its new delete file). A delete removes
// only documents stamped before it. Each call works on the entry and cursor it is given, which
// belong to the calling thread; the segment's files are only read, apart from the new ".del".
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quarnel/common/bit_set.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/indexer/delete_queue.h"
#include "quarnel/src/indexer/segment_entry.h"

namespace quarnel {

class Segment;
class SegmentReader;

// The opstamp of every document of a fresh segment, or none: every document is older than
// every delete still ahead of the segment's cursor.
class DocToOpstampMapping {
 public:
  DocToOpstampMapping() = default;
  explicit DocToOpstampMapping(std::span<const Opstamp> doc_opstamps)
      : doc_opstamps_(doc_opstamps) {}

  // A delete never touches a document of the same or a later opstamp.
  bool is_deleted(std::uint32_t doc, Opstamp delete_opstamp) const;

 private:
  std::optional<std::span<const Opstamp>> doc_opstamps_;
};

// Applies the deletes at the cursor up to `target` (inclusive) to `alive`, advancing the cursor
// past each; it stops on the first delete above `target`. True when a matched document passed
// the opstamp test, even one already deleted. A delete's failure is returned with the cursor
// still on it.
[[nodiscard]] Result<bool> compute_deleted_bitset(BitSet& alive, const SegmentReader& reader,
                                                  DeleteCursor& cursor,
                                                  const DocToOpstampMapping& mapping,
                                                  Opstamp target);

// Applies the entry's pending deletes up to `target` to the segment; when they delete more
// documents than its meta records, writes "{id}.{target}.del" and records the new count at
// `target` in the entry's meta. The entry's cursor moves past the deletes looked at, also on
// failure; its meta changes only on success.
// With `excludes_target`, the deletes stamped `target` itself are left ahead of the cursor
// while the file and the meta still carry `target`: merges of committed segments and their
// catch-up target the last commit's opstamp, which a reopened writer hands to its first
// operation again, and that delete is not committed yet.
[[nodiscard]] Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry,
                                           Opstamp target, bool excludes_target = false);

}  // namespace quarnel
