// One dimension's postings in the sparse index, in insertion order. A removal
// leaves a gap at its position, so the elements after it keep theirs; gaps are
// closed once they outnumber the elements. Not thread-safe: changes need the
// store lock exclusively, reads may share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vorbix {

struct PostingElement {
  uint32_t id = 0;  // record slot
  float weight = 0.0f;
};

class PostingList {
 public:
  // The elements in insertion order, gaps skipped.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PostingElement;
    using difference_type = std::ptrdiff_t;
    using pointer = const PostingElement*;
    using reference = const PostingElement&;

    Iterator() = default;
    reference operator*() const { return list_->elements_[pos_]; }
    pointer operator->() const { return &list_->elements_[pos_]; }
    Iterator& operator++() {
      pos_ = list_->next_element(pos_ + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.pos_ == b.pos_; }

   private:
    friend class PostingList;
    Iterator(const PostingList* list, std::size_t pos) : list_(list), pos_(pos) {}
    const PostingList* list_ = nullptr;
    std::size_t pos_ = 0;
  };

  Iterator begin() const { return Iterator(this, next_element(0)); }
  Iterator end() const { return Iterator(this, elements_.size()); }
  std::size_t size() const { return elements_.size() - gap_count_; }
  bool empty() const { return size() == 0; }

  // Calls fn(element) in order; the loop of a list without gaps tests nothing.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (gap_count_ == 0) {
      for (const PostingElement& e : elements_) fn(e);
      return;
    }
    for (std::size_t i = 0; i < elements_.size(); ++i) {
      if (!is_gap(i)) fn(elements_[i]);
    }
  }
  // Calls fn(position, element) for each element from position `from` on.
  template <typename Fn>
  void for_each_position(std::size_t from, Fn&& fn) const {
    for (std::size_t i = from; i < elements_.size(); ++i) {
      if (!is_gap(i)) fn(static_cast<uint32_t>(i), elements_[i]);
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
  bool gaps_dominate() const { return gap_count_ * 2 > elements_.size(); }
  // Moves the elements together, order kept. Returns the first position whose
  // element changed; elements before it kept theirs.
  std::size_t close_gaps();

 private:
  bool is_gap(std::size_t pos) const {
    return pos / 64 < gap_bits_.size() && ((gap_bits_[pos / 64] >> (pos % 64)) & 1) != 0;
  }
  std::size_t next_element(std::size_t pos) const {
    if (gap_count_ == 0) return pos;
    while (pos < elements_.size() && is_gap(pos)) ++pos;
    return pos;
  }
  void set_gap(std::size_t pos, bool gap);

  std::vector<PostingElement> elements_;  // gaps included
  std::vector<uint64_t> gap_bits_;         // one bit per position, grown on demand
  std::size_t gap_count_ = 0;
};

}  // namespace vorbix
