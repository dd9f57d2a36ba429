// Word-at-a-time walk: an empty word costs one test, the next member of a word is its lowest
// set bit, and a seek to a later word jumps to it without reading the words in between.
#include "quarnel/src/query/bitset_doc_set.h"

#include <utility>

namespace quarnel {

BitSetDocSet::BitSetDocSet(BitSet docs) : docs_(std::move(docs)) {
  if (docs_.num_buckets() > 0) cursor_tinybitset_ = docs_.tinyset(0);
  advance();
}

void BitSetDocSet::go_to_bucket(std::uint32_t bucket) {
  cursor_bucket_ = bucket;
  cursor_tinybitset_ = docs_.tinyset(bucket);
}

DocId BitSetDocSet::advance() {
  if (const auto bit = cursor_tinybitset_.pop_lowest()) {
    doc_ = cursor_bucket_ * 64 + *bit;
    return doc_;
  }
  // The cursor stays on its word once nothing follows, so a terminated set stays terminated.
  const std::uint32_t next = cursor_bucket_ + 1;
  const auto bucket = docs_.first_non_empty_bucket(next);
  if (!bucket) {
    doc_ = DOC_TERMINATED;
    return doc_;
  }
  go_to_bucket(*bucket);
  doc_ = cursor_bucket_ * 64 + *cursor_tinybitset_.pop_lowest();
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= docs_.max_value()) {
    // Parked on the last word with nothing left, so that neither advance nor a later seek
    // brings back documents the set has already passed.
    cursor_bucket_ = docs_.num_buckets() == 0 ? 0 : docs_.num_buckets() - 1;
    cursor_tinybitset_.clear();
    doc_ = DOC_TERMINATED;
    return doc_;
  }
  const std::uint32_t target_bucket = target / 64;
  if (target_bucket > cursor_bucket_) {
    go_to_bucket(target_bucket);
    // Keeps the target's bit and those above it.
    cursor_tinybitset_ = cursor_tinybitset_.intersect(
        TinySet(~TinySet::range_lower(target % 64).bits()));
    return advance();
  }
  DocId d = doc_;
  while (d < target) d = advance();
  return d;
}

}  // namespace quarnel
