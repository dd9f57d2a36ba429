// LOCAL STUB (uncommitted)
#pragma once
#include <memory>
#include "quarnel/src/query/enable_scoring.h"
#include "quarnel/src/query/weight.h"
namespace quarnel {
class Query {
 public:
  virtual ~Query() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const = 0;
};
}  // namespace quarnel
