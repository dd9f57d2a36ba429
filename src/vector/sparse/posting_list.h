// One dimension's postings in the sparse index, in insertion order. A removal
// leaves a gap at its position, so the elements after it keep theirs; gaps are
// closed once they outnumber the elements. Not thread-safe: changes need the
// store lock exclusively, reads may share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/util/gap_set.h"

namespace vorbix {

struct PostingElement {
  uint32_t id = 0;  // record slot
  float weight = 0.0f;
};

class PostingList {
 public:
  // The elements in insertion order, gaps skipped.
  using Iterator = util::GapSkippingIterator<PostingList, PostingElement>;

  Iterator begin() const { return Iterator(this, next_item(0)); }
  Iterator end() const { return Iterator(this, elements_.size()); }
  std::size_t size() const { return elements_.size() - gaps_.size(); }
  bool empty() const { return size() == 0; }

  // Calls fn(element) in order; the loop of a list without gaps tests nothing.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (gaps_.empty()) {
      for (const PostingElement& e : elements_) fn(e);
      return;
    }
    for (std::size_t i = 0; i < elements_.size(); ++i) {
      if (!gaps_.contains(i)) fn(elements_[i]);
    }
  }
  // Calls fn(position, element) for each element from position `from` on.
  template <typename Fn>
  void for_each_position(std::size_t from, Fn&& fn) const {
    for (std::size_t i = from; i < elements_.size(); ++i) {
      if (!gaps_.contains(i)) fn(static_cast<uint32_t>(i), elements_[i]);
    }
  }

  void reserve(std::size_t n) { elements_.reserve(n); }
  // Appends and returns the element's position.
  uint32_t push_back(PostingElement element);
  PostingElement& at(uint32_t pos) { return elements_[pos]; }
  const PostingElement& at(uint32_t pos) const { return elements_[pos]; }

  // Removes the element at `pos`; the others keep their positions.
  void erase(uint32_t pos);
  // Gaps outnumber the elements: time for close_gaps.
  bool gaps_dominate() const { return gaps_.size() * 2 > elements_.size(); }
  // Moves the elements together, order kept. Returns the first position whose
  // element changed; elements before it kept theirs.
  std::size_t close_gaps();

  // For the iterator.
  const PostingElement& item_at(std::size_t pos) const { return elements_[pos]; }
  std::size_t next_item(std::size_t pos) const { return gaps_.next_item(pos, elements_.size()); }

 private:
  std::vector<PostingElement> elements_;  // gaps included
  util::GapSet gaps_;
};

}  // namespace vorbix
