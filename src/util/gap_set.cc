// A gap set's bit updates.
#include "src/util/gap_set.h"

#include "src/util/error.h"

namespace vorbix::util {

void GapSet::insert(std::size_t pos) {
  VX_INVARIANT(!contains(pos), "gap set: a position marked twice");
  // Position 130 lies in word 2, so this grows to three words, the new ones without gaps.
  if (pos / 64 >= bits_.size()) bits_.resize(pos / 64 + 1, 0);
  bits_[pos / 64] |= uint64_t{1} << (pos % 64);
  ++count_;
}

void GapSet::erase(std::size_t pos) {
  VX_INVARIANT(contains(pos), "gap set: a position that is no gap");
  bits_[pos / 64] &= ~(uint64_t{1} << (pos % 64));
  // With no gaps left every word is zero, and contains() answers false for missing words.
  if (--count_ == 0) bits_.clear();
}

}  // namespace vorbix::util
