// Postings: a DocSet over one term's postings that also gives the current document's term
// frequency and token positions (for the phrase scorers). A postings cursor belongs to one
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "quarnel/src/docset/doc_set.h"

namespace quarnel {

class Postings : public DocSet {
 public:
  // Occurrences of the term in the current document (1 when frequencies are not read).
  virtual std::uint32_t term_freq() const = 0;
  // Appends the current document's positions, each plus `offset`, in increasing order;
  // nothing when the postings were opened without positions. `output` is not cleared.
  virtual void append_positions_with_offset(std::uint32_t offset,
                                            std::vector<std::uint32_t>& output) = 0;

  void positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& output) {
    output.clear();
    append_positions_with_offset(offset, output);
  }
  void positions(std::vector<std::uint32_t>& output) { positions_with_offset(0, output); }
};

}  // namespace quarnel
