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

void PostingList::set_gap(std::size_t pos, bool gap) {
  const std::size_t word = pos / 64;
  if (word >= gap_bits_.size()) {
    if (!gap) return;
    gap_bits_.resize(word + 1, 0);
  }
  const uint64_t bit = uint64_t{1} << (pos % 64);
  gap_bits_[word] = gap ? (gap_bits_[word] | bit) : (gap_bits_[word] & ~bit);
}

void PostingList::erase(uint32_t pos) {
  VX_INVARIANT(pos < elements_.size() && !is_gap(pos), "posting list: erase of a missing element");
  if (pos + 1 != elements_.size()) {
    set_gap(pos, true);
    ++gap_count_;
    return;
  }
  // The last element: it and the gaps before it go at once.
  elements_.pop_back();
  while (!elements_.empty() && is_gap(elements_.size() - 1)) {
    set_gap(elements_.size() - 1, false);
    --gap_count_;
    elements_.pop_back();
  }
  if (gap_count_ == 0) gap_bits_.clear();
}

std::size_t PostingList::close_gaps() {
  std::size_t first = 0;
  while (first < elements_.size() && !is_gap(first)) ++first;
  std::size_t kept = first;
  for (std::size_t i = first; i < elements_.size(); ++i) {
    if (!is_gap(i)) elements_[kept++] = elements_[i];
  }
  elements_.resize(kept);
  gap_bits_.clear();
  gap_count_ = 0;
  return first;
}

}  // namespace vorbix
