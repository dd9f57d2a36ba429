// The provided DocSet operations, exactly as every implementation inherits them.
#include "quarnel/src/docset/doc_set.h"

namespace quarnel {

// Default cursor operations built only on doc() and advance(), so they move the set one document
// at a time and leave it where they stopped.
DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

std::size_t DocSet::fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) {
  if (doc() == DOC_TERMINATED) return 0;
  for (std::size_t i = 0; i < DOC_BUFFER_LEN; ++i) {
    buffer[i] = doc();
    // After a full buffer the set already stands on the 65th document, so the next call continues
    // without loss.
    if (advance() == DOC_TERMINATED) return i + 1;
  }
  return DOC_BUFFER_LEN;
}

std::uint32_t DocSet::count(const AliveBitSet& alive_bitset) {
  std::uint32_t n = 0;
  DocId d = doc();
  while (d != DOC_TERMINATED) {
    if (alive_bitset.is_alive(d)) ++n;
    d = advance();
  }
  return n;
}

std::uint32_t DocSet::count_including_deleted() {
  if (doc() == DOC_TERMINATED) return 0;
  std::uint32_t n = 1;
  while (advance() != DOC_TERMINATED) ++n;
  return n;
}

}  // namespace quarnel
