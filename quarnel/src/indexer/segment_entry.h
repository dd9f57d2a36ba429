// SegmentEntry: what the index writer knows of one segment: its meta handle (which keeps the
// segment's files alive for garbage collection), the alive set its indexing worker computed (if
// any), and its cursor into the delete queue. A plain value; copies share the meta and copy the
// bitset and the cursor. One thread at a time.
#pragma once

#include <optional>
#include <utility>

#include "quarnel/common/bit_set.h"
#include "quarnel/src/index/segment_meta.h"
#include "quarnel/src/indexer/delete_queue.h"

namespace quarnel {

class SegmentEntry {
 public:
  SegmentEntry(SegmentMeta meta, DeleteCursor delete_cursor, std::optional<BitSet> alive_bitset)
      : meta_(std::move(meta)),
        alive_bitset_(std::move(alive_bitset)),
        delete_cursor_(std::move(delete_cursor)) {}

  const SegmentId& segment_id() const { return meta_.id(); }
  const SegmentMeta& meta() const { return meta_; }
  void set_meta(SegmentMeta meta) { meta_ = std::move(meta); }
  const std::optional<BitSet>& alive_bitset() const { return alive_bitset_; }
  // Once the worker's set is persisted in a delete file, keeping it only forces a reopen at
  // every commit.
  void clear_alive_bitset() { alive_bitset_.reset(); }
  DeleteCursor& delete_cursor() { return delete_cursor_; }

 private:
  SegmentMeta meta_;
  std::optional<BitSet> alive_bitset_;
  DeleteCursor delete_cursor_;
};

}  // namespace quarnel
