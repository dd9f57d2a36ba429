// Scorer: a doc set of one segment that can also score its current document. Header-only
// interface; a scorer is built, used and dropped by one task.
#pragma once

#include "quarnel/src/docset/doc_set.h"

namespace quarnel {

class Scorer : public DocSet {
 public:
  // The score of the current document.
  virtual float score() = 0;
};

}  // namespace quarnel
