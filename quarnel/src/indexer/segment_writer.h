// SegmentWriter: builds one new segment in memory. Documents are indexed into the segment's term
// map and per-field postings writers, their field norms and fast-field values recorded and
// their stored fields streamed into the document store; `finalize` writes the remaining
// component files through the segment's serializer and returns each document's opstamp in
// document order. Owned by one indexing worker thread from creation to finalize; takes no lock.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/common/json_path_writer.h"
#include "quarnel/src/core/json_utils/json_utils.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/fastfield/fast_fields_writer.h"
#include "quarnel/src/fieldnorm/fieldnorms_writer.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/segment_serializer.h"
#include "quarnel/src/postings/indexing_context.h"
#include "quarnel/src/postings/postings_writer.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/schema/term.h"
#include "quarnel/src/tokenizer/text_analyzer.h"

namespace quarnel {

// The bucket count of the term map for a per-thread budget: the largest 2^p, p in 10..19, whose
// 8-byte buckets take less than a third of the budget. InvalidArgument "per thread memory
// budget (={}) is too small. Raise the memory budget or lower the number of threads." when
// even 2^10 does not fit.
[[nodiscard]] Result<std::size_t> compute_initial_table_size(
    std::uint64_t per_thread_memory_budget);

class SegmentWriter {
 public:
  using FieldValue = std::pair<Field, CompactDocValue>;

  // Opens the segment's files and builds the in-memory index for that budget. The first error
  // is returned; component files already created stay, used by no segment.
  [[nodiscard]] static Result<SegmentWriter> for_segment(std::uint64_t memory_budget_in_bytes,
                                                         Segment segment);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) = delete;

  // Indexes one document stamped `opstamp`; the opstamp is kept even when this fails. After an
  // error the writer must be dropped: nothing of the failing document is rolled back.
  [[nodiscard]] Result<void> add_document(std::uint64_t opstamp, const CompactDoc& document);
  // The same for a queued add operation (its opstamp and document).
  template <typename Operation>
    requires requires(const Operation& op) {
      { op.opstamp } -> std::convertible_to<std::uint64_t>;
      { op.document } -> std::convertible_to<const CompactDoc&>;
    }
  [[nodiscard]] Result<void> add_document(const Operation& operation) {
    return add_document(operation.opstamp, operation.document);
  }

  // The term map (table and pages), the recorders' pages, the norm buffers, the column writer
  // and the document store's open block.
  std::size_t mem_usage() const;
  std::uint32_t max_doc() const { return max_doc_; }
  const Segment& segment() const { return segment_serializer_.segment(); }

  // Writes ".fieldnorm" (closed, then reopened for the postings), the terms, postings and
  // positions, ".fast", and closes every file. Returns the documents' opstamps in DocId order.
  [[nodiscard]] Result<std::vector<std::uint64_t>> finalize() &&;

 private:
  SegmentWriter(SegmentSerializer serializer, std::size_t table_size, Schema schema,
                PerFieldPostingsWriter postings_writers, std::vector<TextAnalyzer> analyzers,
                FieldNormsWriter fieldnorms_writer, FastFieldsWriter fast_field_writers);

  Result<void> index_document(DocId doc, const CompactDoc& document);
  Result<void> index_group(DocId doc, Field field, std::span<const FieldValue> values);
  Result<void> index_text_values(DocId doc, Field field, std::span<const FieldValue> values);
  Result<void> index_typed_values(DocId doc, Field field, Type type,
                                  std::span<const FieldValue> values);
  Result<void> index_facet_values(DocId doc, Field field, std::span<const FieldValue> values);
  void index_json_values(DocId doc, Field field, std::span<const FieldValue> values);
  Result<void> write_segment();

  std::uint32_t max_doc_ = 0;
  IndexingContext ctx_;
  PerFieldPostingsWriter per_field_postings_writers_;
  SegmentSerializer segment_serializer_;
  FastFieldsWriter fast_field_writers_;
  FieldNormsWriter fieldnorms_writer_;
  JsonPathWriter json_path_writer_;
  IndexingPositionsPerPath json_positions_per_path_;
  std::vector<std::uint64_t> doc_opstamps_;
  std::vector<TextAnalyzer> per_field_text_analyzers_;
  Term term_buffer_;
  // The document being indexed, grouped by field; kept for its capacity.
  std::vector<FieldValue> field_values_;
  Schema schema_;
};

}  // namespace quarnel
