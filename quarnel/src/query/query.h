// Query: a node of a query tree, never changed once built; `weight` compiles it for one search
// (or for a delete). Header-only interface; queries are shared read-only between threads.
#pragma once

#include <memory>
#include <string>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/query/enable_scoring.h"
#include "quarnel/src/query/weight.h"

namespace quarnel {

class Query {
 public:
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> box_clone() const = 0;
  // The diagnostic text, e.g. TermQuery(Term(field=0, type=Str, "a")).
  virtual std::string debug() const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Weight>> weight(
      const EnableScoring& enable_scoring) const = 0;
};

}  // namespace quarnel
