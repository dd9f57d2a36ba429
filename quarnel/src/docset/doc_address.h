// DocAddress: a document of a searcher's view, its segment's position in the searcher and its
// number within that segment. A plain value.
#pragma once

#include <cstdint>

#include "quarnel/src/docset/doc_set.h"

namespace quarnel {

struct DocAddress {
  std::uint32_t segment_ord = 0;
  DocId doc_id = 0;

  friend bool operator==(const DocAddress&, const DocAddress&) = default;
};

}  // namespace quarnel
