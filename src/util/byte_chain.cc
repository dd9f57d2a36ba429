// ByteChain: appending pieces, copying them out and comparing by content.
#include "src/util/byte_chain.h"

#include <algorithm>
#include <cstring>

#include "src/util/error.h"

namespace vorbix::util {

// Collects borrowed spans with a running byte total, then either joins them into one buffer or
// compares two chains in place, wherever each is cut.
void ByteChain::append(Piece bytes) {
  if (bytes.empty()) return;
  pieces_.push_back(bytes);
  size_ += bytes.size();
}

void ByteChain::append(const ByteChain& other) {
  for (Piece piece : other.pieces_) append(piece);
}

void ByteChain::copy_to(std::span<uint8_t> out) const {
  VX_INVARIANT(out.size() == size_, "byte chain copy size");
  std::size_t at = 0;
  for (Piece piece : pieces_) {
    std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
}

std::vector<uint8_t> ByteChain::to_vector() const {
  std::vector<uint8_t> out(size_);
  copy_to(out);
  return out;
}

bool operator==(const ByteChain& a, const ByteChain& b) {
  if (a.size_ != b.size_) return false;
  std::size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (ia < a.pieces_.size() && ib < b.pieces_.size()) {
    const ByteChain::Piece pa = a.pieces_[ia].subspan(oa);
    const ByteChain::Piece pb = b.pieces_[ib].subspan(ob);
    // Compares the longest stretch both current pieces cover. For "ab","c" against "a","bc" that
    // is one byte three times, with a side moving on whenever its piece is used up.
    const std::size_t n = std::min(pa.size(), pb.size());
    if (std::memcmp(pa.data(), pb.data(), n) != 0) return false;
    oa += n;
    ob += n;
    if (oa == a.pieces_[ia].size()) ++ia, oa = 0;
    if (ob == b.pieces_[ib].size()) ++ib, ob = 0;
  }
  // Sizes match and append drops empty pieces, so both chains run out together.
  return true;
}

}  // namespace vorbix::util
