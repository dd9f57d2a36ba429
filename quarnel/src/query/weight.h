// Weight: a query compiled once for a search (or for a delete), shared read-only by the tasks
// that run it over the segments; each call builds its own scorer for one segment. The
// defaults work through `scorer`. Header-only, so that the readers call it without linking
// the queries. for_each_docset_buffered hands a doc set's documents over 64 at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/src/query/scorer.h"
#include "quarnel/src/reader/segment_reader.h"
#include "src/util/error.h"

namespace quarnel {

using DocBufferCallback = std::function<void(std::span<const DocId>)>;

// Calls back with successive slices of at most 64 documents, stopping after the first slice
// shorter than 64: the last slice is therefore always short, empty when the count is a
// multiple of 64 (none included).
inline void for_each_docset_buffered(DocSet& docset, const DocBufferCallback& callback) {
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  while (true) {
    const std::size_t n = docset.fill_buffer(std::span<DocId, DOC_BUFFER_LEN>(buffer));
    callback(std::span<const DocId>(buffer.data(), n));
    if (n < DOC_BUFFER_LEN) return;
  }
}

class Weight {
 public:
  virtual ~Weight() = default;

  // The segment's scorer; `boost` multiplies every score.
  [[nodiscard]] virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                               float boost) const = 0;

  // The live matching documents of the segment.
  [[nodiscard]] virtual Result<std::uint32_t> count(const SegmentReader& reader) const {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> docs, scorer(reader, 1.0f));
    if (const AliveBitSet* alive = reader.alive_bitset()) return docs->count(*alive);
    return docs->count_including_deleted();
  }

  // Every matching document of the segment, deleted ones included, in increasing order and in
  // slices of at most 64 (see for_each_docset_buffered).
  [[nodiscard]] virtual Result<void> for_each_no_score(const SegmentReader& reader,
                                                       const DocBufferCallback& callback) const {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> docs, scorer(reader, 1.0f));
    for_each_docset_buffered(*docs, callback);
    return {};
  }
};

}  // namespace quarnel
