// columnar::TermMerger: a k-way merge of the sorted term dictionaries of several segments'
// bytes or string columns, yielding each distinct key once with the (segment, term ordinal)
// pairs that hold it. A stream that ends because its dictionary is damaged fails the merge.
// Belongs to one thread; borrows the dictionaries' bytes.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/sstable/streamer.h"

namespace quarnel::columnar {

struct TermsWithSegmentOrd {
  sstable::Streamer terms;
  std::size_t segment_ord = 0;
};

class TermMerger {
 public:
  // One stream per segment, index = segment ordinal; streams start before their first key.
  explicit TermMerger(std::vector<sstable::Streamer> streams);

  // Moves to the next distinct key; false when every stream is exhausted. A stream that ended
  // on a damaged block fails with its error as invalid data.
  [[nodiscard]] io::Result<bool> advance();
  // The current key, valid until the next advance.
  std::span<const std::uint8_t> key() const;
  // (segment ordinal, term ordinal) of each stream holding the key, by segment ordinal.
  std::vector<std::pair<std::size_t, std::uint64_t>> matching_segments() const;

 private:
  // Advances a stream and puts it back into the heap unless it ended.
  io::Result<void> advance_and_push(TermsWithSegmentOrd stream);

  std::vector<TermsWithSegmentOrd> heap_;
  std::vector<TermsWithSegmentOrd> term_streams_with_segment_;
};

}  // namespace quarnel::columnar
