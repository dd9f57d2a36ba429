// `GapSet`: the positions of a vector-backed list whose items were removed in
// place, so that the items after them keep their positions; and
// `GapSkippingIterator`, which walks such a list's items in order. Not
// thread-safe for writes; concurrent const use is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vorbix::util {

class GapSet {
 public:
  bool contains(std::size_t pos) const {
    return pos / 64 < bits_.size() && ((bits_[pos / 64] >> (pos % 64)) & 1) != 0;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // `pos` must not be a gap yet.
  void insert(std::size_t pos);
  // `pos` must be a gap.
  void erase(std::size_t pos);
  void clear() {
    bits_.clear();
    count_ = 0;
  }
  // The first position at or after `pos` (and before `end`) that is not a gap, or `end`.
  std::size_t next_item(std::size_t pos, std::size_t end) const {
    if (count_ == 0) return pos;
    while (pos < end && contains(pos)) ++pos;
    return pos;
  }

 private:
  std::vector<uint64_t> bits_;  // one bit per position, grown on demand
  std::size_t count_ = 0;
};

// Iterates the items of `List`, which provides item_at(pos) and next_item(pos)
// (the first position at or after pos that holds an item, or the end).
template <typename List, typename Item>
class GapSkippingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  using pointer = const Item*;
  using reference = const Item&;

  GapSkippingIterator() = default;
  GapSkippingIterator(const List* list, std::size_t pos) : list_(list), pos_(pos) {}
  reference operator*() const { return list_->item_at(pos_); }
  pointer operator->() const { return &list_->item_at(pos_); }
  GapSkippingIterator& operator++() {
    pos_ = list_->next_item(pos_ + 1);
    return *this;
  }
  GapSkippingIterator operator++(int) {
    GapSkippingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const GapSkippingIterator& a, const GapSkippingIterator& b) {
    return a.pos_ == b.pos_;
  }

 private:
  const List* list_ = nullptr;
  std::size_t pos_ = 0;
};

}  // namespace vorbix::util
