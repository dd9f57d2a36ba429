// TermInfo: what the term dictionary keeps per term: its document frequency and the byte ranges
// of its postings and positions. Plain value.
#pragma once

#include <cstdint>
#include <string>

#include "quarnel/common/owned_bytes.h"

namespace quarnel {

struct TermInfo {
  // Documents that contain the term, deleted ones included.
  std::uint32_t doc_freq = 0;
  // In the field's postings data, after its 8-byte token count.
  ByteRange postings_range;
  // In the field's positions sub-file; (0, 0) when the field has no positions.
  ByteRange positions_range;

  friend bool operator==(const TermInfo&, const TermInfo&) = default;

  // "TermInfo { doc_freq: 2, postings_range: 10..25, positions_range: 0..0 }"
  std::string debug() const;
};

}  // namespace quarnel
