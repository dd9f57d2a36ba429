// SegmentPostings. See segment_postings.h.
#include "quarnel/src/postings/segment_postings.h"

#include <algorithm>

namespace quarnel {

SegmentPostings SegmentPostings::empty() {
  return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt);
}

DocId SegmentPostings::seek(DocId target) {
  if (doc() >= target) return doc();
  block_cursor_.seek(target);
  // The DOC_TERMINATED fill makes entry 127 >= target: seven conditional moves find the first
  // entry >= target.
  const DocId* docs = block_cursor_.full_docs();
  // With 70 entries below `target`, the steps take 64, then 4, then 2, and stop at i = 70. The
  // halves add up to 127, so i stays inside the block.
  std::size_t i = 0;
  for (std::size_t half = 64; half > 0; half /= 2) {
    i = docs[i + half - 1] < target ? i + half : i;
  }
  cur_ = i;
  return docs[i];
}

void SegmentPostings::append_positions_with_offset(std::uint32_t offset,
                                                   std::vector<std::uint32_t>& output) {
  if (!position_reader_) return;
  const std::uint32_t term_freq = this->term_freq();
  std::uint64_t skipped = 0;
  // Positions of a block's documents lie back to back, so the frequencies before `cur_` tell how
  // many values to pass over.
  for (std::size_t i = 0; i < cur_; ++i) skipped += block_cursor_.freq(i);
  const std::uint64_t read_offset = block_cursor_.skip_reader().position_offset() + skipped;
  // Only damaged frequencies ask for more values than the stream can hold.
  const std::uint64_t capacity = position_reader_->stream_capacity();
  // The comparison comes first because the subtraction is unsigned and would wrap when
  // `read_offset` lies past the end.
  const std::uint64_t n =
      read_offset >= capacity ? 0 : std::min<std::uint64_t>(term_freq, capacity - read_offset);
  const std::size_t start = output.size();
  output.resize(start + static_cast<std::size_t>(n), 0);
  std::span<std::uint32_t> slots(output.data() + start, static_cast<std::size_t>(n));
  position_reader_->read(read_offset, slots);
  // Gaps become positions by a running sum: offset 3 with gaps 5, 2, 7 gives 8, 10, 17.
  std::uint32_t position = offset;
  for (std::uint32_t& slot : slots) {
    position += slot;
    slot = position;
  }
}

std::uint32_t SegmentPostings::doc_freq_given_deletes(const AliveBitSet& alive_bitset) const {
  SegmentPostings copy = *this;
  return copy.count(alive_bitset);
}

}  // namespace quarnel
