// SegmentSerializer: opening and closing orders. One thread.
#include "quarnel/src/indexer/segment_serializer.h"

#include "src/util/error.h"

namespace quarnel {

// Opens a segment's component files for writing, wraps them in the writers for stored documents,
// fast fields, norms and postings, and later closes these in a fixed order. The first file that
// cannot be opened ends for_segment() with its error and no serializer. close() consumes the
// serializer and likewise stops at the first failure, leaving the later parts unclosed.
Result<SegmentSerializer> SegmentSerializer::for_segment(Segment segment) {
  const IndexSettings settings = segment.index().settings();
  VX_ASSIGN_OR_RETURN(WritePtr store_write, segment.open_write(SegmentComponent::kStore));
  auto store_writer =
      StoreWriter::create(std::move(store_write), settings.docstore_compression,
                          settings.docstore_blocksize, settings.docstore_compress_dedicated_thread);
  if (!store_writer) return std::unexpected(QuarnelError(std::move(store_writer).error()));
  VX_ASSIGN_OR_RETURN(WritePtr fast_field_write, segment.open_write(SegmentComponent::kFastFields));
  VX_ASSIGN_OR_RETURN(WritePtr fieldnorms_write, segment.open_write(SegmentComponent::kFieldNorms));
  VX_ASSIGN_OR_RETURN(WritePtr terms_write, segment.open_write(SegmentComponent::kTerms));
  VX_ASSIGN_OR_RETURN(WritePtr postings_write, segment.open_write(SegmentComponent::kPostings));
  VX_ASSIGN_OR_RETURN(WritePtr positions_write, segment.open_write(SegmentComponent::kPositions));
  InvertedIndexSerializer postings_serializer =
      InvertedIndexSerializer::open(std::move(terms_write), std::move(postings_write),
                                    std::move(positions_write), segment.schema());
  // The segment is moved only now, after the last open_write() and schema() calls that need it.
  return SegmentSerializer(std::move(segment), std::move(*store_writer),
                           std::move(fast_field_write),
                           FieldNormsSerializer::from_write(std::move(fieldnorms_write)),
                           std::move(postings_serializer));
}

Result<void> SegmentSerializer::close() && {
  // The norms serializer may already be gone by this point, in which case there is nothing left to
  // close.
  if (fieldnorms_serializer_) {
    FieldNormsSerializer fieldnorms = std::move(*fieldnorms_serializer_);
    fieldnorms_serializer_.reset();
    VX_RETURN_IF_ERROR(std::move(fieldnorms).close());
  }
  VX_RETURN_IF_ERROR(fast_field_write_->flush());
  VX_RETURN_IF_ERROR(fast_field_write_->terminate());
  fast_field_write_.reset();
  // Closing consumes the serializer, so it is moved to a local and the member emptied first; even
  // if close() fails, no used-up object stays behind in the member.
  InvertedIndexSerializer postings = std::move(*postings_serializer_);
  postings_serializer_.reset();
  VX_RETURN_IF_ERROR(std::move(postings).close());
  StoreWriter store = std::move(*store_writer_);
  store_writer_.reset();
  VX_RETURN_IF_ERROR(std::move(store).close());
  return {};
}

}  // namespace quarnel
