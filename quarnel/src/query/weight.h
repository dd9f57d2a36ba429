// LOCAL STUB (uncommitted) until 24R lands the query interfaces.
#pragma once
#include <functional>
#include <span>
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/docset/doc_set.h"
namespace quarnel {
class SegmentReader;
class Weight {
 public:
  virtual ~Weight() = default;
  [[nodiscard]] virtual Result<void> for_each_no_score(
      const SegmentReader& reader, const std::function<void(std::span<const DocId>)>& callback) const = 0;
};
}  // namespace quarnel
