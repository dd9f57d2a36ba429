// Weight: a query compiled once for a search (or for a delete), shared read-only by the tasks
// that run it over the segments; each call builds its own scorer for one segment. The
// defaults work through `scorer`, and the free functions below are what they run, so that
// specialised weights can run them over their concrete scorers. Header-only, so that the
// readers call it without linking the queries. Callbacks are non-owning and called on the
// task's thread in increasing document order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "quarnel/common/function_ref.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/src/query/explanation.h"
#include "quarnel/src/query/scorer.h"
#include "quarnel/src/reader/segment_reader.h"
#include "src/util/error.h"

namespace quarnel {

// Receives up to 64 documents at a time.
using DocBufferCallback = FunctionRef<void(std::span<const DocId>)>;
// Receives each document with its score.
using DocScoreCallback = FunctionRef<void(DocId, float)>;
// Receives a document whose score beat the threshold; returns the new threshold.
using PruningCallback = FunctionRef<float(DocId, float)>;

// The error of explaining a document the weight does not match.
inline QuarnelError does_not_match(DocId doc) {
  return QuarnelError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

// Damaged postings can hold document numbers at or past the segment's end: they are refused
// here rather than handed to a callback (or to a field-norm lookup) that indexes by them.
inline Result<void> check_doc_in_segment(DocId doc, std::uint32_t max_doc) {
  if (doc < max_doc) return {};
  return std::unexpected(QuarnelError(DataCorruption::comment_only(
      fmt::format("document {} of a postings list is not below the segment's max_doc {}", doc,
                  max_doc))));
}

// Calls back with successive slices of at most 64 documents, stopping after the first slice
// shorter than 64: the last slice is therefore always short, empty when the count is a
// multiple of 64 (none included). A slice holding a document at or past max_doc is
// DataCorruption, and is not handed on.
inline Result<void> for_each_docset_buffered(DocSet& docset, std::uint32_t max_doc,
                                             const DocBufferCallback& callback) {
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  while (true) {
    const std::size_t n = docset.fill_buffer(std::span<DocId, DOC_BUFFER_LEN>(buffer));
    for (std::size_t i = 0; i < n; ++i) VX_RETURN_IF_ERROR(check_doc_in_segment(buffer[i], max_doc));
    callback(std::span<const DocId>(buffer.data(), n));
    if (n < DOC_BUFFER_LEN) return {};
  }
}

// Every remaining document of the scorer with its score; a document at or past max_doc is
// DataCorruption.
template <typename S>
Result<void> for_each_scorer(S& scorer, std::uint32_t max_doc, const DocScoreCallback& callback) {
  for (DocId doc = scorer.doc(); doc != DOC_TERMINATED; doc = scorer.advance()) {
    VX_RETURN_IF_ERROR(check_doc_in_segment(doc, max_doc));
    callback(doc, scorer.score());
  }
  return {};
}

// The remaining documents whose score is strictly above the threshold (never a NaN score);
// the callback's return value is the threshold from the next document on.
template <typename S>
Result<void> for_each_pruning_scorer(S& scorer, float threshold, std::uint32_t max_doc,
                                     const PruningCallback& callback) {
  for (DocId doc = scorer.doc(); doc != DOC_TERMINATED; doc = scorer.advance()) {
    VX_RETURN_IF_ERROR(check_doc_in_segment(doc, max_doc));
    const float score = scorer.score();
    if (score > threshold) threshold = callback(doc, score);
  }
  return {};
}

class Weight {
 public:
  virtual ~Weight() = default;

  // The segment's scorer; `boost` multiplies every score.
  [[nodiscard]] virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                               float boost) const = 0;

  // Why `doc` scores what it does; does_not_match when the weight does not match it.
  [[nodiscard]] virtual Result<Explanation> explain(const SegmentReader& reader,
                                                    DocId doc) const {
    (void)reader;
    return std::unexpected(does_not_match(doc));
  }

  // The live matching documents of the segment.
  [[nodiscard]] virtual Result<std::uint32_t> count(const SegmentReader& reader) const {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> docs, scorer(reader, 1.0f));
    if (const AliveBitSet* alive = reader.alive_bitset()) return docs->count(*alive);
    return docs->count_including_deleted();
  }

  // Every matching document with its score, deleted ones included.
  [[nodiscard]] virtual Result<void> for_each(const SegmentReader& reader,
                                              const DocScoreCallback& callback) const {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> docs, scorer(reader, 1.0f));
    return for_each_scorer(*docs, reader.max_doc(), callback);
  }

  // Every matching document of the segment, deleted ones included, in increasing order and in
  // slices of at most 64 (see for_each_docset_buffered).
  [[nodiscard]] virtual Result<void> for_each_no_score(const SegmentReader& reader,
                                                       const DocBufferCallback& callback) const {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> docs, scorer(reader, 1.0f));
    return for_each_docset_buffered(*docs, reader.max_doc(), callback);
  }

  // The matching documents whose score beats a moving threshold (see for_each_pruning_scorer).
  [[nodiscard]] virtual Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                                      const PruningCallback& callback) const {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> docs, scorer(reader, 1.0f));
    return for_each_pruning_scorer(*docs, threshold, reader.max_doc(), callback);
  }
};

}  // namespace quarnel
