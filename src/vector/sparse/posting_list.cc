// A posting list's appends, gap-leaving removals and the closing of its gaps.
#include "src/vector/sparse/posting_list.h"

#include <limits>

#include "src/util/error.h"

namespace vorbix {

uint32_t PostingList::push_back(PostingElement element) {
  VX_INVARIANT(elements_.size() < std::numeric_limits<uint32_t>::max(),
               "posting list: too many elements for one dimension");
  elements_.push_back(element);
  return static_cast<uint32_t>(elements_.size() - 1);
}

void PostingList::erase(uint32_t pos) {
  VX_INVARIANT(pos < elements_.size() && !gaps_.contains(pos),
               "posting list: erase of a missing element");
  if (pos + 1 != elements_.size()) {
    gaps_.insert(pos);
    return;
  }
  // The last element: it and the gaps before it go at once.
  elements_.pop_back();
  while (!elements_.empty() && gaps_.contains(elements_.size() - 1)) {
    gaps_.erase(elements_.size() - 1);
    elements_.pop_back();
  }
}

std::size_t PostingList::close_gaps() {
  std::size_t first = 0;
  while (first < elements_.size() && !gaps_.contains(first)) ++first;
  std::size_t kept = first;
  for (std::size_t i = first; i < elements_.size(); ++i) {
    if (!gaps_.contains(i)) elements_[kept++] = elements_[i];
  }
  elements_.resize(kept);
  gaps_.clear();
  return first;
}

}  // namespace vorbix
