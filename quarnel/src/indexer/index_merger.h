// IndexMerger: writes one new segment holding the live documents of several source segments,
// numbered densely in source order: field norms, postings with frequencies and positions, the
// document store and the column file. One merger serves one merge on one merge thread; it
// shares only read-only file data with other readers of the sources.
#pragma once

#include <cstdint>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/segment_doc_id_mapping.h"
#include "quarnel/src/indexer/segment_serializer.h"
#include "quarnel/src/reader/segment_reader.h"
#include "quarnel/src/schema/schema.h"

namespace quarnel {

// A merged segment holds fewer than 2^31 documents.
inline constexpr std::uint64_t kMaxMergedDocs = std::uint64_t{1} << 31;

// The merged segment's document count, or InvalidArgument when `total_live_docs` reaches the
// limit.
[[nodiscard]] Result<std::uint32_t> check_merged_doc_count(std::uint64_t total_live_docs);

class IndexMerger {
 public:
  // Opens a reader, with the segment's current delete file, for every source with a live
  // document. Reader errors and the document limit are returned before anything is written.
  [[nodiscard]] static Result<IndexMerger> open(Schema schema,
                                                const std::vector<Segment>& segments);

  IndexMerger(IndexMerger&&) noexcept = default;
  IndexMerger& operator=(IndexMerger&&) noexcept = default;

  std::uint32_t max_doc() const { return max_doc_; }
  const std::vector<SegmentReader>& readers() const { return readers_; }
  SegmentDocIdMapping doc_id_mapping() const;

  // Writes and closes every file of the new segment through `serializer`; returns the merged
  // document count. The first error is returned unchanged and what was written stays for the
  // garbage collector.
  [[nodiscard]] Result<std::uint32_t> write(SegmentSerializer serializer) &&;

 private:
  IndexMerger(Schema schema, std::vector<SegmentReader> readers, std::uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  OldToNewDocIds old_to_new_doc_ids(const SegmentDocIdMapping& mapping) const;
  Result<void> write_fieldnorms(FieldNormsSerializer serializer,
                                const SegmentDocIdMapping& mapping) const;
  Result<void> write_postings(InvertedIndexSerializer& serializer,
                              const FieldNormReaders& new_norms,
                              const OldToNewDocIds& old_to_new) const;
  Result<void> write_postings_for_field(Field field, const FieldEntry& entry,
                                        InvertedIndexSerializer& serializer,
                                        std::optional<FieldNormReader> fieldnorm_reader,
                                        const OldToNewDocIds& old_to_new) const;
  Result<std::uint64_t> estimate_total_num_tokens(
      Field field, const std::vector<std::shared_ptr<const InvertedIndexReader>>& inverted) const;
  Result<void> write_storable_fields(StoreWriter& store_writer) const;
  Result<void> write_fast_fields(Write& output, SegmentDocIdMapping mapping) const;

  Schema schema_;
  std::vector<SegmentReader> readers_;
  std::uint32_t max_doc_ = 0;
};

// The token total of one source for `field`: exact without deletes; with deletes, the live
// documents' norm histogram when the source has norms for the field, else the exact total
// scaled by the live share (truncated and saturated).
[[nodiscard]] Result<std::uint64_t> estimate_total_num_tokens_in_single_segment(
    const SegmentReader& reader, Field field, std::uint64_t exact_total);

// (field name, column type) of every fast field in field order; JSON fields are never listed.
std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const Schema& schema);

}  // namespace quarnel
