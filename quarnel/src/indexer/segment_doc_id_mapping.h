// SegmentDocIdMapping: the numbering of a merged segment. New ids follow the source order and,
// inside each source, the order of its live documents. Built once per merge, then read-only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quarnel/columnar/column_index/merge_row_order.h"
#include "quarnel/src/core/read_only_bit_set.h"

namespace quarnel {

enum class MappingType : std::uint8_t {
  kStacked = 0,             // no source has a deleted document
  kStackedWithDeletes = 1,  // some source has
};

struct SegmentDocIdMapping {
  // Position = new document id; (source ordinal, old document). Kept in the column merge's own
  // row address type so that it becomes the shuffled row order without a copy.
  std::vector<columnar::RowAddr> new_doc_id_to_old_doc_addr;
  // One per source: its alive documents, sharing the source's delete file bytes; none without.
  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;
  MappingType mapping_type = MappingType::kStacked;
};

// Per source, the new id of every old document, kNoNewDocId for a deleted one.
inline constexpr std::uint32_t kNoNewDocId = std::numeric_limits<std::uint32_t>::max();
using OldToNewDocIds = std::vector<std::vector<std::uint32_t>>;

}  // namespace quarnel
